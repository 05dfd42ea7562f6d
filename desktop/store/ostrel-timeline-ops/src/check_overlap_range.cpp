#include "ostrel/timeline_ops/intervals/check_overlap_range.hpp"

#include "ostrel/log/fatal.hpp"

namespace ostrel::timeline_ops {

RangeOverlap check_overlap_range(std::int64_t s, std::int64_t e, std::int64_t a, std::int64_t b) {
  using Kind = RangeOverlap::Kind;
  if (s >= b || e <= a) return {Kind::NoOverlap, 0};
  if (s >= a && e <= b) return {Kind::Full, 0};
  if (s < a && e > b) return {Kind::Middle, 0};
  if (s < a) return {Kind::End, e - a};
  if (e > b) return {Kind::Start, b - s};
  // The tests above cover every combination of the four bounds.
  fatal("Unexpected segment state");
}

}  // namespace ostrel::timeline_ops
