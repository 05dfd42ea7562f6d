// The short handlers: forwarders to one actor, re-sent store commands, deletions with their
// confirmation, and the waits of the active tool.
#include <filesystem>
#include <system_error>
#include <utility>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/reducers.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/actors/command/handlers/periphery.hpp"
#include "process/main/runtime/helpers/notification.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::command::handlers {

namespace cmd = store::cmd;

namespace {

// Assigns scope and interaction as given, so std::nullopt for either one sends the command without
// it. Handlers that set neither call runtime::command_of directly.
store::GenericCommand scoped(store::CommandKind kind, OptionalScope scope, Interaction interaction) {
  store::GenericCommand command = runtime::command_of(std::move(kind));
  command.scope = std::move(scope);
  command.interaction = interaction;
  return command;
}

// Lets the request type follow from the sender, so one wrapper serves the playback, player,
// window, update and transcription actors. The sender is taken by reference and has to outlive the
// await. The callers meet this by holding the actor handle as a by-value parameter, which lives in
// their coroutine frame until they return.
template <class Request>
asio::awaitable<HandlerResult> queue(const RequestSender<Request>& sender, Request request) {
  co_return co_await queue_to(sender, std::move(request));
}

}  // namespace

// A send that fails becomes a handler error carrying the sender's own text. Success says no more
// than that the send went through, since nothing here waits for the command's effect on the store.
// The sender is a reference and has to stay alive until the await ends.
asio::awaitable<HandlerResult> send_command(const runtime::CommandSender& sender, store::GenericCommand command) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return handler_error(std::string(sent.error().text()));
  co_return HandlerResult{};
}

// ---- takes and scenes ----

asio::awaitable<HandlerResult> handle_take_delete(OptionalScope scope, bool close_take_preview_dialog,
                                                  Interaction interaction, dialog::DialogActorHandle dialog,
                                                  runtime::CommandSender sender) {
  dialog::MessageDialogParams params{"Delete take?", "Are you sure you want to delete this take?",
                                     dialog::MessageDialogLevel::Warning, dialog::MessageDialogButtons::OkCancel,
                                     false};
  // Nothing is sent before the answer is in. A dialog that could not be shown is reported as an
  // error, while any answer other than Ok ends the handler as a success with the take untouched.
  auto answer = co_await dialog::show_message_dialog(dialog, std::move(params));
  if (!answer) co_return handler_error(answer.error().message);
  if (*answer != dialog::DialogAnswer::Ok) co_return HandlerResult{};

  // The id is copied out now because the scope is moved into the delete command below and could
  // not be asked afterwards. It stays empty when there is no scope or the scope names no project.
  std::optional<std::string> project_id;
  if (scope)
    if (const std::string* id = store::scope_project_id(*scope)) project_id = *id;
  store::GenericCommand remove = scoped(cmd::TakeDelete{}, std::move(scope), interaction);
  // The deletion goes first: if it cannot be sent, the handler returns here and the preview dialog
  // is not told to close.
  auto removed = co_await send_command(sender, std::move(remove));
  if (!removed) co_return removed;
  // Closing needs both the caller's flag and a project to address. With the flag set but no
  // project id in the scope, the handler ends as a success after the deletion alone.
  if (!close_take_preview_dialog || !project_id) co_return HandlerResult{};
  // Scoped to the project alone, and without the interaction, which travels with the deletion.
  store::GenericCommand close =
      scoped(cmd::ProjectTakePreviewDialogClose{}, store::Scope(store::ProjectScope{*project_id}), std::nullopt);
  co_return co_await send_command(sender, std::move(close));
}

// Deletes a scene, asking first only when it has takes. The two ids serve the lookup, while the
// deletion itself is addressed by command.scope, so the caller has to pass ids and a scope that
// name the same scene.
asio::awaitable<HandlerResult> handle_project_scene_delete(std::string project_id, std::string scene_id,
                                                           runtime::StoreView store_view,
                                                           dialog::DialogActorHandle dialog,
                                                           store::GenericCommand command,
                                                           runtime::CommandSender sender) {
  // Holds three states: empty when the scene was not found, false for a scene without takes, which
  // is deleted without a question, and true for one whose recordings would be lost.
  std::optional<bool> has_takes;
  {
    // The block ends the store read before the dialog opens. Without it the read guard would be
    // held for as long as the user thinks about the answer.
    auto store = co_await store_view.store->read();
    if (const store::Scene* scene = store::root_get_scene(store->root, project_id, scene_id))
      has_takes = !scene->takes.empty();
  }
  if (!has_takes) co_return handler_error("Scene not found for scene delete command");
  if (*has_takes) {
    dialog::MessageDialogParams params{
        "Delete scene with recordings?",
        "This scene contains recorded tracks. If you proceed, the recordings will be lost. Do you want to proceed?",
        dialog::MessageDialogLevel::Warning, dialog::MessageDialogButtons::OkCancel, true};
    auto answer = co_await dialog::show_message_dialog(dialog, std::move(params));
    if (!answer) co_return handler_error(answer.error().message);
    // A refusal is the user's choice, not a failure: nothing is sent and nothing is logged.
    if (*answer != dialog::DialogAnswer::Ok) co_return HandlerResult{};
  }
  // A fresh command is built from the received one: its scope and interaction are carried over,
  // its kind is not looked at.
  store::GenericCommand remove = scoped(cmd::ProjectSceneDelete{}, command.scope, command.interaction);
  co_return co_await send_command(sender, std::move(remove));
}

// The position goes into the command as it came; the scene to split is named by the scope.
asio::awaitable<HandlerResult> handle_project_scene_split(OptionalScope scope, std::int32_t position,
                                                          Interaction interaction, runtime::CommandSender sender) {
  store::GenericCommand split = scoped(cmd::ProjectSceneSplit{position}, std::move(scope), interaction);
  co_return co_await send_command(sender, std::move(split));
}

// ---- forwarders ----

asio::awaitable<HandlerResult> send_to_playback(playback::PlaybackActorHandle playback,
                                                playback::PlaybackActorRequest request) {
  // The handle is a by-value parameter, so its request sender, which queue takes by reference,
  // lives until this coroutine has finished. The three forwarders below rest on the same rule.
  co_return co_await queue(playback.requests, std::move(request));
}

asio::awaitable<HandlerResult> send_to_player(player::PlayerActorHandle player, player::PlayerActorRequest request) {
  co_return co_await queue(player.requests, std::move(request));
}

// Also the last step of handle_open_devtools, once that handler has checked the execution scope.
asio::awaitable<HandlerResult> send_to_window(window::WindowActorHandle window, window::WindowActorRequest request) {
  co_return co_await queue(window.requests, std::move(request));
}

asio::awaitable<HandlerResult> send_to_update(update::UpdateActorHandle update, update::UpdateActorRequest request) {
  co_return co_await queue(update.requests, std::move(request));
}

// ---- transcription ----

asio::awaitable<HandlerResult> handle_project_retranscribe_medias(std::string project_id,
                                                                  transcription::TranscriptionActorHandle transcription) {
  // Selects every media of the project and does not look at the automatic transcription setting,
  // unlike the handler for pending medias below.
  transcription::TranscriptionActorRequest request{
      transcription::request::TranscribeProjectMedias{std::move(project_id), transcription::selection::All{}}};
  co_return co_await queue(transcription.requests, std::move(request));
}

// Queues the pending medias when either the setting or force allows it. With the setting off and
// force true the request is still queued; with both false nothing is.
asio::awaitable<HandlerResult> handle_project_transcribe_pending_medias(
    std::string project_id, runtime::StoreView store_view, transcription::TranscriptionActorHandle transcription,
    bool force) {
  // The flag is copied out so that the store read ends with the block, before the wait on the
  // transcription actor's queue.
  bool automatic = false;
  {
    auto store = co_await store_view.store->read();
    automatic = store->root.settings.transcribe_clips_automatically;
  }
  // Skipping counts as success: the caller gets an empty result, and the log line is the one trace
  // of it.
  if (!automatic && !force) {
    log::info(kCommandTarget,
              "Transcription of pending medias skipped - automatic transcription is disabled in settings");
    co_return HandlerResult{};
  }
  transcription::TranscriptionActorRequest request{
      transcription::request::TranscribeProjectMedias{std::move(project_id), transcription::selection::Pending{}}};
  co_return co_await queue(transcription.requests, std::move(request));
}

// ---- sources ----

asio::awaitable<HandlerResult> handle_sources_update(runtime::CommandSender sender) {
  // The bindings refresh is sent before the refresh of the available kinds, and the second command
  // goes out only if the first could be sent. Neither is given a scope here.
  store::GenericCommand bindings = runtime::command_of(cmd::RequestSourcesRefreshAutoBindings{});
  auto first = co_await send_command(sender, std::move(bindings));
  if (!first) co_return first;
  store::GenericCommand kinds = runtime::command_of(cmd::RequestSourcesRefreshAvailableSourceKinds{});
  co_return co_await send_command(sender, std::move(kinds));
}

// Works out which kinds of source are connected, then sends that same set of flags to each project
// in the store. The two store reads and the sends are separate steps, so no guard is held while a
// command is being sent.
asio::awaitable<HandlerResult> handle_sources_refresh_available_source_kinds(runtime::StoreView store_view,
                                                                            runtime::CommandSender sender) {
  // The loop can only raise a flag. A kind without a connected source keeps the value the command
  // type starts with.
  cmd::ProjectSourcesDisableInactive available;
  {
    auto store = co_await store_view.store->read();
    for (const auto& [id, source] : store->root.app.sources) {
      // A source that is listed but not connected does not count. With a disconnected camera and a
      // connected microphone, the microphone flag is the one that gets set.
      if (source.status != capture_support::SourceStatus::Connected) continue;
      if (source.kind.is<capture_support::SourceKind::Camera>()) available.is_camera_available = true;
      if (source.kind.is<capture_support::SourceKind::Microphone>()) available.is_microphone_available = true;
      if (source.kind.is<capture_support::SourceKind::Screen>()) available.is_screen_available = true;
      if (source.kind.is<capture_support::SourceKind::SystemSound>()) available.is_system_sound_available = true;
    }
  }
  // Ids are copied into a list because the sends below suspend, and the project map may be walked
  // only while the guard is held.
  std::vector<std::string> projects;
  {
    auto store = co_await store_view.store->read();
    for (const auto& [id, project] : store->root.projects) projects.push_back(id);
  }
  for (auto& project_id : projects) {
    // The flags are copied into each command, since the next project needs them again; the id is
    // moved because its list entry is not used after this.
    store::GenericCommand disable = scoped(available, store::Scope(store::ProjectScope{std::move(project_id)}), std::nullopt);
    auto sent = co_await send_command(sender, std::move(disable));
    // The first failed send ends the loop. Projects earlier in the list have had their command by
    // then, later ones get none.
    if (!sent) co_return sent;
  }
  co_return HandlerResult{};
}

// Fixes the permission kind and leaves the rest to the handler shared by the permission requests.
asio::awaitable<HandlerResult> handle_app_permissions_microphone_request(permission::PermissionActorHandle permission) {
  co_return co_await handle_app_permissions_request(permission::PermissionKind::Microphone, std::move(permission));
}

// Unlike the plain forwarders, this one waits for the actor's answer, so it finishes after the
// window actor has dealt with the request and not merely once it is queued.
asio::awaitable<HandlerResult> handle_teleprompter_window_open(window::WindowActorHandle window) {
  async::Oneshot<window::WindowId> reply;
  // The sending half of the reply channel travels inside the request, while the receiving half
  // stays here.
  window::WindowActorRequest open{window::request::OpenTeleprompter{std::move(reply.sender)}};
  auto sent = co_await queue(window.requests, std::move(open));
  if (!sent) co_return sent;
  // The window id in the answer is not used; its arrival is what counts. The receive fails when
  // the request is dropped without a reply, which is reported as an error instead of leaving the
  // caller waiting.
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return handler_error("Window actor released the request without answering");
  co_return HandlerResult{};
}

// ---- tools, exports, application ----

asio::awaitable<HandlerResult> handle_project_active_tool_update(runtime::StoreView store_view,
                                                                 store::ActiveProjectTool tool, async::Clock clock,
                                                                 runtime::CommandSender sender) {
  // One probe of the wait: it reads the store and gives the id of the project on the active
  // screen, or NotReady while another screen is shown. Each probe takes its own guard and releases
  // it on return, so the screen can change between probes. It captures store_view by reference,
  // which holds because the wait is awaited inside this same coroutine.
  auto shown_project = [&]() -> asio::awaitable<Condition<std::string>> {
    auto store = co_await store_view.store->read();
    const auto* shown = store->root.app.active_screen.get_if<store::ActiveScreen::Project>();
    if (!shown) co_return NotReady{};
    co_return Condition<std::string>::ready(shown->id);
  };
  // Leaves a project screen up to three seconds to appear. If the wait yields no project, the
  // error is returned and no tool is selected.
  const async::Duration timeout = std::chrono::seconds(3);
  auto project_id = co_await wait_for_condition(clock, timeout, std::move(shown_project));
  if (!project_id) co_return handler_error(project_id.error().message);
  // The command is addressed to the project the wait found on screen, since the caller passes no
  // project id.
  store::GenericCommand select =
      scoped(cmd::SelectActiveProjectTool{tool}, store::Scope(store::ProjectScope{*project_id}), std::nullopt);
  co_return co_await send_command(sender, std::move(select));
}

asio::awaitable<HandlerResult> handle_project_export_recordings_dialog_open(std::string project_id,
                                                                            runtime::CommandSender sender) {
  // The dialog is opened by an update command that carries its first state. All options keep their
  // defaults except the merge of audio and video, which starts switched on.
  store::ExportRecordingsDialog dialog;
  dialog.options.merge_audio_and_video = true;
  store::GenericCommand open = scoped(cmd::ProjectExportRecordingsDialogUpdate{std::move(dialog)},
                                      store::Scope(store::ProjectScope{std::move(project_id)}), std::nullopt);
  co_return co_await send_command(sender, std::move(open));
}

asio::awaitable<HandlerResult> handle_settings_override_projects_dir_choose(dialog::DialogActorHandle dialog,
                                                                            runtime::CommandSender sender) {
  std::optional<std::string> title = "Select projects folder";
  auto picked = co_await dialog::show_pick_folder_dialog(dialog, std::move(title));
  if (!picked) co_return handler_error(picked.error().message);
  // Two layers of result: the outer one, checked above, tells whether the dialog worked, the inner
  // one whether a folder was picked. Picking none is a success that leaves the setting as it was.
  if (!*picked) {
    log::info(kCommandTarget, "No folder selected for projects override, skipping update");
    co_return HandlerResult{};
  }
  // The overload with an error code does not throw, so a path that cannot be examined and one that
  // is not a directory both end in the notification below.
  std::error_code error;
  const bool is_directory = std::filesystem::is_directory(**picked, error);
  if (error || !is_directory) {
    runtime::helpers::NewNotification invalid{"Invalid Projects Folder",
                                              "The selected folder does not exist or is not a valid directory.",
                                              store::NotificationKind::Failure, std::nullopt, true, true, {}};
    // The user learns of the bad folder through the notification, so the handler itself succeeds
    // and the setting stays unchanged. An error is returned only if the notification cannot be
    // created.
    auto shown = co_await runtime::helpers::notification_create(sender, std::move(invalid));
    if (!shown) co_return std::unexpected(std::move(shown.error()));
    co_return HandlerResult{};
  }
  store::GenericCommand update = runtime::command_of(cmd::SettingsOverrideProjectsDirUpdate{**picked});
  co_return co_await send_command(sender, std::move(update));
}

// The test refuses everything that is not Dev, so an execution scope added later is refused too. A
// refusal is an error, and no request reaches the window actor.
asio::awaitable<HandlerResult> handle_open_devtools(window::WindowActorHandle window, scope::ExecutionScope scope) {
  // Any page may send the request; the tools give full control over the pages, so they open
  // only in a development build's scope.
  if (scope != scope::ExecutionScope::Dev)
    co_return handler_error("Developer tools are only available in the dev execution scope");
  window::WindowActorRequest open{window::request::OpenDevtools{}};
  co_return co_await send_to_window(std::move(window), std::move(open));
}

}  // namespace ostrel::app::actors::command::handlers
