#pragma once
#include <algorithm>
#include <vector>

#include "ostrel/timeline_ops/intervals/mask_gaps_in_range.hpp"

namespace ostrel::timeline_ops {

// The pieces of `item` that the mask leaves uncovered, each a copy of the item with the piece's
// bounds, in ascending order; empty when the mask covers the item.
template <SplittableIntervalItem T>
std::vector<T> subtract_mask(const T& item, const Mask& mask) {
  std::vector<T> pieces;
  if (mask.empty()) {
    pieces.push_back(item);
    return pieces;
  }
  Mask sorted = mask;
  std::stable_sort(sorted.begin(), sorted.end(), [](const Interval& a, const Interval& b) { return a.start < b.start; });
  detail::walk_mask_gaps(sorted, 0, interval_start(item), interval_end(item),
                         [&](std::int64_t s, std::int64_t e) { pieces.push_back(interval_with_bounds(item, s, e)); });
  return pieces;
}

}  // namespace ostrel::timeline_ops
