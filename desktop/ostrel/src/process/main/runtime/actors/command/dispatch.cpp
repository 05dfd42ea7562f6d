/*
 * Routes one store command to the code that serves it. dispatch_command finds the table row for
 * the command's kind, runs the checks that the row names, logs the row's info line and passes the
 * checked values to dispatch_row, where a switch on the same kind picks the work. That work is
 * either a request queued inline on another actor or a handler coroutine spawned as a detached
 * task. The result tells the caller what happened: true when the command is consumed, false when
 * it is left to the store, and an error when a check or an inline hand-over fails. Failures inside
 * a spawned handler come too late for that result and are only logged.
 */
#include "process/main/runtime/actors/command/dispatch.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/reducers.hpp"
#include "process/main/runtime/actors/command/handlers/app_requests.hpp"
#include "process/main/runtime/actors/command/handlers/clipboard.hpp"
#include "process/main/runtime/actors/command/handlers/export.hpp"
#include "process/main/runtime/actors/command/handlers/export_tasks.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/actors/command/handlers/media.hpp"
#include "process/main/runtime/actors/command/handlers/periphery.hpp"
#include "process/main/runtime/actors/command/handlers/project_prepare.hpp"
#include "process/main/runtime/actors/command/handlers/projects.hpp"
#include "process/main/runtime/actors/command/handlers/recorder_open.hpp"
#include "process/main/runtime/actors/command/handlers/recording.hpp"

namespace ostrel::app::actors::command {

namespace {

using store::CommandKindId;
namespace cmd = store::cmd;

// The checks of a row, in the order they run.
enum class Check : std::uint8_t {
  // Nothing is tested, so no Checked field is filled. Handlers that still need the scope, such as
  // the take delete or the scene split, get the raw optional scope and have to deal with an absent
  // one themselves.
  None,
  ProjectId,           // a scope that names a project, else `missing`
  ProjectAndSceneId,   // a project id, else `missing`; then a scene id, else `invalid`
  ExactProject,        // a scope, else `missing`; exactly Project, else `invalid`
  ExactProjectSource,  // exactly ProjectSource, else `missing`
  SourceWindow,        // a source window number, else `missing`
};

// One row of the handler table: the command kind, the handler that serves it, its checks with
// their messages, and the info line it logs when it starts.
struct Row {
  // Also the position in RowIndex, so its number must stay below kKindCount.
  CommandKindId id;
  // A label, not a function pointer: it goes to the handler_started hook and into the "is not
  // built yet" text. The switch in dispatch_row picks the function, so changing this text alone
  // does not change what runs, and a new row needs a case there as well.
  std::string_view handler;
  Check check = Check::None;
  // Error text for the first failure that the row's check can meet. The views in the table point
  // at string literals, so they stay valid for the whole run and can be copied freely.
  std::string_view missing = {};
  // Read only by ProjectAndSceneId and ExactProject, the two checks that tell a second kind of
  // failure apart. Rows with another check can leave it empty.
  std::string_view invalid = {};
  // Empty means that no line is logged. It is written after the checks pass, so a rejected command
  // leaves no "Requested to ..." line.
  std::string_view log = {};
};

// Shared by the video export and the recordings export, so a recordings export without a scope
// also reports a "project export video command".
constexpr std::string_view kExportScopeMissing = "No scope for project export video command";
constexpr std::string_view kExportScopeInvalid = "Invalid scope for project export video command, expected Project scope";

// Every request that the dispatcher consumes (and "sources.update", which it also leaves to the
// store, and the commands that may set files, which it leaves to the store unless a page set
// some). A kind without a row is store-only.
constexpr Row kRows[] = {
    // undo and redo
    {CommandKindId::RequestUndo, "handle_undo", Check::ProjectId, "No project scope in undo command"},
    {CommandKindId::RequestRedo, "handle_redo", Check::ProjectId, "No project scope in redo command"},
    // transcription
    {CommandKindId::RequestProjectTranscribePendingMedias, "handle_project_transcribe_pending_medias", Check::ProjectId,
     "No project scope in project transcribe pending medias command"},
    {CommandKindId::RequestProjectRetranscribeMedias, "handle_project_retranscribe_medias", Check::ProjectId,
     "No project scope in project transcribe medias command"},
    {CommandKindId::RequestProjectTranscribeMedias, "handle_project_transcribe_medias", Check::ProjectId,
     "No project scope in project transcribe medias command"},
    {CommandKindId::RequestCancelAllTranscriptions, "handle_cancel_all_transcriptions"},
    {CommandKindId::RequestCancelTranscriptions, "handle_cancel_transcriptions", Check::ProjectId,
     "No project scope in project cancel transcriptions command"},
    // projects
    {CommandKindId::RequestProjectCreate, "handle_project_create"},
    {CommandKindId::RequestProjectOpen, "handle_project_open"},
    {CommandKindId::RequestRecentProjectsRefresh, "handle_recent_projects_refresh"},
    {CommandKindId::RequestProjectDuplicate, "handle_project_duplicate"},
    {CommandKindId::RequestProjectClose, "handle_project_close", Check::ProjectId,
     "No project scope in close project command"},
    {CommandKindId::RequestProjectDelete, "handle_project_delete"},
    {CommandKindId::RequestProjectRename, "handle_project_rename"},
    {CommandKindId::RequestProjectContentsDelete, "handle_project_contents_delete", Check::ProjectId,
     "No project scope in project contents delete command"},
    // sources and permissions
    {CommandKindId::SourcesUpdate, "handle_sources_update"},
    {CommandKindId::RequestSourcesPrepare, "handle_sources_prepare"},
    {CommandKindId::RequestSourcesRefreshAvailableSourceKinds, "handle_sources_refresh_available_source_kinds"},
    {CommandKindId::RequestSourcesRefreshAutoBindings, "handle_sources_refresh_auto_bindings"},
    {CommandKindId::RequestAppPermissionsMicrophoneRequest, "handle_app_permissions_microphone_request"},
    {CommandKindId::RequestAppAudioOutputDevicesRefresh, "handle_app_audio_output_devices_refresh"},
    {CommandKindId::RequestAppPermissionsRefresh, "handle_app_permissions_refresh"},
    {CommandKindId::RequestAppPermissionsScreenRequest, "handle_app_permissions_screen_request"},
    {CommandKindId::RequestAppPermissionsCameraRequest, "handle_app_permissions_camera_request"},
    {CommandKindId::RequestAppPermissionsAccessibilityRequest, "handle_app_permissions_accessibility_request"},
    {CommandKindId::RequestAppPermissionsSystemSoundRequest, "handle_app_permissions_system_sound_request"},
    {CommandKindId::RequestCaptureRestart, "handle_capture_restart"},
    // screen picker
    {CommandKindId::RequestProjectSourceSelectRegionWithScreenPicker, "run_screen_picker", Check::ExactProjectSource,
     "No project source scope in select region with screen picker command"},
    // takes and scenes
    {CommandKindId::RequestTakeDelete, "handle_take_delete"},
    {CommandKindId::RequestProjectSceneDelete, "handle_project_scene_delete", Check::ProjectAndSceneId,
     "No project scope in scene delete command", "No scene scope in scene delete command"},
    {CommandKindId::RequestProjectSceneSplit, "handle_project_scene_split"},
    {CommandKindId::RequestProjectSceneMergeWithPrevious, "handle_project_scene_merge_with_previous"},
    // copy and paste
    {CommandKindId::RequestProjectCopy, "handle_project_copy", Check::ProjectId,
     "No project scope in project copy command"},
    {CommandKindId::RequestProjectPaste, "handle_project_paste", Check::ProjectId,
     "No project scope in project paste command"},
    // background
    {CommandKindId::RequestProjectTimelineBackgroundMainKindUpdate,
     "handle_project_timeline_background_main_kind_update", Check::ProjectId,
     "No project scope in project timeline background main kind update command"},
    {CommandKindId::RequestProjectTimelineBackgroundMainKindImportFromMedia,
     "handle_project_timeline_background_main_kind_import_from_media", Check::ProjectId,
     "No project scope in project timeline background main kind import from media command"},
    {CommandKindId::RequestProjectTimelineScreenZoomHints, "handle_project_timeline_screen_zoom_hints",
     Check::ProjectId, "No project scope in project timeline screen zoom hints command"},
    // recorder
    {CommandKindId::RequestRecorderOpen, "handle_recorder_open", Check::None, {}, {}, "Requested to open recorder"},
    {CommandKindId::RequestRecorderCountdownSkip, "handle_recorder_countdown_skip", Check::None, {}, {},
     "Requested to skip recorder countdown"},
    {CommandKindId::RequestRecorderCountdownCancel, "handle_recorder_countdown_cancel", Check::None, {}, {},
     "Requested to cancel recorder countdown"},
    {CommandKindId::RequestRecorderResumeRecording, "handle_recorder_resume_recording"},
    {CommandKindId::RequestTeleprompterWindowOpen, "handle_teleprompter_window_open"},
    {CommandKindId::RequestRecorderCountdownStart, "handle_recorder_countdown_start", Check::None, {}, {},
     "Requested to start recorder countdown"},
    {CommandKindId::RequestRecorderStartRecording, "handle_recorder_start_recording", Check::None, {}, {},
     "Requested to start recording"},
    {CommandKindId::RequestRecorderStopRecording, "handle_recorder_stop_recording", Check::None, {}, {},
     "Requested to stop recording"},
    {CommandKindId::RequestRecorderPauseRecording, "handle_recorder_pause_recording"},
    {CommandKindId::RequestRecorderClose, "handle_recorder_close", Check::None, {}, {}, "Requested to close recorder"},
    {CommandKindId::RequestTeleprompterWindowClose, "handle_teleprompter_window_close"},
    // playback and player
    {CommandKindId::RequestPlaybackPlay, "handle_playback_play"},
    {CommandKindId::RequestPlaybackPause, "handle_playback_pause"},
    {CommandKindId::RequestPlaybackSetParameter, "handle_playback_set_parameter"},
    {CommandKindId::RequestPlaybackRestart, "handle_playback_restart"},
    {CommandKindId::RequestPlaybackSeek, "handle_playback_seek"},
    {CommandKindId::RequestPlaybackSetPlaybackSpeed, "handle_playback_set_playback_speed"},
    {CommandKindId::RequestPlayerPause, "handle_player_pause"},
    {CommandKindId::RequestPlayerSeek, "handle_player_seek"},
    {CommandKindId::RequestPlayerPlay, "handle_player_play"},
    {CommandKindId::RequestPlayerSetPlaybackSpeed, "handle_player_set_playback_speed"},
    // tools, menus
    {CommandKindId::RequestProjectActiveToolUpdate, "handle_project_active_tool_update"},
    {CommandKindId::RequestMenuShow, "handle_menu_show", Check::SourceWindow, "No window scope in menu show command"},
    {CommandKindId::RequestContextMenuShow, "handle_context_menu_show", Check::SourceWindow,
     "No window scope in context menu show command"},
    // exports and imports
    {CommandKindId::RequestProjectExportVideo, "handle_project_export_video", Check::ExactProject,
     kExportScopeMissing, kExportScopeInvalid},
    {CommandKindId::RequestProjectExportRecordingsDialogOpen, "handle_project_export_recordings_dialog_open",
     Check::ProjectId, "No project scope in project export timeline dialog open command"},
    {CommandKindId::RequestProjectExportVideoCancel, "handle_project_export_video_cancel"},
    {CommandKindId::RequestProjectExportRecordings, "handle_project_export_recordings", Check::ExactProject,
     kExportScopeMissing, kExportScopeInvalid},
    {CommandKindId::RequestProjectExportRecordingsCancel, "handle_project_export_recordings_cancel"},
    {CommandKindId::RequestDevExportRenderTimeline, "handle_dev_export_render_timeline", Check::ProjectId,
     "No project scope in dev export render timeline command"},
    {CommandKindId::RequestMediaImport, "handle_media_import", Check::ProjectId,
     "No project scope in media import command"},
    {CommandKindId::RequestMediaImportCancel, "handle_media_import_cancel"},
    {CommandKindId::MediaLocationUpdate, "handle_media_location_update"},
    // a page's files, checked before the store takes them; the program's own go to the store
    {CommandKindId::MediaCreate, "handle_page_file_locations"},
    {CommandKindId::MediaBatchUpdate, "handle_page_file_locations"},
    {CommandKindId::TakeCreate, "handle_page_file_locations"},
    {CommandKindId::ProjectCreate, "handle_page_file_locations"},
    {CommandKindId::ProjectWallpapersUpdate, "handle_page_file_locations"},
    {CommandKindId::ProjectWallpaperHighResPathUpdate, "handle_page_file_locations"},
    {CommandKindId::SettingsOverrideProjectsDirUpdate, "handle_page_projects_folder"},
    {CommandKindId::RequestExportDiagnostics, "handle_export_diagnostics"},
    // application
    {CommandKindId::RequestOpenDevtools, "handle_open_devtools"},
    {CommandKindId::RequestExit, "handle_exit"},
    {CommandKindId::RequestSettingsOverrideProjectsDirChoose, "handle_settings_override_projects_dir_choose"},
    {CommandKindId::RequestSettingsOverrideProjectsDirReset, "handle_settings_override_projects_dir_reset"},
    {CommandKindId::RequestSettingsOverrideProjectsDirValidate, "handle_settings_override_projects_dir_validate"},
    {CommandKindId::RequestResetGpu, "handle_reset_gpu"},
    {CommandKindId::RequestOpenFileInFolder, "handle_open_file_in_folder"},
    {CommandKindId::RequestOpenFolder, "handle_open_folder"},
    {CommandKindId::RequestOpenUrl, "handle_open_url"},
    {CommandKindId::RequestOpenProjectsFolder, "handle_open_projects_folder"},
    {CommandKindId::RequestFocusProjectFolder, "handle_focus_project_folder"},
    {CommandKindId::RequestDeepLinkOpen, "handle_deep_link_open"},
    {CommandKindId::RequestFeedbackReportingSend, "handle_feedback_reporting_send"},
    {CommandKindId::RequestFeedbackReportingAttachmentAdd, "handle_feedback_reporting_attachment_add"},
    // done inline, without a task
    {CommandKindId::RequestPlayerRegister, "player register", Check::ExactProject,
     "No scope for player register command", "Invalid scope for player register command, expected Project scope"},
    {CommandKindId::RequestPlayerUnregister, "player unregister"},
    {CommandKindId::RequestSourcesPreviewRegister, "source preview register", Check::SourceWindow,
     "No window scope in sources preview register command"},
    {CommandKindId::RequestSourcesPreviewUnregister, "source preview unregister", Check::SourceWindow,
     "No window scope in sources preview unregister command"},
    {CommandKindId::RequestPlaybackRegister, "playback register", Check::ExactProject,
     "No scope for playback register command", "Invalid scope for playback register command, expected Project scope"},
    {CommandKindId::RequestPlaybackUnregister, "playback unregister", Check::ExactProject,
     "No scope for playback unregister command",
     "Invalid scope for playback unregister command, expected Project scope"},
    {CommandKindId::RequestEventTrack, "event track"},
};

// Number of slots in the lookup table. The RowIndex constructor writes without a bounds test, so
// this must be larger than the highest kind number used in kRows. A kind numbered 1024 or above is
// still fine to look up: find_row treats it as having no row.
constexpr size_t kKindCount = 1024;

// Lookup table from kind number to row, which replaces a search through kRows with one array
// access. The braces set each slot to null, and null is how a kind without a row is recognised.
// The pointers refer to the constant kRows array, so nothing here owns or frees them.
struct RowIndex {
  std::array<const Row*, kKindCount> rows{};
  RowIndex() {
    // If two rows named the same kind, the later one would overwrite the earlier one without
    // notice, so a kind should have one row.
    for (const Row& row : kRows) rows[static_cast<size_t>(row.id)] = &row;
  }
};

// Gives the row of a kind, or null when the command belongs to the store alone. The index is built
// on the first call and then reused; C++ makes that initialisation of a local static happen once
// even with several threads.
const Row* find_row(CommandKindId id) {
  static const RowIndex index;
  const auto at = static_cast<size_t>(id);
  // The bound is tested before the array is read: kind 1023 reads the last slot, while kind 1024
  // gives null instead of reading past the end.
  return at < kKindCount ? index.rows[at] : nullptr;
}

// What the checks take from the command for the handler.
struct Checked {
  // Filled by the four checks that involve a project. It is empty for rows with Check::None or
  // Check::SourceWindow, so a case may read it only if its row names one of those four.
  std::string project_id;
  // Filled by ProjectAndSceneId alone.
  std::string scene_id;
  // Filled by ExactProjectSource alone.
  std::string project_source_id;
  // Filled by SourceWindow alone. With any other check it stays 0, which then means "not read"
  // rather than window 0.
  std::uint32_t window = 0;
};

// Wraps a message as the error side of a result. The same value converts to the result of
// run_checks and to a DispatchResult, so both can return it directly.
std::unexpected<ContextError> failed(std::string_view message) {
  return std::unexpected(ContextError::of(std::string(message)));
}

// Runs the one check that the row names and copies the ids it finds, or returns the row's message
// for the first test that fails. It has no side effects, so a rejected command has started nothing
// and logged nothing by the time the error is returned.
std::expected<Checked, ContextError> run_checks(const Row& row, const store::GenericCommand& command) {
  Checked out;
  // Null stands for a command without a scope. The cases below test this pointer before they look
  // inside the scope.
  const store::Scope* scope = command.scope ? &*command.scope : nullptr;
  switch (row.check) {
    case Check::None:
      break;
    case Check::ProjectId: {
      // A missing scope and a scope that names no project both end as null here and so share one
      // message. Unlike ExactProject, this accepts any kind of scope in which scope_project_id
      // finds a project.
      const std::string* project = scope ? store::scope_project_id(*scope) : nullptr;
      if (!project) return failed(row.missing);
      out.project_id = *project;
      break;
    }
    case Check::ProjectAndSceneId: {
      const std::string* project = scope ? store::scope_project_id(*scope) : nullptr;
      if (!project) return failed(row.missing);
      // The scope can be dereferenced without another test: with a null scope the project would
      // have been null too, and the function would have returned above. Keep the project test
      // first, since this line depends on it.
      const std::string* scene = store::scope_scene_id(*scope);
      if (!scene) return failed(row.invalid);
      out.project_id = *project;
      out.scene_id = *scene;
      break;
    }
    case Check::ExactProject: {
      // Two separate failures. A player register command without a scope gives "No scope for
      // player register command"; the same command with a ProjectSourceScope gets past this line
      // and fails below with "Invalid scope for player register command, expected Project scope".
      if (!scope) return failed(row.missing);
      // Asks for the ProjectScope alternative itself, so a narrower scope that merely belongs to a
      // project is refused.
      const auto* project = scope->get_if<store::ProjectScope>();
      if (!project) return failed(row.invalid);
      out.project_id = project->project_id;
      break;
    }
    case Check::ExactProjectSource: {
      // A missing scope and a scope of another kind are not told apart here: both give null and
      // the `missing` message.
      const auto* source = scope ? scope->get_if<store::ProjectSourceScope>() : nullptr;
      if (!source) return failed(row.missing);
      out.project_id = source->project_id;
      out.project_source_id = source->project_source_id;
      break;
    }
    case Check::SourceWindow:
      // Tests whether a window number is present, not its value, so a window numbered 0 passes.
      if (!command.source_window) return failed(row.missing);
      out.window = *command.source_window;
      break;
  }
  return out;
}

// Body for a kind that has a row but no case in dispatch_row. It takes the name as a string by
// value so that the coroutine frame holds its own copy when the body runs later. The error it
// returns is logged by run_handler like any other handler failure.
asio::awaitable<HandlerResult> not_built_body(std::string handler) {
  co_return handler_error(handler_not_built(handler));
}

// The inline hand-over of one request: never waits; a full or closed queue is the dispatch error.
template <class Request>
DispatchResult hand_over(const RequestSender<Request>& sender, Request request, std::string_view what,
                         std::string_view actor) {
  // The attempt is made inside the dispatch call itself, so inline requests enter an actor's queue
  // in the order in which their commands are dispatched. A spawned task gives no such promise,
  // which matters for pairs such as register and unregister.
  auto sent = sender.try_send(std::move(request));
  if (sent) return true;
  switch (sent.error().kind) {
    // The request is not retried here, yet the result is true: the command counts as consumed and
    // does not go on to the store. The log line is the only trace of it.
    case TrySendError::Kind::Full:
      // A burst of requests is no fault of the program: logged, not crash-reported.
      log::error(kCommandTarget, "Failed to {} {} actor, channel is full", what, actor);
      return true;
    case TrySendError::Kind::Closed:
      // Becomes the result of dispatch_command. With what "register" and actor "player" the text
      // reads "Failed to register player actor, channel is closed".
      return failed("Failed to " + std::string(what) + " " + std::string(actor) + " actor, channel is closed");
    case TrySendError::Kind::NotAvailable:
      // Leaves the switch for the return below, which passes on the sender's own message instead
      // of composing one.
      break;
  }
  return std::unexpected(ContextError::of(sent.error().error.message));
}

// Gives the typed contents of the command. P must be the alternative that the command holds,
// because get_if returns null for any other and the result is dereferenced at once. The switch in
// dispatch_row keeps this rule: its row was found by the command's own kind, and each case asks
// for the type of that kind. The reference points into the command and is valid only as long as
// the command is.
template <class P>
const P& payload(const store::GenericCommand& command) {
  return *command.kind.get_if<P>();
}

// The handles that bring up a project after the project actor has created, opened, renamed or
// duplicated it.
handlers::ProjectPreparation project_preparation(const CommandActorContext& c) {
  return handlers::ProjectPreparation{c.media,          c.wallpaper,     c.store_view,
                                      c.command_sender, c.hooks->clock, c.store_manager};
}

// The path actor: a handle over the store view, built where it is used (it holds no state).
path::PathActorHandle paths(const CommandActorContext& c) { return path::build_path_actor(c.store_view, c.hooks->clock); }

// The launcher of the desktop's openers: the hooks' (tests), else the system's.
shell::Launcher launcher(const CommandActorContext& c) {
  return c.hooks->launcher ? c.hooks->launcher : shell::system_launcher();
}

// Starts the work for a command that has passed its checks. Most cases only unpack the payload,
// fill in defaults for absent options and choose which actor handles the handler receives. A case
// must read only those Checked fields that its row's check fills; changing a row's check therefore
// means looking at its case too.
DispatchResult dispatch_row(const CommandActorContext& c, const Row& row, const Checked& checked,
                            const store::GenericCommand& command) {
  // Reports true as soon as the task is handed over, so it says that a handler was started, not
  // that it succeeded. An asio awaitable does not begin to run when it is created, so the argument
  // expressions in the cases below are evaluated during dispatch while the handler's body waits
  // until it is spawned.
  auto spawn = [&](asio::awaitable<HandlerResult> body) {
    spawn_command_handler(c, row.handler, std::move(body));
    return DispatchResult(true);
  };
  // The unchecked scope, possibly absent, for the handlers whose rows name no check: take delete,
  // scene split and scene merge.
  const auto& scope = command.scope;
  const auto interaction = command.interaction;
  switch (row.id) {
    // ---- inline ----
    case CommandKindId::RequestPlayerRegister: {
      const auto& p = payload<cmd::RequestPlayerRegister>(command);
      // The project comes from the checked scope, while the session id, medias and autoplay flag
      // come from the payload.
      return hand_over(c.player.requests,
                       player::PlayerActorRequest{player::request::Register{checked.project_id, p.session_id,
                                                                            p.medias, p.autoplay}},
                       "register", "player");
    }
    case CommandKindId::RequestPlayerUnregister:
      // The session id alone names what to unregister, so this row has no scope check although the
      // matching register command requires a Project scope.
      return hand_over(
          c.player.requests,
          player::PlayerActorRequest{player::request::Unregister{payload<cmd::RequestPlayerUnregister>(command).session_id}},
          "unregister", "player");
    case CommandKindId::RequestSourcesPreviewRegister: {
      const auto& p = payload<cmd::RequestSourcesPreviewRegister>(command);
      // The window comes from the command's source window, not from the payload. Register and
      // unregister send the same three values (sources, tag, window), so a change to one should be
      // made in the other.
      return hand_over(c.source_preview.requests,
                       source_preview::SourcePreviewActorRequest{
                           source_preview::request::Register{p.sources, p.tag, checked.window}},
                       "register", "source preview");
    }
    case CommandKindId::RequestSourcesPreviewUnregister: {
      const auto& p = payload<cmd::RequestSourcesPreviewUnregister>(command);
      return hand_over(c.source_preview.requests,
                       source_preview::SourcePreviewActorRequest{
                           source_preview::request::Unregister{p.sources, p.tag, checked.window}},
                       "unregister", "source preview");
    }
    case CommandKindId::RequestPlaybackRegister:
      // Playback is registered by project alone, with no session id, unlike the player.
      return hand_over(c.playback.requests,
                       playback::PlaybackActorRequest{playback::request::Register{checked.project_id}}, "register",
                       "playback");
    case CommandKindId::RequestPlaybackUnregister:
      return hand_over(c.playback.requests,
                       playback::PlaybackActorRequest{playback::request::Unregister{checked.project_id}},
                       "unregister", "playback");
    case CommandKindId::RequestEventTrack: {
      const auto& p = payload<cmd::RequestEventTrack>(command);
      // Copies the parameters into a list of pairs that can be moved into the hook. An event
      // without parameters is passed on with an empty list.
      std::vector<std::pair<std::string, std::string>> properties;
      if (p.params)
        for (const auto& [key, value] : *p.params) properties.emplace_back(key, value);
      // Without an analytics hook the event goes nowhere, but the command is still consumed.
      if (c.hooks->analytics) c.hooks->analytics(p.name, std::move(properties));
      return true;
    }

    // ---- undo and redo ----
    case CommandKindId::RequestUndo:
      return spawn(handlers::handle_undo(c.store_manager, checked.project_id));
    case CommandKindId::RequestRedo:
      return spawn(handlers::handle_redo(c.store_manager, checked.project_id));

    // ---- transcription ----
    case CommandKindId::RequestProjectRetranscribeMedias:
      return spawn(handlers::handle_project_retranscribe_medias(checked.project_id, c.transcription));
    case CommandKindId::RequestProjectTranscribePendingMedias:
      // An absent `force` counts as false. This handler also gets the store view, which the
      // retranscribe handler above does without.
      return spawn(handlers::handle_project_transcribe_pending_medias(
          checked.project_id, c.store_view, c.transcription,
          payload<cmd::RequestProjectTranscribePendingMedias>(command).force.value_or(false)));

    // ---- takes and scenes ----
    case CommandKindId::RequestTakeDelete:
      // The scope goes in as it came, since the row has no check, and an absent close flag counts
      // as false. The info line for this command is written in dispatch_command because it
      // includes the scope.
      return spawn(handlers::handle_take_delete(
          scope, payload<cmd::RequestTakeDelete>(command).close_take_preview_dialog.value_or(false), interaction,
          c.dialog, c.command_sender));
    case CommandKindId::RequestProjectSceneDelete:
      // The handler gets the two checked ids and also the whole command.
      return spawn(handlers::handle_project_scene_delete(checked.project_id, checked.scene_id, c.store_view,
                                                          c.dialog, command, c.command_sender));
    case CommandKindId::RequestProjectSceneSplit:
      return spawn(handlers::handle_project_scene_split(scope, payload<cmd::RequestProjectSceneSplit>(command).position,
                                                         interaction, c.command_sender));

    // ---- screen picker ----
    case CommandKindId::RequestProjectSourceSelectRegionWithScreenPicker:
      // The picker's executable and time limit come from the hooks, so they can be set from
      // outside without touching this code; the context's shutdown handle travels with them in the
      // same options.
      return spawn(handlers::run_screen_picker(
          checked.project_id, checked.project_source_id, c.store_view, c.window,
          handlers::ScreenPickerOptions{c.hooks->screen_picker_executable, c.hooks->screen_picker_timeout, c.shutdown},
          c.command_sender));

    // ---- copy and paste ----
    case CommandKindId::RequestProjectCopy:
      return spawn(handlers::handle_project_copy(checked.project_id, c.clipboard));
    case CommandKindId::RequestProjectPaste:
      return spawn(handlers::handle_project_paste(checked.project_id, c.clipboard, interaction));

    // ---- playback and player ----
    case CommandKindId::RequestPlaybackPlay:
      // Unlike register and unregister, play and the other controls go through a spawned task. An
      // error that the task returns is therefore logged by run_handler and does not become the
      // dispatch error.
      return spawn(handlers::send_to_playback(c.playback, playback::request::Play{}));
    case CommandKindId::RequestPlaybackPause:
      return spawn(handlers::send_to_playback(c.playback, playback::request::Pause{}));
    case CommandKindId::RequestPlaybackSetParameter: {
      const auto& p = payload<cmd::RequestPlaybackSetParameter>(command);
      return spawn(handlers::send_to_playback(c.playback, playback::request::SetParameter{p.key, p.value}));
    }
    case CommandKindId::RequestPlaybackRestart:
      return spawn(handlers::send_to_playback(c.playback, playback::request::Restart{}));
    case CommandKindId::RequestPlayerPause:
      return spawn(
          handlers::send_to_player(c.player, player::request::Pause{payload<cmd::RequestPlayerPause>(command).session_id}));
    case CommandKindId::RequestPlayerSeek: {
      const auto& p = payload<cmd::RequestPlayerSeek>(command);
      // Player requests carry a session id; the playback requests in this switch carry none.
      return spawn(handlers::send_to_player(c.player, player::request::Seek{p.session_id, p.time}));
    }

    // ---- tools, exports ----
    case CommandKindId::RequestProjectActiveToolUpdate:
      return spawn(handlers::handle_project_active_tool_update(
          c.store_view, payload<cmd::RequestProjectActiveToolUpdate>(command).tool, c.hooks->clock, c.command_sender));
    case CommandKindId::RequestProjectExportRecordingsDialogOpen:
      return spawn(handlers::handle_project_export_recordings_dialog_open(checked.project_id, c.command_sender));
    case CommandKindId::RequestProjectExportVideo: {
      const auto& p = payload<cmd::RequestProjectExportVideo>(command);
      // A command without a frame rate exports at 60.
      const std::int32_t fps = p.fps.value_or(60);
      // Tested before the cast to unsigned, where a negative number would wrap: -1 would turn into
      // 4294967295 frames per second. Values from 0 up pass unchanged.
      if (fps < 0) {
        // Built as an inner cause with a more general message added around it by context().
        ContextError error = ContextError::of("out of range integral type conversion attempted")
                                 .context("unable to convert fps from command to u32");
        // Returned before spawn, so this is a dispatch error that the caller sees. No export task
        // starts and the handler_started hook is not called.
        return std::unexpected(std::move(error));
      }
      // An absent resolution multiplier counts as 1.0. The range is handed over as the command has
      // it, without a default.
      return spawn(handlers::handle_project_export_video(
          handlers::ExportVideoInput{checked.project_id, p.resolution_multiplier.value_or(1.0),
                                     static_cast<std::uint32_t>(fps), p.range},
          c.store_view, c.export_, c.dialog));
    }

    // ---- application ----
    case CommandKindId::RequestOpenDevtools:
      return spawn(handlers::handle_open_devtools(c.window, c.hooks->execution_scope));
    case CommandKindId::RequestSettingsOverrideProjectsDirChoose:
      return spawn(handlers::handle_settings_override_projects_dir_choose(c.dialog, c.notification_sender));
    case CommandKindId::RequestResetGpu:
      return spawn(handlers::send_to_window(c.window, window::request::ResetGpu{}));

    // ---- sources ----
    case CommandKindId::RequestSourcesRefreshAvailableSourceKinds:
      return spawn(handlers::handle_sources_refresh_available_source_kinds(c.store_view, c.command_sender));
    case CommandKindId::RequestAppPermissionsMicrophoneRequest:
      return spawn(handlers::handle_app_permissions_microphone_request(c.permission));
    case CommandKindId::RequestAppAudioOutputDevicesRefresh:
      // Queued from a spawned task rather than through hand_over, so an error from the queueing is
      // logged and is not the result of the dispatch.
      return spawn(handlers::queue_to(c.audio_output_detect.requests,
                                      audio_output_detect::AudioOutputDetectActorRequest{audio_output_detect::request::Refresh{}}));
    case CommandKindId::RequestTeleprompterWindowOpen:
      return spawn(handlers::handle_teleprompter_window_open(c.window));
    case CommandKindId::SourcesUpdate:
      // The result of spawn is dropped on purpose: the task is extra work beside the store's own
      // handling, and the false below still sends the command to the store. Returning spawn's true
      // here would keep the new sources out of the store. The handler is not given the command,
      // only a sender.
      spawn(handlers::handle_sources_update(c.command_sender));
      return false;
    case CommandKindId::RequestSourcesRefreshAutoBindings:
      return spawn(handlers::handle_sources_refresh_auto_bindings(c.store_view, c.command_sender));

    // ---- permissions ----
    case CommandKindId::RequestAppPermissionsRefresh:
      return spawn(handlers::handle_app_permissions_refresh(c.permission));
    case CommandKindId::RequestAppPermissionsScreenRequest:
      // Screen, camera, accessibility and system sound share one handler and differ only in the
      // kind passed. Their rows keep separate names, so the handler_started hook can still tell
      // them apart. The microphone has a handler of its own.
      return spawn(handlers::handle_app_permissions_request(permission::PermissionKind::Screen, c.permission));
    case CommandKindId::RequestAppPermissionsCameraRequest:
      return spawn(handlers::handle_app_permissions_request(permission::PermissionKind::Camera, c.permission));
    case CommandKindId::RequestAppPermissionsAccessibilityRequest:
      return spawn(handlers::handle_app_permissions_request(permission::PermissionKind::Accessibility, c.permission));
    case CommandKindId::RequestAppPermissionsSystemSoundRequest:
      return spawn(handlers::handle_app_permissions_request(permission::PermissionKind::SystemSound, c.permission));

    // ---- transcription requests ----
    case CommandKindId::RequestProjectTranscribeMedias:
      return spawn(handlers::handle_project_transcribe_medias(
          checked.project_id, payload<cmd::RequestProjectTranscribeMedias>(command).medias, c.transcription));
    case CommandKindId::RequestCancelTranscriptions:
      // Cancels for the listed medias of one project; the case below takes neither a project nor a
      // list.
      return spawn(handlers::handle_cancel_transcriptions(
          checked.project_id, payload<cmd::RequestCancelTranscriptions>(command).medias, c.transcription));
    case CommandKindId::RequestCancelAllTranscriptions:
      return spawn(handlers::handle_cancel_all_transcriptions(c.transcription));

    // ---- media, background, screen zoom ----
    case CommandKindId::RequestMediaImport: {
      const auto& p = payload<cmd::RequestMediaImport>(command);
      // An absent add_to_timeline counts as false, while file_path and into_scene are passed on
      // just as the command has them.
      return spawn(handlers::handle_media_import(
          handlers::MediaImportInput{checked.project_id, p.file_path, p.into_scene, p.add_to_timeline.value_or(false)},
          c.dialog, handlers::media_importer(c.import_), c.command_sender));
    }
    case CommandKindId::MediaLocationUpdate:
      // Consumed whoever sent it: unlike the cases that follow, no path here returns false. The
      // handler gets the command together with the store manager because the dispatcher does not
      // pass it on.
      return spawn(handlers::handle_media_location_update(command, c.store_manager));
    case CommandKindId::MediaCreate:
    case CommandKindId::MediaBatchUpdate:
    case CommandKindId::TakeCreate:
    case CommandKindId::ProjectCreate:
    case CommandKindId::ProjectWallpapersUpdate:
    case CommandKindId::ProjectWallpaperHighResPathUpdate: {
      // A command that sets no file, or that the program's own actors sent (no source window),
      // goes to the store as it comes, in its order.
      auto files = handlers::files_set_by_page(command);
      // Nothing has been spawned at this point, so the handler_started hook does not hear of a
      // command that only passes through.
      if (files.empty()) return false;
      // From here the command is consumed and the store does not receive it from the dispatcher.
      // The handler gets both the command and the store manager for that reason.
      return spawn(handlers::handle_page_file_locations(command, std::move(files), c.store_manager));
    }
    case CommandKindId::SettingsOverrideProjectsDirUpdate: {
      // The program's own command (the folder dialog's choice, the reset) and a page's reset go to
      // the store as they come; a folder that a page names is checked first.
      const auto& folder = payload<cmd::SettingsOverrideProjectsDirUpdate>(command).override_projects_dir;
      // Both parts are needed. A command without a source window is the program's own, even if it
      // names a folder, and a page's command without a folder is a reset. Only a page that names a
      // folder goes past this line, which is also what makes the dereference of `folder` below
      // valid.
      if (!command.source_window || !folder) return false;
      return spawn(handlers::handle_page_projects_folder(command, *folder, c.store_manager));
    }
    case CommandKindId::RequestMediaImportCancel:
      return spawn(handlers::handle_media_import_cancel(payload<cmd::RequestMediaImportCancel>(command).task_id, c.import_));
    case CommandKindId::RequestProjectTimelineBackgroundMainKindImportFromMedia:
      return spawn(handlers::handle_project_timeline_background_main_kind_import_from_media(
          checked.project_id, payload<cmd::RequestProjectTimelineBackgroundMainKindImportFromMedia>(command).file_path,
          interaction, c.store_view, c.dialog, handlers::media_importer(c.import_), c.command_sender));
    case CommandKindId::RequestProjectTimelineScreenZoomHints:
      return spawn(handlers::handle_project_timeline_screen_zoom_hints(
          checked.project_id, payload<cmd::RequestProjectTimelineScreenZoomHints>(command).range, interaction,
          c.store_view, c.command_sender));

    // ---- export tasks ----
    case CommandKindId::RequestProjectExportVideoCancel:
      // Video and recordings exports are cancelled by the same handler; the ExportKind tells which
      // of the two the task id belongs to.
      return spawn(handlers::handle_export_cancel(
          export_::ExportKind::Video, payload<cmd::RequestProjectExportVideoCancel>(command).task_id, c.export_));
    case CommandKindId::RequestProjectExportRecordingsCancel:
      return spawn(handlers::handle_export_cancel(
          export_::ExportKind::Recordings, payload<cmd::RequestProjectExportRecordingsCancel>(command).task_id,
          c.export_));
    case CommandKindId::RequestProjectExportRecordings:
      return spawn(handlers::handle_project_export_recordings(
          checked.project_id, payload<cmd::RequestProjectExportRecordings>(command).options, c.dialog, c.export_,
          c.command_sender));
    case CommandKindId::RequestDevExportRenderTimeline:
      return spawn(handlers::handle_dev_export_render_timeline(checked.project_id, c.dialog, c.export_));

    // ---- projects folder, openers, deep links, feedback ----
    case CommandKindId::RequestSettingsOverrideProjectsDirValidate:
      return spawn(handlers::handle_settings_override_projects_dir_validate(c.store_view, c.hooks->clock,
                                                                            c.command_sender));
    case CommandKindId::RequestSettingsOverrideProjectsDirReset:
      return spawn(handlers::handle_settings_override_projects_dir_reset(c.command_sender));
    case CommandKindId::RequestFocusProjectFolder:
      return spawn(handlers::handle_focus_project_folder(payload<cmd::RequestFocusProjectFolder>(command).project_path,
                                                         launcher(c)));
    case CommandKindId::RequestOpenProjectsFolder:
      // The path handle is made for this one call; building it is cheap because it holds no state
      // of its own.
      return spawn(handlers::handle_open_projects_folder(paths(c), launcher(c)));
    case CommandKindId::RequestOpenUrl:
      return spawn(handlers::handle_open_url(payload<cmd::RequestOpenUrl>(command).url, launcher(c)));
    case CommandKindId::RequestOpenFolder:
      return spawn(handlers::handle_open_folder(payload<cmd::RequestOpenFolder>(command).path, launcher(c)));
    case CommandKindId::RequestOpenFileInFolder:
      return spawn(handlers::handle_open_file_in_folder(payload<cmd::RequestOpenFileInFolder>(command).path, launcher(c)));
    case CommandKindId::RequestDeepLinkOpen:
      return spawn(handlers::handle_deep_link_open(payload<cmd::RequestDeepLinkOpen>(command).url, c.deep_link));
    case CommandKindId::RequestFeedbackReportingAttachmentAdd:
      return spawn(handlers::handle_feedback_reporting_attachment_add(c.dialog, c.account, c.command_sender));
    case CommandKindId::RequestFeedbackReportingSend:
      return spawn(handlers::handle_feedback_reporting_send(c.store_view, c.account));

    // ---- projects, scenes, capture, menus ----
    case CommandKindId::RequestProjectClose:
      return spawn(handlers::handle_project_close(checked.project_id, c.project));
    case CommandKindId::RequestProjectDelete: {
      const auto& p = payload<cmd::RequestProjectDelete>(command);
      // The project is named by the payload, not by the scope, so the row has no check and the
      // command can name a project other than the one its scope points to.
      return spawn(handlers::handle_project_delete(p.project_id, p.project_path, c.store_view, c.dialog, c.project));
    }
    case CommandKindId::RequestProjectContentsDelete: {
      const auto& p = payload<cmd::RequestProjectContentsDelete>(command);
      // Here the project does come from the checked scope; the payload only says whether medias,
      // takes or both are to go.
      return spawn(handlers::handle_project_contents_delete(checked.project_id, p.delete_medias, p.delete_takes,
                                                            c.dialog, c.project, c.command_sender));
    }
    case CommandKindId::RequestProjectSceneMergeWithPrevious:
      return spawn(handlers::handle_project_scene_merge_with_previous(scope, interaction, c.command_sender));
    case CommandKindId::RequestCaptureRestart:
      return spawn(handlers::handle_capture_restart(c.local_capture, {}));
    case CommandKindId::RequestMenuShow:
      // The window number comes from the command's source window, so the handler knows which
      // window asked for the menu.
      return spawn(handlers::handle_menu_show(checked.window, c.menu));
    case CommandKindId::RequestContextMenuShow:
      return spawn(
          handlers::handle_context_menu_show(checked.window, payload<cmd::RequestContextMenuShow>(command).menu, c.menu));

    // ---- recorder ----
    case CommandKindId::RequestRecorderStartRecording:
      return spawn(handlers::handle_recorder_start_recording(c.store_view, c.project, c.recording, c.hooks->clock,
                                                             c.command_sender));
    case CommandKindId::RequestRecorderStopRecording: {
      const auto& p = payload<cmd::RequestRecorderStopRecording>(command);
      // Both flags count as false when absent, so a plain stop asks neither to close the recorder
      // nor to show a preview.
      return spawn(handlers::handle_recorder_stop_recording(c.store_view, c.recording, p.close_recorder.value_or(false),
                                                            p.show_preview.value_or(false), c.hooks->clock,
                                                            c.command_sender));
    }
    case CommandKindId::RequestRecorderCountdownStart:
      return spawn(handlers::handle_recorder_countdown_start(c.recording));
    case CommandKindId::RequestRecorderPauseRecording:
      return spawn(handlers::handle_recorder_pause_recording(c.recording));
    case CommandKindId::RequestRecorderClose:
      // An absent focus_window counts as false.
      return spawn(handlers::handle_recorder_close(c.store_view, c.window, c.dialog,
                                                   payload<cmd::RequestRecorderClose>(command).focus_window.value_or(false),
                                                   c.command_sender));
    case CommandKindId::RequestTeleprompterWindowClose:
      return spawn(handlers::handle_teleprompter_window_close(c.window));
    case CommandKindId::RequestPlayerPlay:
      return spawn(
          handlers::send_to_player(c.player, player::request::Play{payload<cmd::RequestPlayerPlay>(command).session_id}));
    case CommandKindId::RequestPlayerSetPlaybackSpeed: {
      const auto& p = payload<cmd::RequestPlayerSetPlaybackSpeed>(command);
      return spawn(handlers::send_to_player(c.player, player::request::SetPlaybackSpeed{p.session_id, p.playback_speed}));
    }
    case CommandKindId::RequestPlaybackSeek:
      return spawn(
          handlers::send_to_playback(c.playback, playback::request::Seek{payload<cmd::RequestPlaybackSeek>(command).time}));
    case CommandKindId::RequestPlaybackSetPlaybackSpeed:
      return spawn(handlers::send_to_playback(
          c.playback,
          playback::request::SetPlaybackSpeed{payload<cmd::RequestPlaybackSetPlaybackSpeed>(command).playback_speed}));

    // ---- project creation, opening and preparation ----
    case CommandKindId::RequestProjectCreate: {
      const auto& p = payload<cmd::RequestProjectCreate>(command);
      // The preparation handles go along because the project still has to be brought up once the
      // project actor has done its part. Open, rename and duplicate pass them for the same reason.
      return spawn(handlers::handle_project_create(p.template_, p.intent, c.project, project_preparation(c)));
    }
    case CommandKindId::RequestProjectOpen: {
      const auto& p = payload<cmd::RequestProjectOpen>(command);
      return spawn(handlers::handle_project_open(p.project_path, p.template_, p.create_if_not_exist, c.project,
                                                 project_preparation(c)));
    }
    case CommandKindId::RequestRecentProjectsRefresh:
      return spawn(handlers::handle_recent_projects_refresh(c.project));
    case CommandKindId::RequestProjectRename: {
      const auto& p = payload<cmd::RequestProjectRename>(command);
      return spawn(handlers::handle_project_rename(p.project_path, p.project_id, p.new_name, c.project,
                                                   project_preparation(c)));
    }
    case CommandKindId::RequestProjectDuplicate: {
      const auto& p = payload<cmd::RequestProjectDuplicate>(command);
      return spawn(handlers::handle_project_duplicate(p.project_path, p.project_id, c.project, project_preparation(c)));
    }

    // ---- recorder opening, countdown, resume, source preparation ----
    case CommandKindId::RequestSourcesPrepare:
      // Goes to the recording actor's queue without a handler function of its own. The countdown
      // skip, countdown cancel and resume cases below do the same with requests that carry no
      // data.
      return spawn(handlers::queue_to(c.recording.requests,
                                      recording::RecordingActorRequest{recording::request::PrepareSources{
                                          payload<cmd::RequestSourcesPrepare>(command).sources}}));
    case CommandKindId::RequestRecorderOpen: {
      const auto& p = payload<cmd::RequestRecorderOpen>(command);
      // An absent start_countdown counts as false, so the recorder opens without being asked to
      // start its countdown.
      return spawn(handlers::handle_recorder_open(p.target, p.start_countdown.value_or(false), c.store_view, c.window,
                                                  c.recording, c.hooks->clock, c.command_sender));
    }
    case CommandKindId::RequestRecorderCountdownSkip:
      return spawn(handlers::queue_to(c.recording.requests,
                                      recording::RecordingActorRequest{recording::request::SkipCountdown{}}));
    case CommandKindId::RequestRecorderCountdownCancel:
      return spawn(handlers::queue_to(c.recording.requests,
                                      recording::RecordingActorRequest{recording::request::CancelCountdown{}}));
    case CommandKindId::RequestRecorderResumeRecording:
      return spawn(handlers::queue_to(c.recording.requests,
                                      recording::RecordingActorRequest{recording::request::ResumeRecording{}}));

    // ---- background kind, exit, diagnostics ----
    case CommandKindId::RequestProjectTimelineBackgroundMainKindUpdate:
      return spawn(handlers::handle_project_timeline_background_main_kind_update(
          checked.project_id, c.store_view,
          payload<cmd::RequestProjectTimelineBackgroundMainKindUpdate>(command).main_kind, interaction, c.wallpaper,
          c.command_sender, c.store_manager));
    case CommandKindId::RequestExit:
      return spawn(handlers::handle_exit(c.project, c.window));
    case CommandKindId::RequestExportDiagnostics: {
      const auto& p = payload<cmd::RequestExportDiagnostics>(command);
      // A page's request attaches only what the user chose in the picker; the program's own, its paths.
      std::shared_ptr<feedback_report::PickedAttachments> picked;
      // A null `picked` marks the program's own request, so a page's request must not leave it
      // null. If the account has no picked attachments yet, the page's request gets a new object,
      // and the handler can still tell the two senders apart.
      if (command.source_window)
        picked = c.account.picked ? c.account.picked : std::make_shared<feedback_report::PickedAttachments>();
      return spawn(handlers::handle_export_diagnostics(p.message, p.attachment_paths, c.hooks->diagnostics,
                                                       c.notification_sender, std::move(picked)));
    }

    // Reached by a kind that has a row but no case above. The command is consumed and the log
    // names the row's handler, so a row can be added ahead of its handler without the command
    // reaching the store.
    default:
      return spawn(not_built_body(std::string(row.handler)));
  }
}

// Outermost coroutine of each spawned handler and the place where its error ends. It takes the
// body by value so that the handler's awaitable lives in this frame until it has finished.
asio::awaitable<void> run_handler(std::string_view name, asio::awaitable<HandlerResult> body) {
  (void)name;
  // The move is needed because an asio awaitable can be awaited only once and only as an rvalue.
  auto result = co_await std::move(body);
  // By now dispatch_command may long have returned true, so there is no caller left to report to.
  if (!result) log::error(kCommandTarget, "Failed to dispatch command: {}", result.error().message);
}

}  // namespace

// Gives, for example, "handle_undo is not built yet" for the name "handle_undo".
std::string handler_not_built(std::string_view handler) { return std::string(handler) + " is not built yet"; }

// Starts a handler in the background on the context's executor and returns without its result. The
// task can run on after dispatch_command has returned, so a handler coroutine should own whatever
// it reads from the command, unless the command is sure to live that long.
void spawn_command_handler(const CommandActorContext& context, std::string_view name,
                           asio::awaitable<HandlerResult> body) {
  // Called before the spawn, so an observer hears the name before any part of the body has run.
  // Both the hooks and this one hook may be absent.
  if (context.hooks && context.hooks->handler_started) context.hooks->handler_started(name);
  async::spawn_detached(context.executor, run_handler(name, std::move(body)));
}

// Entry point for one command. The order matters: the checks come before the log line, and both
// come before any work, so an error from the checks means that nothing was started.
DispatchResult dispatch_command(const CommandActorContext& context, const store::GenericCommand& command) {
  const Row* row = find_row(command.kind.id());
  // No row means that the dispatcher has no part in this kind. False leaves the command to the
  // store, and it is not an error.
  if (!row) return false;
  auto checked = run_checks(*row, command);
  if (!checked) return std::unexpected(std::move(checked.error()));
  // The text is passed as an argument and not as the format string, so braces in a row's text
  // would be printed as they are.
  if (!row->log.empty()) log::info(kCommandTarget, "{}", row->log);
  // This line needs the command's own scope, which a constant row cannot hold, so it is written
  // here. The row's `log` is empty, which keeps the command to a single info line.
  if (row->id == CommandKindId::RequestTakeDelete) {
    // Prints "None" without a scope and "Some(...)" around the scope's debug text with one. As the
    // row has no check, a missing scope does get this far.
    std::string scope = "None";
    if (command.scope) scope = "Some(" + store::debug_text(*command.scope) + ")";
    log::info(kCommandTarget, "Requested to delete take: {}", scope);
  }
  // `checked` holds a value here, since the error case has returned above. The row passed on was
  // found by this same command's kind, which is what the payload casts in dispatch_row rely on.
  return dispatch_row(context, *row, *checked, command);
}

}  // namespace ostrel::app::actors::command
