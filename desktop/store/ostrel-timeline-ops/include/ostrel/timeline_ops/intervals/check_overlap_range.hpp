#pragma once
#include <cstdint>

#include "ostrel/timeline_ops/interval.hpp"

namespace ostrel::timeline_ops {

// How a range [a, b) meets an item [s, e).
struct RangeOverlap {
  enum class Kind : std::uint8_t {
    NoOverlap,  // s >= b or e <= a
    Full,       // a <= s and e <= b: the range covers the item
    Middle,     // s < a and b < e: the range lies strictly inside the item
    Start,      // a <= s < b < e: the range covers the item's start; length b - s
    End,        // s < a < e <= b: the range covers the item's end; length e - a
  };
  Kind kind = Kind::NoOverlap;
  // The length of the overlap for Start and End; 0 for the other kinds.
  std::int64_t length = 0;

  friend bool operator==(const RangeOverlap&, const RangeOverlap&) = default;
};

RangeOverlap check_overlap_range(std::int64_t item_start, std::int64_t item_end, std::int64_t range_start,
                                 std::int64_t range_end);

template <IntervalItem T>
RangeOverlap check_overlap_range(const T& item, std::int64_t range_start, std::int64_t range_end) {
  return check_overlap_range(interval_start(item), interval_end(item), range_start, range_end);
}

}  // namespace ostrel::timeline_ops
