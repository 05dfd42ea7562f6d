// Moving segments, changing clip speeds and retyping the transcript under a range.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/project_timeline.hpp"
#include "ostrel/store/timeline_edits.hpp"
#include "ostrel/store/timeline_positions.hpp"
#include "ostrel/store/transcript_text.hpp"
#include "project_timeline_internal.hpp"
#include "selection_keys.hpp"

namespace ostrel::store {
namespace {

// Serves three project commands by recording patches in ctx.patches, while the project itself is
// only read. A move takes its source scene from the selection, adds the attached control segments,
// and writes either new starts within that scene or a removal there and an insertion elsewhere. A
// speed change widens the selection to groups, works out new durations scene by scene and hands
// them to the shared duration editing. Retyping divides the new text among the selected audio
// clips under the range and edits the transcriptions behind them. Absolute positions are compared
// in ticks, whereas segments store seconds from the start of their scene.
constexpr const char* kMovesTarget = "ostrel_store::store::project";

using timeline_ops::tick_add;
using timeline_ops::tick_debug_text;
using timeline_ops::tick_seconds;
using timeline_ops::tick_sub;
using timeline_ops::ticks;

// Moving segments -------------------------------------------------------------------------------

std::optional<ReduceResult> move(ProjectCtx& ctx, const cmd::ProjectTimelineMove& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  // Not clamped to the timeline's duration: a drop after the last clip lands where it was dropped.
  const auto target = resolve_timeline_position_unclamped(timeline, p.earliest_position);
  if (!target) return std::unexpected(target.error());

  // The first Segment entry settles the source scene. Entries of other kinds before it are passed
  // over, and segments selected in other scenes take no part in the move.
  const TimelineSelection::Segment* first = nullptr;
  for (const TimelineSelection& entry : p.selection) {
    first = entry.get_if<TimelineSelection::Segment>();
    if (first != nullptr) break;
  }
  if (first == nullptr) return reducer_error("No selection provided for move operation");
  const std::string& source_id = first->scene_id;

  std::vector<TimelineSelection> scene_selection;
  for (const TimelineSelection& entry : p.selection) {
    const auto* segment = entry.get_if<TimelineSelection::Segment>();
    if (segment != nullptr && segment->scene_id == source_id) scene_selection.push_back(entry);
  }
  const std::vector<TimelineSelection> extended = add_attached_controls_to_selection(timeline, scene_selection);
  // Built from the user's own entries and not from extended, so that the code below can tell a
  // selected segment from a control that was only added because it is attached.
  const SelectionSet in_scene_selection(scene_selection);

  const ResolvedScene* source = nullptr;
  for (const ResolvedScene& scene : timeline.scenes) {
    if (scene.scene->id == source_id) {
      source = &scene;
      break;
    }
  }
  if (source == nullptr) return reducer_error("Scene not found: " + source_id);
  const Scene& source_scene = *source->scene;

  // The earliest of the selected segments of the source scene.
  const SceneTimelineSegment* earliest = nullptr;
  // Only user-selected segments compete for the earliest start, since that is the point that lands
  // on the target. With a clip at 5 s, an attached layout at 3 s and a drop at 20 s, the clip goes
  // to 20 s and the layout, if it moves, to 18 s.
  Tick earliest_start = 0;
  for (const auto& [segment_id, segment] : source_scene.timeline.segments) {
    if (!in_scene_selection.contains_segment(source_id, segment_id)) continue;
    const Tick start = tick_add(source->absolute_start_time, ticks(segment.start));
    if (earliest == nullptr || start < earliest_start) {
      earliest = &segment;
      earliest_start = start;
    }
  }
  if (earliest == nullptr) return reducer_error("No segments found in scene: " + source_id);

  const ResolvedScene* destination =
      find_scene_at_position(timeline, p.earliest_position, BoundaryInclusion::StartInclusive).scene;
  // At or after the end of the timeline the last scene goes on.
  if (destination == nullptr && !timeline.scenes.empty() && *target >= timeline.duration)
    destination = &timeline.scenes.back();
  // This is the last error return of the move. No patch has been committed up to here, so a
  // rejected move leaves ctx.patches as it was.
  if (destination == nullptr) {
    std::string text;
    append_debug_text(text, p.earliest_position);
    return reducer_error("No scene found in position: " + text);
  }

  const auto& segments = source_scene.timeline.segments;
  // Segments belong to the timeline of one scene, so a move across scenes takes two patches: one
  // removes the ids from the source, the other inserts copies under the same ids in the
  // destination. Both read the unchanged project, which is why the originals can still be looked
  // up after the removal is committed.
  if (destination->scene->id != source_id) {
    const SceneTimelineScope source_scope{ctx.project_id, source_id};
    SceneTimelinePatchBuilder removal = scene_timeline_patch_builder_new(source_scene.timeline, source_scope);
    for (const std::string& id : selected_segment_ids(extended)) scene_timeline_patch_segments_mremove(removal, id);
    commit_scene_timeline_patch(removal, ctx.patches);

    const Scene& destination_scene = *destination->scene;
    const SceneTimelineScope destination_scope{ctx.project_id, destination_scene.id};
    SceneTimelinePatchBuilder insertion =
        scene_timeline_patch_builder_new(destination_scene.timeline, destination_scope);
    // The drop point in seconds from the start of the destination scene. A target at 12 s in a
    // scene that starts at 10 s gives an offset of 2.
    const double offset = tick_seconds(tick_sub(*target, destination->absolute_start_time));
    for (const std::string& id : selected_segment_ids(extended)) {
      const auto segment = segments.find(id);
      if (segment == segments.end()) {
        log::warn(kMovesTarget, "Segment not found: {}", id);
        continue;
      }
      SceneTimelineSegment copy = segment->second;
      // Measuring from the earliest selected segment keeps the spacing. With an offset of 2,
      // segments that stood at 5 s and 7 s in the source scene arrive at 2 s and 4 s.
      copy.start = offset + (segment->second.start - earliest->start);
      scene_timeline_patch_segments_minsert(insertion, id, std::move(copy));
    }
    commit_scene_timeline_patch(insertion, ctx.patches);
    return ReduceResult{};
  }

  const SceneTimelineScope scope{ctx.project_id, source_id};
  SceneTimelinePatchBuilder builder = scene_timeline_patch_builder_new(source_scene.timeline, scope);
  // Within one scene a single shift serves all the segments, and the start of the scene cancels
  // out. In a scene that starts at 10 s, a segment at 2 s stands at 12 s absolute; a target of 15
  // s gives a delta of 3 and a new start of 5 s.
  const double delta = tick_seconds(tick_sub(*target, earliest_start));
  for (const TimelineSelection& entry : extended) {
    const auto* named = entry.get_if<TimelineSelection::Segment>();
    if (named == nullptr) continue;
    const auto segment = segments.find(named->segment_id);
    if (segment == segments.end()) {
      log::warn(kMovesTarget, "Segment not found: {}", named->segment_id);
      continue;
    }
    // A control segment that the user did not select moves only with every clip it governs.
    if (!in_scene_selection.contains(entry) && !is_clip_kind(segment->second.kind)) {
      // Starts as true, so a control that governs no clip moves along. If a layout lies over clips
      // A and B and only A is selected, B is missing from the selection and the layout stays where
      // it is, because moving it would uncover B.
      bool all_governed_move = true;
      for (const TimelineSelection& governed :
           segments_affected_by_control(timeline, TimelineSelection::Segment{source_id, named->segment_id}))
        all_governed_move = all_governed_move && in_scene_selection.contains(governed);
      if (!all_governed_move) continue;
    }
    SceneTimelineSegment copy = segment->second;
    copy.start = segment->second.start + delta;
    scene_timeline_patch_segments_minsert(builder, named->segment_id, std::move(copy));
  }
  commit_scene_timeline_patch(builder, ctx.patches);
  return ReduceResult{};
}

// Clip speed ----------------------------------------------------------------------------------

double usable_speed(double speed) { return speed > 0.0 && std::isfinite(speed) ? speed : 1.0; }

// A kind holds one alternative at a time, so at most one of the two assignments applies, and a
// control segment is left as it is.
void set_clip_speed(SceneTimelineSegmentKind& kind, double speed) {
  if (auto* video = kind.get_if<SceneTimelineSegmentKind::VideoClip>()) video->speed = speed;
  if (auto* audio = kind.get_if<SceneTimelineSegmentKind::AudioClip>()) audio->speed = speed;
}

std::optional<ReduceResult> update_clip_speed(ProjectCtx& ctx, const cmd::ProjectTimelineClipSpeedUpdate& p) {
  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  const std::vector<TimelineSelection> extended = expand_selection_to_groups(ctx.project, p.selection);
  // The expansion keeps the entries it was given, so the result is empty only when the command's
  // selection was empty.
  if (extended.empty()) return end_early(ctx);
  // Zero, negative, infinite and NaN speeds become 1.0 here, which keeps the division below from
  // producing an unusable duration.
  const double speed = usable_speed(p.speed);

  // Segment ids by scene, in selection order; scenes in id order.
  std::map<std::string, std::vector<std::string>> by_scene;
  for (const TimelineSelection& entry : extended)
    if (const auto* segment = entry.get_if<TimelineSelection::Segment>())
      by_scene[segment->scene_id].push_back(segment->segment_id);

  for (const auto& [scene_id, ids] : by_scene) {
    const auto scene = ctx.project.scenes.find(scene_id);
    if (scene == ctx.project.scenes.end()) {
      log::warn(kMovesTarget, "Received timeline clip speed update, but scene was not found {}", scene_id);
      continue;
    }
    const auto& segments = scene->second.timeline.segments;
    std::unordered_map<std::string, Tick> durations;
    for (const std::string& id : ids) {
      const auto segment = segments.find(id);
      if (segment == segments.end()) {
        log::warn(kMovesTarget, "Received timeline clip speed update, but segment was not found {}", id);
        continue;
      }
      // Groups can hold control segments as well as clips. Those have no speed, so they get no
      // entry in durations.
      if (!is_clip_kind(segment->second.kind)) continue;
      const double old_speed = segment_clip_speed(segment->second.kind);
      // Old speed times old duration is the stretch of media that the clip plays, and this stays
      // the same. A clip of 10 s at speed 2 plays 20 s of media, so at speed 4 it lasts 5 s. An id
      // that is listed twice only writes the same value again.
      durations.insert_or_assign(id, ticks(old_speed * segment->second.duration / speed));
    }
    if (durations.empty()) continue;

    // The segments that change carry the new speed into the changes.
    Scene working = scene->second;
    // Only the copy gets the new speed; the durations in it are still the old ones, and the new
    // ones travel separately in the durations map.
    for (auto& [id, segment] : working.timeline.segments)
      if (durations.contains(id)) set_clip_speed(segment.kind, speed);
    const SceneSegmentMap map = collect_edit_segments(ctx.project, timeline, working);
    const SegmentChanges changes = timeline_change_durations(map, durations);
    const SceneTimelineScope scope{ctx.project_id, scene_id};
    // The changes are committed against the project's own timeline and not against the working
    // copy, which already carries the new speed.
    if (auto done = commit_segment_changes(scene->second.timeline, scope, changes, ctx.patches); !done) return done;
  }
  return ReduceResult{};
}

// Transcript text -----------------------------------------------------------------------------

// The part of one selected audio clip that the range covers.
struct CoveredPiece {
  // Points into the project and is never null in a recorded piece. Its address also serves below
  // as the key that tells whether two pieces share a medium.
  const Media* media = nullptr;
  Tick lo = 0;  // absolute timeline span
  Tick hi = 0;
  Tick media_start = 0;  // the same span in the medium's time
  Tick media_end = 0;
};

std::optional<ReduceResult> change_transcript_text(ProjectCtx& ctx,
                                                   const cmd::ProjectTimelineTranscriptionChangeText& p) {
  // A range in the command takes precedence over the one stored in the project. The selection
  // below follows the same rule, and there a given but empty selection counts as given.
  const std::optional<TimelineRange>& range = p.range ? p.range : ctx.project.timeline_range;
  if (!range) return end_early(ctx);
  const std::vector<TimelineSelection>& selection = p.selection ? *p.selection : ctx.project.timeline_selection;

  const ResolvedTimeline timeline = resolve_project_timeline(ctx.project);
  const auto scenes = scenes_in_range_or_selection(timeline, *range, selection);
  if (!scenes) return std::unexpected(scenes.error());
  const auto span = resolve_timeline_range(timeline, *range);
  if (!span) return std::unexpected(span.error());

  const SelectionSet selected(selection);
  std::vector<CoveredPiece> pieces;
  for (const ResolvedScene* entry : *scenes) {
    const Scene& scene = *entry->scene;
    const Tick s0 = entry->absolute_start_time;
    for (const auto& [segment_id, segment] : scene.timeline.segments) {
      const auto* audio = segment.kind.get_if<SceneTimelineSegmentKind::AudioClip>();
      if (audio == nullptr || !selected.contains_segment(scene.id, segment_id)) continue;
      const Clip* clip = project_get_clip(ctx.project, audio->scene_id, audio->take_id, audio->clip_id);
      if (clip == nullptr) {
        log::warn(kMovesTarget, "Clip not found for in transcript change text operation: {}", segment.id);
        continue;
      }
      const double speed = segment_clip_speed(segment.kind);
      // Where the audio segment begins in its medium: the offset of the clip in the medium plus
      // the part cut off at the front of the clip.
      const double offset = clip->start_offset + audio->clip_start;
      const Media* media = project_get_media(ctx.project, clip->media);
      if (media == nullptr) {
        log::warn(kMovesTarget, "Media not found for in transcript change text operation: {}", clip->media);
        continue;
      }
      // Lets only finished transcriptions through. The later loop relies on this when it
      // dereferences the Success alternative without a test.
      if (!media->transcription_status || !media->transcription_status->is<TranscriptionStatus::Success>()) continue;
      const Tick a = tick_add(s0, ticks(segment.start));
      const Tick b = tick_add(s0, ticks(segment.start + segment.duration));
      const Tick lo = std::max(a, span->start);
      const Tick hi = std::min(b, span->end);
      // A clip that only touches the range has hi equal to lo and stays in as a piece of zero
      // length. Only a clip wholly outside the range is dropped.
      if (hi < lo) {
        log::warn(kMovesTarget, "Overlapping end time is before start time: {} {}", tick_debug_text(hi),
                  tick_debug_text(lo));
        continue;
      }
      const Tick base = ticks(offset);
      // Timeline time since the clip's start is scaled by the speed to reach media time. For a
      // clip at 10 s with speed 2 and media offset 5 s, a range that begins at 13 s gives 5 + 2 *
      // 3 = 11 s in the medium.
      pieces.push_back({media, lo, hi, tick_add(base, ticks(speed * static_cast<double>(tick_sub(lo, a)) / 10000.0)),
                        tick_add(base, ticks(speed * static_cast<double>(tick_sub(hi, a)) / 10000.0))});
    }
  }
  // The text is dealt out in the order of the pieces, so they have to follow the timeline and not
  // the order of segment ids. Pieces with the same start keep the order in which they were found.
  std::stable_sort(pieces.begin(), pieces.end(),
                   [](const CoveredPiece& x, const CoveredPiece& y) { return x.lo < y.lo; });

  std::vector<double> weights;
  weights.reserve(pieces.size());
  // The weight is the covered time on the timeline, not in the medium. Pieces of 3 s and 1 s get
  // weights 3 and 1, whatever their speeds.
  for (const CoveredPiece& piece : pieces) weights.push_back(tick_seconds(piece.hi) - tick_seconds(piece.lo));
  const auto parts = weighted_split(p.new_text, weights);
  if (!parts) return std::unexpected(parts.error());

  // Each medium with its latest transcription, in the order of their last change.
  std::vector<std::pair<const Media*, Transcription>> edited;
  for (std::size_t i = 0; i < parts->size(); ++i) {
    if (i >= pieces.size()) return reducer_error(fmt::format("Inconsistent sequence, transcription {} not found", i));
    const CoveredPiece& piece = pieces[i];
    auto earlier = std::find_if(edited.begin(), edited.end(), [&](const auto& e) { return e.first == piece.media; });
    // When two clips play the same medium, the second edit has to build on the result of the
    // first; starting again from the project's transcription would lose the earlier change.
    const Transcription& base =
        earlier != edited.end()
            ? earlier->second
            : piece.media->transcription_status->get_if<TranscriptionStatus::Success>()->transcription;
    auto changed = change_text((*parts)[i], base, piece.media_start, piece.media_end);
    if (!changed) return std::unexpected(changed.error());
    // The erase must come after change_text, because base may refer to the very element that is
    // removed here. Appending the result afterwards puts the medium last.
    if (earlier != edited.end()) edited.erase(earlier);
    edited.emplace_back(piece.media, std::move(*changed));
  }

  // Patches are written only after all parts have been applied, so an error in the loop above
  // records nothing. Each medium gets one patch, however many pieces it had.
  for (auto& [media, transcription] : edited) {
    const MediaScope scope{ctx.project_id, media->id};
    MediaPatchBuilder builder = media_patch_builder_new(*media, scope);
    media_patch_set_transcription_status(builder, TranscriptionStatus::Success{std::move(transcription)});
    commit_media_patch(builder, ctx.patches);
  }
  return ReduceResult{};
}

}  // namespace

std::optional<ReduceResult> project_timeline_move_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  if (const auto* p = kind.get_if<cmd::ProjectTimelineMove>()) return move(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineClipSpeedUpdate>()) return update_clip_speed(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineTranscriptionChangeText>())
    return change_transcript_text(ctx, *p);
  // A command that fails is still served: its error comes back inside the optional, and nullopt is
  // left for a kind that matched none of the above.
  return std::nullopt;
}

}  // namespace ostrel::store
