#include "ostrel/async/clock.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/testing.hpp"

namespace ostrel::async {
namespace {

using namespace std::chrono_literals;
using testing::IoTest;
using testing::run_to_end;
using testing::start;

class VirtualClockTest : public IoTest {
 protected:
  VirtualClock clock;
  TimePoint t0 = clock.now();
};

TEST_F(VirtualClockTest, ASleepEndsExactlyWhenTimeReachesItsDeadline) {
  auto sleeping = start(io, sleep_for(clock, 5s));
  run();
  EXPECT_EQ(clock.pending_timers(), 1u);
  EXPECT_EQ(clock.next_deadline(), t0 + 5s);
  clock.advance(5s - 1ns);
  run();
  EXPECT_FALSE(sleeping->done);
  clock.advance(1ns);
  run();
  EXPECT_TRUE(sleeping->done);
  EXPECT_EQ(clock.pending_timers(), 0u);
  run_to_end(io, sleep_for(clock, 0s));  // nothing to wait for
}

TEST_F(VirtualClockTest, AdvanceAndRunStepsThroughTimersSetByWokenCode) {
  auto ticks = start(io, [](Clock c) -> asio::awaitable<std::vector<TimePoint>> {
    std::vector<TimePoint> woke;
    for (int i = 0; i < 3; ++i) {
      co_await sleep_for(c, 1s);
      woke.push_back(c.now());
    }
    co_return woke;
  }(clock));
  advance_and_run(io, clock, 2500ms);
  EXPECT_FALSE(ticks->done);
  EXPECT_EQ(clock.now(), t0 + 2500ms);
  advance_and_run(io, clock, 500ms);
  ASSERT_TRUE(ticks->done);
  EXPECT_EQ(*ticks->value, (std::vector<TimePoint>{t0 + 1s, t0 + 2s, t0 + 3s}));
}

TEST_F(VirtualClockTest, TimerInASelectFiresOnlyWhenNothingElseCameFirst) {
  auto [tx, rx] = Channel<int>(4);
  Timer deadline(clock, 3s);
  auto first = start(io, select(rx, deadline));
  run();
  ASSERT_TRUE(tx.try_send(1));
  run();
  ASSERT_TRUE(first->done);
  EXPECT_EQ(first->value->index(), 0u);
  EXPECT_EQ(clock.pending_timers(), 0u);  // the losing timer withdrew its wake-up

  auto second = start(io, select(rx, deadline));
  advance_and_run(io, clock, 3s);
  ASSERT_TRUE(second->done);
  ASSERT_EQ(second->value->index(), 1u);
  EXPECT_EQ(std::get<1>(*second->value), t0 + 3s);
  EXPECT_TRUE(deadline.elapsed());
}

struct MissedCase {
  const char* name;
  MissedTicks missed;
  std::vector<Duration> ticks;  // scheduled times after the stall, from t0
  friend void PrintTo(const MissedCase& c, std::ostream* os) { *os << c.name; }
};

class IntervalTest : public VirtualClockTest, public ::testing::WithParamInterface<MissedCase> {};

// Period 1 s; the first tick is taken at t0, then nobody ticks until t0 + 3.5 s; then four
// more ticks are taken as fast as they come.
TEST_P(IntervalTest, MissedTicksFollowTheChosenBehaviour) {
  Interval interval(clock, 1s, GetParam().missed);
  EXPECT_EQ(run_to_end(io, interval.tick()), t0);
  clock.advance(3500ms);
  auto taken = start(io, [](Interval& i) -> asio::awaitable<std::vector<TimePoint>> {
    std::vector<TimePoint> out;
    for (int k = 0; k < 4; ++k) out.push_back(co_await i.tick());
    co_return out;
  }(interval));
  advance_and_run(io, clock, 10s);
  ASSERT_TRUE(taken->done);
  std::vector<TimePoint> expected;
  for (auto d : GetParam().ticks) expected.push_back(t0 + d);
  EXPECT_EQ(*taken->value, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Behaviours, IntervalTest,
    ::testing::Values(
        // 1, 2 and 3 s were missed and come at once; 4 s is on the old schedule.
        MissedCase{"Burst", MissedTicks::Burst, {1s, 2s, 3s, 4s}},
        // The late tick (due 1 s) comes at 3.5 s; each next one a period after the previous.
        MissedCase{"Delay", MissedTicks::Delay, {1s, 4500ms, 5500ms, 6500ms}},
        // The late tick comes; the missed 2 s and 3 s are dropped; 4 s, 5 s, 6 s follow.
        MissedCase{"Skip", MissedTicks::Skip, {1s, 4s, 5s, 6s}}),
    [](const auto& info) { return std::string(info.param.name); });

class SteadyClockTest : public IoTest {};

TEST_F(SteadyClockTest, RealSleepsAndTimersComplete) {
  Clock steady;
  const TimePoint before = steady.now();
  auto slept = start(io, [](Clock c) -> asio::awaitable<void> {
    co_await sleep_for(c, 1ms);
    Timer timer(c, 1ms);
    co_await timer.wait();
  }(steady));
  io.run();  // real timers: wait for them
  EXPECT_TRUE(slept->done);
  EXPECT_GE(steady.now() - before, 2ms);  // neither wait ended early
}

}  // namespace
}  // namespace ostrel::async
