#pragma once
#include <algorithm>
#include <vector>

#include "ostrel/timeline_ops/intervals/mask.hpp"
#include "ostrel/timeline_ops/intervals/mask_gaps_in_range.hpp"

namespace ostrel::timeline_ops {

// Lays the overlay items over the base items: every overlay item is kept whole, and of every
// base item only the pieces outside the overlay's mask remain (copies with the pieces' bounds).
// The result is sorted by start; at equal starts overlay items come before base pieces. When
// one list is empty the result is a copy of the other.
template <SplittableIntervalItem T>
std::vector<T> overlap_segments(const std::vector<T>& base, const std::vector<T>& overlay) {
  if (base.empty()) return overlay;
  if (overlay.empty()) return base;
  const Mask covered = mask(overlay);
  // A mask made by `mask` is sorted; when it is also regular, each base item's walk can start
  // at the first interval that reaches into it instead of at the beginning.
  const bool regular = detail::mask_is_regular(covered);
  std::vector<T> out(overlay.begin(), overlay.end());
  out.reserve(overlay.size() + base.size() + covered.size());
  for (const T& item : base) {
    const std::int64_t start = interval_start(item);
    const std::size_t first = regular ? detail::first_interval_ending_after(covered, start) : 0;
    detail::walk_mask_gaps(covered, first, start, interval_end(item),
                           [&](std::int64_t s, std::int64_t e) { out.push_back(interval_with_bounds(item, s, e)); });
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const T& a, const T& b) { return interval_start(a) < interval_start(b); });
  return out;
}

}  // namespace ostrel::timeline_ops
