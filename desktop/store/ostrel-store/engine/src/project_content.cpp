/*
 * Decides whether a patch changes a project's content. patch_changes_project_content picks the
 * test by patch kind: four kinds count only the entries listed in their changes() overload, six
 * count every entry, and the rest never count. The set() overloads let any() treat plain values,
 * set-or-clear values and list or map operations alike.
 */
#include "ostrel/store/project_content.hpp"

namespace ostrel::store {
namespace {

template <class T>
bool set(const std::optional<T>& entry) {
  return entry.has_value();
}

template <class T>
bool set(const SetOrClear<T>& entry) {
  return entry.is_set();
}

// An operation counts when it is not empty.
template <class C>
  requires requires(const C& c) { c.empty(); }
// The constraint limits this overload to types with empty(); std::optional has none, so the
// overloads do not compete.
bool set(const C& operations) {
  return !operations.empty();
}

template <class... E>
bool any(const E&... entries) {
  // Stops at the first entry that is set.
  return (set(entries) || ...);
}

// Entries are listed by hand: one that is not named here does not count, and a patch holding
// nothing else gives false. A new field that is content must be added.
bool changes(const ProjectPatch& p) {
  return any(p.id, p.name, p.scenes, p.scenes_minsert, p.scenes_mremove, p.sources, p.sources_minsert,
             p.sources_mremove, p.medias, p.medias_minsert, p.medias_mremove, p.timeline, p.render_target,
             p.active_tool);
}

// A patch whose only entry is a takes_mremove with one id counts; with that list empty it does
// not.
bool changes(const ScenePatch& p) {
  return any(p.id, p.seq, p.name, p.script, p.takes, p.takes_minsert, p.takes_mremove, p.timeline);
}

bool changes(const MediaPatch& p) {
  return any(p.id, p.tracks, p.tracks_linsert, p.tracks_lremove, p.tracks_lappend, p.status, p.source,
             p.project_source, p.duration, p.transcription_status, p.hidden_cursor, p.prefers_mirrored);
}

bool changes(const ProjectSourcePatch& p) {
  return any(p.id, p.seq, p.name, p.kind, p.enabled, p.preferred_source_affinities,
             p.preferred_source_affinities_linsert, p.preferred_source_affinities_lremove,
             p.preferred_source_affinities_lappend, p.preferred_source_configuration);
}

}  // namespace

// Each case reads the alternative that its label names, so label and type must be changed
// together.
bool patch_changes_project_content(const PatchKind& kind) {
  switch (kind.kind()) {
    case PatchKind::Kind::Project:
      return changes(*kind.get_if<ProjectPatch>());
    case PatchKind::Kind::Scene:
      return changes(*kind.get_if<ScenePatch>());
    case PatchKind::Kind::Media:
      return changes(*kind.get_if<MediaPatch>());
    case PatchKind::Kind::ProjectSource:
      return changes(*kind.get_if<ProjectSourcePatch>());
    // Every entry of these counts.
    case PatchKind::Kind::Take:
      return take_patch_has_changes(*kind.get_if<TakePatch>());
    case PatchKind::Kind::Clip:
      return clip_patch_has_changes(*kind.get_if<ClipPatch>());
    case PatchKind::Kind::SceneTimeline:
      return scene_timeline_patch_has_changes(*kind.get_if<SceneTimelinePatch>());
    case PatchKind::Kind::SceneTimelineSegment:
      return scene_timeline_segment_patch_has_changes(*kind.get_if<SceneTimelineSegmentPatch>());
    case PatchKind::Kind::ProjectTimeline:
      return project_timeline_patch_has_changes(*kind.get_if<ProjectTimelinePatch>());
    case PatchKind::Kind::ProjectBackground:
      return project_background_patch_has_changes(*kind.get_if<ProjectBackgroundPatch>());
    // A newly added patch kind lands here and is not content until it gets a case.
    default:
      return false;
  }
}

}  // namespace ostrel::store
