// Takes on scene timelines: adding a take's clips to a scene, taking them off again, the
// timeline tool, and the take commands (new take's media, deleted take's segments, moving a take
// to another scene).
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "project_structure_internal.hpp"

namespace ostrel::store {
namespace {

using VideoClip = SceneTimelineSegmentKind::VideoClip;
using AudioClip = SceneTimelineSegmentKind::AudioClip;

// Remaining segments that start later than this are pulled back to 0 when a take leaves.
constexpr double kLeadingGapSeconds = 0.1;
// The length of a segment made from a still image.
constexpr double kImageSegmentSeconds = 3.0;

// The scene and take ids of a clip segment; null for the other kinds.
struct ClipRef {
  // Both pointers are set together or both are null, so testing one is enough. They point into the
  // segment's kind and are valid only as long as it is.
  const std::string* scene_id = nullptr;
  const std::string* take_id = nullptr;
};

ClipRef clip_ref(const SceneTimelineSegmentKind& kind) {
  if (const auto* v = kind.get_if<VideoClip>()) return {&v->scene_id, &v->take_id};
  if (const auto* a = kind.get_if<AudioClip>()) return {&a->scene_id, &a->take_id};
  return {};
}

// Compares the scene id stored in the clip, which names the scene that owns the take, not the
// scene whose timeline holds the segment. Both ids must match, so equal take ids in two scenes are
// not confused. Segments that are not clips never match.
bool belongs_to_take(const SceneTimelineSegment& segment, const std::string& scene_id, const std::string& take_id) {
  const ClipRef ref = clip_ref(segment.kind);
  return ref.scene_id != nullptr && *ref.scene_id == scene_id && *ref.take_id == take_id;
}

// The project sources that recorded the clips of a take.
std::set<std::string> take_source_ids(const Take& take, const Project& project) {
  std::set<std::string> ids;
  for (const auto& [clip_id, clip] : take.clips) {
    auto media = project.medias.find(clip.media);
    if (media == project.medias.end()) {
      log::warn(kProjectLogTarget, "Clip {} is attached to a media that does not exist {}", clip.id, clip.media);
      continue;
    }
    // Media without a project source add nothing, so a take made only of such media yields an
    // empty set and matches no other take.
    if (media->second.project_source) ids.insert(*media->second.project_source);
  }
  return ids;
}

// Walks the smaller set and looks its ids up in the larger one. If either set is empty the answer
// is false.
bool shares_an_id(const std::set<std::string>& a, const std::set<std::string>& b) {
  const std::set<std::string>& small = a.size() <= b.size() ? a : b;
  const std::set<std::string>& large = a.size() <= b.size() ? b : a;
  return std::any_of(small.begin(), small.end(), [&](const std::string& id) { return large.contains(id); });
}

// The smallest of the values that are numbers; +inf for none.
struct Minimum {
  // Starting from infinity lets the first real number win. Callers have to handle the case where
  // nothing was added.
  double value = std::numeric_limits<double>::infinity();
  void add(double x) {
    if (!std::isnan(x) && x < value) value = x;
  }
};

// Copies of the staying segments moved back by their smallest start, when that start leaves a
// gap of more than 0.1 s at the beginning of the timeline.
void close_leading_gap(SceneTimelinePatchBuilder& b, const std::vector<const SceneTimelineSegment*>& staying,
                       double smallest_start) {
  // Starts of 2 and 5 become 0 and 3, keeping the spacing, while a smallest start of 0.05 moves
  // nothing. The early return also covers an empty list, whose minimum would be infinite.
  if (staying.empty() || !(smallest_start > kLeadingGapSeconds)) return;
  for (const SceneTimelineSegment* segment : staying) {
    SceneTimelineSegment moved = *segment;
    moved.start -= smallest_start;
    // The moved copy goes in under the segment's existing id, so selections and other references
    // by id still fit.
    scene_timeline_patch_segments_minsert(b, segment->id, std::move(moved));
  }
}

// Adding a take to a scene --------------------------------------------------------------------

// What recorded a clip, deciding its collapse group.
enum class Slot { Camera, Microphone, Screen, SystemSound, Video, Audio };

struct Slots {
  std::map<Slot, std::string> clips;  // the first clip of each class

  bool has(Slot slot) const { return clips.contains(slot); }
  // try_emplace does not overwrite, so a second clip of the same class stays out of the map and
  // ends up without a collapse group.
  void fill(Slot slot, const std::string& clip_id) { clips.try_emplace(slot, clip_id); }
};

// Clip id -> collapse group id: recordings that play together collapse together on edits.
std::map<std::string, std::string> collapse_groups(const Slots& s) {
  using enum Slot;
  std::vector<std::vector<Slot>> groups;
  const bool camera = s.has(Camera), microphone = s.has(Microphone), screen = s.has(Screen),
             system_sound = s.has(SystemSound);
  // A camera pairs with the microphone, which leaves screen and system sound to form a pair of
  // their own. All four together give two groups; camera and screen without a microphone give
  // none.
  if (camera && microphone) {
    groups.push_back({Camera, Microphone});
    if (screen && system_sound) groups.push_back({Screen, SystemSound});
  } else if (!camera && microphone && screen && system_sound) {
    // The three-way case must be tested before the microphone and screen pair below, which would
    // otherwise match first and leave system sound out.
    groups.push_back({Microphone, Screen, SystemSound});
  } else if (!camera && microphone && screen) {
    groups.push_back({Microphone, Screen});
  } else if (!camera && !microphone && screen && system_sound) {
    groups.push_back({Screen, SystemSound});
  } else if (!camera && !microphone && !screen && !system_sound && s.has(Video) && s.has(Audio)) {
    // Clips classed by track are paired only when none of the four recorded classes is present.
    groups.push_back({Video, Audio});
  }
  std::map<std::string, std::string> out;
  for (const auto& group : groups) {
    const std::string id = new_uuid_v4();
    // at() cannot throw here, because each group lists only slots that has() confirmed above.
    for (Slot slot : group) out[s.clips.at(slot)] = id;
  }
  return out;
}

std::optional<MediaTrack> first_track(const Media& media) {
  if (media.tracks.empty()) return std::nullopt;
  return media.tracks.front();
}

// The scope names the scene that receives the segments; the payload names the scene that owns the
// take. The two may differ, and the take is not copied: the new segments refer back to it by its
// own scene and take ids.
ReduceResult add_take_to_scene(ProjectCtx& ctx, const cmd::ProjectTimelineTakeAddToScene& payload) {
  const Project& project = ctx.project;
  const SceneScope* scope = command_scene_scope(ctx.command);
  if (scope == nullptr) return reducer_error("Expected a scene scope for take add command");
  auto target_it = project.scenes.find(scope->scene_id);
  if (target_it == project.scenes.end()) return reducer_error("Target scene not found");
  auto source_scene = project.scenes.find(payload.take_scene_id);
  if (source_scene == project.scenes.end()) return reducer_error("Source scene not found");
  auto take_it = source_scene->second.takes.find(payload.take_id);
  if (take_it == source_scene->second.takes.end()) return reducer_error("Source take not found");
  const Scene& target = target_it->second;
  const Take& take = take_it->second;

  // Takes of the target scene recorded from one of the new take's sources.
  const std::set<std::string> take_sources = take_source_ids(take, project);
  // A take of the target scene matches when it shares at least one recording source with the new
  // take. If the new take is already among the target's takes and has a source, it matches itself.
  std::set<std::string> matching;
  for (const auto& [id, other] : target.takes) {
    if (shares_an_id(take_source_ids(other, project), take_sources)) matching.insert(id);
  }

  const SceneTimelineScope timeline_scope{.project_id = ctx.project_id, .scene_id = target.id};
  SceneTimelinePatchBuilder b = scene_timeline_patch_builder_new(target.timeline, timeline_scope);
  // Stays 0 when nothing matches or when matching segments are replaced. Otherwise it becomes the
  // latest end among them: segments covering 0 to 4 and 4 to 9.5 give 9.5, and the new take
  // follows there.
  double insert_time = 0.0;
  for (const auto& [segment_id, segment] : target.timeline.segments) {
    const ClipRef ref = clip_ref(segment.kind);
    // Only clips of the target scene's own takes can match; a take living in another scene
    // never does, whatever its id.
    if (ref.take_id == nullptr || *ref.scene_id != target.id || !matching.contains(*ref.take_id)) continue;
    if (payload.replace_matching)
      scene_timeline_patch_segments_mremove(b, segment_id);
    else
      insert_time = std::max(insert_time, segment.start + segment.duration);
  }

  // Which clip recorded what.
  Slots slots;
  // This pass only sorts clips into slots. It must finish before any segment is built, because a
  // clip's collapse group depends on which other clips the take has.
  for (const auto& [clip_id, clip] : take.clips) {
    auto media_it = project.medias.find(clip.media);
    if (media_it == project.medias.end()) {
      log::error(kProjectLogTarget, "Source take references a media that does not exist: {}", clip.media);
      continue;
    }
    const Media& media = media_it->second;
    // Recorded media are classed by the kind of their source, whatever tracks they have.
    if (media.project_source) {
      auto source = project.sources.find(*media.project_source);
      if (source == project.sources.end()) {
        log::error(kProjectLogTarget, "Media {} references a source that does not exist: {}", clip.media,
                   *media.project_source);
        // The clip gets no slot, and so no collapse group, but the second pass can still place it,
        // without a content kind.
        continue;
      }
      switch (source->second.kind.kind()) {
        case SourceKind::Kind::Camera:
          slots.fill(Slot::Camera, clip.id);
          break;
        case SourceKind::Kind::Microphone:
          slots.fill(Slot::Microphone, clip.id);
          break;
        case SourceKind::Kind::Screen:
          slots.fill(Slot::Screen, clip.id);
          break;
        case SourceKind::Kind::SystemSound:
          slots.fill(Slot::SystemSound, clip.id);
          break;
      }
      continue;
    }
    // A track set on the clip takes precedence over the first track of its medium. An image track
    // fills no slot.
    std::optional<MediaTrack> track = clip.media_track ? clip.media_track : first_track(media);
    if (!track) continue;
    if (*track == MediaTrack::Video) slots.fill(Slot::Video, clip.id);
    if (*track == MediaTrack::Audio) slots.fill(Slot::Audio, clip.id);
  }
  const std::map<std::string, std::string> collapse = collapse_groups(slots);
  // One group id for all segments placed by this command, unlike the collapse ids, which cover
  // only some of them.
  const std::string take_group = new_uuid_v4();
  const bool enhance_voice = ctx.root.settings.enable_enhance_voice_by_default;

  for (const auto& [clip_id, clip] : take.clips) {
    auto media_it = project.medias.find(clip.media);
    if (media_it == project.medias.end()) {
      log::error(kProjectLogTarget, "Source take references a media that does not exist: {}", clip.media);
      continue;
    }
    const Media& media = media_it->second;
    double duration = kImageSegmentSeconds;
    std::optional<MediaTrack> track = clip.media_track ? clip.media_track : first_track(media);
    // An empty optional also differs from Image, so a medium without tracks takes this branch and
    // must have a duration. Images skip it and keep the fixed length.
    if (first_track(media) != MediaTrack::Image) {
      if (!media.duration) {
        log::error(kProjectLogTarget, "Source take references a media that does not have a duration: {}",
                   clip.media);
        continue;
      }
      if (!track) {
        log::error(kProjectLogTarget, "Media {} has no tracks", clip.media);
        continue;
      }
      // A duration set on the clip is used as given. Otherwise the rest of the medium counts: 10
      // seconds with a start offset of 2.5 leaves 7.5.
      duration = clip.duration ? *clip.duration : *media.duration - clip.start_offset;
    }
    // No segment shorter than the shortest the store writes (a start offset at or past the end
    // of its medium leaves nothing to play).
    if (!(duration >= kMinSegmentSeconds)) {
      log::warn(kProjectLogTarget, "Clip {} leaves no time to place on the timeline ({}s)", clip.id,
                timeline_ops::shortest_decimal_text(duration));
      continue;
    }

    // At most one of these is set, since a source has one kind. Both stay empty for media without
    // a source.
    std::optional<VideoContentKind> video_content;
    std::optional<AudioContentKind> audio_content;
    if (media.project_source) {
      auto source = project.sources.find(*media.project_source);
      // A missing source is passed over quietly here because the first pass has already logged it.
      if (source != project.sources.end()) {
        switch (source->second.kind.kind()) {
          case SourceKind::Kind::Camera:
            video_content = VideoContentKind::Camera;
            break;
          case SourceKind::Kind::Screen:
            video_content = VideoContentKind::Screen;
            break;
          case SourceKind::Kind::Microphone:
            audio_content = AudioContentKind::Microphone;
            break;
          case SourceKind::Kind::SystemSound:
            audio_content = AudioContentKind::SystemSound;
            break;
        }
      }
    }
    std::optional<std::string> collapse_group;
    if (auto group = collapse.find(clip.id); group != collapse.end()) collapse_group = group->second;

    SceneTimelineSegment segment;
    // Any track other than audio, still images included, becomes a video clip.
    if (track == MediaTrack::Audio) {
      AudioClip kind;
      kind.scene_id = payload.take_scene_id;
      kind.take_id = payload.take_id;
      kind.clip_id = clip.id;
      kind.clip_start = 0.0;
      kind.collapse_group_id = collapse_group;
      kind.content_kind = audio_content;
      // Needs both the setting and a microphone recording; system sound and audio without a source
      // keep the field's default.
      if (enhance_voice && audio_content == AudioContentKind::Microphone) kind.voice_enhancement_filter = true;
      segment.kind = std::move(kind);
    } else {
      VideoClip kind;
      kind.scene_id = payload.take_scene_id;
      kind.take_id = payload.take_id;
      kind.clip_id = clip.id;
      kind.clip_start = 0.0;
      kind.collapse_group_id = collapse_group;
      kind.content_kind = video_content;
      kind.mirrored = media.prefers_mirrored;
      segment.kind = std::move(kind);
    }
    auto now = wall_clock_seconds();
    // Returning here leaves the builder uncommitted, so matching segments marked for removal stay
    // as well.
    if (!now) return std::unexpected(now.error());
    segment.id = new_uuid_v4();
    segment.group = take_group;
    // All clips of the take start at the same time, which keeps recordings made together aligned.
    segment.start = insert_time;
    segment.duration = duration;
    segment.created_at = *now;
    segment.order = 0;
    segment.edited = false;
    // The id is copied out first because the segment is moved away in the next call.
    std::string id = segment.id;
    scene_timeline_patch_segments_minsert(b, std::move(id), std::move(segment));
  }
  // Removals and insertions share one builder, so replacing a take is a single timeline commit.
  commit_scene_timeline_patch(b, ctx.patches);
  return {};
}

// Taking a take off a scene timeline -------------------------------------------------------------

ReduceResult remove_take_from_scene(ProjectCtx& ctx, const cmd::ProjectTimelineTakeRemoveFromScene& payload) {
  // The scope gives the scene whose timeline is cleaned, while the payload identifies the take by
  // its owning scene. The take itself stays in that scene and can be added again.
  const SceneScope* scope = command_scene_scope(ctx.command);
  if (scope == nullptr) return reducer_error("Expected a scene scope for take remove command");
  auto scene_it = ctx.project.scenes.find(scope->scene_id);
  if (scene_it == ctx.project.scenes.end()) return reducer_error("Target scene not found");
  const Scene& scene = scene_it->second;

  const SceneTimelineScope timeline_scope{.project_id = ctx.project_id, .scene_id = scene.id};
  SceneTimelinePatchBuilder b = scene_timeline_patch_builder_new(scene.timeline, timeline_scope);
  std::vector<const SceneTimelineSegment*> staying;
  Minimum first_start;
  for (const auto& [segment_id, segment] : scene.timeline.segments) {
    if (belongs_to_take(segment, payload.take_scene_id, payload.take_id)) {
      scene_timeline_patch_segments_mremove(b, segment_id);
    } else {
      // Segments of other kinds, such as layouts, stay too and count towards the smallest start,
      // so one that begins at 0 prevents any shift. The pointers refer to segments inside
      // ctx.project.
      staying.push_back(&segment);
      first_start.add(segment.start);
    }
  }
  // If the removed clips covered 0 to 5 and the others start at 5 and 8, those move to 0 and 3.
  close_leading_gap(b, staying, first_start.value);
  commit_scene_timeline_patch(b, ctx.patches);
  return {};
}

ReduceResult update_timeline_tool(ProjectCtx& ctx, const cmd::ProjectTimelineToolUpdate& payload) {
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, scope);
  project_patch_set_timeline_tool(b, payload.tool);
  commit_project_patch(b, ctx.patches);
  return {};
}

// Take commands ---------------------------------------------------------------------------------

// The new take's media; the scene reducer adds the take itself.
ReduceResult create_take(ProjectCtx& ctx, const cmd::TakeCreate& payload) {
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, scope);
  for (const Media& media : payload.medias) project_patch_medias_minsert(b, media.id, media);
  commit_project_patch(b, ctx.patches);
  return {};
}

// The deleted take's clip segments leave every scene; the scene reducer removes the take.
ReduceResult delete_take(ProjectCtx& ctx) {
  // A command without a scope ends in the error below, so the scope can be dereferenced freely
  // after that check.
  const std::string* scene_id = ctx.command.scope ? scope_scene_id(*ctx.command.scope) : nullptr;
  if (scene_id == nullptr) return reducer_error("No scene id in scope for take delete command");
  const std::string* take_id = take_id_of_scope(*ctx.command.scope);
  if (take_id == nullptr) return reducer_error("No take id in scope for take delete command");
  // All scenes are searched because add_take_to_scene can place a take on the timeline of a scene
  // that does not own it. Unlike removal from one scene, the remaining segments are not pulled
  // back.
  for (const auto& [id, scene] : ctx.project.scenes) {
    const SceneTimelineScope scope{.project_id = ctx.project_id, .scene_id = id};
    SceneTimelinePatchBuilder b = scene_timeline_patch_builder_new(scene.timeline, scope);
    for (const auto& [segment_id, segment] : scene.timeline.segments)
      if (belongs_to_take(segment, *scene_id, *take_id)) scene_timeline_patch_segments_mremove(b, segment_id);
    commit_scene_timeline_patch(b, ctx.patches);
  }
  return {};
}

// Moves a take and its clip segments to the end of another scene's timeline, keeping their
// spacing, and closes the gap the move leaves at the start of the source timeline.
ReduceResult move_take_to_scene(ProjectCtx& ctx, const cmd::TakeMoveToScene& payload) {
  // The scope names the scene and take to move, and the payload the destination. All lookups come
  // before the first commit, so an unknown id changes nothing.
  const std::string* scene_id = ctx.command.scope ? scope_scene_id(*ctx.command.scope) : nullptr;
  if (scene_id == nullptr) return reducer_error("No scene id in scope for take move command");
  const std::string* take_id = take_id_of_scope(*ctx.command.scope);
  if (take_id == nullptr) return reducer_error("No take id in scope for take move command");
  auto source_it = ctx.project.scenes.find(*scene_id);
  if (source_it == ctx.project.scenes.end()) return reducer_error("Source scene not found");
  auto destination_it = ctx.project.scenes.find(payload.destination_scene_id);
  if (destination_it == ctx.project.scenes.end()) return reducer_error("Destination scene not found");
  const Scene& source = source_it->second;
  const Scene& destination = destination_it->second;
  auto take_it = source.takes.find(*take_id);
  if (take_it == source.takes.end()) return reducer_error("Take not found in source scene");

  // An empty destination timeline leaves this at 0, so the moved segments then begin at its start.
  double destination_end = 0.0;
  for (const auto& [id, segment] : destination.timeline.segments) {
    const double end = segment.start + segment.duration;
    if (end > destination_end) destination_end = end;
  }

  std::vector<const SceneTimelineSegment*> moving;
  std::vector<const SceneTimelineSegment*> kept;
  // Stays infinite when the take has no segment on the source timeline; it is then never used, as
  // the loop that reads it has nothing to visit.
  Minimum moving_start;
  Minimum kept_start;
  for (const auto& [id, segment] : source.timeline.segments) {
    if (belongs_to_take(segment, *scene_id, *take_id)) {
      moving.push_back(&segment);
      moving_start.add(segment.start);
    } else {
      kept.push_back(&segment);
      kept_start.add(segment.start);
    }
  }

  const SceneTimelineScope source_timeline_scope{.project_id = ctx.project_id, .scene_id = source.id};
  SceneTimelinePatchBuilder source_timeline = scene_timeline_patch_builder_new(source.timeline, source_timeline_scope);
  for (const SceneTimelineSegment* segment : moving) scene_timeline_patch_segments_mremove(source_timeline, segment->id);
  // Only the kept segments are shifted. They share no id with the removed ones, so the two kinds
  // of edit in this builder do not collide.
  close_leading_gap(source_timeline, kept, kept_start.value);
  commit_scene_timeline_patch(source_timeline, ctx.patches);

  const SceneScope source_scope{.project_id = ctx.project_id, .scene_id = source.id};
  ScenePatchBuilder source_patch = scene_patch_builder_new(source, source_scope);
  scene_patch_takes_mremove(source_patch, *take_id);
  commit_scene_patch(source_patch, ctx.patches);

  const SceneScope destination_scope{.project_id = ctx.project_id, .scene_id = destination.id};
  ScenePatchBuilder destination_patch = scene_patch_builder_new(destination, destination_scope);
  // The take can still be read after its removal was committed above, because commits write to
  // ctx.patches and leave ctx.project as it was.
  scene_patch_takes_minsert(destination_patch, *take_id, take_it->second);
  commit_scene_patch(destination_patch, ctx.patches);

  const SceneTimelineScope destination_timeline_scope{.project_id = ctx.project_id, .scene_id = destination.id};
  SceneTimelinePatchBuilder destination_timeline =
      scene_timeline_patch_builder_new(destination.timeline, destination_timeline_scope);
  for (const SceneTimelineSegment* segment : moving) {
    SceneTimelineSegment moved = *segment;
    if (auto* v = moved.kind.get_if<VideoClip>()) {
      // The clip must name the take's new owner: belongs_to_take compares this id, so with the old
      // one a later removal or deletion would not find the segment.
      v->scene_id = payload.destination_scene_id;
      v->take_id = *take_id;
    } else if (auto* a = moved.kind.get_if<AudioClip>()) {
      a->scene_id = payload.destination_scene_id;
      a->take_id = *take_id;
    }
    // With a destination end of 10, segments that started at 3 and 4.5 land at 10 and 11.5. A
    // start that is not a number lands at the destination end, since std::max then returns its
    // first argument.
    moved.start = destination_end + std::max(0.0, segment->start - moving_start.value);
    scene_timeline_patch_segments_minsert(destination_timeline, segment->id, std::move(moved));
  }
  commit_scene_timeline_patch(destination_timeline, ctx.patches);
  return {};
}

}  // namespace

// Returns an empty optional when the command is none of these, so the caller can go on looking.
std::optional<ReduceResult> project_take_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  if (const auto* p = kind.get_if<cmd::ProjectTimelineTakeAddToScene>()) return add_take_to_scene(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineTakeRemoveFromScene>()) return remove_take_from_scene(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectTimelineToolUpdate>()) return update_timeline_tool(ctx, *p);
  if (const auto* p = kind.get_if<cmd::TakeCreate>()) return create_take(ctx, *p);
  // Only the type is tested, because the ids of the take to delete come from the command's scope.
  if (kind.is<cmd::TakeDelete>()) return delete_take(ctx);
  if (const auto* p = kind.get_if<cmd::TakeMoveToScene>()) return move_take_to_scene(ctx, *p);
  return std::nullopt;
}

}  // namespace ostrel::store
