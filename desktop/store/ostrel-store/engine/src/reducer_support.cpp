/*
 * Turns the system clock's reading into fractional seconds, or into an error when the reading is
 * negative.
 */
#include "reducer_support.hpp"

#include <chrono>

namespace ostrel::store {

std::expected<double, ReducerError> wall_clock_seconds() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return reducer_error("The system clock is set before the Unix epoch");
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  // What the whole seconds leave over: a reading of 12.25 s gives 12 and 250000000, joined below
  // as 12.25.
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanos.count()) / 1e9;
}

}  // namespace ostrel::store
