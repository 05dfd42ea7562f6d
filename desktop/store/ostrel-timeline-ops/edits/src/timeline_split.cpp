/*
 * Splits segments at one point in time: the left piece keeps the id and is sent as an update, and
 * the right piece is inserted under a new id, with its source start advanced by the left length.
 */
#include <string_view>
#include <unordered_set>

#include "ostrel/store/timeline_edits.hpp"

namespace ostrel::store {

SegmentChanges timeline_split(const SegmentSelection& selection, const SceneSegmentMap& segments, Tick time) {
  const std::unordered_set<std::string_view> selected(selection.begin(), selection.end());
  SegmentChanges out;
  for (const auto& [id, segment] : segments) {
    if (!selected.empty() && !selected.contains(id)) continue;
    // Both comparisons are strict, as a time on an edge would leave an empty piece.
    if (!(segment.start < time && time < segment.end())) continue;
    const Tick left = time - segment.start;
    EditSegment left_piece = segment;
    left_piece.duration = left;
    EditSegment right_piece = segment_copy_with_new_id(segment);
    right_piece.start = time;
    right_piece.duration = segment.duration - left;
    if (right_piece.source_start) *right_piece.source_start = timeline_ops::tick_add(*right_piece.source_start, left);
    out.push_back({SegmentChange::Kind::Update, std::move(left_piece)});
    out.push_back({SegmentChange::Kind::Insert, std::move(right_piece)});
  }
  return out;
}

}  // namespace ostrel::store
