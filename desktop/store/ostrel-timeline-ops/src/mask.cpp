/*
 * Folds intervals sorted by start into a mask in one pass, holding one open interval until a later
 * start lies beyond its end.
 */
#include "ostrel/timeline_ops/intervals/mask.hpp"

namespace ostrel::timeline_ops::detail {

Mask merge_sorted(const std::vector<Interval>& sorted) {
  Mask merged;
  if (sorted.empty()) return merged;
  Interval current = sorted.front();
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const Interval& next = sorted[i];
    if (next.start <= current.end) {
      // The maximum keeps a contained interval from shortening the open one: {0, 10} followed by
      // {2, 5} stays {0, 10}.
      current.end = std::max(current.end, next.end);
    } else {
      merged.push_back(current);
      current = next;
    }
  }
  merged.push_back(current);
  return merged;
}

}  // namespace ostrel::timeline_ops::detail
