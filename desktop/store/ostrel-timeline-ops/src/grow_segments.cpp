/*
 * Widens intervals with saturating tick arithmetic, sorts the results by start and passes them to
 * the same merge that mask uses.
 */
#include "ostrel/timeline_ops/intervals/grow_segments.hpp"

#include <algorithm>

#include "ostrel/timeline_ops/intervals/mask.hpp"
#include "ostrel/timeline_ops/tick.hpp"

namespace ostrel::timeline_ops {

std::vector<Interval> grow_segments(const std::vector<Interval>& intervals, std::int64_t margin) {
  std::vector<Interval> grown;
  grown.reserve(intervals.size());
  for (const Interval& interval : intervals)
    grown.push_back({std::max<std::int64_t>(tick_sub(interval.start, margin), 0), tick_add(interval.end, margin)});
  // The input may come in any order, while merge_sorted compares each start only with the running
  // end.
  std::stable_sort(grown.begin(), grown.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  return detail::merge_sorted(grown);
}

}  // namespace ostrel::timeline_ops
