#include "ostrel/async/channel.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/async/runtime.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::async {
namespace {

using testing::IoTest;
using testing::run_to_end;
using testing::start;

struct Tagged {
  int producer;
  int seq;
};

// Producers of three kinds (coroutines waiting for room, threads blocking for room, threads
// spinning on try_send) feed one small channel from many threads at once. Every value arrives
// exactly once, in order per producer, and the channel reports closed only after the last
// sender is gone and everything was received.
TEST(ChannelTest, ManyConcurrentSendersLoseNothingAndKeepOrderPerSender) {
  constexpr int kPerProducer = 2000;
  constexpr int kTasks = 6, kBlockingThreads = 3, kTryThreads = 3;
  auto runtime = Runtime::create({.worker_threads = 4});
  ASSERT_TRUE(runtime);
  auto [tx, rx] = Channel<Tagged>(8);

  auto producer = [](Sender<Tagged> out, int id) -> asio::awaitable<void> {
    for (int i = 0; i < kPerProducer; ++i) {
      auto sent = co_await out.send(Tagged{id, i});
      if (!sent) throw std::runtime_error("send failed");
    }
  };
  for (int id = 0; id < kTasks; ++id) (*runtime)->spawn_detached(producer(tx, id));

  std::vector<std::thread> threads;
  for (int k = 0; k < kBlockingThreads; ++k) {
    threads.emplace_back([out = tx, id = kTasks + k] {
      for (int i = 0; i < kPerProducer; ++i) ASSERT_TRUE(out.blocking_send(Tagged{id, i}));
    });
  }
  std::atomic<int> full_refusals{0};
  for (int k = 0; k < kTryThreads; ++k) {
    threads.emplace_back([out = tx, id = kTasks + kBlockingThreads + k, &full_refusals] {
      for (int i = 0; i < kPerProducer;) {
        auto sent = out.try_send(Tagged{id, i});
        if (sent) {
          ++i;
          continue;
        }
        ASSERT_EQ(sent.error().kind, SendErrorKind::Full);
        ASSERT_EQ(sent.error().value.seq, i);  // the refused value comes back
        ++full_refusals;
        std::this_thread::yield();
      }
    });
  }
  { auto last = std::move(tx); }  // only the producers' copies keep the channel open now

  auto consume = [](Receiver<Tagged> in) -> asio::awaitable<std::map<int, std::vector<int>>> {
    std::map<int, std::vector<int>> seen;
    while (auto value = co_await in.recv()) seen[value->producer].push_back(value->seq);
    co_return seen;
  };
  auto seen = (*runtime)->block_on(consume(std::move(rx)));
  for (auto& t : threads) t.join();

  ASSERT_EQ(seen.size(), size_t(kTasks + kBlockingThreads + kTryThreads));
  for (auto& [id, seqs] : seen) {
    ASSERT_EQ(seqs.size(), size_t(kPerProducer)) << "producer " << id;
    for (int i = 0; i < kPerProducer; ++i) ASSERT_EQ(seqs[i], i) << "producer " << id;
  }
  EXPECT_GT(full_refusals.load(), 0);  // the try_send threads did meet a full channel
}

struct TrySendCase {
  const char* name;
  void (*prepare)(Sender<std::unique_ptr<int>>&, std::optional<Receiver<std::unique_ptr<int>>>&);
  SendErrorKind kind;
  const char* text;
  friend void PrintTo(const TrySendCase& c, std::ostream* os) { *os << c.name; }
};

class TrySendErrorTest : public ::testing::TestWithParam<TrySendCase> {};

TEST_P(TrySendErrorTest, RefusesWithItsTextAndHandsTheValueBack) {
  auto channel = Channel<std::unique_ptr<int>>(2);
  Sender<std::unique_ptr<int>> tx = std::move(channel.sender);
  std::optional<Receiver<std::unique_ptr<int>>> rx(std::move(channel.receiver));
  GetParam().prepare(tx, rx);

  auto sent = tx.try_send(std::make_unique<int>(42));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().kind, GetParam().kind);
  EXPECT_EQ(sent.error().text(), GetParam().text);
  ASSERT_TRUE(sent.error().value);
  EXPECT_EQ(*sent.error().value, 42);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, TrySendErrorTest,
    ::testing::Values(
        TrySendCase{"Full",
                    [](auto& tx, auto&) {
                      ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
                      ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
                    },
                    SendErrorKind::Full, "no available capacity"},
        TrySendCase{"ReceiverDropped", [](auto&, auto& rx) { rx.reset(); }, SendErrorKind::Closed,
                    "channel closed"},
        TrySendCase{"ReceiverClosed", [](auto&, auto& rx) { rx->close(); }, SendErrorKind::Closed,
                    "channel closed"},
        // A full channel whose receiver is gone is closed, not full.
        TrySendCase{"FullThenDropped",
                    [](auto& tx, auto& rx) {
                      ASSERT_TRUE(tx.try_send(std::make_unique<int>(1)));
                      ASSERT_TRUE(tx.try_send(std::make_unique<int>(2)));
                      rx.reset();
                    },
                    SendErrorKind::Closed, "channel closed"}),
    [](const auto& info) { return std::string(info.param.name); });

class ChannelIoTest : public IoTest {};

TEST_F(ChannelIoTest, ClosesForTheReceiverOnlyWhenTheLastSenderIsGoneAndAllIsDrained) {
  auto [tx, rx] = Channel<int>(4);
  std::optional<Sender<int>> copy(tx);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(copy->try_send(2));
  { auto gone = std::move(tx); }

  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty());  // one sender is still there

  // A receive waiting on the empty channel wakes with "closed" when the last sender goes.
  auto waiting = start(io, rx.recv());
  run();
  EXPECT_FALSE(waiting->done);
  copy.reset();
  run();
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(*waiting->value, std::nullopt);
  EXPECT_EQ(rx.try_recv().error(), RecvError::closed());
}

TEST_F(ChannelIoTest, WaitingSendersGetRoomInTheOrderTheyStartedWaiting) {
  auto [tx, rx] = Channel<std::string>(1);
  ASSERT_TRUE(tx.try_send("first"));
  std::vector<std::shared_ptr<testing::Outcome<std::expected<void, SendError<std::string>>>>> sends;
  for (const char* v : {"a", "b", "c"}) {
    Sender<std::string> copy = tx;
    sends.push_back(start(io, [](Sender<std::string> s, std::string v)
                                  -> asio::awaitable<std::expected<void, SendError<std::string>>> {
      co_return co_await s.send(std::move(v));
    }(std::move(copy), v)));
    run();  // each sender is waiting before the next one starts
  }
  for (auto& s : sends) EXPECT_FALSE(s->done);
  // A try_send cannot jump the queue of waiting senders.
  EXPECT_EQ(tx.try_send("late").error().kind, SendErrorKind::Full);

  std::vector<std::string> received;
  for (int i = 0; i < 4; ++i) {
    received.push_back(*run_to_end(io, rx.recv()));
    run();
  }
  EXPECT_EQ(received, (std::vector<std::string>{"first", "a", "b", "c"}));
  for (auto& s : sends) {
    ASSERT_TRUE(s->done);
    EXPECT_TRUE(s->value->has_value());
  }
}

TEST_F(ChannelIoTest, WaitingSendFailsWithItsValueWhenTheReceiverGoes) {
  auto channel = Channel<int>(1);
  auto tx = channel.sender;
  std::optional<Receiver<int>> rx(std::move(channel.receiver));
  ASSERT_TRUE(tx.try_send(1));
  auto waiting = start(io, tx.send(2));
  run();
  EXPECT_FALSE(waiting->done);
  rx.reset();
  run();
  ASSERT_TRUE(waiting->done);
  ASSERT_FALSE(waiting->value->has_value());
  EXPECT_EQ(waiting->value->error().kind, SendErrorKind::Closed);
  EXPECT_EQ(waiting->value->error().value, 2);
  EXPECT_TRUE(tx.is_closed());
}

TEST_F(ChannelIoTest, SendWithTokenGivesUpWhenCancelledAndLeavesTheChannelAsItWas) {
  auto [tx, rx] = Channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  CancellationToken token;
  auto waiting = start(io, tx.send(2, token));
  run();
  EXPECT_FALSE(waiting->done);
  token.cancel();
  run();
  ASSERT_TRUE(waiting->done);
  ASSERT_FALSE(waiting->value->has_value());
  EXPECT_EQ(waiting->value->error().kind, SendErrorKind::Cancelled);
  EXPECT_EQ(waiting->value->error().value, 2);
  EXPECT_EQ(rx.try_recv(), 1);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty());  // the cancelled value was not queued
}

TEST_F(ChannelIoTest, SendWithTokenThatFoundRoomSucceedsEvenIfTheTokenFiresLater) {
  auto [tx, rx] = Channel<int>(1);
  ASSERT_TRUE(tx.try_send(1));
  CancellationToken token;
  auto waiting = start(io, tx.send(2, token));
  run();
  // Room appears and the token fires before the sender runs again: the value was moved into
  // the channel already, so the send reports success.
  EXPECT_EQ(rx.try_recv(), 1);
  token.cancel();
  run();
  ASSERT_TRUE(waiting->done);
  EXPECT_TRUE(waiting->value->has_value());
  EXPECT_EQ(rx.try_recv(), 2);
}

TEST_F(ChannelIoTest, CloseRefusesNewSendsButDeliversWhatIsBuffered) {
  auto [tx, rx] = Channel<int>(4);
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(tx.try_send(2));
  rx.close();
  EXPECT_EQ(tx.try_send(3).error().kind, SendErrorKind::Closed);
  EXPECT_EQ(run_to_end(io, rx.recv()), 1);
  EXPECT_EQ(run_to_end(io, rx.recv()), 2);
  EXPECT_EQ(run_to_end(io, rx.recv()), std::nullopt);  // closed although a sender is alive
}

// A receiving task is aborted just as a value arrives, in either order and whichever way it
// receives: the value is then either the task's result or still in the channel, never gone.
TEST_F(ChannelIoTest, AbortRacingAnArrivingValueNeverLosesIt) {
  using Receive = asio::awaitable<std::optional<int>> (*)(Receiver<int>&);
  const std::pair<const char*, Receive> ways[] = {
      {"recv", [](Receiver<int>& in) -> asio::awaitable<std::optional<int>> {
         co_return co_await in.recv();
       }},
      {"select", [](Receiver<int>& in) -> asio::awaitable<std::optional<int>> {
         co_return std::get<0>(co_await select(in));
       }},
      {"recv with token", [](Receiver<int>& in) -> asio::awaitable<std::optional<int>> {
         CancellationToken never;
         co_return (co_await in.recv(never)).value();
       }},
  };
  for (auto [name, receive] : ways) {
    for (bool abort_first : {true, false}) {
      SCOPED_TRACE(::testing::Message() << name << (abort_first ? ", abort first" : ", value first"));
      auto [tx, rx] = Channel<int>(4);
      auto task = spawn(io, receive(rx));
      run();
      ASSERT_FALSE(task.is_finished());
      if (abort_first) task.abort();
      ASSERT_TRUE(tx.try_send(7));
      if (!abort_first) task.abort();
      run();
      auto result = run_to_end(io, task.join());
      auto left = rx.try_recv();
      EXPECT_NE(result.has_value(), left.has_value()) << "exactly one of them holds the value";
      EXPECT_EQ(result ? **result : *left, 7);
      // On one thread the order decides: the abort wins when it came first.
      EXPECT_EQ(left.has_value(), abort_first);
    }
  }
}

// A value whose destructor drops a sender of its own channel: destroying buffered values must
// happen outside the channel's lock, or dropping the receiver deadlocks.
TEST(ChannelTest, BufferedValuesAreDestroyedOutsideTheLock) {
  struct HoldsSender {
    std::optional<Sender<HoldsSender>> sender;
  };
  auto channel = Channel<HoldsSender>(4);
  ASSERT_TRUE(channel.sender.try_send(HoldsSender{channel.sender}));
  ASSERT_TRUE(channel.sender.try_send(HoldsSender{channel.sender}));
  { auto gone = std::move(channel.receiver); }
  EXPECT_TRUE(channel.sender.is_closed());
}

TEST(ChannelTest, BlockingEndsWorkAcrossPlainThreads) {
  auto [tx, rx] = Channel<int>(2);
  std::thread producer([out = std::move(tx)] {
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(out.blocking_send(i));
  });
  int expected = 0;
  while (auto v = rx.blocking_recv()) ASSERT_EQ(*v, expected++);
  producer.join();
  EXPECT_EQ(expected, 1000);
}

}  // namespace
}  // namespace ostrel::async
