// Trims and untrims, cut range, split and delete: the segment edits that run a timeline
// operation over the scenes they touch and commit its changes scene by scene.
#include <algorithm>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/project_timeline.hpp"
#include "ostrel/store/timeline_edits.hpp"
#include "ostrel/store/timeline_positions.hpp"
#include "project_timeline_internal.hpp"
#include "selection_keys.hpp"

namespace ostrel::store {
namespace {

// Log target shared by the messages of the edits below.
constexpr const char* kEditsTarget = "ostrel_store::store::project";

using timeline_ops::tick_sub;
using timeline_ops::ticks;

// The scope pairs the project with one scene, so an edit that touches several scenes needs one
// call for each of them.
ReduceResult commit_scene_changes(ProjectCtx& ctx, const Scene& scene, const SegmentChanges& changes) {
  const SceneTimelineScope scope{ctx.project_id, scene.id};
  return commit_segment_changes(scene.timeline, scope, changes, ctx.patches);
}

// Cuts the range out of the selected segments of every scene that the range or the selection
// touches. With `check_groups`, a scene where a group is only partly selected is cut without
// closing the gap.
ReduceResult cut_scenes(ProjectCtx& ctx, const ResolvedTimeline& timeline, const TimelineRange& range,
                        const std::vector<TimelineSelection>& selection, bool collapse, bool check_groups) {
  // Both lookups come before the loop, so a range that cannot be resolved fails before any scene
  // is committed.
  const auto scenes = scenes_in_range_or_selection(timeline, range, selection);
  if (!scenes) return std::unexpected(scenes.error());
  const auto ticks_range = resolve_timeline_range(timeline, range);
  if (!ticks_range) return std::unexpected(ticks_range.error());
  const std::vector<std::string> ids = selected_segment_ids(selection);
  // Scene starts and the range come from the timeline as resolved before the loop, so closing a
  // gap in one scene does not shift the cut in the next.
  for (const ResolvedScene* entry : *scenes) {
    const Scene& scene = *entry->scene;
    const SceneSegmentMap segments = collect_edit_segments(ctx.project, timeline, scene);
    const bool partial = check_groups && selection_splits_group(scene, selection);
    // The cut works in the scene's own time, so the scene's start is taken off both ends: for a
    // scene that starts at tick 500, a range of 600 to 800 becomes 100 to 300.
    const Tick s0 = entry->absolute_start_time;
    auto changes = timeline_cut_range(ids, segments, tick_sub(ticks_range->start, s0), tick_sub(ticks_range->end, s0),
                                      collapse && !partial);
    // An error stops at this scene. Changes of earlier scenes have been committed to ctx.patches
    // by then and are not withdrawn here.
    if (!changes) return std::unexpected(changes.error());
    if (auto done = commit_scene_changes(ctx, scene, *changes); !done) return done;
  }
  return {};
}

// Serves left and right trims alike, because the command's range already says what to remove.
// Attached controls join the selection first, so that they are cut along with their clips. The gap
// is closed by default, except in scenes where a group is only partly selected.
template <class Trim>
std::optional<ReduceResult> trim(ProjectCtx& ctx, const Trim& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  const auto extended = add_attached_controls_to_selection(timeline, p.selection);
  return cut_scenes(ctx, timeline, p.range, extended, p.collapse.value_or(true), true);
}

// Returns null if no scene has the id. The pointer refers into `timeline`, which must outlive it.
const ResolvedScene* resolved_scene_with_id(const ResolvedTimeline& timeline, const std::string& id) {
  for (const ResolvedScene& scene : timeline.scenes)
    if (scene.scene->id == id) return &scene;
  return nullptr;
}

// Used only for the log messages about positions without a scene.
std::string position_text(const TimelinePosition& position) {
  std::string text;
  append_debug_text(text, position);
  return text;
}

// Lengthens the selected segments of one scene over the range. The range is not clamped to the
// timeline's duration: the last clip grows past the end as any other clip grows past its
// neighbour, bounded by the media it has left.
std::optional<ReduceResult> extend_in_scene(ProjectCtx& ctx, const ResolvedTimeline& timeline,
                                            const ResolvedScene& entry, const TimelineRange& range,
                                            const std::vector<TimelineSelection>& selection, bool left, bool shift) {
  // Callers choose the scene and the side; a range that cannot be resolved is returned as an
  // error, with nothing committed. The ends are then made relative to the scene's start, as in
  // cut_scenes.
  const auto ticks_range = resolve_timeline_range_unclamped(timeline, range);
  if (!ticks_range) return std::unexpected(ticks_range.error());
  const Scene& scene = *entry.scene;
  const SceneSegmentMap segments = collect_edit_segments(ctx.project, timeline, scene);
  const Tick s0 = entry.absolute_start_time;
  auto changes = timeline_extend_range(selected_segment_ids(selection), segments, tick_sub(ticks_range->start, s0),
                                       tick_sub(ticks_range->end, s0), left, shift);
  if (!changes) return std::unexpected(changes.error());
  return commit_scene_changes(ctx, scene, *changes);
}

// Extends clips in one scene only. With an empty selection it is the scene at the range's start,
// where a start exactly on a scene's end still finds that scene. Otherwise it is the scene of the
// first selected segment, even if later entries lie in other scenes.
std::optional<ReduceResult> right_untrim(ProjectCtx& ctx, const cmd::ProjectTimelineClipRightUntrim& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  const auto extended = add_attached_controls_to_selection(timeline, p.selection);
  const ResolvedScene* scene = nullptr;
  if (extended.empty()) {
    scene = find_scene_at_position(timeline, p.range.start, BoundaryInclusion::EndInclusive).scene;
    if (scene == nullptr) {
      log::error(kEditsTarget, "No scene found in position: {}", position_text(p.range.start));
      return end_early(ctx);
    }
  } else {
    // get_if gives null for entries that are not segments, so `first` is still null after the loop
    // only if the selection has no segment at all. That case is an error, whereas a segment whose
    // scene is not in the timeline is logged and ends the command early.
    const TimelineSelection::Segment* first = nullptr;
    for (const TimelineSelection& entry : extended) {
      first = entry.get_if<TimelineSelection::Segment>();
      if (first != nullptr) break;
    }
    if (first == nullptr) return reducer_error("Expected at least one segment selection");
    scene = resolved_scene_with_id(timeline, first->scene_id);
    if (scene == nullptr) {
      log::error(kEditsTarget, "No scene found in selection: {}", first->scene_id);
      return end_early(ctx);
    }
  }
  return extend_in_scene(ctx, timeline, *scene, p.range, extended, false, p.shift.value_or(true));
}

// Unlike right_untrim, this looks up the scene by position even when there is a selection. It uses
// the range's end, and an end exactly on a scene's start finds the scene that begins there.
std::optional<ReduceResult> left_untrim(ProjectCtx& ctx, const cmd::ProjectTimelineClipLeftUntrim& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  const auto extended = add_attached_controls_to_selection(timeline, p.selection);
  const ResolvedScene* scene = find_scene_at_position(timeline, p.range.end, BoundaryInclusion::StartInclusive).scene;
  if (scene == nullptr) {
    log::error(kEditsTarget, "No scene found in position: {}", position_text(p.range.end));
    return end_early(ctx);
  }
  return extend_in_scene(ctx, timeline, *scene, p.range, extended, true, p.shift.value_or(true));
}

std::optional<ReduceResult> cut_range(ProjectCtx& ctx, const cmd::ProjectTimelineCutRange& p) {
  // The command's range wins over the one stored in the project; with neither, there is nothing to
  // cut and the command ends early.
  const std::optional<TimelineRange>& range = p.range ? p.range : ctx.project.timeline_range;
  if (!range) return end_early(ctx);
  // Only an absent selection falls back to the project's. One that is present but empty is used as
  // it is.
  const std::vector<TimelineSelection>& selection = p.selection ? *p.selection : ctx.project.timeline_selection;
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  const auto extended = add_attached_controls_to_selection(timeline, selection);
  // Group checks are off here, so a partly selected group does not keep the gap open as it does in
  // a trim. A failed cut returns at once and leaves the stored range in place.
  if (auto done = cut_scenes(ctx, timeline, *range, extended, p.collapse.value_or(true), false); !done) return done;
  // After a successful cut the stored range is cleared, even if the cut used the range given by
  // the command.
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder builder = project_patch_builder_new(ctx.project, scope);
  project_patch_set_timeline_range(builder, std::nullopt);
  commit_project_patch(builder, ctx.patches);
  return ReduceResult{};
}

// Splits within a single scene. Both scene boundaries are excluded, so a position exactly where a
// scene starts or ends finds none, and the command is logged and ends early instead of splitting
// there. The segments are split at the time that the lookup returned with the scene.
std::optional<ReduceResult> split(ProjectCtx& ctx, const cmd::ProjectTimelineSplit& p) {
  const std::vector<TimelineSelection>& selection = p.selection ? *p.selection : ctx.project.timeline_selection;
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  const SceneAtPosition at = find_scene_at_position(timeline, p.position, BoundaryInclusion::BothExclusive);
  if (at.scene == nullptr) {
    log::error(kEditsTarget, "No scene found in position: {}", position_text(p.position));
    return end_early(ctx);
  }
  const Scene& scene = *at.scene->scene;
  const SceneSegmentMap segments = collect_edit_segments(ctx.project, timeline, scene);
  return commit_scene_changes(ctx, scene, timeline_split(selected_segment_ids(selection), segments, at.time));
}

// Whether the selection names a clip segment of the scene (its first selected segment that is
// not a control segment); logs the selected ids that the scene lacks on the way.
bool selects_a_clip(const Scene& scene, const std::vector<TimelineSelection>& selection) {
  for (const TimelineSelection& entry : selection) {
    const auto* named = entry.get_if<TimelineSelection::Segment>();
    // Entries for other scenes are skipped before the lookup, so they are not reported as missing
    // from this one.
    if (named == nullptr || named->scene_id != scene.id) continue;
    const auto segment = scene.timeline.segments.find(named->segment_id);
    if (segment == scene.timeline.segments.end()) {
      log::warn(kEditsTarget, "Segment not found: {}", named->segment_id);
      continue;
    }
    // One clip settles the answer, so ids after it are neither looked up nor logged.
    if (is_clip_kind(segment->second.kind)) return true;
  }
  return false;
}

std::optional<ReduceResult> delete_segments(ProjectCtx& ctx, const cmd::ProjectTimelineDelete& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  const bool prefer = p.prefers_collapsing.value_or(true);
  // These ids come from all scenes; the loop below works out a separate span for each scene that
  // holds a selected segment.
  const std::vector<std::string> ids = selected_segment_ids(p.selection);
  const SelectionSet selected(p.selection);
  for (const ResolvedScene& entry : timeline.scenes) {
    const Scene& scene = *entry.scene;
    // Only the scenes that hold a selected segment are edited: the others need no segment map.
    const SelectionSet::SegmentIds* in_scene = selected.segments_in(scene.id);
    if (in_scene == nullptr) continue;
    const SceneSegmentMap segments = collect_edit_segments(ctx.project, timeline, scene);
    // The span from the earliest start to the latest end of the scene's selected segments.
    Tick lo = tick_sub(entry.absolute_end_time, entry.absolute_start_time);
    // The bounds start reversed, `lo` at the scene's length and `hi` at zero, so that selected
    // segments pull them into place. In a scene of 1000 ticks, selected segments at 200 to 300 and
    // 500 to 700 give a span of 200 to 700.
    Tick hi = 0;
    for (const auto& [id, segment] : segments) {
      if (!in_scene->contains(id)) continue;
      lo = std::min(lo, segment.start);
      hi = std::max(hi, ticks(segment.segment->start + segment.segment->duration));
    }
    // Still reversed if none of the selected ids is in the segment map, and equal if the selected
    // segments have no length; either way there is no span to cut.
    if (lo >= hi) continue;
    // The gap is closed only if the command prefers it, no group is partly selected and at least
    // one clip goes. Deleting control segments alone therefore never asks for a collapse.
    const bool clip = selects_a_clip(scene, p.selection);
    const bool partial = selection_splits_group(scene, p.selection);
    auto changes = timeline_cut_range(ids, segments, lo, hi, prefer && !partial && clip);
    if (!changes) return std::unexpected(changes.error());
    if (auto done = commit_scene_changes(ctx, scene, *changes); !done) return done;
  }
  // Also reached when no scene held a selected segment: the command then succeeds without a
  // change.
  return ReduceResult{};
}

}  // namespace

// Both trims go to the same template, while the untrims differ in how they find their scene. An
// empty optional lets project_timeline_cases go on to the next family.
std::optional<ReduceResult> project_timeline_edit_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  if (const auto* p = kind.get_if<cmd::ProjectTimelineClipRightTrim>()) return trim(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineClipLeftTrim>()) return trim(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineClipRightUntrim>()) return right_untrim(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineClipLeftUntrim>()) return left_untrim(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineCutRange>()) return cut_range(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineSplit>()) return split(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineDelete>()) return delete_segments(ctx, *p);
  return std::nullopt;
}

}  // namespace ostrel::store
