// The writers that put a new control segment (layout, screen zoom, screen blur) over a time
// range, after freeing the range from the control segments of the same kind.
#include <fmt/format.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/project_timeline.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "reducer_support.hpp"

namespace ostrel::store {
namespace {

// Frees a time range from the control segments in one list of entries and then, if a kind is
// given, puts a new segment of that kind there. The public writers differ mainly in the list they
// pass, which limits the trimming to one sort of control, and all go through
// write_segment_for_range. It settles the range, classifies its overlap with the entries, lets
// trim_scene record the cuts, and only then records the new segment and, if wanted, its selection.
// The project is only read, and the results leave as patches in that order.
constexpr const char* kRangesTarget = "ostrel_store::store::project";

using timeline_ops::RangeOverlap;
using timeline_ops::tick_debug_text;
using timeline_ops::tick_seconds;
using timeline_ops::tick_sub;

// One resolved control segment of the writer's kind. Layout records that the resolution chose
// itself have no model: they name a time for a zero-length range but are never trimmed.
struct ControlEntry {
  const SceneTimelineSegment* model = nullptr;
  // Absolute timeline ticks, unlike the start inside model, which counts seconds from the start of
  // its scene.
  Tick start = 0;
  Tick end = 0;
};

std::vector<ControlEntry> layout_entries(const ResolvedTimeline& timeline) {
  std::vector<ControlEntry> out;
  out.reserve(timeline.layouts.size());
  for (const ResolvedLayoutSegment& layout : timeline.layouts)
    out.push_back({layout.model, layout.absolute_start_time, layout.absolute_end_time});
  return out;
}

std::vector<ControlEntry> effect_entries(const std::vector<ResolvedSegment>& list) {
  std::vector<ControlEntry> out;
  out.reserve(list.size());
  for (const ResolvedSegment& placed : list)
    out.push_back({placed.segment, placed.absolute_start_time, placed.absolute_end_time});
  return out;
}

// Writes the trims of one scene for the segments that the range meets.
void trim_scene(const Scene& scene, const std::string& project_id, const std::map<std::string, RangeOverlap>& hits,
                Tick range_start, Tick range_end, const std::map<std::string, ControlEntry>& entries,
                Patches& patches) {
  const SceneTimelineScope scope{project_id, scene.id};
  SceneTimelinePatchBuilder builder = scene_timeline_patch_builder_new(scene.timeline, scope);
  if (!hits.empty()) {
    // The loop walks the project's own map while the changes go to the builder, so removals do not
    // disturb the iteration and a new right half is not visited again.
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      const auto hit = hits.find(segment_id);
      if (hit == hits.end()) continue;
      const RangeOverlap& overlap = hit->second;
      switch (overlap.kind) {
        case RangeOverlap::Kind::NoOverlap:
          break;
        case RangeOverlap::Kind::Full:
          scene_timeline_patch_segments_mremove(builder, segment_id);
          break;
        // The range covers the front of the segment, so the start moves back by the overlap and
        // the end stays. A segment from 2 s to 8 s under a range from 0 s to 5 s overlaps by 3 s
        // and becomes 5 s to 8 s.
        case RangeOverlap::Kind::Start: {
          SceneTimelineSegment copy = segment;
          copy.start = segment.start + tick_seconds(overlap.length);
          copy.duration = segment.duration - tick_seconds(overlap.length);
          scene_timeline_patch_segments_minsert(builder, segment_id, std::move(copy));
          break;
        }
        // The range covers the tail, so only the duration shrinks. A segment from 2 s to 8 s that
        // meets a range from 6 s to 10 s keeps its start and lasts 4 s.
        case RangeOverlap::Kind::End: {
          SceneTimelineSegment copy = segment;
          copy.duration = segment.duration - tick_seconds(overlap.length);
          scene_timeline_patch_segments_minsert(builder, segment_id, std::move(copy));
          break;
        }
        // The range lies inside the segment and splits it in two. For a segment from 2 s to 12 s
        // and a range from 5 s to 8 s, before is 3 s and after is 4 s, so the left part runs from
        // 2 s to 5 s and the right from 8 s to 12 s.
        case RangeOverlap::Kind::Middle: {
          // The lookup cannot miss, because the caller fills hits and this map with the same ids.
          const ControlEntry& entry = entries.at(segment_id);
          const Tick before = tick_sub(range_start, entry.start);
          const Tick after = tick_sub(entry.end, range_end);
          SceneTimelineSegment left = segment;
          left.duration = tick_seconds(before);
          scene_timeline_patch_segments_minsert(builder, segment_id, std::move(left));
          SceneTimelineSegment right = segment;
          // The left part keeps the old id, so the right one needs an id of its own or it would
          // collide with the left under the same key.
          right.id = new_uuid_v4();
          // Counted back from the segment's own end, which keeps the value relative to the scene
          // without needing the scene's absolute start.
          right.start = segment.start + segment.duration - tick_seconds(after);
          right.duration = tick_seconds(after);
          // Copied out beforehand, since the call moves from right and the order in which
          // arguments are evaluated is not fixed.
          std::string right_id = right.id;
          scene_timeline_patch_segments_minsert(builder, std::move(right_id), std::move(right));
          break;
        }
      }
    }
  }
  commit_scene_timeline_patch(builder, patches);
}

ReduceResult write_segment_for_range(const Project& project, const std::string& project_id,
                                     const ResolvedTimeline& timeline, const std::vector<ControlEntry>& entries,
                                     const TimelineRange& range, std::optional<SceneTimelineSegmentKind> kind,
                                     Patches& patches, bool select) {
  auto start = resolve_timeline_position(timeline, range.start);
  if (!start) return std::unexpected(start.error());
  auto end = resolve_timeline_position(timeline, range.end);
  if (!end) return std::unexpected(end.error());
  Tick range_start = *start;
  Tick range_end = *end;

  // A point names the control segment under it, which is then replaced as a whole.
  if (range_start == range_end) {
    const ControlEntry* under = nullptr;
    for (const ControlEntry& entry : entries) {
      // Both ends count as inside, so on a shared border the first entry in the list wins. With
      // entries from 0 s to 5 s and from 5 s to 9 s, a point at 5 s names the first.
      if (entry.start <= range_start && range_start <= entry.end) {
        under = &entry;
        break;
      }
    }
    if (under == nullptr) {
      log::error(kRangesTarget, "No segment found at time: {}", tick_debug_text(range_start));
      // Finding nothing under the point is logged but is not an error to the caller: the result is
      // a success without patches.
      return {};
    }
    range_start = under->start;
    range_end = under->end;
  }
  // A reversed range would write a segment of negative length.
  if (range_end < range_start)
    return reducer_error(fmt::format("Cannot write a segment over the range from {} to {}: its end is before its start",
                                     tick_debug_text(range_start), tick_debug_text(range_end)));

  // How the range meets each control segment, by segment id (a later record of an id wins).
  std::map<std::string, RangeOverlap> hits;
  std::map<std::string, ControlEntry> hit_entries;
  for (const ControlEntry& entry : entries) {
    if (entry.model == nullptr) continue;
    const RangeOverlap overlap = timeline_ops::check_overlap_range(entry.start, entry.end, range_start, range_end);
    if (overlap.kind == RangeOverlap::Kind::NoOverlap) continue;
    hits.insert_or_assign(entry.model->id, overlap);
    hit_entries.insert_or_assign(entry.model->id, entry);
  }
  // The hits are keyed by segment id alone, so the scenes are all visited and each picks out the
  // ids that it holds.
  for (const auto& [scene_id, scene] : project.scenes)
    trim_scene(scene, project_id, hits, range_start, range_end, hit_entries, patches);

  // Without a kind the call only clears the range, and the work ends with the trims.
  if (!kind) return {};

  const ResolvedScene* target = nullptr;
  for (const ResolvedScene& scene : timeline.scenes) {
    // The end is exclusive here, so a range that starts on the border of two scenes goes to the
    // later one. The scene that holds the start takes the whole segment, even if the range runs on
    // past its end.
    if (scene.absolute_start_time <= range_start && range_start < scene.absolute_end_time) {
      target = &scene;
      break;
    }
  }
  if (target == nullptr) {
    log::error(kRangesTarget, "No scene found in position to update segment: {}", tick_debug_text(range_start));
    return {};
  }

  const auto now = wall_clock_seconds();
  if (!now) return std::unexpected(now.error());
  SceneTimelineSegment segment;
  segment.id = new_uuid_v4();
  // Stored relative to the scene. A range from 12 s to 15 s in a scene that starts at 10 s gives a
  // start of 2 s and a duration of 3 s.
  segment.start = tick_seconds(tick_sub(range_start, target->absolute_start_time));
  segment.duration = tick_seconds(tick_sub(range_end, range_start));
  segment.kind = std::move(*kind);
  segment.edited = true;
  segment.group = std::nullopt;
  segment.order = 0;
  segment.created_at = *now;
  // Kept as a copy because the segment is moved into the patch below, and the selection needs the
  // id after that.
  const std::string new_id = segment.id;
  const Scene& scene = *target->scene;
  const SceneTimelineScope scope{project_id, scene.id};
  SceneTimelinePatchBuilder insert = scene_timeline_patch_builder_new(scene.timeline, scope);
  scene_timeline_patch_segments_minsert(insert, new_id, std::move(segment));
  commit_scene_timeline_patch(insert, patches);

  if (select) {
    const ProjectScope project_scope{project_id};
    ProjectPatchBuilder selection = project_patch_builder_new(project, project_scope);
    // Replaces the whole timeline selection with the new segment alone.
    project_patch_set_timeline_selection(selection, {TimelineSelection::Segment{scene.id, new_id}});
    commit_project_patch(selection, patches);
  }
  return {};
}

}  // namespace

ReduceResult write_layout_for_range(const Project& project, const std::string& project_id,
                                    const ResolvedTimeline& timeline, const TimelineRange& range,
                                    std::optional<SceneTimelineSegmentKind> kind, Patches& patches, bool select) {
  return write_segment_for_range(project, project_id, timeline, layout_entries(timeline), range, std::move(kind),
                                 patches, select);
}

ReduceResult write_screen_zoom_for_range(const Project& project, const std::string& project_id,
                                         const ResolvedTimeline& timeline, const TimelineRange& range,
                                         std::optional<SceneTimelineSegmentKind> kind, Patches& patches, bool select) {
  return write_segment_for_range(project, project_id, timeline, effect_entries(timeline.screen_zooms), range,
                                 std::move(kind), patches, select);
}

ReduceResult write_screen_blur_for_range(const Project& project, const std::string& project_id,
                                         const ResolvedTimeline& timeline, const TimelineRange& range,
                                         std::optional<SceneTimelineSegmentKind> kind, Patches& patches) {
  // This writer takes no select argument; a blur that it creates always becomes the selection.
  return write_segment_for_range(project, project_id, timeline, effect_entries(timeline.screen_blurs), range,
                                 std::move(kind), patches, true);
}

}  // namespace ostrel::store
