// Media, clip start offsets, clearing a project's contents, project dialogs and wallpapers.
#include <optional>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "project_structure_internal.hpp"

namespace ostrel::store {
namespace {

// The map key is taken from the medium itself, so the key and the stored id agree.
ReduceResult create_media(ProjectCtx& ctx, const cmd::MediaCreate& payload) {
  const ProjectScope scope{ctx.project_id};
  ProjectPatchBuilder b = project_patch_builder_new(ctx.project, scope);
  project_patch_medias_minsert(b, payload.media.id, payload.media);
  commit_project_patch(b, ctx.patches);
  return {};
}

// Each update writes only the fields it gives; a location cannot be cleared this way.
ReduceResult batch_update_media(ProjectCtx& ctx, const cmd::MediaBatchUpdate& payload) {
  // Each update gets its own patch, built from the project as it was when the command arrived. Two
  // updates of one medium thus give two patches in list order, and the second does not see the
  // first.
  for (const MediaBatchUpdate& update : payload.updates) {
    auto media = ctx.project.medias.find(update.media_id);
    // An unknown medium is logged and skipped; the updates after it still apply and the command
    // succeeds.
    if (media == ctx.project.medias.end()) {
      log::warn(kProjectLogTarget, "Received media batch update, but media was not found {}", update.media_id);
      continue;
    }
    const MediaScope scope{.project_id = ctx.project_id, .media_id = update.media_id};
    MediaPatchBuilder b = media_patch_builder_new(media->second, scope);
    if (update.status) media_patch_set_status(b, *update.status);
    if (update.location) media_patch_set_location(b, update.location);
    if (update.cursor_tracking_location) media_patch_set_cursor_tracking_location(b, update.cursor_tracking_location);
    commit_media_patch(b, ctx.patches);
  }
  return {};
}

// Clips name their medium by id, so finding its users means walking each take of each scene. All
// matching clips get the same offset, one patch each; with no match the command succeeds without
// patches.
ReduceResult update_start_offsets(ProjectCtx& ctx, const cmd::ClipStartOffsetUpdateAllForMedia& payload) {
  for (const auto& [scene_id, scene] : ctx.project.scenes) {
    for (const auto& [take_id, take] : scene.takes) {
      for (const auto& [clip_id, clip] : take.clips) {
        if (clip.media != payload.media_id) continue;
        // A clip is addressed by its full path, since the store keys takes and clips inside their
        // scene.
        const ClipScope scope{.scene_id = scene_id, .take_id = take_id, .clip_id = clip_id, .project_id = ctx.project_id};
        ClipPatchBuilder b = clip_patch_builder_new(clip, scope);
        clip_patch_set_start_offset(b, payload.start_offset);
        commit_clip_patch(b, ctx.patches);
      }
    }
  }
  return {};
}

// Removes every medium, and every take with every timeline segment; the scenes themselves stay.
ReduceResult delete_contents(ProjectCtx& ctx, const cmd::ProjectContentsDelete& payload) {
  // The two flags are independent, and with neither set nothing is patched. Deleting only the
  // media leaves clips whose medium id no longer resolves; `collect_clip_project_sources` warns
  // about such clips and skips them.
  if (payload.delete_medias) {
    const ProjectScope scope{ctx.project_id};
    ProjectPatchBuilder b = project_patch_builder_new(ctx.project, scope);
    // All removals gather in one project patch, committed after the loop. The loop reads
    // `ctx.project`, which is const, while the removals go to the builder.
    for (const auto& [id, media] : ctx.project.medias) project_patch_medias_mremove(b, id);
    commit_project_patch(b, ctx.patches);
  }
  if (payload.delete_takes) {
    for (const auto& [scene_id, scene] : ctx.project.scenes) {
      const SceneScope scope{.project_id = ctx.project_id, .scene_id = scene_id};
      // Each scene gets two patches in this order, first the removal of its takes and then the new
      // timeline. Both builders start from the same unchanged scene.
      ScenePatchBuilder takes = scene_patch_builder_new(scene, scope);
      for (const auto& [take_id, take] : scene.takes) scene_patch_takes_mremove(takes, take_id);
      commit_scene_patch(takes, ctx.patches);
      ScenePatchBuilder timeline = scene_patch_builder_new(scene, scope);
      // The whole timeline is replaced by a fresh one, so its other fields return to their initial
      // values along with the segments.
      scene_patch_set_timeline(timeline, SceneTimeline{});
      commit_scene_patch(timeline, ctx.patches);
    }
  }
  return {};
}

// Dialogs and wallpapers: one project patch each.
std::optional<ReduceResult> dialog_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  const Project& project = ctx.project;
  const ProjectScope scope{ctx.project_id};
  // The builder is shared by all branches. It reaches `patches` only through the commit at the
  // end, so the branches that return early leave no trace.
  ProjectPatchBuilder b = project_patch_builder_new(project, scope);
  if (const auto* p = kind.get_if<cmd::ProjectWallpapersUpdate>()) {
    project_patch_set_wallpapers(b, p->wallpapers);
  } else if (kind.is<cmd::ProjectExportVideoDialogOpen>()) {
    project_patch_set_export_video_dialog(b, ExportVideoDialog{});
  } else if (kind.is<cmd::ProjectExportVideoDialogClose>()) {
    project_patch_set_export_video_dialog(b, std::nullopt);
  } else if (const auto* p = kind.get_if<cmd::ProjectExportRecordingsDialogUpdate>()) {
    project_patch_set_export_recordings_dialog(b, p->dialog);
  } else if (kind.is<cmd::ProjectExportRecordingsDialogClose>()) {
    project_patch_set_export_recordings_dialog(b, std::nullopt);
  } else if (const auto* p = kind.get_if<cmd::ProjectTakePreviewDialogOpen>()) {
    project_patch_set_take_preview_dialog(b, p->dialog);
  } else if (kind.is<cmd::ProjectTakePreviewDialogClose>()) {
    project_patch_set_take_preview_dialog(b, std::nullopt);
  } else if (const auto* p = kind.get_if<cmd::ProjectTakePreviewDialogMainClipIdUpdate>()) {
    // Only an open dialog changes its main clip.
    if (!project.take_preview_dialog) return ReduceResult{};
    // The project is const, so the open dialog is copied, changed and written back whole; its
    // other fields are kept.
    TakePreviewDialog dialog = *project.take_preview_dialog;
    dialog.main_clip_id = p->main_clip_id;
    project_patch_set_take_preview_dialog(b, std::move(dialog));
  } else if (const auto* p = kind.get_if<cmd::ProjectRecoveryDialogOpen>()) {
    // Opening starts a new list from the command's media, whereas the add command below extends
    // the list already there.
    project_patch_set_recovery_dialog(b, RecoveryDialog{p->medias});
  } else if (const auto* p = kind.get_if<cmd::ProjectRecoveryDialogMediasAdd>()) {
    // Added to an open dialog's list as they come (duplicates stay), else the dialog opens.
    RecoveryDialog dialog = project.recovery_dialog.value_or(RecoveryDialog{});
    // An open list of a and b that receives b and c becomes a, b, b, c.
    dialog.medias.insert(dialog.medias.end(), p->medias.begin(), p->medias.end());
    project_patch_set_recovery_dialog(b, std::move(dialog));
  } else if (kind.is<cmd::ProjectRecoveryDialogClose>()) {
    project_patch_set_recovery_dialog(b, std::nullopt);
  } else if (const auto* p = kind.get_if<cmd::ProjectCropDialogOpen>()) {
    project_patch_set_crop_dialog(b, p->dialog);
  } else if (kind.is<cmd::ProjectCropDialogClose>()) {
    project_patch_set_crop_dialog(b, std::nullopt);
  } else {
    // An empty optional means that the kind is not known here, unlike the empty result of the
    // closed preview dialog above, which counts as handled.
    return std::nullopt;
  }
  commit_project_patch(b, ctx.patches);
  return ReduceResult{};
}

}  // namespace

// The dialog cases come last because they also give the answer for unknown kinds. This is the last
// family that `project_structure_cases` asks, so nullopt from here means that no structure family
// handled the command.
std::optional<ReduceResult> project_media_cases(ProjectCtx& ctx) {
  const CommandKind& kind = ctx.command.kind;
  if (const auto* p = kind.get_if<cmd::MediaCreate>()) return create_media(ctx, *p);
  if (const auto* p = kind.get_if<cmd::MediaBatchUpdate>()) return batch_update_media(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ClipStartOffsetUpdateAllForMedia>()) return update_start_offsets(ctx, *p);
  if (const auto* p = kind.get_if<cmd::ProjectContentsDelete>()) return delete_contents(ctx, *p);
  return dialog_cases(ctx);
}

}  // namespace ostrel::store
