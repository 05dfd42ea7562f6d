/*
 * Checks the broadcast channel from its sender and receiver ends: order, lag, closing and the
 * release of values. The single-threaded tests drive coroutines by hand, where run() takes them as
 * far as they can go, so a result can be checked as still pending or done. Receivers and senders
 * are dropped by moving them into a scoped variable, which makes the moment of leaving explicit.
 * The last test uses real threads and checks totals instead of exact sequences.
 */
#include "ostrel/async/broadcast.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "ostrel/async/runtime.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::async {
namespace {

using testing::IoTest;
using testing::run_to_end;
using testing::start;

class BroadcastTest : public IoTest {};

// Receives everything there is to receive right now.
template <class T>
std::vector<std::expected<T, RecvError>> drain(BroadcastReceiver<T>& rx) {
  std::vector<std::expected<T, RecvError>> out;
  for (;;) {
    auto r = rx.try_recv();
    if (!r && r.error().is_empty()) return out;
    out.push_back(std::move(r));
    if (!r && r.error().is_closed()) return out;
  }
}

TEST_F(BroadcastTest, EverySubscriberSeesEveryValueInOrder) {
  auto [tx, first] = Broadcast<int>(8);
  auto second = tx.subscribe();
  // This receive starts before anything is sent, so it covers the path where a send has to wake a
  // waiting receiver.
  auto waiting = start(io, second.recv());
  run();
  EXPECT_FALSE(waiting->done);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(tx.send(i), 2u);  // two receivers each time
  run();
  ASSERT_TRUE(waiting->done);
  EXPECT_EQ(*waiting->value, 0);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(first.try_recv(), i);
  // Starts at 1 because the waiting receive above already took 0 from this receiver.
  for (int i = 1; i < 5; ++i) EXPECT_EQ(second.try_recv(), i);
  EXPECT_EQ(first.try_recv().error(), RecvError::empty());
}

TEST_F(BroadcastTest, ALaggingReceiverIsToldHowManyItMissedThenContinuesWithTheOldestKept) {
  auto [tx, rx] = Broadcast<int>(4);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(tx.send(i));
  // The length counts the values already overwritten too: 10 were sent, although 4 are kept.
  EXPECT_EQ(rx.len(), 10u);

  auto lag = run_to_end(io, rx.recv());
  ASSERT_FALSE(lag);
  // Of the values 0 to 9 the last 4 stay, so 0 to 5 are lost and reading goes on at 6.
  EXPECT_EQ(lag.error(), RecvError::lagged(6));
  EXPECT_EQ(lag.error().text(), "channel lagged by 6");
  for (int i = 6; i < 10; ++i) EXPECT_EQ(run_to_end(io, rx.recv()), i);
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty());

  // Lagging again later reports only the new loss.
  for (int i = 10; i < 15; ++i) ASSERT_TRUE(tx.send(i));
  // Five new values, 10 to 14, meet a capacity of 4: only 10 is lost, and the 6 reported earlier
  // are not counted again.
  EXPECT_EQ(rx.try_recv().error(), RecvError::lagged(1));
  EXPECT_EQ(rx.try_recv(), 11);
}

TEST_F(BroadcastTest, SendWithoutReceiversFailsAndLaterSubscribersStartFresh) {
  auto broadcast = Broadcast<std::string>(4);
  auto tx = broadcast.sender;
  { auto gone = std::move(broadcast.receiver); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  auto sent = tx.send("unheard");
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().text(), "channel closed");
  // A failed send hands the value back inside the error.
  EXPECT_EQ(sent.error().value, "unheard");

  auto rx = tx.subscribe();
  ASSERT_TRUE(tx.send("heard"));
  // The subscriber sees nothing of the value that failed before it joined.
  EXPECT_EQ(rx.try_recv(), "heard");
  EXPECT_EQ(rx.try_recv().error(), RecvError::empty());
}

TEST_F(BroadcastTest, ClosesAfterTheLastSenderOnceDrained) {
  auto [tx, rx] = Broadcast<int>(4);
  // The second sender keeps the channel open when tx goes away below.
  std::optional<BroadcastSender<int>> copy(tx);
  ASSERT_TRUE(tx.send(1));
  { auto gone = std::move(tx); }
  // The receiver is a parameter, not a capture, because the lambda object is gone before the
  // coroutine ends.
  auto waiting_after = start(io, [](BroadcastReceiver<int>& r) -> asio::awaitable<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await r.recv();
      if (!v) {
        if (!v.error().is_closed()) throw std::runtime_error("unexpected " + v.error().text());
        co_return got;
      }
      got.push_back(*v);
    }
  }(rx));
  run();
  EXPECT_FALSE(waiting_after->done);  // a sender is still alive
  ASSERT_TRUE(copy->send(2));
  // The value 2 is sent before the last sender goes, so the reader has to get it before it is told
  // of the close.
  copy.reset();
  run();
  ASSERT_TRUE(waiting_after->done);
  EXPECT_EQ(*waiting_after->value, (std::vector<int>{1, 2}));
}

TEST_F(BroadcastTest, ValuesAreReleasedOnceEveryReceiverHasReadOrLeft) {
  auto [tx, reader] = Broadcast<std::shared_ptr<int>>(8);
  auto idle = tx.subscribe();
  auto value = std::make_shared<int>(1);
  std::weak_ptr<int> watch = value;
  ASSERT_TRUE(tx.send(std::move(value)));
  // The received copy dies with this statement, so from here only the channel can keep the value
  // alive.
  ASSERT_TRUE(reader.try_recv());
  EXPECT_FALSE(watch.expired());  // `idle` has not read it yet
  { auto gone = std::move(idle); }
  // Leaving counts like reading: `idle` was the last receiver the value was kept for.
  EXPECT_TRUE(watch.expired());
}

// Several threads publish into a small broadcast while a slow coroutine reads. Whatever it
// misses is announced: values seen plus values reported missed equals values sent, and the
// values seen from each sender keep their order.
TEST(BroadcastStressTest, NothingIsMissedSilently) {
  // 20000 values pass through 16 places, which leaves ample room for lag.
  constexpr int kSenders = 4, kPerSender = 5000;
  auto runtime = Runtime::create({.worker_threads = 2});
  ASSERT_TRUE(runtime);
  auto [tx, rx] = Broadcast<std::pair<int, int>>(16);

  auto read = [](BroadcastReceiver<std::pair<int, int>> in)
      -> asio::awaitable<std::pair<std::map<int, std::vector<int>>, uint64_t>> {
    std::map<int, std::vector<int>> seen;
    uint64_t missed = 0;
    for (;;) {
      auto v = co_await in.recv();
      if (v) {
        seen[v->first].push_back(v->second);
      } else if (v.error().is_lagged()) {
        missed += v.error().missed;
      } else {
        // Neither a value nor a lag, so the channel is taken as closed and the counts are final.
        co_return std::pair{seen, missed};
      }
    }
  };
  auto reading = (*runtime)->spawn(read(std::move(rx)));
  std::vector<std::thread> senders;
  for (int id = 0; id < kSenders; ++id) {
    // Each thread owns a copy of the sender. With the original dropped below, the channel closes
    // when the last thread lets go of its copy, and that ends the reader.
    senders.emplace_back([out = tx, id] {
      for (int i = 0; i < kPerSender; ++i) ASSERT_TRUE(out.send({id, i}));
    });
  }
  { auto gone = std::move(tx); }
  for (auto& t : senders) t.join();
  auto result = reading.blocking_join();
  ASSERT_TRUE(result);
  auto& [seen, missed] = *result;
  uint64_t total = missed;
  for (auto& [id, values] : seen) {
    total += values.size();
    // Gaps are allowed, since values may be missed, but a repeated or reordered value fails.
    for (size_t i = 1; i < values.size(); ++i) ASSERT_LT(values[i - 1], values[i]);
  }
  EXPECT_EQ(total, uint64_t(kSenders) * kPerSender);
}

}  // namespace
}  // namespace ostrel::async
