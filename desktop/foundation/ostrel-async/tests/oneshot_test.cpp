#include "ostrel/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>

#include <unistd.h>

#include <atomic>
#include <exception>
#include <fstream>
#include <future>
#include <string>
#include <memory>
#include <optional>
#include <thread>

#include "ostrel/async/own_thread_context.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::async {
namespace {

using testing::IoTest;
using testing::run_to_end;
using testing::start;

class OneshotTest : public IoTest {};

TEST_F(OneshotTest, DeliversTheReplyOnce) {
  auto [tx, rx] = Oneshot<std::unique_ptr<int>>();
  ASSERT_TRUE(tx.send(std::make_unique<int>(7)));
  auto reply = run_to_end(io, rx.recv());
  ASSERT_TRUE(reply);
  EXPECT_EQ(**reply, 7);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed());  // nothing more will come
  // A second send on the same sender is refused, value handed back.
  auto again = tx.send(std::make_unique<int>(8));
  ASSERT_FALSE(again);
  EXPECT_EQ(*again.error().value, 8);
}

TEST_F(OneshotTest, ReceiverWaitingLearnsThatTheSenderWasDroppedWithoutSending) {
  Oneshot<int> reply;
  auto waiting = start(io, reply.receiver.recv());
  run();
  EXPECT_FALSE(waiting->done);
  { auto gone = std::move(reply.sender); }
  run();
  ASSERT_TRUE(waiting->done);
  ASSERT_FALSE(waiting->value->has_value());
  EXPECT_EQ(waiting->value->error(), RecvError::closed());
  EXPECT_EQ(waiting->value->error().text(), "channel closed");
}

TEST_F(OneshotTest, ReplyToADroppedOrClosedReceiverIsRefusedWithTheValue) {
  for (bool drop : {true, false}) {
    auto reply = std::make_unique<Oneshot<std::string>>();
    EXPECT_FALSE(reply->sender.is_closed());
    if (drop) {
      auto gone = std::move(reply->receiver);
    } else {
      reply->receiver.close();
    }
    EXPECT_TRUE(reply->sender.is_closed());
    auto sent = reply->sender.send("late");
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().kind, SendErrorKind::Closed);
    EXPECT_EQ(sent.error().value, "late");
  }
}

TEST_F(OneshotTest, TryRecvTellsEmptyFromClosed) {
  auto [tx, rx] = Oneshot<int>();
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty());
  EXPECT_FALSE(rx.is_ready());
  ASSERT_TRUE(tx.send(3));
  EXPECT_TRUE(rx.is_ready());
  EXPECT_EQ(rx.try_recv(), 3);
}

TEST(OneshotThreadTest, BlockingReceiveGetsAReplyFromAnotherThread) {
  for (bool send : {true, false}) {
    Oneshot<int> reply;
    std::thread replier([tx = std::move(reply.sender), send]() mutable {
      if (send) {
        ASSERT_TRUE(tx.send(99));
      }
    });
    auto got = reply.receiver.blocking_recv();
    replier.join();
    if (send) {
      EXPECT_EQ(got, 99);
    } else {
      EXPECT_EQ(got.error(), RecvError::closed());
    }
  }
}

// True when the thread of this process is blocked in the kernel (state S in its stat line).
bool thread_is_asleep(pid_t id) {
  std::ifstream stat("/proc/self/task/" + std::to_string(id) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'S';
}

// A context run on a thread of its own is destroyed as soon as its run ends, which may be while
// the thread that woke its coroutine is still returning from the wake-up. With the context's
// idle thread waiting on Asio's condition variable, the sanitizer build reports that
// destruction racing with the wake-up; with its reactor made first, the wake-up is over before
// the woken thread goes on.
TEST(OneshotThreadTest, AContextOnItsOwnThreadMayEndAtOnceAfterTheReplyWakesIt) {
  for (int round = 0; round < 200; ++round) {
    Oneshot<int> reply;
    std::atomic<bool> waiting = false;
    std::atomic<pid_t> owner_id = 0;
    std::optional<int> got;
    std::thread owner([rx = std::move(reply.receiver), &waiting, &owner_id, &got]() mutable {
      owner_id = gettid();
      asio::io_context io(1);
      wake_through_reactor(io);
      auto receive = [&]() -> asio::awaitable<void> {
        // Runs once the coroutine is suspended in its wait.
        asio::post(io, [&] { waiting = true; });
        auto value = co_await rx.recv();
        if (value) got = *value;
      };
      asio::co_spawn(io, receive(), asio::detached);
      io.run();
    });
    while (!waiting) std::this_thread::yield();
    // The wake-up touches the context after letting its thread go only when that thread is
    // asleep in the context's wait, so the reply is sent once it is.
    while (!thread_is_asleep(owner_id)) std::this_thread::yield();
    ASSERT_TRUE(reply.sender.send(round));
    owner.join();
    EXPECT_EQ(got, round);
  }
}

// Holds a thread that posts to a context, other than the context's own, right after its post
// has reached the context, until the test lets it go: that thread is then still inside its
// wake-up, holding what it holds of the woken task's executor.
struct WakeGate {
  std::thread::id owner = std::this_thread::get_id();
  std::atomic<bool> fired = false;
  std::promise<void> posted;
  std::shared_future<void> go;

  void after_post() {
    if (std::this_thread::get_id() == owner || fired.exchange(true)) return;
    posted.set_value();
    go.wait();
  }
};

// A context's executor whose posts from another thread stop at the gate once they are queued.
class GatedExecutor {
 public:
  GatedExecutor(asio::any_io_executor inner, std::shared_ptr<WakeGate> gate)
      : inner_(std::move(inner)), gate_(std::move(gate)) {}

  asio::execution_context& query(asio::execution::context_t) const noexcept {
    return asio::query(inner_, asio::execution::context);
  }
  GatedExecutor require(asio::execution::blocking_t::never_t p) const { return {asio::require(inner_, p), gate_}; }
  GatedExecutor prefer(asio::execution::blocking_t::possibly_t p) const { return {asio::prefer(inner_, p), gate_}; }
  GatedExecutor prefer(asio::execution::outstanding_work_t::tracked_t p) const {
    return {asio::prefer(inner_, p), gate_};
  }
  GatedExecutor prefer(asio::execution::outstanding_work_t::untracked_t p) const {
    return {asio::prefer(inner_, p), gate_};
  }
  GatedExecutor prefer(asio::execution::relationship_t::fork_t p) const { return {asio::prefer(inner_, p), gate_}; }
  GatedExecutor prefer(asio::execution::relationship_t::continuation_t p) const {
    return {asio::prefer(inner_, p), gate_};
  }

  template <class F>
  void execute(F&& f) const {
    inner_.execute(std::forward<F>(f));
    gate_->after_post();
  }

  friend bool operator==(const GatedExecutor& a, const GatedExecutor& b) noexcept {
    return a.inner_ == b.inner_ && a.gate_ == b.gate_;
  }
  friend bool operator!=(const GatedExecutor& a, const GatedExecutor& b) noexcept { return !(a == b); }

 private:
  asio::any_io_executor inner_;
  std::shared_ptr<WakeGate> gate_;
};

asio::awaitable<void> receive_into(OneshotReceiver<int> rx, std::optional<std::expected<int, RecvError>>* got) {
  *got = co_await rx.recv();
}

// A task (on a strand of its own, as every spawned task) woken from another thread: once the
// wake-up has reached the task's context, the task may resume, end and leave the context without
// work, and a context run on a thread of its own is then destroyed at once (the export's
// renderer). Every copy of the strand's executor refers to the strand's state, and the last one
// to go takes a lock of the context's strand service: the waking thread's copies must not
// outlive the context. While that thread is inside its wake-up, the context does not run out of
// work; it does once the thread has let go of the strand.
TEST(OneshotThreadTest, AThreadWakingATaskKeepsItsContextFromEndingUntilItHasLetGoOfTheTasksStrand) {
  struct Row {
    const char* rule;
    bool send;
  };
  const Row rows[] = {{"a reply sent", true}, {"the sender dropped unanswered", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    asio::io_context io(1);
    auto gate = std::make_shared<WakeGate>();
    std::promise<void> go;
    gate->go = go.get_future().share();
    auto posted = gate->posted.get_future();
    auto strand = asio::make_strand(asio::any_io_executor(GatedExecutor(io.get_executor(), gate)));
    Oneshot<int> reply;
    std::optional<std::expected<int, RecvError>> got;
    bool ended = false;
    asio::co_spawn(strand, receive_into(std::move(reply.receiver), &got), [&](std::exception_ptr) { ended = true; });
    io.poll();  // the task runs until it waits for the reply
    ASSERT_FALSE(ended);
    std::thread waker([tx = std::move(reply.sender), send = row.send]() mutable {
      if (send) {
        (void)tx.send(7);
      } else {
        auto gone = std::move(tx);
      }
    });
    posted.wait();
    while (!ended && io.run_one() > 0) {
    }
    ASSERT_TRUE(ended) << "the task was not resumed";
    io.poll();
    EXPECT_FALSE(io.stopped()) << "the context ran out of work while the thread that woke its task was still inside "
                                  "the wake-up";
    go.set_value();
    waker.join();
    EXPECT_TRUE(io.stopped()) << "the waking thread still keeps the context busy after its wake-up";
    ASSERT_TRUE(got.has_value());
    if (row.send) {
      EXPECT_EQ(*got, 7);
    } else {
      EXPECT_EQ(*got, std::unexpected(RecvError::closed()));
    }
  }
}

}  // namespace
}  // namespace ostrel::async
