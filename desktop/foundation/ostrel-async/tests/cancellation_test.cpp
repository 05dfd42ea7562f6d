/*
 * Checks that cancellation runs down a tree of tokens and not up or sideways, and that it releases
 * waiting coroutines and threads. It also covers tokens cancelled before anyone waits, and guards
 * that cancel on destruction unless disarmed.
 */
#include "ostrel/async/cancellation.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "ostrel/async/testing.hpp"

namespace ostrel::async {
namespace {

using testing::IoTest;
using testing::run_to_end;
using testing::start;

// A small family: root -> child -> grandchild, and root -> sibling.
struct Family {
  // The order of these members matters: each token is made from one declared above it.
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();
  CancellationToken& at(int i) { return i == 0 ? root : i == 1 ? child : i == 2 ? grandchild : sibling; }
};

struct FamilyCase {
  int cancel;
  // Indexed like Family::at, so entry i is the expected state of token i.
  std::vector<bool> cancelled;  // root, child, grandchild, sibling
  friend void PrintTo(const FamilyCase& c, std::ostream* os) { *os << "cancel " << c.cancel; }
};

class CancellationTreeTest : public ::testing::TestWithParam<FamilyCase> {};

TEST_P(CancellationTreeTest, CancellingATokenCancelsItsDescendantsOnly) {
  Family family;
  family.at(GetParam().cancel).cancel();
  for (int i = 0; i < 4; ++i) EXPECT_EQ(family.at(i).is_cancelled(), GetParam().cancelled[i]) << i;
}

// Each token is cancelled once. Cancelling the child, for example, reaches the grandchild but
// leaves the root and the sibling alone.
INSTANTIATE_TEST_SUITE_P(Tree, CancellationTreeTest,
                         ::testing::Values(FamilyCase{0, {true, true, true, true}},
                                           FamilyCase{1, {false, true, true, false}},
                                           FamilyCase{2, {false, false, true, false}},
                                           FamilyCase{3, {false, false, false, true}}));

TEST(CancellationTest, AChildOfACancelledTokenStartsCancelledAndCancelIsIdempotent) {
  CancellationToken root;
  root.cancel();
  // The second call must have no further effect.
  root.cancel();
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(root.child().child().is_cancelled());
}

class CancellationWaitTest : public IoTest {};

TEST_F(CancellationWaitTest, WakesEveryWaiterAndLateWaitersCompleteAtOnce) {
  CancellationToken root;
  auto child = root.child();
  auto a = start(io, root.cancelled());
  // Waits on the child while the root is cancelled, so the wake-up has to travel down the tree.
  auto b = start(io, child.cancelled());
  run();
  EXPECT_FALSE(a->done);
  EXPECT_FALSE(b->done);
  root.cancel();
  run();
  EXPECT_TRUE(a->done);
  EXPECT_TRUE(b->done);
  run_to_end(io, child.cancelled());  // already cancelled: no wait
}

TEST(CancellationThreadTest, CancelFromAnotherThreadReleasesABlockedThread) {
  CancellationToken token;
  // The cancel may come before the child is made, before it waits or during the wait; the thread
  // has to end in each case, or join would hang.
  std::thread waiter([token] { token.child().blocking_wait(); });
  token.cancel();
  waiter.join();
  EXPECT_TRUE(token.is_cancelled());
}

TEST(CancellationTest, DropGuardCancelsUnlessDisarmed) {
  CancellationToken a, b;
  { auto guard = a.drop_guard(); }
  {
    auto guard = b.drop_guard();
    // The emptied guard must not cancel when it is destroyed, or b would end up cancelled although
    // the moved guard is disarmed.
    auto moved = std::move(guard);  // one guard, one cancellation
    (void)std::move(moved).disarm();
  }
  EXPECT_TRUE(a.is_cancelled());
  EXPECT_FALSE(b.is_cancelled());
}

}  // namespace
}  // namespace ostrel::async
