/*
 * Checks the time functions mostly through tables of inputs and expected results, with rows placed
 * on both sides of the 64-bit limits, at zero and negative timescales, and where truncation shows.
 * The conversions, the clock and the JSON forms are checked by single expectations. Errors are
 * compared by their message text, so rewording a message breaks these tests.
 */
#include "ostrel/time/time.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace ostrel::time {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

TEST(Time, DurationArithmeticTable) {
  enum Op { Add, Sub, Sat };
  struct Row {
    Op op;
    Time t;
    Duration d;
    bool ok;
    Time want;
  };
  // The limit rows differ by one nanosecond: at a timescale of 1e9, 9223372036.854775807 s is
  // exactly kMax units and one more no longer fits. From kMin, plain subtraction fails while the
  // saturating one gives 0.
  const Row rows[] = {
      {Add, {0, 90000}, {1, 500000000}, true, {135000, 90000}},
      {Add, {0, 90000}, {0, 1}, true, {0, 90000}},           // truncated to 0 units
      {Add, {0, 48000}, {0, 20834}, true, {1, 48000}},       // 1.000032 truncated
      {Sat, {100, 1000}, {1, 0}, true, {0, 1000}},
      {Sub, {100, 1000}, {1, 0}, true, {-900, 1000}},
      {Add, {5, -1000}, {0, 1}, false, {}},                  // negative timescale
      {Sub, {5, -1000}, {1, 0}, false, {}},
      {Sat, {5, -1000}, {1, 0}, false, {}},
      {Add, {5, -1000}, {0, 0}, true, {5, -1000}},           // zero duration: unchanged
      {Add, {0, 1000000000}, {9223372036, 854775808}, false, {}},  // delta = 2^63
      {Add, {0, 1000000000}, {9223372036, 854775807}, true, {kMax, 1000000000}},
      {Add, {kMax, 1}, {1, 0}, false, {}},                   // the sum overflows: an error, not UB
      {Sub, {kMin, 1}, {1, 0}, false, {}},
      {Sat, {kMin, 1}, {1, 0}, true, {0, 1}},
      {Add, {7, 0}, {5, 0}, true, {7, 0}},                   // timescale 0: no units
      {Add, {0, std::numeric_limits<int32_t>::max()}, {std::numeric_limits<uint64_t>::max(), 999999999}, false, {}},
  };
  for (const auto& r : rows) {
    auto got = r.op == Add ? time_checked_add_duration(r.t, r.d)
             : r.op == Sub ? time_checked_sub_duration(r.t, r.d)
                           : time_saturating_sub_duration(r.t, r.d);
    // This has to be an ASSERT: reading the value of a failed result, or the error of a good one,
    // is undefined, so the test must stop here on a mismatch.
    ASSERT_EQ(got.has_value(), r.ok) << time_debug(r.t) << " op " << r.op;
    if (r.ok) {
      EXPECT_EQ(*got, r.want) << time_debug(r.t);
    } else {
      EXPECT_EQ(got.error().message, "out of range integral type conversion attempted");
    }
  }
}

TEST(Time, Difference) {
  EXPECT_EQ(time_sub({5000, 1000}, {3, 1}).error().message, "Timescales do not match");
  EXPECT_EQ(*time_sub({5000, 1000}, {3000, 1000}), (Time{2000, 1000}));
  // One below kMin does not fit, even though both timescales agree.
  EXPECT_FALSE(time_sub({kMin, 1}, {1, 1}));
}

TEST(Time, OrderingTable) {
  using O = std::strong_ordering;
  struct Row {
    Time a, b;
    O want;
  };
  // Both signs of the timescale are covered: {1, -2} and {-1, 2} are each minus one half. {kMax,
  // -1} is a huge negative number but still finite, so the negative infinity {-3, 0} is below it.
  // kMin over the smallest int32 is 2^32, hence greater than 1.
  const Row rows[] = {
      {{1, 2}, {500000000, 1000000000}, O::equal},
      {{1, -2}, {-1, 2}, O::equal},
      {{5, 0}, {kMax, 1}, O::greater},
      {{0, 0}, {0, 7}, O::equal},
      {{-3, 0}, {kMin, 1}, O::less},
      {{-3, 0}, {kMax, -1}, O::less},
      {{1, 3}, {1, 2}, O::less},
      {{kMin, -1}, {kMax, 1}, O::greater},  // -(i64 min) needs 128 bits
      {{kMin, std::numeric_limits<int32_t>::min()}, {1, 1}, O::greater},
      {{3, 0}, {9, 0}, O::equal},
      {{-3, 0}, {9, 0}, O::less},
      {{0, 0}, {-1, 5}, O::greater},
      {{0, 5}, {0, 0}, O::equal},
      {{2, 5}, {0, 0}, O::greater},
      {{2, -5}, {0, 0}, O::less},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(time_cmp(r.a, r.b), r.want) << time_debug(r.a) << " vs " << time_debug(r.b);
  }
}

TEST(Time, Conversions) {
  EXPECT_EQ(*time_from_secs_f64(std::nan("")), (Time{0, 1000000000}));
  // 1e10 seconds are 1e19 nanoseconds, above the int64 limit of about 9.22e18.
  EXPECT_FALSE(time_from_secs_f64(1e10));
  EXPECT_FALSE(time_from_secs_f64(INFINITY));
  EXPECT_FALSE(time_from_secs_f64(-INFINITY));
  EXPECT_EQ(*time_from_secs_f64(-1.5), (Time{-1500000000, 1000000000}));
  // A tenth of a nanosecond is truncated to 0, not reported as an error.
  EXPECT_EQ(*time_from_secs_f64(1e-10), (Time{0, 1000000000}));
  // 2^63 is one more than kMax, while its negation is exactly kMin, so only the positive one
  // fails.
  const __int128 two63 = __int128(1) << 63;
  EXPECT_FALSE(time_from_nanos_i128(two63));
  EXPECT_EQ(*time_from_nanos_i128(-two63), (Time{kMin, 1000000000}));

  auto a = time_now();
  auto b = time_now();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->timescale, 1000000000);
  // Two readings may be equal, so the test only demands that the clock does not run backwards.
  EXPECT_NE(time_cmp(*a, *b), std::strong_ordering::greater);
}

TEST(Time, JsonForms) {
  EXPECT_EQ(json::to_text(Time{1500, 1000}), R"({"value":1500,"timescale":1000})");
  // Object fields are matched by name, so their order is free and the unknown "other" is skipped;
  // the array form below goes by position.
  auto two = json::from_text<Time>(R"({"timescale":48000,"value":96000,"other":1})");
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (Time{96000, 48000}));
  EXPECT_EQ(*json::from_text<Time>("[96000,48000]"), (Time{96000, 48000}));
  EXPECT_EQ(json::from_text<Time>("[96000]").error().message, "invalid length 1, expected struct Time with 2 elements");
  EXPECT_EQ(json::from_text<Time>(R"({"value":1})").error().message, "missing field `timescale`");
  EXPECT_EQ(json::from_text<Time>(R"({"value":1,"value":2,"timescale":1})").error().message, "duplicate field `value`");
  // 2147483648 is 2^31, one above the largest int32, and must be refused rather than wrapped to a
  // negative timescale.
  EXPECT_FALSE(json::from_text<Time>(R"({"value":1,"timescale":2147483648})"));
  EXPECT_EQ(time_debug({1, 2}), "Time { value: 1, timescale: 2 }");
}

}  // namespace
}  // namespace ostrel::time
