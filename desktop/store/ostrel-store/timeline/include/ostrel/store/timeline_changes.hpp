#pragma once
// The working form of timeline editing and how its results reach the store.
//
// The editing operations (timeline_edits.hpp) never touch the store: they get the segments of
// one scene as `EditSegment` values in ticks, keyed by segment id, and return an ordered list of
// `SegmentChange` values. The project reducer builds the map with `collect_edit_segments` and
// writes the list with `commit_segment_changes`, which turns it into one scene-timeline patch.
// Seconds become ticks only at these two borders; the operations work on whole ticks.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/store/gen/project.hpp"
#include "ostrel/store/patch_list.hpp"
#include "ostrel/store/store_error.hpp"
#include "ostrel/store/timeline_resolve.hpp"
#include "ostrel/timeline_ops/tick.hpp"

namespace ostrel::store {

// One segment as the editing operations see it.
struct EditSegment {
  // Clip segments: where the segment begins in its clip, divided by the clip speed.
  std::optional<Tick> source_start;
  // Clip segments: the length of the clip (or else of its medium) divided by the clip speed,
  // when one of them is known.
  std::optional<Tick> source_duration;
  std::string id;
  // The stored segment this value was made from; copies keep it. Never owned: it points into
  // the state that the reducer reads.
  const SceneTimelineSegment* segment = nullptr;
  Tick start = 0;  // scene time
  Tick duration = 0;
  std::uint32_t layer = 0;  // the resolved layer number; 0 when it has none

  Tick end() const noexcept { return timeline_ops::tick_add(start, duration); }

  friend bool operator==(const EditSegment&, const EditSegment&) = default;
};

// Every segment of one scene by id. Its iteration order is not defined.
using SceneSegmentMap = std::unordered_map<std::string, EditSegment>;

struct SegmentChange {
  enum class Kind : std::uint8_t {
    Insert,  // add the carried segment under its new id
    Update,  // the segment with the carried id takes its start, duration and source start
    Remove,  // delete the segment with the carried id
  };
  Kind kind = Kind::Update;
  EditSegment segment;

  friend bool operator==(const SegmentChange&, const SegmentChange&) = default;
};

using SegmentChanges = std::vector<SegmentChange>;

// Segments shorter than this many seconds are not written: an insert is dropped, an update
// removes the segment.
inline constexpr double kMinSegmentSeconds = 0.001;

// The speed of a clip kind: its `speed` when positive and finite, else 1; 1 for effect kinds.
double segment_clip_speed(const SceneTimelineSegmentKind& kind) noexcept;
bool is_clip_kind(const SceneTimelineSegmentKind& kind) noexcept;

// A random UUID version 4, lower case with hyphens (36 characters).
std::string new_uuid_v4();

// One entry per stored segment of `scene`; keys and ids are the stored ids. Clip segments get
// their source times from the clip start, the clip (or medium) length and the clip speed.
SceneSegmentMap collect_edit_segments(const Project& project, const ResolvedTimeline& timeline, const Scene& scene);

// A copy of every field with a new random id.
EditSegment segment_copy_with_new_id(const EditSegment& segment);

// The map as it is after the changes: Remove deletes the id (when present), Insert and Update
// set the id to the carried segment.
SceneSegmentMap apply_segment_updates(const SceneSegmentMap& segments, const SegmentChanges& changes);

// Writes the changes as one scene-timeline patch of `timeline` under `scope` (nothing when they
// record nothing). Inserted segments get `created_at` = `now` (seconds since the Unix epoch),
// fresh group and collapse-group ids shared by the inserts of one list that had the same old
// ones, and their clip start from the source start; segments shorter than 0.001 s are dropped
// or removed.
void commit_segment_changes(const SceneTimeline& timeline, const SceneTimelineScope& scope,
                            const SegmentChanges& changes, double now, Patches& patches);

// The same at the current wall-clock time; fails when a new segment is written while the clock
// reads before the Unix epoch.
ReduceResult commit_segment_changes(const SceneTimeline& timeline, const SceneTimelineScope& scope,
                                    const SegmentChanges& changes, Patches& patches);

}  // namespace ostrel::store
