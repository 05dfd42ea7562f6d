#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <queue>
#include <set>
#include <utility>
#include <vector>

#include "ostrel/timeline_ops/interval.hpp"

namespace ostrel::timeline_ops {

// One stretch between two consecutive boundaries of a set of items, with the items that cover
// it wholly (in input order; empty for a gap).
template <class T>
struct ChangeRegion {
  std::vector<const T*> active;
  std::int64_t start = 0;
  std::int64_t end = 0;
};

// Cuts the span of all items (from the smallest to the largest start or end) at every start and
// end into contiguous regions, each listing the items with start <= region start and end >=
// region end, inner lists in order and items in order. Fewer than two distinct boundaries give
// no region. The result points into `lists`.
template <class Lists>
auto overlap_change_regions(const Lists& lists) {
  using List = typename Lists::value_type;
  using T = typename List::value_type;
  static_assert(IntervalItem<T>);
  std::vector<ChangeRegion<T>> regions;

  std::vector<const T*> items;  // all items, lists in order and items in order
  std::vector<std::int64_t> boundaries;
  for (const auto& list : lists) {
    for (const auto& item : list) {
      items.push_back(&item);
      boundaries.push_back(interval_start(item));
      boundaries.push_back(interval_end(item));
    }
  }
  std::sort(boundaries.begin(), boundaries.end());
  boundaries.erase(std::unique(boundaries.begin(), boundaries.end()), boundaries.end());
  if (boundaries.size() < 2) return regions;

  // Sweep the regions in order. Both bounds of every item are boundaries, so an item covers the
  // region [p, q) exactly when it starts at or before p and ends after p; an item that ends
  // before it starts never covers a region.
  std::vector<std::size_t> by_start(items.size());
  for (std::size_t i = 0; i < by_start.size(); ++i) by_start[i] = i;
  std::stable_sort(by_start.begin(), by_start.end(),
                   [&](std::size_t a, std::size_t b) { return interval_start(*items[a]) < interval_start(*items[b]); });
  std::set<std::size_t> active;  // input positions, so that the list keeps input order
  using Ending = std::pair<std::int64_t, std::size_t>;
  std::priority_queue<Ending, std::vector<Ending>, std::greater<>> endings;
  std::size_t next = 0;
  regions.reserve(boundaries.size() - 1);
  for (std::size_t r = 0; r + 1 < boundaries.size(); ++r) {
    const std::int64_t p = boundaries[r];
    for (; next < by_start.size() && interval_start(*items[by_start[next]]) <= p; ++next) {
      active.insert(by_start[next]);
      endings.emplace(interval_end(*items[by_start[next]]), by_start[next]);
    }
    while (!endings.empty() && endings.top().first <= p) {
      active.erase(endings.top().second);
      endings.pop();
    }
    ChangeRegion<T> region;
    region.start = p;
    region.end = boundaries[r + 1];
    region.active.reserve(active.size());
    for (std::size_t i : active) region.active.push_back(items[i]);
    regions.push_back(std::move(region));
  }
  return regions;
}

}  // namespace ostrel::timeline_ops
