// The export cancels, the recordings export and the development render-timeline export.
#include "process/main/runtime/actors/command/handlers/export_tasks.hpp"

#include <utility>

#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/export.hpp"

namespace ostrel::app::actors::command::handlers {

// Shared by the kinds of export; the kind goes along with the id to tell the export actor which
// task is meant.
asio::awaitable<HandlerResult> handle_export_cancel(export_::ExportKind kind, std::int32_t task_id,
                                                    export_::ExportActorHandle export_) {
  // The command carries a signed number, so negative values are refused before the cast. Zero
  // passes.
  if (task_id < 0) co_return handler_error("unable to convert task id from command to TaskRequestId");
  auto cancelled = co_await export_::cancel_export(export_, kind, static_cast<::ostrel::task::TaskRequestId>(task_id));
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> handle_project_export_recordings(std::string project_id,
                                                                store::ExportRecordingsOptions options,
                                                                dialog::DialogActorHandle dialog,
                                                                export_::ExportActorHandle export_,
                                                                runtime::CommandSender sender) {
  // Serves as a precondition: without a Videos folder the handler ends before the picker is shown.
  // The path itself is not used, as the export goes to the folder the user picks.
  auto videos = videos_folder();
  if (!videos) co_return handler_error("Failed to obtain the default video directory for the current user.");
  // The folder picker starts where the platform's picker last was: it takes no starting folder.
  std::optional<std::string> title = "Export Recordings";
  auto chosen = co_await dialog::show_pick_folder_dialog(dialog, std::move(title));
  if (!chosen) co_return handler_error(chosen.error().message);
  if (!*chosen) co_return HandlerResult{};  // dismissed: the page's dialog stays open

  // The project id is passed without a move because the close command below still needs it.
  auto started = co_await export_::start_recordings_export(export_, project_id, **chosen, std::move(options));
  if (!started) co_return std::unexpected(std::move(started.error()));
  // Sent after the export has started. If the start fails, the handler has returned already and
  // the page's dialog stays open with its options.
  store::GenericCommand close = runtime::command_of(store::cmd::ProjectExportRecordingsDialogClose{});
  close.scope = store::Scope(store::ProjectScope{std::move(project_id)});
  co_return co_await send_command(sender, std::move(close));
}

// Has no fallback location, unlike the video export: a dialog that fails ends the command with its
// error.
asio::awaitable<HandlerResult> handle_dev_export_render_timeline(std::string project_id,
                                                                 dialog::DialogActorHandle dialog,
                                                                 export_::ExportActorHandle export_) {
  // No suggested name, no file filter and no starting folder.
  dialog::SaveFileDialogParams params{"Export Dev Render Timeline", "", {}, std::nullopt};
  auto answer = co_await dialog::show_save_file_dialog(dialog, std::move(params));
  if (!answer) co_return handler_error(answer.error().message);
  // A dismissed dialog is logged as a warning but still counts as success, and no export is
  // started.
  if (!*answer) {
    log::warn(kCommandTarget, "No output path in dev export render timeline command");
    co_return HandlerResult{};
  }
  std::string path = (*answer)->string();
  auto started = co_await export_::start_dev_render_timeline_export(export_, std::move(project_id), std::move(path));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return HandlerResult{};
}

}  // namespace ostrel::app::actors::command::handlers
