// The GTK event loop: proxy order across threads, sends from the loop thread, the executor,
// Exit and LoopClosed, WaitUntil, and the iteration brackets around user events.
#include <gtest/gtest.h>

#include <thread>

#include "ostrel/native_window/event_loop.hpp"
#include "x_session.hpp"

namespace nw = ostrel::native_window;

namespace event_loop_test {

struct Request {
  int n = 0;
};
std::string debug_text(const Request& r) { return "Request(" + std::to_string(r.n) + ")"; }
using Ev = nw::Event<Request>;

// A failed create is recorded by EXPECT and comes back as nullptr. ASSERT cannot be used here,
// because it expands to a plain return and this function returns a value, so callers must do
// ASSERT_TRUE(loop) themselves before touching the loop.
std::unique_ptr<nw::EventLoop<Request>> make_loop() {
  auto loop = nw::EventLoop<Request>::create({.any_thread = true});
  EXPECT_TRUE(loop.has_value());
  return loop ? std::move(*loop) : nullptr;
}

TEST(EventLoop, ProxySendsFromOtherThreadsArriveInOrderAndExitEndsTheLoop) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  constexpr int kPerThread = 2000;
  auto proxy = loop->create_proxy();
  std::vector<std::thread> senders;
  for (int t = 0; t < 3; ++t) {
    // Each thread owns a copy of the proxy and sends its own number range: thread 1 sends 2000 to
    // 3999. Sends may happen before run() starts, so early events have to wait for the loop.
    senders.emplace_back([proxy, t] {
      for (int i = 0; i < kPerThread; ++i) ASSERT_TRUE(proxy.send(Request{t * kPerThread + i}));
    });
  }
  std::vector<int> last(3, -1);
  int received = 0;
  bool ordered = true;
  std::vector<std::string> brackets;
  const int code = loop->run([&](Ev e, const nw::EventLoopTarget&, nw::LoopControl& c) {
    c = nw::control::Wait{};
    if (auto* u = std::get_if<nw::event::User<Request>>(&e.value)) {
      // Dividing recovers the sender, so 4001 gives thread 2. Order is checked per sender only;
      // the three streams may interleave freely.
      const int t = u->value.n / kPerThread;
      ordered = ordered && u->value.n > last[t];
      last[t] = u->value.n;
      // Exit replaces the Wait set above only at event 6000. A lost event would therefore show up
      // as a test that hangs, not as a wrong count.
      if (++received == 3 * kPerThread) c = nw::control::Exit{7};
    } else if (brackets.size() < 4) {
      // Thirteen characters keep just enough to tell the cause: "NewEvents(Ini" stands for an Init
      // cause.
      brackets.push_back(nw::debug_text(e).substr(0, 13));
    }
  });
  for (auto& s : senders) s.join();
  EXPECT_EQ(code, 7);
  EXPECT_TRUE(ordered);
  EXPECT_EQ(received, 3 * kPerThread);
  EXPECT_EQ(brackets.front(), "NewEvents(Ini");
}

TEST(EventLoop, ASendFromTheLoopThreadIsDeliveredLaterAndTheExecutorRunsInline) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  auto proxy = loop->create_proxy();
  ASSERT_TRUE(proxy.send(Request{1}));
  std::vector<std::string> log;
  loop->run([&](Ev e, const nw::EventLoopTarget& target, nw::LoopControl& c) {
    c = nw::control::Wait{};
    auto* u = std::get_if<nw::event::User<Request>>(&e.value);
    if (!u) return;
    log.push_back("user " + std::to_string(u->value.n));
    if (u->value.n == 1) {
      // "sent 2" must be logged before "user 2": the send returns while this handler call is still
      // running, and the event comes in a later call.
      ASSERT_TRUE(proxy.send(Request{2}));
      log.push_back("sent 2");
      bool ran = false;
      target.executor().execute([&] { ran = true; });
      // The flag is read straight after execute(), so it is true only if the closure ran inside
      // that call.
      log.push_back(ran ? "executor inline" : "executor deferred");
    } else {
      c = nw::control::Exit{0};
    }
  });
  EXPECT_EQ(log, (std::vector<std::string>{"user 1", "sent 2", "executor inline", "user 2"}));
}

TEST(EventLoop, AnOperationFromAnotherThreadRunsAfterTheEventsSentBeforeIt) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  auto proxy = loop->create_proxy();
  auto executor = loop->target().executor();
  std::vector<std::string> log;
  std::thread other([&] {
    ASSERT_TRUE(proxy.send(Request{1}));
    // The closure has to take its place between the two sends. An executor that ran it at once on
    // this thread could log it before "user 1" and would race on the log.
    executor.execute([&] { log.push_back("operation"); });
    ASSERT_TRUE(proxy.send(Request{2}));
  });
  loop->run([&](Ev e, const nw::EventLoopTarget&, nw::LoopControl& c) {
    c = nw::control::Wait{};
    if (auto* u = std::get_if<nw::event::User<Request>>(&e.value)) {
      log.push_back("user " + std::to_string(u->value.n));
      if (u->value.n == 2) c = nw::control::Exit{0};
    }
  });
  other.join();
  EXPECT_EQ(log, (std::vector<std::string>{"user 1", "operation", "user 2"}));
}

TEST(EventLoop, ASendToALoopThatIsGoneGivesTheEventBack) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  auto proxy = loop->create_proxy();
  // The proxy outlives its loop here, so the send must fail and hand the unsent Request back
  // inside the error.
  loop.reset();
  auto sent = proxy.send(Request{42});
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().event.n, 42);
}

TEST(EventLoop, WaitUntilResumesWithResumeTimeReachedAndExceptionsReachRun) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  auto loop = make_loop();
  ASSERT_TRUE(loop);
  int iterations = 0;
  std::string cause;
  EXPECT_THROW(loop->run([&](Ev e, const nw::EventLoopTarget&, nw::LoopControl& c) {
    // The increment runs only for RedrawEventsCleared, thanks to the short circuit. The Init
    // NewEvents thus sees 0 iterations and is passed over; the NewEvents after the 1 ms deadline
    // sees 1, stores its cause and throws out through run().
    if (std::holds_alternative<nw::event::RedrawEventsCleared>(e.value) && iterations++ == 0) {
      c = nw::control::WaitUntil{std::chrono::steady_clock::now() + std::chrono::milliseconds(1)};
    }
    if (auto* n = std::get_if<nw::event::NewEvents>(&e.value); n && iterations == 1) {
      cause = nw::debug_text(n->cause).substr(0, 17);
      throw std::runtime_error("stop here");
    }
  }),
               std::runtime_error);
  EXPECT_EQ(cause, "ResumeTimeReached");
}

}  // namespace event_loop_test
