#include "ostrel/timeline_ops/tick.hpp"

#include <charconv>
#include <cmath>

namespace ostrel::timeline_ops {

Tick ticks(double seconds) noexcept {
  const double scaled = seconds * 10000.0;
  if (std::isnan(scaled)) return 0;
  // 2^63: the first value that does not fit; every double at or above it saturates.
  constexpr double kLimit = 9223372036854775808.0;
  if (scaled >= kLimit) return INT64_MAX;
  if (scaled <= -kLimit) return INT64_MIN;
  return static_cast<Tick>(std::round(scaled));
}

std::string shortest_decimal_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // The largest finite double has 309 integer digits; the fixed form of the shortest
  // round-trip digits of the smallest subnormal has 1075 more after the point.
  char buffer[1100];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  return std::string(buffer, result.ptr);
}

std::string tick_debug_text(Tick value) {
  std::string out = std::to_string(value);
  out += " (";
  out += shortest_decimal_text(tick_seconds(value));
  out += "s)";
  return out;
}

}  // namespace ostrel::timeline_ops
