#pragma once
#include <cstdint>
#include <vector>

#include "ostrel/timeline_ops/interval.hpp"

namespace ostrel::timeline_ops {

// Widens every interval by `margin` on both sides (starts never below 0) and merges the
// results that overlap or touch; the result is in ascending order.
std::vector<Interval> grow_segments(const std::vector<Interval>& intervals, std::int64_t margin);

}  // namespace ostrel::timeline_ops
