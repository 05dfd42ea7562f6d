// The reducers that the root answers itself: the root-level commands (one root patch each), the
// recorder, the teleprompter, the player and the project-loading sessions.
#include <string>
#include <utility>

#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"

namespace ostrel::store {
namespace {

using Id = CommandKindId;

// The one change of a root-level command, written into the root patch. Returns false for the
// commands that the root does not answer.
bool write_root_change(RootPatchBuilder& b, const GenericCommand& command, const std::string* scope_id) {
  // Only the two closing cases read scope_id, and they dereference it without a test. The caller
  // must therefore have resolved it for those kinds; for the others it may be null.
  const CommandKind& kind = command.kind;
  switch (kind.id()) {
    case Id::LogsDialogOpen:
      root_patch_set_logs_dialog(b, LogsDialog{kind.get_if<cmd::LogsDialogOpen>()->session_id});
      return true;
    case Id::LogsDialogClose:
      root_patch_set_logs_dialog(b, std::nullopt);
      return true;
    case Id::ProjectLoadingSessionCreate: {
      const auto& session = kind.get_if<cmd::ProjectLoadingSessionCreate>()->session;
      // The map key is taken from the session itself, so the key and the id inside the stored
      // value agree. Projects and running tasks are inserted in the same way.
      root_patch_project_loading_sessions_minsert(b, session.id, session);
      return true;
    }
    case Id::ProjectLoadingSessionClose:
      root_patch_project_loading_sessions_mremove(b, *scope_id);
      return true;
    case Id::ProjectClose:
      root_patch_projects_mremove(b, *scope_id);
      return true;
    case Id::ProjectCreate: {
      const auto& project = kind.get_if<cmd::ProjectCreate>()->project;
      root_patch_projects_minsert(b, project.id, project);
      return true;
    }
    case Id::RunningTaskCreate: {
      const auto& task = kind.get_if<cmd::RunningTaskCreate>()->task;
      root_patch_running_tasks_minsert(b, task.id, task);
      return true;
    }
    case Id::RunningTaskRemove:
      // A task to remove is named by the command's payload, unlike the closing commands above, so
      // no scope is needed here.
      root_patch_running_tasks_mremove(b, kind.get_if<cmd::RunningTaskRemove>()->id);
      return true;
    case Id::ChangelogDialogUpdate:
      root_patch_set_changelog_dialog(b, kind.get_if<cmd::ChangelogDialogUpdate>()->dialog);
      return true;
    case Id::ChangelogDialogClose:
      root_patch_set_changelog_dialog(b, std::nullopt);
      return true;
    case Id::DiskStatsUpdate:
      root_patch_set_disk_stats(b, kind.get_if<cmd::DiskStatsUpdate>()->disk_stats);
      return true;
    case Id::RenameProjectDialogOpen:
      root_patch_set_rename_project_dialog(b, kind.get_if<cmd::RenameProjectDialogOpen>()->dialog);
      return true;
    case Id::RenameProjectDialogClose:
      root_patch_set_rename_project_dialog(b, std::nullopt);
      return true;
    case Id::SettingsUpdate:
      root_patch_set_settings(b, kind.get_if<cmd::SettingsUpdate>()->settings);
      return true;
    // Not an error: false only tells the caller that nothing was written into the builder, and the
    // command still goes on to the dispatch.
    default:
      return false;
  }
}

}  // namespace

// The form without a dispatch argument: it runs the overload below with root_dispatch_command as
// the step that passes the command on.
ReduceResult root_handle_command(const Root& root, const GenericCommand& command, Patches& patches) {
  return root_handle_command(root, command, patches, &root_dispatch_command);
}

// Works in three steps: find the scope id that a closing command needs, write the root's own
// change as a patch, then hand the command to `dispatch`. The dispatch runs for the commands the
// root has answered too, and its result is the result of the whole call. It gets the same `root`
// as this function did, without the new patch applied, while `patches` already holds that patch. A
// wrong scope returns an error before the builder exists, so neither a patch nor a dispatch
// follows.
ReduceResult root_handle_command(const Root& root, const GenericCommand& command, Patches& patches,
                                 RootDispatch dispatch) {
  // The closing commands name what they close by their scope, which must be of that kind.
  const std::string* scope_id = nullptr;
  // Null stands for a command without a scope, so the cases below must test for it before they ask
  // for the kind.
  const Scope* scope = command.scope ? &*command.scope : nullptr;
  switch (command.kind.id()) {
    case Id::ProjectLoadingSessionClose:
      if (scope == nullptr || scope->kind() != Scope::Kind::ProjectLoadingSession)
        return reducer_error("Expected a project loading session scope");
      // Points into the command's own scope instead of copying the id; this holds because the
      // command outlives the call. The kind test above is what makes the get_if result usable
      // without a null test.
      scope_id = &scope->get_if<ProjectLoadingSessionScope>()->project_loading_session_id;
      break;
    case Id::ProjectClose:
      if (scope == nullptr || scope->kind() != Scope::Kind::Project) return reducer_error("Expected a project scope");
      scope_id = &scope->get_if<ProjectScope>()->project_id;
      break;
    default:
      break;
  }

  const RootScope root_scope;
  RootPatchBuilder builder = root_patch_builder_new(root, root_scope);
  // The builder is committed only when a change was written, so a command that the root does not
  // answer adds no root patch and is merely dispatched.
  if (write_root_change(builder, command, scope_id)) commit_root_patch(builder, patches);
  return dispatch(root, command, patches);
}

// Each command handled here replaces one field of the recorder with the value from its payload, in
// one patch. The recorder is the end of the path: nothing is dispatched further.
ReduceResult recorder_handle_command(const Recorder& recorder, const GenericCommand& command, Patches& patches) {
  const CommandKind& kind = command.kind;
  const RecorderScope scope;
  RecorderPatchBuilder b = recorder_patch_builder_new(recorder, scope);
  switch (kind.id()) {
    case Id::RecorderCountdownUpdate:
      recorder_patch_set_countdown(b, kind.get_if<cmd::RecorderCountdownUpdate>()->countdown);
      break;
    case Id::RecorderMainPreviewSourceUpdate:
      recorder_patch_set_main_preview_source(b, kind.get_if<cmd::RecorderMainPreviewSourceUpdate>()->source);
      break;
    case Id::RecorderActiveTargetUpdate:
      recorder_patch_set_active_target(b, kind.get_if<cmd::RecorderActiveTargetUpdate>()->target);
      break;
    case Id::RecorderActiveTakeUpdate:
      recorder_patch_set_active_take(b, kind.get_if<cmd::RecorderActiveTakeUpdate>()->take);
      break;
    case Id::RecorderStatusUpdate:
      recorder_patch_set_status(b, kind.get_if<cmd::RecorderStatusUpdate>()->status);
      break;
    default:
      // Leaves before the commit, so a command meant for another node succeeds here and adds
      // nothing to the patches.
      return {};
  }
  commit_recorder_patch(b, patches);
  return {};
}

ReduceResult teleprompter_handle_command(const Teleprompter& teleprompter, const GenericCommand& command,
                                         Patches& patches) {
  // The typed lookup doubles as the test of the command's kind: null means some other command,
  // which is passed over without a patch or an error.
  const auto* update = command.kind.get_if<cmd::TeleprompterFontSizeUpdate>();
  if (update == nullptr) return {};
  const TeleprompterScope scope;
  TeleprompterPatchBuilder b = teleprompter_patch_builder_new(teleprompter, scope);
  teleprompter_patch_set_font_size(b, update->font_size);
  commit_teleprompter_patch(b, patches);
  return {};
}

// One command carries the whole playback state, and its four values go into a single patch, so
// that time, duration, speed and status change together. The values are stored as they come; the
// time is not compared with the duration.
ReduceResult player_handle_command(const Player& player, const GenericCommand& command, Patches& patches) {
  const auto* update = command.kind.get_if<cmd::PlayerUpdate>();
  if (update == nullptr) return {};
  const PlayerScope scope;
  PlayerPatchBuilder b = player_patch_builder_new(player, scope);
  player_patch_set_time(b, update->time);
  player_patch_set_duration(b, update->duration);
  player_patch_set_playback_speed(b, update->playback_speed);
  player_patch_set_status(b, update->status);
  commit_player_patch(b, patches);
  return {};
}

// Changes only the status of a session that exists already; sessions are added and removed by the
// root's commands above. The id serves to address the patch, through the scope, and is not
// compared with the one in `session`.
ReduceResult project_loading_session_handle_command(const ProjectLoadingSession& session,
                                                    const std::string& project_loading_session_id,
                                                    const GenericCommand& command, Patches& patches) {
  const auto* update = command.kind.get_if<cmd::ProjectLoadingSessionStatusUpdate>();
  if (update == nullptr) return {};
  const ProjectLoadingSessionScope scope{project_loading_session_id};
  ProjectLoadingSessionPatchBuilder b = project_loading_session_patch_builder_new(session, scope);
  project_loading_session_patch_set_status(b, update->status);
  commit_project_loading_session_patch(b, patches);
  return {};
}

}  // namespace ostrel::store
