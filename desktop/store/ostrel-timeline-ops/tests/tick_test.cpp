/*
 * Checks the conversion of seconds to ticks, the saturating sums and the log text, mainly at their
 * edge values.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "ostrel/timeline_ops/tick.hpp"

namespace ostrel::timeline_ops {
namespace {

TEST(Ticks, RoundHalfAwayFromZeroAndSaturate) {
  struct Case {
    double seconds;
    Tick expected;
  };
  // 1.00004 scales to about 10000.4 and rounds to 10000, while 2.00008 scales to about 20000.8 and
  // rounds to 20001.
  const std::vector<Case> cases = {
      {0.0, 0},
      {1.2345, 12345},
      {0.00005, 1},        // half a tick rounds away from zero
      {-0.00005, -1},
      {0.000049, 0},
      {1.00004, 10000},
      {2.00008, 20001},
      {std::nan(""), 0},
      {1e300, INT64_MAX},
      {-1e300, INT64_MIN},
      {std::numeric_limits<double>::infinity(), INT64_MAX},
      {-std::numeric_limits<double>::infinity(), INT64_MIN},
  };
  for (const auto& c : cases) EXPECT_EQ(ticks(c.seconds), c.expected) << c.seconds;
}

TEST(Ticks, AdditionSaturates) {
  EXPECT_EQ(tick_add(INT64_MAX, 1), INT64_MAX);
  EXPECT_EQ(tick_add(INT64_MIN, -1), INT64_MIN);
  EXPECT_EQ(tick_sub(INT64_MIN, 1), INT64_MIN);
  // The exact difference is 2^63, one more than INT64_MAX, so the negative subtrahend selects the
  // upper limit.
  EXPECT_EQ(tick_sub(0, INT64_MIN), INT64_MAX);
  EXPECT_EQ(tick_add(-5, 3), -2);
}

TEST(Ticks, DebugTextShowsCountAndSeconds) {
  EXPECT_EQ(tick_debug_text(12345), "12345 (1.2345s)");
  EXPECT_EQ(tick_debug_text(10000), "10000 (1s)");
  // The seconds are written in fixed form, so a single tick does not turn into an exponent.
  EXPECT_EQ(tick_debug_text(-1), "-1 (-0.0001s)");
}

}  // namespace
}  // namespace ostrel::timeline_ops
