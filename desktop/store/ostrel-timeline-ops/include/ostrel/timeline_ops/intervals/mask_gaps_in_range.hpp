#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrel/timeline_ops/interval.hpp"

namespace ostrel::timeline_ops {

// The parts of [start, end) that the mask does not cover, in ascending order; gaps are never
// empty. An empty mask leaves the whole range.
std::vector<Interval> mask_gaps_in_range(const Mask& mask, std::int64_t start, std::int64_t end);

namespace detail {

// True when every interval of the mask ends at or after its start: then, with the mask's
// ascending order, the ends ascend too and a search can skip the intervals that end before a
// range.
bool mask_is_regular(const Mask& mask);

// Calls emit(gap_start, gap_end) for every gap of [start, end), walking the mask from `first`
// (the intervals before it end at or before `start`).
template <class Emit>
void walk_mask_gaps(const Mask& mask, std::size_t first, std::int64_t start, std::int64_t end, Emit&& emit) {
  if (mask.empty()) {
    emit(start, end);
    return;
  }
  std::int64_t cursor = start;
  for (std::size_t i = first; i < mask.size(); ++i) {
    const Interval& covered = mask[i];
    if (covered.end <= start) continue;
    if (covered.start >= end) break;
    if (cursor < covered.start) emit(cursor, covered.start);
    cursor = covered.end;
  }
  if (cursor < end) emit(cursor, end);
}

// The index of the first interval of a regular mask that ends after `start`.
std::size_t first_interval_ending_after(const Mask& mask, std::int64_t start);

}  // namespace detail

}  // namespace ostrel::timeline_ops
