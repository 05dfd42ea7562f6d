// Audio and video properties of selected clip segments, and pasting copied segments.
#include <cmath>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/project_ops.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "ostrel/store/timeline_resolve.hpp"
#include "project_structure_internal.hpp"

namespace ostrel::store {
namespace {

using VideoClip = SceneTimelineSegmentKind::VideoClip;
using AudioClip = SceneTimelineSegmentKind::AudioClip;
using timeline_ops::tick_seconds;

// Segment properties ----------------------------------------------------------------------------

// One command of the family: the clip kind it changes, how it changes it, and what it logs for a
// selection entry whose scene or segment is gone.
template <class Kind>
struct PropertyUpdate {
  // Both texts are prefixes: the missing id is appended directly behind them, so each literal ends
  // with a space. Kind appears in no field; it is there so that update_selected can deduce the
  // accepted clip kind from the member argument.
  std::string_view scene_message;
  std::string_view segment_message;
};

// Rewrites the kind of every selected segment of the accepted clip kind with `set` applied; one
// segment patch per selection entry, in selection order.
template <class Kind, class Set>
ReduceResult update_selected(ProjectCtx& ctx, const std::vector<TimelineSelection>& selection,
                             const PropertyUpdate<Kind>& member, Set set) {
  // An entry that cannot be used is skipped and the loop goes on, so one stale id does not keep
  // the other selected segments from changing.
  for (const TimelineSelection& entry : selection) {
    const auto* segment_entry = entry.get_if<TimelineSelection::Segment>();
    if (segment_entry == nullptr) continue;
    auto scene = ctx.project.scenes.find(segment_entry->scene_id);
    if (scene == ctx.project.scenes.end()) {
      log::warn(kProjectLogTarget, "{}{}", member.scene_message, segment_entry->scene_id);
      continue;
    }
    auto segment = scene->second.timeline.segments.find(segment_entry->segment_id);
    if (segment == scene->second.timeline.segments.end()) {
      log::warn(kProjectLogTarget, "{}{}", member.segment_message, segment_entry->segment_id);
      continue;
    }
    const Kind* current = segment->second.kind.template get_if<Kind>();
    // A selection may mix kinds, so a segment of another kind is passed over without a log. A
    // volume update on one video and one audio segment yields a single patch, for the audio one.
    if (current == nullptr) continue;
    // The setter works on a copy. The stored segment stays as it is and the change leaves through
    // ctx.patches.
    Kind changed = *current;
    set(changed);
    const SceneTimelineSegmentScope scope{.project_id = ctx.project_id,
                                          .scene_id = segment_entry->scene_id,
                                          .scene_timeline_segment_id = segment_entry->segment_id};
    SceneTimelineSegmentPatchBuilder b = scene_timeline_segment_patch_builder_new(segment->second, scope);
    // The patch replaces the whole kind, so the fields that the setter does not touch have to come
    // along in the copy.
    scene_timeline_segment_patch_set_kind(b, SceneTimelineSegmentKind{std::move(changed)});
    commit_scene_timeline_segment_patch(b, ctx.patches);
  }
  // Skipped entries are no error: the command succeeds even if nothing in the selection matched.
  return {};
}

// Filter levels from a page are stored as given (the filters apply their own limits), except a
// value that is not a number, which no filter can use.
ReduceResult refuse_nan(double value, std::string_view what) {
  // Only NaN is refused; infinities and values of any size pass. The string_view is turned into a
  // string first because the concatenation needs one.
  if (std::isnan(value)) return reducer_error("Timeline audio " + std::string(what) + " is not a number");
  return {};
}

// An empty optional means that the command is none of this family and the caller should try
// elsewhere. A filled one means it was handled here, whether the result inside is success or an
// error.
std::optional<ReduceResult> segment_property_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  if (const auto* p = kind.get_if<cmd::ProjectTimelineAudioVolumeUpdate>()) {
    // The check runs before update_selected, so a refused value leaves no patch for any segment.
    // The error is returned as a handled result, which stops the search for another case.
    if (auto refused = refuse_nan(p->volume, "volume"); !refused) return refused;
    static constexpr PropertyUpdate<AudioClip> member{
        "Received timeline audio volume update, but scene was not found ",
        "Received timeline audio volume update, but audio segment was not found "};
    // The lambda captures by reference, which holds because update_selected calls it before
    // returning and does not keep it.
    return update_selected(ctx, p->selection, member, [&](AudioClip& k) { k.volume_filter = p->volume; });
  }
  if (const auto* p = kind.get_if<cmd::ProjectTimelineAudioNoiseCancellingStrengthUpdate>()) {
    if (auto refused = refuse_nan(p->strength, "noise cancelling strength"); !refused) return refused;
    static constexpr PropertyUpdate<AudioClip> member{
        "Received timeline audio noise cancelling strength update, but scene was not found ",
        "Received timeline audio noise cancelling strength update, but audio segment was not found "};
    return update_selected(ctx, p->selection, member, [&](AudioClip& k) { k.noise_cancelling_filter = p->strength; });
  }
  if (const auto* p = kind.get_if<cmd::ProjectTimelineAudioNoiseCancellingModeUpdate>()) {
    static constexpr PropertyUpdate<AudioClip> member{
        "Received timeline audio noise cancelling mode update, but scene was not found ",
        "Received timeline audio noise cancelling mode update, but audio segment was not found "};
    return update_selected(ctx, p->selection, member, [&](AudioClip& k) { k.noise_cancelling_mode = p->mode; });
  }
  if (const auto* p = kind.get_if<cmd::ProjectTimelineAudioVoiceEnhancementUpdate>()) {
    static constexpr PropertyUpdate<AudioClip> member{
        "Received timeline audio voice enhancement update, but scene was not found ",
        "Received timeline audio voice enhancement update, but audio segment was not found "};
    return update_selected(ctx, p->selection, member,
                           [&](AudioClip& k) { k.voice_enhancement_filter = p->voice_enhancement; });
  }
  // From here on the member is typed for video clips, so audio segments in the same selection are
  // left alone.
  if (const auto* p = kind.get_if<cmd::ProjectTimelineVideoCropUpdate>()) {
    static constexpr PropertyUpdate<VideoClip> member{
        "Received timeline video crop update, but scene was not found ",
        "Received timeline video crop update, but video segment was not found "};
    return update_selected(ctx, p->selection, member, [&](VideoClip& k) { k.crop = p->crop; });
  }
  if (const auto* p = kind.get_if<cmd::ProjectTimelineVideoMirroredUpdate>()) {
    static constexpr PropertyUpdate<VideoClip> member{
        "Received timeline video mirrored update, but scene was not found ",
        "Received timeline video mirrored update, but video segment was not found "};
    return update_selected(ctx, p->selection, member, [&](VideoClip& k) { k.mirrored = p->mirrored; });
  }
  return std::nullopt;
}

// Paste ---------------------------------------------------------------------------------------

// In range mode only segments copied this close to the start of the copied span are pasted.
constexpr double kRangePasteStartSeconds = 0.1;

// The new id of an old group id, made on first use; one map per command.
const std::string& renamed(std::map<std::string, std::string>& ids, const std::string& old_id) {
  // Two copied segments that share group "a" get the same new id, so they stay grouped with each
  // other but not with the originals. The returned reference stays valid when more ids are added,
  // since std::map does not move its nodes.
  auto found = ids.find(old_id);
  if (found == ids.end()) found = ids.emplace(old_id, new_uuid_v4()).first;
  return found->second;
}

// Returns a pointer into the given kind, so the caller can both test the id and overwrite it in
// place. It is null for kinds that are neither video nor audio clips, and must not be used once
// the kind has been moved away.
std::optional<std::string>* collapse_group_of(SceneTimelineSegmentKind& kind) {
  if (auto* v = kind.get_if<VideoClip>()) return &v->collapse_group_id;
  if (auto* a = kind.get_if<AudioClip>()) return &a->collapse_group_id;
  return nullptr;
}

// Puts copied segments into the scene under the playhead, or at the start of the timeline range
// fitted to its length, and selects them.
ReduceResult paste_segments(ProjectCtx& ctx, const cmd::ProjectTimelinePasteSegments& payload) {
  const Project& project = ctx.project;
  const ResolvedTimeline timeline = resolve_project_timeline(project);

  // Without a range, segments land at the playhead with their own durations. With one, they land
  // at the range's start and take its length.
  const bool range_mode = project.timeline_range.has_value();
  double t = project.playback.time;
  double len = 0.0;
  if (range_mode) {
    auto range = resolve_timeline_range(timeline, *project.timeline_range);
    // A range that cannot be resolved fails the command here, before anything is committed.
    if (!range) return std::unexpected(range.error());
    t = tick_seconds(range->start);
    // This can be zero or negative for an empty or reversed range; the minimum length check in the
    // loop then drops the segments.
    len = tick_seconds(range->end) - t;
  }

  const SceneAtPosition at = find_scene_at_position(timeline, TimelinePosition::Absolute{t},
                                                    BoundaryInclusion::StartInclusive);
  // With no scene at that time the command still counts as a success, but it ends without patches
  // and leaves the current selection alone.
  if (at.scene == nullptr) {
    ctx.ended_early = true;
    return {};
  }
  const Scene& scene = *at.scene->scene;
  const double s0 = tick_seconds(at.scene->absolute_start_time);

  const SceneTimelineScope scope{.project_id = ctx.project_id, .scene_id = scene.id};
  SceneTimelinePatchBuilder b = scene_timeline_patch_builder_new(scene.timeline, scope);
  // Groups and collapse groups are renamed through separate maps, so an old id used in both roles
  // gets two different new ids.
  std::map<std::string, std::string> groups;
  std::map<std::string, std::string> collapse_groups;
  std::vector<TimelineSelection> selection;

  for (const SceneTimelineSegmentClipboardPayload& copied : payload.segments) {
    // With copied starts 0, 0.05 and 2, the first two are pasted. The negated comparison also
    // skips a start that is not a number.
    if (range_mode && !(copied.start < kRangePasteStartSeconds)) continue;
    SceneTimelineSegmentKind kind = copied.kind;
    double duration = copied.duration;
    if (range_mode) {
      duration = len;
      const ClipMediaSpan span = clip_segment_media_span(kind, project);
      if (span.start && span.end) {
        // The span is divided by 10000 to compare it with len in seconds. A span of 25000 gives
        // 2.5, so a range of 4 seconds yields a segment of 2.5 seconds. Without both span ends the
        // range length is used as it is.
        const double room = static_cast<double>(*span.end - *span.start) / 10000.0;
        if (len > room) duration = room;
      }
    }
    // The store writes no segment shorter than this (a reversed range or an empty copy).
    if (!(duration >= kMinSegmentSeconds)) continue;

    std::optional<std::string> group;
    if (copied.group) group = renamed(groups, *copied.group);
    // The first star follows the pointer into kind and the second reads the optional, so the new
    // id is written into the copy that is stored below.
    if (std::optional<std::string>* collapse = collapse_group_of(kind); collapse != nullptr && collapse->has_value())
      *collapse = renamed(collapse_groups, **collapse);

    auto now = wall_clock_seconds();
    // Nothing has been committed yet, so a failing clock drops the whole paste, including segments
    // already put into the builder.
    if (!now) return std::unexpected(now.error());
    SceneTimelineSegment segment;
    segment.id = new_uuid_v4();
    // Segment starts are relative to their scene while t is absolute. With t = 12, a scene
    // starting at 10 and a copied start of 0.5, the segment starts at 2.5.
    segment.start = copied.start + t - s0;
    segment.duration = duration;
    segment.kind = std::move(kind);
    segment.edited = true;
    segment.group = std::move(group);
    segment.order = 0;
    segment.created_at = *now;
    selection.push_back(TimelineSelection::Segment{.scene_id = scene.id, .segment_id = segment.id});
    // Both the selection entry and this copy of the id must be made before the segment is moved
    // into the builder.
    std::string id = segment.id;
    scene_timeline_patch_segments_minsert(b, std::move(id), std::move(segment));
  }
  // The timeline patch goes in ahead of the selection patch, so the new segments precede the
  // selection that names them.
  commit_scene_timeline_patch(b, ctx.patches);

  const ProjectScope project_scope{ctx.project_id};
  ProjectPatchBuilder pb = project_patch_builder_new(project, project_scope);
  // The old selection is replaced even when no copied segment passed the checks; it is then empty.
  project_patch_set_timeline_selection(pb, std::move(selection));
  commit_project_patch(pb, ctx.patches);
  return {};
}

}  // namespace

// Tries the property commands first, then paste. An empty optional tells the caller that the
// command belongs to neither.
std::optional<ReduceResult> project_segment_cases(ProjectCtx& ctx) {
  if (std::optional<ReduceResult> handled = segment_property_cases(ctx)) return handled;
  if (const auto* p = ctx.command.kind.get_if<cmd::ProjectTimelinePasteSegments>()) return paste_segments(ctx, *p);
  return std::nullopt;
}

}  // namespace ostrel::store
