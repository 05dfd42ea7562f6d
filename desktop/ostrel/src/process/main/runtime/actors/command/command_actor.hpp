#pragma once
// The command actor: receives every `GenericCommand` of the process from the command queue,
// applies it to the store with history and runs its effects. It is started last, with the
// `RuntimeContext` that carries the handles of all the other actors.
//
// Commands are served one at a time in arrival order: effect handler (dispatch.hpp), store change
// with history, publication, post-apply effects. Work that takes time runs in detached handler
// tasks, which report back only by sending further commands.
#include <asio/any_io_executor.hpp>

#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/shell/launch.hpp"
#include "util/error.hpp"

#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"
#include "process/main/runtime/actors/clipboard/clipboard_actor.hpp"
#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include "process/main/runtime/actors/export/export_actor.hpp"
#include "process/main/runtime/actors/feedback_report/feedback_report_actor.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/import/import_actor.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/media/media_actor.hpp"
#include "process/main/runtime/actors/menu/menu_actor.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/actors/permission/permission_actor.hpp"
#include "process/main/runtime/actors/playback/playback_actor.hpp"
#include "process/main/runtime/actors/player/player_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/recording/recording_actor.hpp"
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"
#include "process/main/runtime/actors/source_preview/source_preview_actor.hpp"
#include "process/main/runtime/actors/transcription/transcription_actor.hpp"
#include "process/main/runtime/actors/update/update_actor.hpp"
#include "process/main/runtime/actors/wallpaper/wallpaper_actor.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::command {

inline constexpr std::string_view kActorName = "Command";

// The handles of the other actors that the command actor serves commands through.
struct ActorHandles {
  sound_effect::SoundEffectActorHandle sound_effect;
  window::WindowActorHandle window;
  local_capture::LocalCaptureActorHandle local_capture;
  source_preview::SourcePreviewActorHandle source_preview;
  dialog::DialogActorHandle dialog;
  recording::RecordingActorHandle recording;
  playback::PlaybackActorHandle playback;
  player::PlayerActorHandle player;
  project::ProjectActorHandle project;
  permission::PermissionActorHandle permission;
  export_::ExportActorHandle export_;
  media::MediaActorHandle media;
  menu::MenuActorHandle menu;
  import_::ImportActor import_;
  module::ModuleActorHandle module;
  transcription::TranscriptionActorHandle transcription;
  deep_link::DeepLinkActorHandle deep_link;
  // The account actor: the feedback report actor, started at the account step.
  feedback_report::FeedbackReportActorHandle account;
  audio_output_detect::AudioOutputDetectActorHandle audio_output_detect;
  update::UpdateActorHandle update;
  wallpaper::WallpaperActorHandle wallpaper;
  clipboard::ClipboardActor clipboard;
};

// What the command actor is started with: copies of the handles it serves commands through, and
// the receiving end of the command queue.
struct RuntimeContext {
  runtime::StoreManagerHandle store_manager;
  runtime::StoreView store_view;
  runtime::CommandSender command_sender;
  runtime::CommandSender command_sender_for_tasks;
  runtime::CommandReceiver command_receiver;
  ActorHandles handles;
  // The runtime's executor, on which the loop and the handler tasks run.
  asio::any_io_executor executor{};
};

// Where a diagnostics archive goes and how it is written: the Documents folder and the process's
// logs by default; and the support address that its notification names.
struct DiagnosticsExport {
  std::function<std::expected<std::filesystem::path, ContextError>()> archive_path;
  std::function<asio::awaitable<std::expected<void, ContextError>>(std::filesystem::path archive,
                                                                   std::vector<std::filesystem::path> attachments,
                                                                   std::optional<std::string> message)>
      build_archive;
  std::string support_email;

  static DiagnosticsExport process_defaults();
};

// The outside world of the actor that tests replace: analytics, crash reports, the monotonic clock
// of the slow-handler warnings, the clock of the handlers' waits, and the execution scope.
struct CommandActorHooks {
  std::function<void(std::string name, std::vector<std::pair<std::string, std::string>> properties)> analytics;
  std::function<void(const ContextError& error, std::string_view message)> crash_report;
  std::function<std::chrono::steady_clock::time_point()> now;
  async::Clock clock;
  scope::ExecutionScope execution_scope = scope::ExecutionScope::Prod;
  // Told the name of every handler task as it is started (tests).
  std::function<void(std::string_view handler)> handler_started;
  // The screen picker's executable (our own when empty) and how long it may stay open.
  std::string screen_picker_executable;
  std::chrono::milliseconds screen_picker_timeout = std::chrono::minutes(5);
  DiagnosticsExport diagnostics = DiagnosticsExport::process_defaults();
  // Starts the system programs that open addresses, folders and files (the system's when empty).
  shell::Launcher launcher;

  // The real analytics client, crash reporter and clocks, and the process's execution scope.
  static CommandActorHooks process_defaults();
};

// What the effect handlers and post-apply effects are given: clones of the runtime's handles.
struct CommandActorContext : ActorHandles {
  runtime::StoreManagerHandle store_manager;
  runtime::StoreView store_view;
  // Cloned into every handler task; the second one carries the notifications of a few handlers.
  runtime::CommandSender command_sender;
  runtime::CommandSender notification_sender;
  // The executor that handler tasks run on (the loop's own).
  asio::any_io_executor executor{};
  std::shared_ptr<const CommandActorHooks> hooks{};
  // Cancelled when the actor stops: ends what handler tasks wait for outside the process.
  async::CancellationToken shutdown{};
};

// What the runtime keeps of the command actor: cancelling `request` stops the loop, which
// cancels `done` when it has ended. Commands still queued then are dropped.
struct CommandActorHandle {
  ShutdownSignal shutdown = ShutdownSignal::stopped();

  bool available() const { return !shutdown.done.is_cancelled(); }
};

// The context from the runtime's record; the receiving end of the queue is left in `context`.
CommandActorContext command_actor_context(RuntimeContext& context, std::shared_ptr<const CommandActorHooks> hooks);

// Handles one command: analytics, effect handler, store change, post-apply effects; a failure
// is logged ("Failed to handle command: ...") and crash-reported, never passed on.
asio::awaitable<void> command_actor_handle_command(const CommandActorContext& context, store::GenericCommand command);

// The loop: takes commands until the stop is requested, then signals that it is done.
asio::awaitable<void> command_actor_loop(CommandActorContext context, runtime::CommandReceiver receiver,
                                         ShutdownSignal shutdown);

// Starts the loop on the context's executor, detached, and returns its handle.
CommandActorHandle start_command_actor(RuntimeContext context);
CommandActorHandle start_command_actor(RuntimeContext context, CommandActorHooks hooks);

}  // namespace ostrel::app::actors::command
