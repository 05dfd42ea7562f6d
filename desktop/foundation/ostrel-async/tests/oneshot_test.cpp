#include "ostrel/async/oneshot.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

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

}  // namespace
}  // namespace ostrel::async
