/*
 * Drives a bounded channel directly, with no session around it, and checks what a reader and a
 * writer see when the queue is full, stale, drained or cut off. Data goes in through the sender
 * and comes out through peek, take or drain, while len reports what is still held. The first three
 * tests stay synchronous. The last needs an io_context because send_async suspends on a full
 * channel until something changes.
 */
#include "ostrel/playback/channel.hpp"

#include <gtest/gtest.h>

#include "ostrel/async/testing.hpp"

namespace ostrel::playback {
namespace {

using Item = PlaybackItem<int>;

// The capacity of 2 bounds the queue without the peek slot. Two sends fill it and the third is
// refused; peek then moves item 1 aside, so len stays 2 while one place opens. The next send
// brings len to 3, and drain returns the peeked item first, keeping the order.
TEST(PlaybackChannel, PeekSlotFreesAPlaceAndCountsOnce) {
  auto [tx, rx] = playback_channel<int>(2);
  ASSERT_TRUE(tx.send(Item::sample(0, 1)).has_value());
  ASSERT_TRUE(tx.send(Item::sample(0, 2)).has_value());
  auto full = tx.send(Item::sample(0, 3));
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().message, "failed to send value on channel: no available capacity");
  auto a = rx.peek();
  // A second peek must return the same item; taking another from the queue would lose the order.
  auto b = rx.peek();
  ASSERT_TRUE(a.has_value() && *a && b.has_value() && *b);
  EXPECT_EQ(*(*a)->payload, 1);
  EXPECT_EQ(*(*b)->payload, 1);
  EXPECT_EQ(rx.len(), 2u);
  ASSERT_TRUE(tx.send(Item::sample(0, 3)).has_value());  // the peeked item no longer counts
  EXPECT_EQ(rx.len(), 3u);
  auto drained = rx.drain();
  ASSERT_TRUE(drained.has_value());
  ASSERT_EQ(drained->size(), 3u);
  EXPECT_EQ(*(*drained)[0].payload, 1);
  EXPECT_EQ(*(*drained)[2].payload, 3);
}

// Discarding for generation 5 removes the two samples of generation 4 and stops at the end marker,
// which carries generation 5 itself. Repeating the call removes nothing.
TEST(PlaybackChannel, DiscardStaleStopsAtTheGenerationEvenAtAnEnd) {
  auto [tx, rx] = playback_channel<int>(8);
  ASSERT_TRUE(tx.send(Item::sample(4, 1)).has_value());
  ASSERT_TRUE(tx.send(Item::sample(4, 2)).has_value());
  ASSERT_TRUE(tx.send(Item::end(5)).has_value());
  ASSERT_TRUE(tx.send(Item::sample(5, 3)).has_value());
  ASSERT_TRUE(rx.discard_stale(5).has_value());
  auto head = rx.peek();
  ASSERT_TRUE(head.has_value() && *head);
  EXPECT_TRUE((*head)->is_end());
  EXPECT_EQ(rx.len(), 2u);
  ASSERT_TRUE(rx.discard_stale(5).has_value());
  EXPECT_EQ(rx.len(), 2u);
  (void)rx.drain();
  // The sender is still alive, so an empty channel gives a successful result holding no item, not
  // an error.
  auto nothing = rx.peek();
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(nothing->has_value());
}

TEST(PlaybackChannel, SenderGoneDrainsThenDisconnects) {
  auto [tx, rx] = playback_channel<int>(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx.send(Item::sample(0, i)).has_value());
  {
    // Moving the sender into this inner scope destroys it at the closing brace, which is what
    // disconnects the channel.
    auto gone = std::move(tx);
  }
  for (int i = 0; i < 3; ++i) {
    auto t = rx.take();
    ASSERT_TRUE(t.has_value() && *t);
    EXPECT_EQ(*(*t)->payload, i);
  }
  auto fourth = rx.take();
  ASSERT_FALSE(fourth.has_value());
  EXPECT_EQ(fourth.error().message, "channel disconnected");

  auto [tx2, rx2] = playback_channel<int>(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(tx2.send(Item::sample(0, i)).has_value());
  {
    auto gone = std::move(tx2);
  }
  // Unlike take, drain reports the disconnect at once: the three queued items are not returned,
  // yet they are gone from the channel.
  auto drained = rx2.drain();
  ASSERT_FALSE(drained.has_value());
  EXPECT_EQ(drained.error().message, "channel disconnected");
  EXPECT_EQ(rx2.len(), 0u);
}

TEST(PlaybackChannel, WaitingSendFailsWhenTheReceiverGoes) {
  asio::io_context io;
  auto [tx, rx] = playback_channel<int>(1);
  ASSERT_TRUE(tx.send(Item::sample(0, 1)).has_value());
  // The only place is occupied, so this send stays suspended until the receiver is destroyed, then
  // completes with an error instead of hanging.
  auto waiting = async::testing::start(io, tx.send_async(Item::sample(0, 2)));
  async::run_ready(io);
  EXPECT_FALSE(waiting->done);
  {
    auto gone = std::move(rx);
  }
  async::run_ready(io);
  ASSERT_TRUE(waiting->done);
  ASSERT_FALSE(waiting->value->has_value());
  EXPECT_EQ(waiting->value->error().message, "failed to send value on channel: channel closed");
}

}  // namespace
}  // namespace ostrel::playback
