#include "ostrel/async/select.hpp"

#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::async {
namespace {

using testing::IoTest;
using testing::run_to_end;
using testing::start;

class SelectTest : public IoTest {};

TEST_F(SelectTest, EarlierSourcesWinAndTheOthersKeepTheirValues) {
  auto [tx, rx] = Channel<int>(4);
  auto [btx, brx] = Broadcast<int>(4);
  CancellationToken token;
  ASSERT_TRUE(tx.try_send(1));
  ASSERT_TRUE(btx.send(10));

  auto first = run_to_end(io, select(rx, brx));
  ASSERT_EQ(first.index(), 0u);
  EXPECT_EQ(std::get<0>(first), 1);

  token.cancel();
  ASSERT_TRUE(tx.try_send(2));
  // The token comes first, so cancellation wins although both channels hold a value.
  auto second = run_to_end(io, select(token, rx, brx));
  EXPECT_EQ(second.index(), 0u);
  EXPECT_EQ(rx.try_recv(), 2);
  EXPECT_EQ(brx.try_recv(), 10);
}

TEST_F(SelectTest, WakesForWhicheverSourceBecomesReadyLater) {
  auto [tx, rx] = Channel<int>(4);
  auto [reply_tx, reply_rx] = Oneshot<std::string>();
  CancellationToken token;
  auto waiting = start(io, select(token, rx, reply_rx));
  run();
  EXPECT_FALSE(waiting->done);
  ASSERT_TRUE(reply_tx.send("answer"));
  run();
  ASSERT_TRUE(waiting->done);
  ASSERT_EQ(waiting->value->index(), 2u);
  EXPECT_EQ(*std::get<2>(*waiting->value), "answer");
  // The select left nothing registered behind: later values and cancellation reach their
  // sources normally.
  ASSERT_TRUE(tx.try_send(5));
  EXPECT_EQ(rx.try_recv(), 5);
}

TEST_F(SelectTest, ClosedSourcesAreReportedAsOutcomes) {
  auto channel = Channel<int>(1);
  { auto gone = std::move(channel.sender); }
  auto result = run_to_end(io, select(channel.receiver));
  EXPECT_EQ(std::get<0>(result), std::nullopt);

  Oneshot<int> reply;
  { auto gone = std::move(reply.sender); }
  auto dropped = run_to_end(io, select(reply.receiver));
  EXPECT_EQ(std::get<0>(dropped).error(), RecvError::closed());
}

TEST_F(SelectTest, RandomStartGivesEverySourceItsTurn) {
  auto [atx, arx] = Channel<int>(1);
  auto [btx, brx] = Channel<int>(1);
  std::set<size_t> winners;
  for (int i = 0; i < 200 && winners.size() < 2; ++i) {
    (void)atx.try_send(i);
    (void)btx.try_send(i);
    winners.insert(run_to_end(io, select_random(arx, brx)).index());
  }
  EXPECT_EQ(winners, (std::set<size_t>{0, 1}));
}

// The token and a message become ready together, over and over, on several threads. Whatever
// the outcome of each race, every message is received exactly once.
TEST(SelectRaceTest, ReceiveRacingCancellationNeverLosesAMessage) {
  constexpr int kMessages = 10000;
  auto runtime = Runtime::create({.worker_threads = 4});
  ASSERT_TRUE(runtime);
  auto [tx, rx] = Channel<int>(16);
  std::atomic<bool> stop{false};
  // The consumer's current token; the canceller keeps cancelling whichever one it is.
  struct TokenBox {
    std::mutex mutex;
    CancellationToken token;
    CancellationToken get() {
      std::lock_guard lock(mutex);
      return token;
    }
    void renew() {
      std::lock_guard lock(mutex);
      token = CancellationToken();
    }
  } box;

  std::thread canceller([&] {
    while (!stop) {
      box.get().cancel();
      std::this_thread::yield();
    }
  });
  std::thread producer([out = std::move(tx)] {
    for (int i = 0; i < kMessages; ++i) ASSERT_TRUE(out.blocking_send(i));
  });

  auto consume = [](Receiver<int> in,
                    TokenBox& tokens) -> asio::awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> seen;
    int cancellations = 0;
    for (;;) {
      auto r = co_await in.recv(tokens.get());
      if (!r) {
        ++cancellations;
        tokens.renew();
        continue;
      }
      if (!*r) break;
      seen.push_back(**r);
    }
    co_return std::pair{seen, cancellations};
  };
  auto [seen, cancellations] = (*runtime)->block_on(consume(std::move(rx), box));
  stop = true;
  canceller.join();
  producer.join();

  ASSERT_EQ(seen.size(), size_t(kMessages));
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(seen[i], i);
  EXPECT_GT(cancellations, 0);
}

// Asio's own `||` cancels the losing branch. When the message and the timer are ready in the
// same round, a receive that lost must leave its message in the channel.
TEST_F(SelectTest, ReceiveThatLosesAnAwaitableOperatorRaceLeavesItsMessage) {
  using namespace asio::experimental::awaitable_operators;
  VirtualClock clock;
  auto [tx, rx] = Channel<int>(64);
  constexpr int kRounds = 50;
  auto loop = [](Receiver<int>& in,
                 Clock clock) -> asio::awaitable<std::pair<std::vector<int>, int>> {
    std::vector<int> seen;
    int timer_wins = 0;
    for (int round = 0; round < kRounds; ++round) {
      auto r = co_await (in.recv() || sleep_for(clock, std::chrono::seconds(1)));
      if (r.index() == 0) {
        seen.push_back(*std::get<0>(r));
      } else {
        ++timer_wins;
      }
    }
    co_return std::pair{seen, timer_wins};
  };
  auto received = start(io, loop(rx, clock));
  run();
  // Both branches become ready before the loop runs again; the two orders let either win.
  for (int round = 0; round < kRounds; ++round) {
    if (round % 2 == 0) {
      ASSERT_TRUE(tx.try_send(round));
      clock.advance(std::chrono::seconds(1));
    } else {
      clock.advance(std::chrono::seconds(1));
      ASSERT_TRUE(tx.try_send(round));
    }
    run();
  }
  ASSERT_TRUE(received->done);
  EXPECT_GT(received->value->second, 0);  // the timer did win races against a ready message
  std::vector<int> all = received->value->first;
  while (auto left = rx.try_recv()) all.push_back(*left);
  ASSERT_EQ(all.size(), size_t(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(all[i], i);
}

}  // namespace
}  // namespace ostrel::async
