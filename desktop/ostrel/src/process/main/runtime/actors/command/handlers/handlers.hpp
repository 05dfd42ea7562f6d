#pragma once
// The handler bodies that the dispatcher starts. Each takes its inputs by value (the task owns
// them) and ends with success or one error, which the handler wrapper logs.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>

#include "ostrel/async/clock.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"

namespace ostrel::app::actors::command::handlers {

using OptionalScope = std::optional<store::Scope>;
using Interaction = std::optional<std::uint32_t>;

// Sends one command, waiting for room; a closed queue is the handler's error.
asio::awaitable<HandlerResult> send_command(const runtime::CommandSender& sender, store::GenericCommand command);

// Queues one request for an actor, waiting for room; an ended actor is the handler's error.
template <class Request>
asio::awaitable<HandlerResult> queue_to(RequestSender<Request> sender, Request request) {
  auto sent = co_await sender.send(std::move(request));
  if (!sent) co_return handler_error(sent.error().message);
  co_return HandlerResult{};
}

// ---- undo and redo ----
asio::awaitable<HandlerResult> handle_undo(runtime::StoreManagerHandle store_manager, std::string project_id);
asio::awaitable<HandlerResult> handle_redo(runtime::StoreManagerHandle store_manager, std::string project_id);

// ---- takes and scenes ----
asio::awaitable<HandlerResult> handle_take_delete(OptionalScope scope, bool close_take_preview_dialog,
                                                  Interaction interaction, dialog::DialogActorHandle dialog,
                                                  runtime::CommandSender sender);
asio::awaitable<HandlerResult> handle_project_scene_delete(std::string project_id, std::string scene_id,
                                                           runtime::StoreView store_view,
                                                           dialog::DialogActorHandle dialog,
                                                           store::GenericCommand command,
                                                           runtime::CommandSender sender);
asio::awaitable<HandlerResult> handle_project_scene_split(OptionalScope scope, std::int32_t position,
                                                          Interaction interaction, runtime::CommandSender sender);

// ---- one request to an actor, queued with a wait for room ----
asio::awaitable<HandlerResult> send_to_playback(playback::PlaybackActorHandle playback,
                                                playback::PlaybackActorRequest request);
asio::awaitable<HandlerResult> send_to_player(player::PlayerActorHandle player, player::PlayerActorRequest request);
asio::awaitable<HandlerResult> send_to_window(window::WindowActorHandle window, window::WindowActorRequest request);
asio::awaitable<HandlerResult> send_to_update(update::UpdateActorHandle update, update::UpdateActorRequest request);

// ---- transcription ----
asio::awaitable<HandlerResult> handle_project_retranscribe_medias(std::string project_id,
                                                                  transcription::TranscriptionActorHandle transcription);
asio::awaitable<HandlerResult> handle_project_transcribe_pending_medias(
    std::string project_id, runtime::StoreView store_view, transcription::TranscriptionActorHandle transcription,
    bool force);

// ---- sources ----
asio::awaitable<HandlerResult> handle_sources_update(runtime::CommandSender sender);
// Tells every project which kinds of capture source are connected.
asio::awaitable<HandlerResult> handle_sources_refresh_available_source_kinds(runtime::StoreView store_view,
                                                                            runtime::CommandSender sender);

asio::awaitable<HandlerResult> handle_app_permissions_microphone_request(permission::PermissionActorHandle permission);
asio::awaitable<HandlerResult> handle_teleprompter_window_open(window::WindowActorHandle window);

// ---- tools, exports, application ----
asio::awaitable<HandlerResult> handle_project_active_tool_update(runtime::StoreView store_view,
                                                                 store::ActiveProjectTool tool, async::Clock clock,
                                                                 runtime::CommandSender sender);
asio::awaitable<HandlerResult> handle_project_export_recordings_dialog_open(std::string project_id,
                                                                            runtime::CommandSender sender);
// The picker's executable (our own when empty), its time-out and the actor's stop.
struct ScreenPickerOptions {
  std::string executable;
  std::chrono::milliseconds timeout{};
  async::CancellationToken stop;
};
asio::awaitable<HandlerResult> run_screen_picker(std::string project_id, std::string project_source_id,
                                                 runtime::StoreView store_view, window::WindowActorHandle window,
                                                 ScreenPickerOptions options, runtime::CommandSender sender);

// Developer tools open only in the dev execution scope; elsewhere the request is refused.
asio::awaitable<HandlerResult> handle_open_devtools(window::WindowActorHandle window, scope::ExecutionScope scope);

}  // namespace ostrel::app::actors::command::handlers
