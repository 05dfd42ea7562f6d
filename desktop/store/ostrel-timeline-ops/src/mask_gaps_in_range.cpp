/*
 * Collects a mask's gaps through walk_mask_gaps, and supplies the check and the binary search that
 * let overlap_segments begin that walk later.
 */
#include "ostrel/timeline_ops/intervals/mask_gaps_in_range.hpp"

#include <algorithm>

namespace ostrel::timeline_ops {

std::vector<Interval> mask_gaps_in_range(const Mask& mask, std::int64_t start, std::int64_t end) {
  std::vector<Interval> gaps;
  detail::walk_mask_gaps(mask, 0, start, end, [&](std::int64_t s, std::int64_t e) { gaps.push_back({s, e}); });
  return gaps;
}

namespace detail {

bool mask_is_regular(const Mask& mask) {
  return std::all_of(mask.begin(), mask.end(), [](const Interval& i) { return i.start <= i.end; });
}

std::size_t first_interval_ending_after(const Mask& mask, std::int64_t start) {
  // The search needs ascending ends. An end equal to start is skipped: with {0, 20}, {30, 40},
  // start 20 gives index 1 and start 40 gives 2, the mask's size.
  const auto it = std::partition_point(mask.begin(), mask.end(), [&](const Interval& i) { return i.end <= start; });
  return static_cast<std::size_t>(it - mask.begin());
}

}  // namespace detail

}  // namespace ostrel::timeline_ops
