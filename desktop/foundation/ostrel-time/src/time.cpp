/*
 * Does arithmetic and ordering on value/timescale pairs in 128 bits, so that an overflow shows up
 * in a range check and not in a 64-bit sum. The duration functions first turn the duration into
 * units of the time's own timescale, then add or subtract, and the result keeps that timescale.
 * Results are narrowed to 64 bits through one shared check, except in the saturating subtraction,
 * which clamps.
 */
#include "ostrel/time/time.hpp"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

namespace ostrel::time {

namespace {

using i128 = __int128;
using u128 = unsigned __int128;

std::unexpected<TimeError> conversion_error() { return std::unexpected(TimeError{std::string(kConversionError)}); }

// The duration in units of the timescale, truncated; fails when it does not fit i64, and for a
// negative timescale with a non-zero duration (the computation is unsigned).
Result<int64_t> duration_units(Duration d, int32_t timescale) {
  const u128 n = u128(d.secs) * 1000000000u + d.nanos;
  if (n == 0 || timescale == 0) return 0;
  if (timescale < 0) return conversion_error();
  // Multiplying before dividing keeps the fraction of a second: 1.5 s at 90000 gives 135000. The
  // product stays below 2^125, since n is below 2^94 and the timescale below 2^31.
  const u128 delta = n * u128(uint32_t(timescale)) / 1000000000u;
  if (delta > u128(std::numeric_limits<int64_t>::max())) return conversion_error();
  return int64_t(delta);
}

Result<Time> fit(i128 v, int32_t timescale) {
  if (v > i128(std::numeric_limits<int64_t>::max()) || v < i128(std::numeric_limits<int64_t>::min())) {
    return conversion_error();
  }
  return Time{int64_t(v), timescale};
}

int sign(i128 v) { return v > 0 ? 1 : (v < 0 ? -1 : 0); }

}  // namespace

Result<Time> time_now() {
  timespec ts{};
  if (::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return std::unexpected(TimeError{std::strerror(errno)});
  const i128 frequency = 1000000000;
  const i128 counter = i128(ts.tv_sec) * 1000000000 + ts.tv_nsec;
  return fit(counter * 1000000000 / frequency, kNanosPerSecond);
}

Result<Time> time_checked_add_duration(Time t, Duration d) {
  auto delta = duration_units(d, t.timescale);
  if (!delta) return std::unexpected(delta.error());
  return fit(i128(t.value) + *delta, t.timescale);
}

Result<Time> time_checked_sub_duration(Time t, Duration d) {
  auto delta = duration_units(d, t.timescale);
  if (!delta) return std::unexpected(delta.error());
  return fit(i128(t.value) - *delta, t.timescale);
}

Result<Time> time_saturating_sub_duration(Time t, Duration d) {
  auto delta = duration_units(d, t.timescale);
  if (!delta) return std::unexpected(delta.error());
  const i128 v = i128(t.value) - *delta;
  // The floor is zero, not the smallest int64, so a time that was already negative also becomes 0.
  // The cast needs no upper check because delta is never negative.
  return Time{v < 0 ? 0 : int64_t(v), t.timescale};
}

Result<Time> time_sub(Time a, Time b) {
  if (a.timescale != b.timescale) return std::unexpected(TimeError{std::string(kTimescalesDoNotMatch)});
  return fit(i128(a.value) - i128(b.value), a.timescale);
}

Result<Time> time_from_nanos_i128(i128 nanos) { return fit(nanos, kNanosPerSecond); }

Result<Time> time_from_secs_f64(double secs) {
  const double n = secs * 1000000000.0;
  i128 v = 0;
  // Converting NaN or an out-of-range double to an integer is undefined, so those cases are picked
  // out first. The 128-bit limits chosen for them then fail the range check, while NaN becomes
  // time 0.
  if (std::isnan(n)) {
    v = 0;
  } else if (n >= 0x1p127) {
    v = std::numeric_limits<i128>::max();
  } else if (n <= -0x1p127) {
    v = std::numeric_limits<i128>::min();
  } else {
    v = i128(n);  // truncation toward zero
  }
  return time_from_nanos_i128(v);
}

std::strong_ordering time_cmp(Time a, Time b) {
  // A negative timescale hands its sign to the value, widened first because the smallest int64 has
  // no 64-bit negation. With both scales positive, cross-multiplying keeps the order: 1/3 against
  // 1/2 compares 1*2 with 1*3.
  const i128 va = a.timescale < 0 ? -i128(a.value) : i128(a.value);
  const i128 vb = b.timescale < 0 ? -i128(b.value) : i128(b.value);
  if (a.timescale != 0 && b.timescale != 0) {
    const i128 ta = a.timescale < 0 ? -i128(a.timescale) : i128(a.timescale);
    const i128 tb = b.timescale < 0 ? -i128(b.timescale) : i128(b.timescale);
    return va * tb <=> vb * ta;
  }
  // A zero timescale makes the value an infinity of its sign, and 0/0 counts as plain zero.
  if (a.timescale != 0) {  // b is an infinity or zero
    if (b.value > 0) return std::strong_ordering::less;
    if (b.value < 0) return std::strong_ordering::greater;
    return sign(va) <=> 0;
  }
  if (b.timescale != 0) {
    if (a.value > 0) return std::strong_ordering::greater;
    if (a.value < 0) return std::strong_ordering::less;
    return 0 <=> sign(vb);
  }
  return sign(a.value) <=> sign(b.value);
}

std::string time_debug(Time t) {
  return "Time { value: " + std::to_string(t.value) + ", timescale: " + std::to_string(t.timescale) + " }";
}

}  // namespace ostrel::time
