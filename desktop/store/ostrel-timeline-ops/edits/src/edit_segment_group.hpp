#pragma once
// The group of an edit segment, shared by the timeline operations that carry group members along
// with a moved segment.
#include <optional>
#include <string>

#include "ostrel/store/timeline_changes.hpp"

namespace ostrel::store {

// The stored segment's group; none for an entry without a stored segment.
inline const std::optional<std::string>& group_of(const EditSegment& segment) {
  static const std::optional<std::string> kNone;
  return segment.segment != nullptr ? segment.segment->group : kNone;
}

}  // namespace ostrel::store
