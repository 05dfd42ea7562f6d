#pragma once
// The time unit of timeline editing: a tick is 1/10000 s, held in a signed 64-bit count.
//
// Store times are seconds in 64-bit floats. Each stored value is converted on its own and the
// ticks are then added, so the sums are exact integers; additions saturate at the 64-bit
// limits instead of overflowing, since stored times come from pages and can be anything.
#include <cstdint>
#include <string>

namespace ostrel::timeline_ops {

using Tick = std::int64_t;

inline constexpr Tick kTicksPerSecond = 10000;

// seconds × 10000 rounded half away from zero; NaN gives 0, results beyond the signed 64-bit
// range give its limits.
Tick ticks(double seconds) noexcept;

// ticks ÷ 10000.
inline double tick_seconds(Tick value) noexcept { return static_cast<double>(value) / 10000.0; }

// a + b and a − b, saturating at the signed 64-bit limits.
inline Tick tick_add(Tick a, Tick b) noexcept {
  Tick out;
  if (__builtin_add_overflow(a, b, &out)) return b > 0 ? INT64_MAX : INT64_MIN;
  return out;
}
inline Tick tick_sub(Tick a, Tick b) noexcept {
  Tick out;
  if (__builtin_sub_overflow(a, b, &out)) return b < 0 ? INT64_MAX : INT64_MIN;
  return out;
}

// The shortest positional decimal text that reads back as `value` ("1.2345", "1", "-0",
// "0.0001"; never an exponent); "NaN", "inf" and "-inf" for the values that have no digits.
std::string shortest_decimal_text(double value);

// A tick value for log lines: the count and, in parentheses, the seconds: "12345 (1.2345s)".
std::string tick_debug_text(Tick value);

}  // namespace ostrel::timeline_ops
