#pragma once
// A hashed set of timeline selection entries, so that a command over a selection of many
// segments tests each segment in constant time instead of searching the selection list.
// Segment entries are kept per scene: a walk over one scene's segments looks them up in that
// scene's own small set.
//
// The set holds views into the selection entries (and ids) it was given: those must outlive it
// and must not move (a vector that keeps them must not grow while the set is used).
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::store {

class SelectionSet {
 public:
  using SegmentIds = std::unordered_set<std::string_view>;

  SelectionSet() = default;
  explicit SelectionSet(const std::vector<TimelineSelection>& selection) {
    for (const TimelineSelection& entry : selection) insert(entry);
  }

  // Adds the entry; false when it was there already.
  bool insert(const TimelineSelection& entry) {
    if (const auto* segment = entry.get_if<TimelineSelection::Segment>())
      return insert_segment(segment->scene_id, segment->segment_id);
    return globals_.insert(entry.get_if<TimelineSelection::Global>()->selection_kind).second;
  }
  bool insert_segment(std::string_view scene_id, std::string_view segment_id) {
    return by_scene_[scene_id].insert(segment_id).second;
  }

  bool contains(const TimelineSelection& entry) const {
    if (const auto* segment = entry.get_if<TimelineSelection::Segment>())
      return contains_segment(segment->scene_id, segment->segment_id);
    return globals_.contains(entry.get_if<TimelineSelection::Global>()->selection_kind);
  }
  bool contains_segment(std::string_view scene_id, std::string_view segment_id) const {
    const SegmentIds* ids = segments_in(scene_id);
    return ids != nullptr && ids->contains(segment_id);
  }
  // The selected segment ids of one scene; null when the scene has none.
  const SegmentIds* segments_in(std::string_view scene_id) const {
    const auto found = by_scene_.find(scene_id);
    return found == by_scene_.end() ? nullptr : &found->second;
  }

 private:
  std::unordered_map<std::string_view, SegmentIds> by_scene_;
  std::unordered_set<TimelineGlobalSelectionKind> globals_;
};

}  // namespace ostrel::store
