#pragma once
// Intervals and interval items.
//
// The interval operations work on any item that reports a signed 64-bit start and an exclusive
// end; where they cut an item into pieces they ask it for a copy of itself with new bounds. An
// item type takes part by specialising IntervalTraits (a segment that keeps a start and a
// duration reports start + duration as its end and turns new bounds back into a duration).
// Types with public `start` and `end` members take part as they are. The units are the
// caller's (ticks for the timeline).
#include <concepts>
#include <cstdint>
#include <vector>

namespace ostrel::timeline_ops {

// A plain interval [start, end).
struct Interval {
  std::int64_t start = 0;
  std::int64_t end = 0;

  friend bool operator==(const Interval&, const Interval&) = default;
};

// A list of intervals in ascending order, each ending before the next begins (touching
// intervals have been merged), as `mask` makes it.
using Mask = std::vector<Interval>;

template <class T>
struct IntervalTraits;

template <class T>
  requires requires(const T& item) {
    { item.start } -> std::convertible_to<std::int64_t>;
    { item.end } -> std::convertible_to<std::int64_t>;
  }
struct IntervalTraits<T> {
  static std::int64_t start(const T& item) { return item.start; }
  static std::int64_t end(const T& item) { return item.end; }
  static T with_bounds(const T& item, std::int64_t start, std::int64_t end) {
    T copy = item;
    copy.start = start;
    copy.end = end;
    return copy;
  }
};

template <class T>
concept IntervalItem = requires(const T& item) {
  { IntervalTraits<T>::start(item) } -> std::convertible_to<std::int64_t>;
  { IntervalTraits<T>::end(item) } -> std::convertible_to<std::int64_t>;
};

// An item that can also be copied with new bounds.
template <class T>
concept SplittableIntervalItem = IntervalItem<T> && requires(const T& item, std::int64_t bound) {
  { IntervalTraits<T>::with_bounds(item, bound, bound) } -> std::convertible_to<T>;
};

template <IntervalItem T>
std::int64_t interval_start(const T& item) {
  return IntervalTraits<T>::start(item);
}
template <IntervalItem T>
std::int64_t interval_end(const T& item) {
  return IntervalTraits<T>::end(item);
}
template <SplittableIntervalItem T>
T interval_with_bounds(const T& item, std::int64_t start, std::int64_t end) {
  return IntervalTraits<T>::with_bounds(item, start, end);
}

// Two intervals overlap when each starts before the other ends: intervals that only touch do
// not overlap, and an empty interval overlaps an interval that holds its point strictly inside.
inline bool intervals_overlap(std::int64_t a_start, std::int64_t a_end, std::int64_t b_start, std::int64_t b_end) {
  return a_start < b_end && b_start < a_end;
}

}  // namespace ostrel::timeline_ops
