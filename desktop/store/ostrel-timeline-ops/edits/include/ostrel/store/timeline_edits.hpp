#pragma once
// The editing operations of one scene's timeline: split, cut a range, extend segments at an
// edge, change durations. Each one only reads the scene's segment map and returns the changes
// for `commit_segment_changes`; all times are ticks of scene time. A selection is a list of
// segment ids; an empty one means every segment of the scene.
//
// Outputs that follow the segment map follow its (undefined) iteration order: callers apply the
// list as a whole.
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/store/store_error.hpp"
#include "ostrel/store/timeline_changes.hpp"

namespace ostrel::store {

using SegmentSelection = std::vector<std::string>;

// Splits every selected segment that holds `time` strictly inside it: an update of the left
// piece and an insert of a new right piece. Nothing moves.
SegmentChanges timeline_split(const SegmentSelection& selection, const SceneSegmentMap& segments, Tick time);

// Removes [start, end) from the selected segments (start below 0 counts as 0): covered segments
// are removed, touched ones trimmed, and ones that hold the range split (effect segments are
// shortened instead when the gap is closed). With `collapse`, every segment of an affected layer
// that starts at or after the range start moves left by the time the cut took from that layer,
// and segments grouped with a moved one move with it. An empty range cuts nothing; a range whose
// end is before its start is refused.
std::expected<SegmentChanges, ReducerError> timeline_cut_range(const SegmentSelection& selection,
                                                               const SceneSegmentMap& segments, Tick start, Tick end,
                                                               bool collapse);

// Lengthens the selected segments that sit at the dragged edge (the left edge at `end` when
// `left`, else the right edge at `start`) by one common signed amount: the range length, lowered
// to the media that each clip has left on that side. A range whose end is before its start, or a
// clip already past its media (a negative room), gives a negative amount and the segments
// shrink, never below a length of 0. With `shift`, later segments of each changed segment's layer
// (and their group members) move by the same amount. Never fails.
std::expected<SegmentChanges, ReducerError> timeline_extend_range(const SegmentSelection& selection,
                                                                  const SceneSegmentMap& segments, Tick start,
                                                                  Tick end, bool left, bool shift);

// Gives segments new durations (capped by the media each clip has left from its source start;
// a negative wish counts as 0) and ripples the differences: on each layer every segment moves by
// the sum of the changes of the segments that end at or before its start; group members of a
// moved segment move with it. Ids that `segments` lacks are ignored.
SegmentChanges timeline_change_durations(const SceneSegmentMap& segments,
                                         const std::unordered_map<std::string, Tick>& durations);

}  // namespace ostrel::store
