// The follow-up work of a few kinds once the store has applied them: each starts one task and
// returns at once.
#include "ostrel/log/log.hpp"
#include "ostrel/store/reducers.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/actors/command/handlers/periphery.hpp"
#include "process/main/runtime/actors/command/handlers/projects.hpp"
#include "process/main/runtime/actors/command/handlers/recording.hpp"

namespace ostrel::app::actors::command {

namespace {

using store::CommandKindId;
namespace cmd = store::cmd;

// Takes the id by value, because the task can outlive the command it was read from. The id travels
// in the payload and no scope is set.
asio::awaitable<HandlerResult> update_latest_project_sources_configs(std::string project_id,
                                                                     runtime::CommandSender sender) {
  store::GenericCommand update = runtime::command_of(cmd::AppActivityLatestProjectSourcesConfigsUpdate{project_id});
  co_return co_await handlers::send_command(sender, std::move(update));
}

// Answers the request with a second command that carries the dialog, filled with the application's
// own version. That second kind has no case below, so it starts no further task.
asio::awaitable<HandlerResult> apply_changelog_dialog_open(runtime::CommandSender sender) {
  store::ChangelogDialog dialog;
  dialog.since_version = std::string(kApplicationVersion);
  store::GenericCommand open = runtime::command_of(cmd::ChangelogDialogUpdate{std::move(dialog)});
  co_return co_await handlers::send_command(sender, std::move(open));
}

}  // namespace

// Picks at most one task by the kind of the command and hands it over without awaiting it, so a
// failure inside the task cannot reach the caller. The scope errors are only logged, as there is
// no result to return.
void dispatch_post_apply_effects(const CommandActorContext& c, const store::GenericCommand& command) {
  // An asio awaitable does not run until it is awaited or spawned, so building the body in a case
  // does no work yet. The lambda returns void, which lets each case end with a single return.
  auto spawn = [&](std::string_view name, asio::awaitable<HandlerResult> body) {
    spawn_command_handler(c, name, std::move(body));
  };
  // Points into the command's scope and is valid only during this call, so a task must be given a
  // copy of the string. It is null when the command has no scope.
  const std::string* project_id = command.scope ? store::scope_project_id(*command.scope) : nullptr;

  // The case label fixes the type of the payload, which is why the results of get_if are
  // dereferenced unchecked. A new case must ask for the type that belongs to its label.
  switch (command.kind.id()) {
    case CommandKindId::SelectActiveProjectTool:
      return spawn("apply_active_project_tool_selection",
                   handlers::apply_active_project_tool(command.kind.get_if<cmd::SelectActiveProjectTool>()->tool, c.window));
    case CommandKindId::ProjectSourceEnabledUpdate: {
      // Disabling a source asks for no permissions, so it returns before the scope is looked at
      // and logs nothing.
      if (!command.kind.get_if<cmd::ProjectSourceEnabledUpdate>()->enabled) return;
      if (!project_id) {
        log::error(kCommandTarget, "No project scope in project source enabled update command");
        return;
      }
      // A project id alone is not enough here: a scope that names just the project would pass the
      // check above but has no source id to refresh permissions for.
      if (!command.scope->is<store::ProjectSourceScope>()) {
        log::error(kCommandTarget, "No project source scope in project source enabled update command");
        return;
      }
      const auto& source = *command.scope->get_if<store::ProjectSourceScope>();
      return spawn("refresh_permissions_after_source_enabled",
                   handlers::refresh_permissions_after_source_enabled(source.project_id, source.project_source_id,
                                                                      c.store_view, c.permission));
    }
    // The region picked in run_screen_picker arrives here as well, since it is stored with this
    // kind. The project id is all that is needed, so the exact type of scope is not checked.
    case CommandKindId::ProjectSourceBindingUpdate:
      if (!project_id) {
        log::error(kCommandTarget, "No project scope in project source binding update command");
        return;
      }
      return spawn("update_latest_project_sources_configs",
                   update_latest_project_sources_configs(*project_id, c.command_sender));
    case CommandKindId::RequestCheckForUpdates:
      return spawn("apply_check_for_updates",
                   handlers::send_to_update(c.update, update::UpdateActorRequest{update::request::CheckForUpdates{true}}));
    case CommandKindId::RequestChangelogDialogOpen:
      return spawn("apply_changelog_dialog_open", apply_changelog_dialog_open(c.command_sender));
    case CommandKindId::RequestUpdate:
      return spawn("apply_update_request",
                   handlers::send_to_update(c.update, update::UpdateActorRequest{update::request::Update{}}));
    // Of all the settings in the payload, only the countdown sound is followed up here.
    case CommandKindId::SettingsUpdate:
      return spawn("apply_settings_update",
                   handlers::apply_settings_update(command.kind.get_if<cmd::SettingsUpdate>()->settings.countdown_sound,
                                                   c.sound_effect));
    // The restart request carries no quality value; it says only that the playback is to restart.
    case CommandKindId::SettingsPlaybackQualityUpdate:
      return spawn("apply_playback_quality_setting",
                   handlers::send_to_playback(c.playback, playback::PlaybackActorRequest{playback::request::Restart{}}));
    // This kind is only the request: the handler applies the value to the window and then sends
    // SettingsTeleprompterTransparencyUpdate, which has no case here, so the chain ends there.
    case CommandKindId::RequestSettingsTeleprompterTransparencyUpdate: {
      const auto& p = *command.kind.get_if<cmd::RequestSettingsTeleprompterTransparencyUpdate>();
      return spawn("apply_teleprompter_transparency",
                   handlers::apply_teleprompter_transparency(p.teleprompter_transparency, c.window, c.command_sender));
    }
    case CommandKindId::SettingsCountdownSoundUpdate:
      return spawn("apply_countdown_sound_setting",
                   handlers::apply_countdown_sound_setting(
                       command.kind.get_if<cmd::SettingsCountdownSoundUpdate>()->countdown_sound, c.sound_effect));
    case CommandKindId::SettingsEnableBluetoothMicrophoneSyncAdjustmentUpdate:
      return spawn("apply_bluetooth_sync_adjustment_setting",
                   handlers::handle_capture_restart(
                       c.local_capture, "Restarting local capture actor to apply bluetooth microphone sync adjustment"));
    // Adding and removing share one task, because the restart does not depend on which adjustment
    // changed.
    case CommandKindId::SettingsSourceSyncAdjustmentsAdd:
    case CommandKindId::SettingsSourceSyncAdjustmentsRemove:
      return spawn("apply_source_sync_adjustments",
                   handlers::handle_capture_restart(c.local_capture,
                                                    "Restarting local capture actor to apply source sync adjustment"));
    // The payload is not read: the handler gets the store view, and the store has already applied
    // the command by the time this runs.
    case CommandKindId::SettingsTranscriptionLanguagesUpdate:
    case CommandKindId::RequestPreloadTranscriptionModels:
      return spawn("preload_transcription_models_request",
                   handlers::preload_transcription_models_request(c.store_view, c.module));
    // Here the model comes from the command itself, so the handler needs no store view.
    case CommandKindId::SettingsTranscriptionModelUpdate:
      return spawn("preload_transcription_model_modules",
                   handlers::preload_transcription_model_modules(
                       command.kind.get_if<cmd::SettingsTranscriptionModelUpdate>()->model, c.module, c.command_sender));
    default:
      return;
  }
}

}  // namespace ostrel::app::actors::command
