#pragma once
// Timeline resolution: the absolute view of a project's timeline.
//
// A project keeps its timeline as scenes, each with segments whose start and duration are
// seconds relative to the scene. `resolve_project_timeline` computes from one project where
// each scene lies on the project timeline, the layer on which every video and audio clip plays,
// the layout in force at every moment (the Layout segments the user placed and, elsewhere, a
// layout chosen from the video clips that play and the shape of the render target), the zoom,
// blur and background spans, and a layer number per segment id. Every time is in ticks.
//
// The result is recomputed by every user and never stored. It points into the project that it
// was computed from (scenes and segments are referred to, only layout and background kinds are
// copied), so it must not outlive that project value or any change to it; in practice it lives
// under the store guard that its caller holds.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "ostrel/store/gen/project.hpp"
#include "ostrel/store/store_error.hpp"
#include "ostrel/timeline_ops/interval.hpp"
#include "ostrel/timeline_ops/intervals/check_overlap_range.hpp"
#include "ostrel/timeline_ops/tick.hpp"

namespace ostrel::store {

using timeline_ops::Tick;

// Scenes without any clip segment last this long.
inline constexpr double kDefaultSceneSeconds = 3.0;
// Clips of one content kind are spread over at most this many layers.
inline constexpr std::size_t kMaxLayersPerContentKind = 30;
// Layout segments of this length or shorter are absorbed into the one before them.
inline constexpr double kShortLayoutSeconds = 0.2;

struct ResolvedScene {
  const Scene* scene = nullptr;
  Tick absolute_start_time = 0;
  Tick absolute_end_time = 0;
};

struct ResolvedSegment {
  const SceneTimelineSegment* segment = nullptr;
  const Scene* scene = nullptr;  // the scene whose timeline holds the segment
  Tick absolute_start_time = 0;
  Tick absolute_end_time = 0;
};

struct ResolvedLayoutSegment {
  std::optional<LayoutKind> kind;  // absent: no layout
  const Scene* scene = nullptr;    // the scene that contains the start
  const SceneTimelineSegment* model = nullptr;  // the Layout segment; null for chosen layouts
  Tick absolute_start_time = 0;
  Tick absolute_end_time = 0;
};

struct ResolvedBackground {
  BackgroundKind kind;
  const Scene* scene = nullptr;  // the first scene
  Tick absolute_start_time = 0;
  Tick absolute_end_time = 0;
};

// Segments placed on one layer, in placement order.
using ResolvedLayer = std::vector<ResolvedSegment>;

struct ResolvedTimeline {
  std::vector<ResolvedScene> scenes;  // in scene order
  std::vector<ResolvedLayoutSegment> layouts;  // the layout in force over time, by start
  std::vector<ResolvedSegment> screen_zooms;
  std::vector<ResolvedSegment> screen_blurs;
  std::vector<ResolvedBackground> backgrounds;  // one spanning the timeline; none without scenes
  // Layer i of a content kind is element i of its list. Content kinds are visited in the map's
  // order (none, Camera, Screen; none, Microphone, SystemSound), which decides the numbering.
  std::map<std::optional<VideoContentKind>, std::vector<ResolvedLayer>> video_layers;
  std::map<std::optional<AudioContentKind>, std::vector<ResolvedLayer>> audio_layers;
  // Layer numbers from 1, keyed by segment id (the keys point at the project's ids).
  std::unordered_map<std::string_view, std::uint32_t> segment_layers;
  Tick duration = 0;  // the end of the last scene
};

// The layer number of a segment id; 0 when it has none.
std::uint32_t resolved_segment_layer(const ResolvedTimeline& timeline, std::string_view segment_id);

// The working record of layout resolution.
struct AbsoluteLayoutSegment {
  std::optional<LayoutKind> kind;
  const SceneTimelineSegment* model = nullptr;
  Tick absolute_start_time = 0;
  Tick absolute_end_time = 0;
};

// "AbsoluteLayoutSegment { model: ..., kind: ..., absolute_start_time: 12345 (1.2345s), ... }".
std::string debug_text(const AbsoluteLayoutSegment& segment);

// One placed video clip, as the automatic layout choice sees it.
struct SourceSpan {
  std::optional<VideoContentKind> content_kind;
  std::int32_t layer_index = 0;  // within its content kind, from 0
  Tick absolute_start_time = 0;
  Tick absolute_end_time = 0;
};

ResolvedTimeline resolve_project_timeline(const Project& project);

// A position in project ticks, at most the timeline's duration (no lower bound); a relative
// position may lie outside its scene. Fails with "Scene not found <id>".
std::expected<Tick, ReducerError> resolve_timeline_position(const ResolvedTimeline& timeline,
                                                            const TimelinePosition& position);

struct TickRange {
  Tick start = 0;
  Tick end = 0;
  friend bool operator==(const TickRange&, const TickRange&) = default;
};

// Both ends resolved, start first; a start after the end is kept as it is.
std::expected<TickRange, ReducerError> resolve_timeline_range(const ResolvedTimeline& timeline,
                                                              const TimelineRange& range);

// Which ends of a scene's span [start, end] count as inside it.
enum class BoundaryInclusion : std::uint8_t {
  StartInclusive,  // start <= t < end
  EndInclusive,    // start < t <= end
  BothInclusive,   // start <= t <= end
  BothExclusive,   // start < t < end
};

struct SceneAtPosition {
  const ResolvedScene* scene = nullptr;
  // The time relative to the scene; for an absolute position outside every scene, the absolute
  // time; meaningless for a relative position whose scene does not exist.
  Tick time = 0;
};

// The first scene that holds an absolute position under `inclusion`, or the scene that a
// relative position names (inclusion not applied).
SceneAtPosition find_scene_at_position(const ResolvedTimeline& timeline, const TimelinePosition& position,
                                       BoundaryInclusion inclusion);

// The scenes that overlap the range (start < range end and end > range start), in order.
std::expected<std::vector<const ResolvedScene*>, ReducerError> scenes_in_range(const ResolvedTimeline& timeline,
                                                                              const TimelineRange& range);

// The scenes in the range and the scenes named by segment selections, in order, each once.
std::expected<std::vector<const ResolvedScene*>, ReducerError> scenes_in_range_or_selection(
    const ResolvedTimeline& timeline, const TimelineRange& range, const std::vector<TimelineSelection>& selection);

// The layout for a region that the given placed clips cover (in placement order), on a render
// target of width × height; absent for no clips.
std::optional<LayoutKind> choose_default_layout(const std::vector<const SourceSpan*>& covering, std::int32_t width,
                                                std::int32_t height);

// Track views --------------------------------------------------------------------------------

enum class TrackKind : std::uint8_t { VideoLayer, AudioLayer, Layouts, ScreenZooms, ScreenBlurs, Backgrounds };

// One track of a resolved timeline: a layer, or one of its lists.
struct ResolvedTrack {
  TrackKind kind = TrackKind::VideoLayer;
  std::variant<const std::vector<ResolvedSegment>*, const std::vector<ResolvedLayoutSegment>*,
               const std::vector<ResolvedBackground>*>
      list;
};

// One record of a track.
struct TrackItem {
  TrackKind kind = TrackKind::VideoLayer;
  std::variant<const ResolvedSegment*, const ResolvedLayoutSegment*, const ResolvedBackground*> record;

  Tick absolute_start_time() const;
  Tick absolute_end_time() const;
  const Scene* scene() const;
};

// One VideoLayer track per video layer, then one AudioLayer track per audio layer.
std::vector<ResolvedTrack> resolved_layer_tracks(const ResolvedTimeline& timeline);
// The Layouts, ScreenZooms and ScreenBlurs tracks.
std::vector<ResolvedTrack> resolved_segment_tracks(const ResolvedTimeline& timeline);
// The layer tracks followed by the segment tracks.
std::vector<ResolvedTrack> resolved_tracks(const ResolvedTimeline& timeline);
// The records of a track in list order; a Backgrounds track has none.
std::vector<TrackItem> track_items(const ResolvedTrack& track);
timeline_ops::RangeOverlap track_item_overlap(const TrackItem& item, Tick range_start, Tick range_end);

}  // namespace ostrel::store

// The resolved records take part in the interval operations with their absolute times.
namespace ostrel::timeline_ops {

template <class T>
  requires requires(const T& item) {
    item.absolute_start_time;
    item.absolute_end_time;
  }
struct IntervalTraits<T> {
  static std::int64_t start(const T& item) { return item.absolute_start_time; }
  static std::int64_t end(const T& item) { return item.absolute_end_time; }
  static T with_bounds(const T& item, std::int64_t start, std::int64_t end) {
    T copy = item;
    copy.absolute_start_time = start;
    copy.absolute_end_time = end;
    return copy;
  }
};

template <>
struct IntervalTraits<store::TrackItem> {
  static std::int64_t start(const store::TrackItem& item) { return item.absolute_start_time(); }
  static std::int64_t end(const store::TrackItem& item) { return item.absolute_end_time(); }
};

}  // namespace ostrel::timeline_ops
