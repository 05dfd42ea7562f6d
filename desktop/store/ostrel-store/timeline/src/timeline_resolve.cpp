/*
 * Turns a project into a flat timeline in absolute ticks and answers position and range queries on
 * it. resolve_project_timeline runs in a fixed order: scene boundaries first, then clip layers,
 * then layouts, which need the video layers, then effects, and last the layer numbers, which need
 * all of these. The result points into the project's scenes and segments instead of copying them,
 * so the project must outlive it unchanged. The queries return pointers into the resolved
 * timeline, and the track views wrap its lists in the same way, so both are tied to its lifetime.
 */
#include "ostrel/store/timeline_resolve.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/timeline_positions.hpp"
#include "ostrel/store_core/sequence.hpp"
#include "ostrel/timeline_ops/intervals/non_overlapping_intervals.hpp"
#include "ostrel/timeline_ops/intervals/overlap_change_regions.hpp"
#include "ostrel/timeline_ops/intervals/overlap_segments.hpp"

namespace ostrel::store {
namespace {

constexpr std::string_view kTimelineResolveTarget = "ostrel_store::store::project::timeline::resolve";

using timeline_ops::tick_add;
using timeline_ops::tick_sub;
using timeline_ops::ticks;

using Kind = SceneTimelineSegmentKind::Kind;

// The IEEE 754 total order of doubles as a signed integer key: -NaN < -inf < ... < -0 < +0 <
// ... < inf < NaN.
std::int64_t total_order_key(double value) {
  const auto bits = std::bit_cast<std::int64_t>(value);
  // For a negative value the arithmetic shift gives all ones and the unsigned shift clears the top
  // bit, so the XOR flips everything but the sign and reverses the order of negatives. For a
  // positive value the mask is 0 and the bits stay. Thus -0.0 becomes -1 and +0.0 becomes 0.
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The segments of one scene by kind, in the order of the scene's segment map: the map is walked
// once and every step works on these lists.
struct SceneSegments {
  std::vector<const SceneTimelineSegment*> video;
  std::vector<const SceneTimelineSegment*> audio;
  std::vector<const SceneTimelineSegment*> layouts;
  std::vector<const SceneTimelineSegment*> zooms;
  std::vector<const SceneTimelineSegment*> blurs;

  // The lists keep the addresses of the map's values, so the scene must not lose segments while
  // they are in use.
  explicit SceneSegments(const Scene& scene) {
    for (const auto& [id, segment] : scene.timeline.segments) {
      switch (segment.kind.kind()) {
        case Kind::VideoClip: video.push_back(&segment); break;
        case Kind::AudioClip: audio.push_back(&segment); break;
        case Kind::Layout: layouts.push_back(&segment); break;
        case Kind::ScreenZoom: zooms.push_back(&segment); break;
        case Kind::ScreenBlur: blurs.push_back(&segment); break;
      }
    }
  }

  // Meant for the two clip kinds: a kind other than VideoClip yields the audio list.
  const std::vector<const SceneTimelineSegment*>& clips(Kind kind) const { return kind == Kind::VideoClip ? video : audio; }
};

// Places the video (or audio) clip segments on layers: per scene,
// by `order` and then `start`, each on the first layer of its content kind where it overlaps
// nothing placed before.
template <class Clip, class ContentKind>
void place_clips(const std::vector<ResolvedScene>& scenes, const std::vector<SceneSegments>& segments,
                 Kind kind, std::map<std::optional<ContentKind>, std::vector<ResolvedLayer>>& layers) {
  // Runs parallel to `layers`: entry i of a content kind holds the taken times of layer i. It is
  // kept across scenes, so a later scene reuses the low layers that are free at its time.
  std::map<std::optional<ContentKind>, std::vector<timeline_ops::NonOverlappingIntervals>> occupied;
  std::vector<const SceneTimelineSegment*> clips;
  for (std::size_t s = 0; s < scenes.size(); ++s) {
    const ResolvedScene& resolved = scenes[s];
    // A copy, so that sorting leaves the shared per-scene list in map order.
    clips = segments[s].clips(kind);
    // Equal clips keep their map order, which makes the layer choice repeatable. The integer key
    // gives the sort a valid ordering even for a NaN start, where a plain `<` on doubles would
    // not.
    std::stable_sort(clips.begin(), clips.end(), [](const SceneTimelineSegment* a, const SceneTimelineSegment* b) {
      if (a->order != b->order) return a->order < b->order;
      return total_order_key(a->start) < total_order_key(b->start);
    });
    for (const SceneTimelineSegment* segment : clips) {
      const Tick start = tick_add(resolved.absolute_start_time, ticks(segment->start));
      // Start, duration and scene end are converted to ticks separately, so their sums need not
      // agree. The limit stops a clip from reaching into the next scene and taking up layer time
      // there.
      const Tick end = std::min(tick_add(start, ticks(segment->duration)), resolved.absolute_end_time);
      // `Clip` and `kind` must name the same segment kind, because the result of get_if is
      // dereferenced without a check.
      const auto& content_kind = segment->kind.template get_if<Clip>()->content_kind;
      auto& kind_layers = layers[content_kind];
      auto& kind_occupied = occupied[content_kind];
      // With clips at 0-5 s, 3-8 s and 6-9 s in this order, the first goes to layer 0, the second
      // overlaps it and opens layer 1, and the third fits on layer 0 again.
      std::size_t index = 0;
      while (index < kind_occupied.size() && kind_occupied[index].overlaps(start, end)) ++index;
      // A clip that finds every permitted layer occupied is left out without a log entry. It then
      // influences no automatic layout and gets no number from number_layers.
      if (index >= kMaxLayersPerContentKind) continue;
      if (index == kind_occupied.size()) {
        // Both lists must grow together, or the index would stand for different layers in each.
        kind_occupied.emplace_back();
        kind_layers.emplace_back();
      }
      kind_occupied[index].insert(start, end);
      // Segments of a layer are stored in placement order, not by time: within a scene, a clip
      // with a lower `order` comes first even if it starts later.
      kind_layers[index].push_back({segment, resolved.scene, start, end});
    }
  }
}

// The zoom or blur segments of every scene, with absolute times not limited to the scene.
std::vector<ResolvedSegment> effect_segments(const std::vector<ResolvedScene>& scenes,
                                             const std::vector<SceneSegments>& segments,
                                             std::vector<const SceneTimelineSegment*> SceneSegments::*list) {
  // Overlapping effects are all kept, in scene order and then in the order of the scene's segment
  // map.
  std::vector<ResolvedSegment> out;
  for (std::size_t s = 0; s < scenes.size(); ++s) {
    // The member pointer selects which of the lists to read, so one function serves zooms and
    // blurs.
    for (const SceneTimelineSegment* segment : segments[s].*list) {
      const Tick start = tick_add(scenes[s].absolute_start_time, ticks(segment->start));
      out.push_back({segment, scenes[s].scene, start, tick_add(start, ticks(segment->duration))});
    }
  }
  return out;
}

// Chooses a layout for each region in which the set of placed video clips stays the same. The null
// model marks a layout that no segment in the project stands behind; later steps test for it
// before they use an id.
std::vector<AbsoluteLayoutSegment> automatic_layouts(const ResolvedTimeline& timeline, const Project& project) {
  std::vector<std::vector<SourceSpan>> spans;
  for (const auto& [content_kind, layers] : timeline.video_layers) {
    for (std::size_t index = 0; index < layers.size(); ++index) {
      auto& list = spans.emplace_back();
      list.reserve(layers[index].size());
      // The layer index counts within one content kind, and layers are added in rising order,
      // which choose_default_layout relies on when it lets the last span of a kind win.
      for (const ResolvedSegment& placed : layers[index])
        list.push_back({content_kind, static_cast<std::int32_t>(index), placed.absolute_start_time,
                        placed.absolute_end_time});
    }
  }
  std::vector<AbsoluteLayoutSegment> out;
  const auto regions = timeline_ops::overlap_change_regions(spans);
  out.reserve(regions.size());
  for (const auto& region : regions)
    out.push_back({choose_default_layout(region.active, project.render_target.width, project.render_target.height),
                   nullptr, region.start, region.end});
  return out;
}

std::vector<AbsoluteLayoutSegment> explicit_layouts(const std::vector<ResolvedScene>& scenes,
                                                    const std::vector<SceneSegments>& segments) {
  std::vector<AbsoluteLayoutSegment> out;
  for (std::size_t s = 0; s < scenes.size(); ++s) {
    for (const SceneTimelineSegment* segment : segments[s].layouts) {
      // Only segments of kind Layout were put in this list, so the pointer is not null.
      const auto& layout = *segment->kind.get_if<SceneTimelineSegmentKind::Layout>();
      const Tick start = tick_add(scenes[s].absolute_start_time, ticks(segment->start));
      out.push_back({layout.layout_kind, segment, start, tick_add(start, ticks(segment->duration))});
    }
  }
  // The segment map is not ordered by time, and a layout may run past its scene, so the whole list
  // is sorted by start. Equal starts keep scene order.
  std::stable_sort(out.begin(), out.end(), [](const AbsoluteLayoutSegment& a, const AbsoluteLayoutSegment& b) {
    return a.absolute_start_time < b.absolute_start_time;
  });
  return out;
}

// Folds every layout segment of kShortLayoutSeconds or less into the kept segment before it;
// short segments before the first kept one stay.
std::vector<AbsoluteLayoutSegment> absorb_short_layouts(std::vector<AbsoluteLayoutSegment> combined) {
  std::vector<AbsoluteLayoutSegment> kept;
  kept.reserve(combined.size());
  for (AbsoluteLayoutSegment& segment : combined) {
    const double seconds =
        static_cast<double>(tick_sub(segment.absolute_end_time, segment.absolute_start_time)) / 10000.0;
    // The first segment is kept whatever its length, as nothing precedes it; a short second one is
    // folded into it. Folding overwrites the end only: the kept segment retains its kind and
    // model, any gap between the two is covered, and the model of the folded one is lost.
    if (seconds > kShortLayoutSeconds || kept.empty())
      kept.push_back(std::move(segment));
    else
      kept.back().absolute_end_time = segment.absolute_end_time;
  }
  return kept;
}

// The first scene with start <= t < end. Scene starts and ends never decrease along the list,
// so it is the first scene that ends after t, if that one starts at or before t.
const ResolvedScene* scene_containing(const std::vector<ResolvedScene>& scenes, Tick t) {
  // Scenes of length zero are passed over, since their end is also <= t. With scenes 0-5, 5-5 and
  // 5-9 s, t = 5 s gives the third.
  const auto it = std::partition_point(scenes.begin(), scenes.end(),
                                       [&](const ResolvedScene& s) { return s.absolute_end_time <= t; });
  // Null for a time at or after the end of the last scene, and for one before the first scene.
  if (it == scenes.end() || it->absolute_start_time > t) return nullptr;
  return &*it;
}

// Gives every segment of a layer the same number. The counter is passed by reference so that a
// second call goes on where the first stopped; it is raised before use, so numbers start at 1.
template <class Layers>
void number_layers(const Layers& layers, ResolvedTimeline& timeline, std::uint32_t& counter) {
  for (const auto& [content_kind, kind_layers] : layers) {
    for (const ResolvedLayer& layer : kind_layers) {
      ++counter;
      for (const ResolvedSegment& placed : layer) timeline.segment_layers[placed.segment->id] = counter;
    }
  }
}

// The inclusion decides who owns a shared boundary. For scenes 0-5 and 5-9 s at t = 5 s,
// StartInclusive matches the second, EndInclusive the first, BothInclusive both and BothExclusive
// neither.
bool inside(const ResolvedScene& scene, Tick t, BoundaryInclusion inclusion) {
  const Tick s = scene.absolute_start_time;
  const Tick e = scene.absolute_end_time;
  switch (inclusion) {
    case BoundaryInclusion::StartInclusive: return s <= t && t < e;
    case BoundaryInclusion::EndInclusive: return s < t && t <= e;
    case BoundaryInclusion::BothInclusive: return s <= t && t <= e;
    case BoundaryInclusion::BothExclusive: return s < t && t < e;
  }
  return false;
}

const ResolvedScene* scene_with_id(const ResolvedTimeline& timeline, std::string_view id) {
  for (const ResolvedScene& scene : timeline.scenes)
    if (scene.scene->id == id) return &scene;
  return nullptr;
}

}  // namespace

// 0 means that the segment has no layer, which cannot clash with a real number because those start
// at 1.
std::uint32_t resolved_segment_layer(const ResolvedTimeline& timeline, std::string_view segment_id) {
  const auto it = timeline.segment_layers.find(segment_id);
  return it == timeline.segment_layers.end() ? 0 : it->second;
}

// Has the shape of Rust's Debug output, with a null model written as None.
std::string debug_text(const AbsoluteLayoutSegment& segment) {
  std::string out = "AbsoluteLayoutSegment { model: ";
  if (segment.model != nullptr) {
    out += "Some(";
    append_debug_text(out, *segment.model);
    out += ")";
  } else {
    out += "None";
  }
  out += ", kind: ";
  append_debug_text(out, segment.kind);
  out += ", absolute_start_time: ";
  out += timeline_ops::tick_debug_text(segment.absolute_start_time);
  out += ", absolute_end_time: ";
  out += timeline_ops::tick_debug_text(segment.absolute_end_time);
  out += " }";
  return out;
}

ResolvedTimeline resolve_project_timeline(const Project& project) {
  ResolvedTimeline timeline;

  // Scenes: the running sum of scene lengths in seconds, converted at every boundary, so that
  // consecutive scenes share their boundary tick.
  const auto ordered = store_core::sorted_map_values(project.scenes);
  timeline.scenes.reserve(ordered.size());
  // Entry s belongs to timeline.scenes[s]; the helpers index both lists together, so each loop
  // pass must add exactly one entry to each.
  std::vector<SceneSegments> segments;
  segments.reserve(ordered.size());
  std::size_t segment_count = 0;
  double sum = 0.0;
  for (const Scene* scene : ordered) {
    const SceneSegments& by_kind = segments.emplace_back(*scene);
    segment_count += scene->timeline.segments.size();
    double length = 0.0;
    // Only video and audio clips give a scene its length. A layout, zoom or blur that runs longer
    // does not extend it.
    for (const auto* clips : {&by_kind.video, &by_kind.audio}) {
      for (const SceneTimelineSegment* segment : *clips) {
        const double end = segment->start + segment->duration;
        // A clip whose end is NaN does not count, and since length starts at 0, negative ends
        // cannot make it negative.
        if (!std::isnan(end)) length = std::max(length, end);
      }
    }
    // The default applies only when there are no clips at all; a scene whose clips all end at or
    // before 0 keeps length 0.
    if (by_kind.video.empty() && by_kind.audio.empty()) length = kDefaultSceneSeconds;
    // Scenes of 2.5 s and 4 s become 0-25000 and 25000-65000 ticks. Adding up tick lengths instead
    // would let the conversion error of each scene build up.
    timeline.scenes.push_back({scene, ticks(sum), ticks(sum + length)});
    sum += length;
  }
  if (!timeline.scenes.empty()) timeline.duration = timeline.scenes.back().absolute_end_time;

  // Must come before automatic_layouts, which reads video_layers.
  place_clips<SceneTimelineSegmentKind::VideoClip>(timeline.scenes, segments, Kind::VideoClip, timeline.video_layers);
  place_clips<SceneTimelineSegmentKind::AudioClip>(timeline.scenes, segments, Kind::AudioClip, timeline.audio_layers);

  // Layouts: the chosen ones where no Layout segment is placed, short ones absorbed, each
  // attached to the scene in which it starts.
  auto combined = timeline_ops::overlap_segments(automatic_layouts(timeline, project), explicit_layouts(timeline.scenes, segments));
  auto kept = absorb_short_layouts(std::move(combined));
  timeline.layouts.reserve(kept.size());
  for (AbsoluteLayoutSegment& segment : kept) {
    // Only the start decides: a layout that runs on into later scenes stays whole and belongs to
    // the scene where it begins.
    const ResolvedScene* scene = scene_containing(timeline.scenes, segment.absolute_start_time);
    if (scene == nullptr) {
      log::warn(kTimelineResolveTarget, "Layout segment not associated with any scene: {}", debug_text(segment));
      continue;
    }
    // The kind is moved out here, so `segment` must not be printed or reused afterwards.
    timeline.layouts.push_back({std::move(segment.kind), scene->scene, segment.model, segment.absolute_start_time,
                                segment.absolute_end_time});
  }

  // front() needs at least one scene. The background is a single record that covers the whole
  // project, although it names the first scene.
  if (!timeline.scenes.empty()) {
    timeline.screen_zooms = effect_segments(timeline.scenes, segments, &SceneSegments::zooms);
    timeline.screen_blurs = effect_segments(timeline.scenes, segments, &SceneSegments::blurs);
    timeline.backgrounds.push_back(
        {project.timeline.background.main_kind, timeline.scenes.front().scene, 0, timeline.duration});
  }

  timeline.segment_layers.reserve(segment_count);
  // Two video layers and one audio layer get 1, 2 and 3; layouts then share 4, zooms 5 and blurs
  // 6. Layouts, zooms and blurs take up their numbers even when there are none of them.
  std::uint32_t counter = 0;
  number_layers(timeline.video_layers, timeline, counter);
  number_layers(timeline.audio_layers, timeline, counter);
  // Automatic layouts have no segment id and so get no entry. A Layout segment that was cut into
  // several pieces writes the same number more than once.
  for (const ResolvedLayoutSegment& layout : timeline.layouts)
    if (layout.model != nullptr) timeline.segment_layers[layout.model->id] = counter + 1;
  for (const ResolvedSegment& zoom : timeline.screen_zooms) timeline.segment_layers[zoom.segment->id] = counter + 2;
  for (const ResolvedSegment& blur : timeline.screen_blurs) timeline.segment_layers[blur.segment->id] = counter + 3;
  return timeline;
}

// Picks by what is visible and by the shape of the target. With screen and camera, 1920x1080 gives
// a squircle corner, 1080x1080 a circle corner with Cover, and 1080x1920 a side layout. No
// covering span gives nullopt.
std::optional<LayoutKind> choose_default_layout(const std::vector<const SourceSpan*>& covering, std::int32_t width,
                                                std::int32_t height) {
  // The last covering span of each content kind: the one on its highest layer.
  const SourceSpan* camera = nullptr;
  const SourceSpan* screen = nullptr;
  const SourceSpan* unknown = nullptr;
  for (const SourceSpan* span : covering) {
    if (!span->content_kind)
      unknown = span;
    else if (*span->content_kind == VideoContentKind::Camera)
      camera = span;
    else
      screen = span;
  }
  auto source = [](const SourceSpan* span) { return LayoutSource{span->content_kind, span->layer_index}; };
  using Fit = LayoutFitBehavior;
  // A span without a content kind takes precedence, even when camera and screen are also present.
  if (unknown != nullptr) return LayoutKind::Fullscreen{source(unknown), std::nullopt};
  if (camera != nullptr && screen != nullptr) {
    if (width > height)
      return LayoutKind::Corner{source(screen), source(camera), LayoutCornerShape::Squircle, std::nullopt};
    if (width == height) return LayoutKind::Corner{source(screen), source(camera), LayoutCornerShape::Circle, Fit::Cover};
    return LayoutKind::Side{source(screen), SideLayoutSizeBehavior::Fixed{0.7}, source(camera)};
  }
  if (camera != nullptr) return LayoutKind::Fullscreen{source(camera), std::nullopt};
  if (screen != nullptr) {
    // A screen on its own sets Cover only for square or portrait targets; a camera on its own
    // leaves the fit unset for every shape.
    if (width > height) return LayoutKind::Fullscreen{source(screen), std::nullopt};
    return LayoutKind::Fullscreen{source(screen), Fit::Cover};
  }
  return std::nullopt;
}

// A relative time is added to its scene's start without a check against the scene's length: 7 s in
// a scene that starts at 10 s gives 17 s, even if the scene lasts 5 s. The only error is an
// unknown scene id.
std::expected<Tick, ReducerError> resolve_timeline_position_unclamped(const ResolvedTimeline& timeline,
                                                                      const TimelinePosition& position) {
  if (const auto* absolute = position.get_if<TimelinePosition::Absolute>()) return ticks(absolute->project_time);
  const auto& relative = *position.get_if<TimelinePosition::Relative>();
  const ResolvedScene* scene = scene_with_id(timeline, relative.scene_id);
  if (scene == nullptr) return reducer_error("Scene not found " + relative.scene_id);
  return tick_add(scene->absolute_start_time, ticks(relative.scene_time));
}

std::expected<Tick, ReducerError> resolve_timeline_position(const ResolvedTimeline& timeline,
                                                            const TimelinePosition& position) {
  auto t = resolve_timeline_position_unclamped(timeline, position);
  if (!t) return t;
  // Limits the upper side only: with a duration of 9 s, 12 s becomes 9 s, while a negative time
  // stays negative.
  return std::min(*t, timeline.duration);
}

std::expected<TickRange, ReducerError> resolve_timeline_range_unclamped(const ResolvedTimeline& timeline,
                                                                        const TimelineRange& range) {
  // The start is resolved first, so its error is the one reported when both ends fail. The two are
  // not compared, so a range may come back with its end before its start.
  auto start = resolve_timeline_position_unclamped(timeline, range.start);
  if (!start) return std::unexpected(std::move(start.error()));
  auto end = resolve_timeline_position_unclamped(timeline, range.end);
  if (!end) return std::unexpected(std::move(end.error()));
  return TickRange{*start, *end};
}

std::expected<TickRange, ReducerError> resolve_timeline_range(const ResolvedTimeline& timeline,
                                                              const TimelineRange& range) {
  auto bounds = resolve_timeline_range_unclamped(timeline, range);
  if (!bounds) return bounds;
  // A range wholly behind the end of the project collapses to an empty one at the duration.
  return TickRange{std::min(bounds->start, timeline.duration), std::min(bounds->end, timeline.duration)};
}

SceneAtPosition find_scene_at_position(const ResolvedTimeline& timeline, const TimelinePosition& position,
                                       BoundaryInclusion inclusion) {
  if (const auto* absolute = position.get_if<TimelinePosition::Absolute>()) {
    const Tick t = ticks(absolute->project_time);
    // The first match in timeline order wins, which matters for BothInclusive, where a shared
    // boundary lies in two scenes.
    for (const ResolvedScene& scene : timeline.scenes)
      if (inside(scene, t, inclusion)) return {&scene, tick_sub(t, scene.absolute_start_time)};
    return {nullptr, t};
  }
  const auto& relative = *position.get_if<TimelinePosition::Relative>();
  const ResolvedScene* scene = scene_with_id(timeline, relative.scene_id);
  if (scene == nullptr) return {nullptr, 0};
  // For a relative position neither the inclusion nor the scene's length is consulted; the given
  // time is returned converted to ticks.
  return {scene, ticks(relative.scene_time)};
}

std::expected<std::vector<const ResolvedScene*>, ReducerError> scenes_in_range(const ResolvedTimeline& timeline,
                                                                              const TimelineRange& range) {
  return scenes_in_range_or_selection(timeline, range, {});
}

std::expected<std::vector<const ResolvedScene*>, ReducerError> scenes_in_range_or_selection(
    const ResolvedTimeline& timeline, const TimelineRange& range, const std::vector<TimelineSelection>& selection) {
  const auto bounds = resolve_timeline_range(timeline, range);
  if (!bounds) return std::unexpected(bounds.error());
  std::unordered_set<std::string_view> selected_scenes;
  // Only Segment entries add a scene; other kinds of selection are ignored. The set holds views of
  // the ids, so it must not outlive `selection`.
  for (const TimelineSelection& entry : selection)
    if (const auto* segment = entry.get_if<TimelineSelection::Segment>()) selected_scenes.insert(segment->scene_id);
  std::vector<const ResolvedScene*> out;
  for (const ResolvedScene& scene : timeline.scenes) {
    // Strict comparisons leave out scenes that merely touch the range. With scenes 0-5 and 5-9 s,
    // the empty range 4-4 s still finds the first scene, but 5-5 s finds neither.
    const bool in_range = scene.absolute_start_time < bounds->end && scene.absolute_end_time > bounds->start;
    // One test for both conditions, so a scene that is in range and also selected appears once,
    // and the result keeps timeline order.
    if (in_range || selected_scenes.contains(scene.scene->id)) out.push_back(&scene);
  }
  return out;
}

// Track views ----------------------------------------------------------------------------------

Tick TrackItem::absolute_start_time() const {
  // Works for every record type the variant can point to, because they share the same field names.
  // The pointer must be set.
  return std::visit([](const auto* r) { return r->absolute_start_time; }, record);
}

Tick TrackItem::absolute_end_time() const {
  return std::visit([](const auto* r) { return r->absolute_end_time; }, record);
}

const Scene* TrackItem::scene() const {
  return std::visit([](const auto* r) { return r->scene; }, record);
}

// Walks the same maps in the same order as number_layers, so the track at index i holds the
// segments numbered i + 1. Change the two together.
std::vector<ResolvedTrack> resolved_layer_tracks(const ResolvedTimeline& timeline) {
  std::vector<ResolvedTrack> out;
  for (const auto& [content_kind, layers] : timeline.video_layers)
    for (const ResolvedLayer& layer : layers) out.push_back({TrackKind::VideoLayer, &layer});
  for (const auto& [content_kind, layers] : timeline.audio_layers)
    for (const ResolvedLayer& layer : layers) out.push_back({TrackKind::AudioLayer, &layer});
  return out;
}

// Layouts, zooms, blurs: the order in which resolve_project_timeline numbers them after the clip
// layers. All three tracks are returned even when their lists are empty.
std::vector<ResolvedTrack> resolved_segment_tracks(const ResolvedTimeline& timeline) {
  return {{TrackKind::Layouts, &timeline.layouts},
          {TrackKind::ScreenZooms, &timeline.screen_zooms},
          {TrackKind::ScreenBlurs, &timeline.screen_blurs}};
}

std::vector<ResolvedTrack> resolved_tracks(const ResolvedTimeline& timeline) {
  auto out = resolved_layer_tracks(timeline);
  for (ResolvedTrack& track : resolved_segment_tracks(timeline)) out.push_back(track);
  return out;
}

std::vector<TrackItem> track_items(const ResolvedTrack& track) {
  std::vector<TrackItem> out;
  // Backgrounds yield no items, whatever the list holds.
  if (track.kind == TrackKind::Backgrounds) return out;
  std::visit(
      [&](const auto* list) {
        out.reserve(list->size());
        // Each item points into the timeline's own list and follows its order, which for clip
        // layers is placement order rather than time.
        for (const auto& record : *list) out.push_back({track.kind, &record});
      },
      track.list);
  return out;
}

timeline_ops::RangeOverlap track_item_overlap(const TrackItem& item, Tick range_start, Tick range_end) {
  return timeline_ops::check_overlap_range(item, range_start, range_end);
}

}  // namespace ostrel::store
