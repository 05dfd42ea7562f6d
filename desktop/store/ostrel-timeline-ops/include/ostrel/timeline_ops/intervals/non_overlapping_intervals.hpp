#pragma once
#include <cstdint>
#include <set>
#include <utility>
#include <vector>

#include "ostrel/timeline_ops/interval.hpp"

namespace ostrel::timeline_ops {

// A set of intervals that pairwise do not overlap (intervals_overlap), answering in logarithmic
// time whether a new interval overlaps any of them. Used where items are placed one by one into
// the first free lane or kept only when they clash with nothing kept before.
class NonOverlappingIntervals {
 public:
  bool overlaps(std::int64_t start, std::int64_t end) const;
  // Adds an interval; the caller has checked that it overlaps none of the set.
  void insert(std::int64_t start, std::int64_t end);
  bool empty() const { return ordered_.empty() && reversed_.empty(); }

 private:
  // Intervals with start <= end, by (start, end). Pairwise non-overlapping, so their ends
  // ascend in this order too: of the intervals that start before a given end, the last one
  // reaches furthest.
  std::set<std::pair<std::int64_t, std::int64_t>> ordered_;
  // Intervals that end before they start (a negative duration), checked one by one; they are
  // rare.
  std::vector<Interval> reversed_;
};

}  // namespace ostrel::timeline_ops
