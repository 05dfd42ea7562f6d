// The reducers of a project's single parts (its timeline settings, the timeline's background
// and the preview playback) and of one project source, medium or wallpaper. Each served command
// writes its fields into one patch of the node, also when they already hold those values.
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"
#include "reducer_support.hpp"
#include "ostrel/store/source_affinities.hpp"

namespace ostrel::store {
namespace {

using Id = CommandKindId;

// The cursor size and the captions style come from the pages and go on to the renderer, where a
// NaN has no meaning; a command carrying one is refused. Every other value is stored as given.
bool has_nan(const std::optional<double>& value) { return value && std::isnan(*value); }

// Unset optional fields count as free of NaN. The four ratios exist only for a custom position, so
// for another position the three size fields alone decide.
bool has_nan(const CaptionsStyle& style) {
  if (has_nan(style.text_size) || has_nan(style.border_radius) || has_nan(style.stroke_width)) return true;
  if (style.position)
    if (const auto* custom = style.position->get_if<CaptionsPosition::Custom>())
      return std::isnan(custom->x_ratio) || std::isnan(custom->y_ratio) || std::isnan(custom->width_ratio) ||
             std::isnan(custom->height_ratio);
  // Reached when no position is set or the position is not custom, after the size fields have
  // passed.
  return false;
}

// The affinities of the machine source with this id, none when the application does not list it.
std::vector<std::string> affinities_of(const Root& root, const std::optional<std::string>& source_id) {
  if (!source_id) return {};
  // The lookup reads the sources listed in the root at the time of the command, so the result is a
  // snapshot that later changes to the list do not touch.
  const auto source = root.app.sources.find(*source_id);
  if (source == root.app.sources.end()) return {};
  return source_affinities(source->second);
}

}  // namespace

// Writes the timeline's own field, commits, and then offers the same command to the background
// reducer, whose result becomes the result of the whole call. A refused value returns before the
// commit, so it leaves nothing in `patches` and the background is not asked.
ReduceResult project_timeline_handle_command(const ProjectTimeline& timeline, const std::string& project_id,
                                             const GenericCommand& command, Patches& patches) {
  const CommandKind& k = command.kind;
  const ProjectTimelineScope scope{project_id};
  ProjectTimelinePatchBuilder b = project_timeline_patch_builder_new(timeline, scope);
  switch (k.id()) {
    case Id::ProjectTimelineCursorStyleUpdate:
      b.patch().cursor_style = payload<cmd::ProjectTimelineCursorStyleUpdate>(k).style;
      break;
    case Id::ProjectTimelineCursorSizeFactorUpdate: {
      const double size_factor = payload<cmd::ProjectTimelineCursorSizeFactorUpdate>(k).size_factor;
      // Checked before the builder is touched: the commit below runs for every command that leaves
      // the switch.
      if (std::isnan(size_factor)) return reducer_error("Cursor size factor must be a number, got NaN");
      b.patch().cursor_size_factor = size_factor;
      break;
    }
    case Id::ProjectTimelineCursorHideCameraOnOverlapUpdate:
      b.patch().cursor_hide_camera_on_overlap =
          payload<cmd::ProjectTimelineCursorHideCameraOnOverlapUpdate>(k).hide_camera_on_overlap;
      break;
    case Id::ProjectTimelineCursorHideWhenStillUpdate:
      b.patch().cursor_hide_when_still = payload<cmd::ProjectTimelineCursorHideWhenStillUpdate>(k).hide_when_still;
      break;
    case Id::ProjectTimelineCursorFollowingModeUpdate:
      b.patch().cursor_following_mode = payload<cmd::ProjectTimelineCursorFollowingModeUpdate>(k).mode;
      break;
    case Id::ProjectTimelineCaptionsUpdate: {
      const auto& captions = payload<cmd::ProjectTimelineCaptionsUpdate>(k).captions;
      // Absent captions have nothing to check and go on to the setter as they are; only a present
      // style can be refused.
      if (captions && has_nan(*captions)) return reducer_error("Captions style must not hold NaN");
      project_timeline_patch_set_captions(b, captions);
      break;
    }
    // Unlike the source and media reducers below, an unlisted kind must not return here: it may be
    // the background's command, which is served after the switch. The builder is then committed
    // with no field written.
    default:
      break;
  }
  commit_project_timeline_patch(b, patches);
  // The background has its own scope and patch, so it is reduced separately from the timeline's
  // fields.
  return project_background_handle_command(timeline.background, project_id, command, patches);
}

// Serves the main kind update alone. Other kinds return success with no patch, which lets the
// timeline reducer pass every command on without looking at its kind first.
ReduceResult project_background_handle_command(const ProjectBackground& background, const std::string& project_id,
                                               const GenericCommand& command, Patches& patches) {
  const auto* update = command.kind.get_if<cmd::ProjectTimelineBackgroundMainKindUpdate>();
  if (!update) return {};
  const ProjectBackgroundScope scope{project_id};
  ProjectBackgroundPatchBuilder b = project_background_patch_builder_new(background, scope);
  project_background_patch_set_main_kind(b, update->main_kind);
  commit_project_background_patch(b, patches);
  return {};
}

// One command replaces time, duration, speed, status and video metadata together. Nothing is
// merged with the current playback, so a sender that wants to change only the time must repeat the
// other four values.
ReduceResult playback_handle_command(const Playback& playback, const std::string& project_id,
                                     const GenericCommand& command, Patches& patches) {
  const auto* update = command.kind.get_if<cmd::PlaybackUpdate>();
  if (!update) return {};
  const PlaybackScope scope{project_id};
  PlaybackPatchBuilder b = playback_patch_builder_new(playback, scope);
  b.patch().time = update->time;
  b.patch().duration = update->duration;
  b.patch().playback_speed = update->playback_speed;
  b.patch().status = update->status;
  playback_patch_set_video_metadata(b, update->video_metadata);
  commit_playback_patch(b, patches);
  return {};
}

// Each served kind leaves the switch by `break` and is committed once at the end. `root` is needed
// only by the binding case, to look up what the bound source offers.
ReduceResult project_source_handle_command(const ProjectSource& source, const Root& root,
                                           const std::string& project_id, const std::string& project_source_id,
                                           const GenericCommand& command, Patches& patches) {
  const CommandKind& k = command.kind;
  const ProjectSourceScope scope{.project_source_id = project_source_id, .project_id = project_id};
  ProjectSourcePatchBuilder b = project_source_patch_builder_new(source, scope);
  switch (k.id()) {
    case Id::ProjectSourceEnabledUpdate:
      b.patch().enabled = payload<cmd::ProjectSourceEnabledUpdate>(k).enabled;
      break;
    case Id::ProjectSourceBindingUpdate: {
      const auto& binding = payload<cmd::ProjectSourceBindingUpdate>(k);
      // The binding, its affinities and its configuration are written in one patch, so no reader
      // of the patches sees a new source paired with the affinities of the old one.
      project_source_patch_set_binded_source(b, binding.source);
      // The affinities are derived from the newly bound id, not from the command. A binding
      // without a source, or with an id that the application does not list, therefore replaces the
      // earlier affinities with an empty list.
      project_source_patch_set_preferred_source_affinities(b, affinities_of(root, binding.source));
      b.patch().preferred_source_configuration = binding.configuration;
      break;
    }
    case Id::ProjectSourcePreferredSourceConfigurationUpdate:
      b.patch().preferred_source_configuration =
          payload<cmd::ProjectSourcePreferredSourceConfigurationUpdate>(k).configuration;
      break;
    // Returning before the commit keeps commands of other kinds from adding a patch for this
    // source.
    default:
      return {};
  }
  commit_project_source_patch(b, patches);
  return {};
}

// Serves the updates of a single medium. The batch form for several media is handled by
// `batch_update_media` in project_structure_media.cpp, which differs in how it treats absent
// fields.
ReduceResult media_handle_command(const Media& media, const std::string& project_id, const std::string& media_id,
                                  const GenericCommand& command, Patches& patches) {
  const CommandKind& k = command.kind;
  // Filled by position: the project id comes first, then the medium id. Both are strings, so
  // swapping them would still compile but would address the wrong node.
  const MediaScope scope{project_id, media_id};
  MediaPatchBuilder b = media_patch_builder_new(media, scope);
  switch (k.id()) {
    case Id::MediaStatusUpdate:
      media_patch_set_status(b, payload<cmd::MediaStatusUpdate>(k).status);
      break;
    case Id::MediaDurationUpdate:
      b.patch().duration = payload<cmd::MediaDurationUpdate>(k).duration;
      break;
    case Id::MediaLocationUpdate: {
      const auto& update = payload<cmd::MediaLocationUpdate>(k);
      // Both locations are written whatever the command holds, so an absent one replaces the
      // stored value. The batch update instead leaves out the locations that it is not given.
      media_patch_set_location(b, update.location);
      media_patch_set_cursor_tracking_location(b, update.cursor_tracking_location);
      break;
    }
    case Id::MediaAudioStatsUpdate:
      b.patch().audio_stats = payload<cmd::MediaAudioStatsUpdate>(k).audio_stats;
      break;
    case Id::MediaTranscriptionStatusUpdate:
      media_patch_set_transcription_status(b, payload<cmd::MediaTranscriptionStatusUpdate>(k).status);
      break;
    // As for project sources, an unlisted kind ends here with success and without a patch.
    default:
      return {};
  }
  commit_media_patch(b, patches);
  return {};
}

ReduceResult wallpaper_handle_command(const Wallpaper& wallpaper, const std::string& project_id,
                                      const std::string& wallpaper_id, const GenericCommand& command,
                                      Patches& patches) {
  const auto* update = command.kind.get_if<cmd::ProjectWallpaperHighResPathUpdate>();
  if (!update) return {};
  // The wallpaper id is the first member here, while `MediaScope` starts with the project id;
  // naming the members keeps the two strings from being swapped.
  const WallpaperScope scope{.wallpaper_id = wallpaper_id, .project_id = project_id};
  WallpaperPatchBuilder b = wallpaper_patch_builder_new(wallpaper, scope);
  wallpaper_patch_set_high_res_path(b, update->high_res_path);
  commit_wallpaper_patch(b, patches);
  return {};
}

}  // namespace ostrel::store
