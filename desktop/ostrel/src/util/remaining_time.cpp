#include "util/remaining_time.hpp"

#include <cmath>
#include <cstdint>

namespace ostrel::app {

std::optional<std::string> format_remaining_time_after(double elapsed, double fraction) {
  if (fraction <= 0.0 || fraction >= 1.0) return std::nullopt;
  const double remaining = elapsed / fraction - elapsed;
  if (!(remaining > 0.0)) return std::nullopt;
  uint64_t seconds = 0;
  if (remaining >= 1.0) {
    // Whole seconds of the remaining time rounded to the nanosecond; beyond what nanoseconds in
    // 64 bits hold, the whole seconds of the value itself (capped).
    constexpr double kNanosecondLimit = 9.0e18;
    const double ns = std::round(remaining * 1e9);
    if (ns < kNanosecondLimit) {
      seconds = uint64_t(ns) / 1000000000u;
    } else {
      seconds = remaining >= 1.8e19 ? UINT64_MAX : uint64_t(remaining);
    }
  }
  std::string label = seconds > 59 ? "About " + std::to_string(seconds / 60) + " mins left" : "Less than a minute left";
  const auto percent = int32_t(std::lround(fraction * 100.0));
  return label + " (" + std::to_string(percent) + "%)";
}

std::optional<std::string> format_remaining_time(async::TimePoint start, double fraction, const async::Clock& clock) {
  const auto elapsed = std::chrono::duration<double>(clock.now() - start).count();
  return format_remaining_time_after(elapsed, fraction);
}

}  // namespace ostrel::app
