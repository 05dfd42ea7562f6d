#include "ostrel/timeline_ops/intervals/non_overlapping_intervals.hpp"

#include <algorithm>

namespace ostrel::timeline_ops {

bool NonOverlappingIntervals::overlaps(std::int64_t start, std::int64_t end) const {
  // Among the ordered intervals that start before `end`, the last one ends furthest: the new
  // interval overlaps one of them exactly when it overlaps that one.
  auto it = ordered_.lower_bound({end, INT64_MIN});
  if (it != ordered_.begin() && std::prev(it)->second > start) return true;
  return std::any_of(reversed_.begin(), reversed_.end(),
                     [&](const Interval& i) { return intervals_overlap(start, end, i.start, i.end); });
}

void NonOverlappingIntervals::insert(std::int64_t start, std::int64_t end) {
  if (start <= end)
    ordered_.emplace(start, end);
  else
    reversed_.push_back({start, end});
}

}  // namespace ostrel::timeline_ops
