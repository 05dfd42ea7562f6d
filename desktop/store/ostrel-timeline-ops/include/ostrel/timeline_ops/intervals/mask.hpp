#pragma once
#include <algorithm>
#include <vector>

#include "ostrel/timeline_ops/interval.hpp"

namespace ostrel::timeline_ops {

namespace detail {
// Merges intervals sorted by start: a following interval that starts at or before the current
// end joins it.
Mask merge_sorted(const std::vector<Interval>& sorted);
}  // namespace detail

// The covered parts of a list of items as a mask: their bounds sorted by start and merged where
// they overlap or touch. The order of the input does not matter.
template <class Items>
  requires IntervalItem<typename Items::value_type>
Mask mask(const Items& items) {
  std::vector<Interval> bounds;
  bounds.reserve(items.size());
  for (const auto& item : items) bounds.push_back({interval_start(item), interval_end(item)});
  std::stable_sort(bounds.begin(), bounds.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  return detail::merge_sorted(bounds);
}

}  // namespace ostrel::timeline_ops
