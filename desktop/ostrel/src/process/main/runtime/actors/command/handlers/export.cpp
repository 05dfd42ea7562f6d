// The start of a video export from the page's request.
#include "process/main/runtime/actors/command/handlers/export.hpp"

#include <filesystem>
#include <utility>

#include "ostrel/folders/folders.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::command::handlers {

namespace fs = std::filesystem;

// The error code overload does not throw: a folder that cannot be examined counts as missing. The
// export handlers use this both as a precondition and as the place for a fallback file.
std::optional<fs::path> videos_folder() {
  auto folder = folders::user_dir("XDG_VIDEOS_DIR");
  std::error_code ec;
  if (!folder || !fs::is_directory(*folder, ec)) return std::nullopt;
  return folder;
}

asio::awaitable<HandlerResult> handle_project_export_video(ExportVideoInput input, runtime::StoreView store_view,
                                                           export_::ExportActorHandle export_,
                                                           dialog::DialogActorHandle dialog) {
  // Copied out so that the store read is over before the save dialog waits for the user.
  std::optional<std::string> name;
  {
    auto store = co_await store_view.store->read();
    if (auto found = store->root.projects.find(input.project_id); found != store->root.projects.end())
      name = found->second.name;
  }
  if (!name) co_return handler_error("Project not found for export video command");
  // A project with an empty name is suggested as "Untitled.mp4" in the dialog.
  const std::string base = name->empty() ? std::string("Untitled") : *name;

  std::optional<fs::path> destination;
  std::optional<std::string> dialog_error;
  // Three ways out: a destination, an error text that leads to the fallback, or a cancel that ends
  // the handler.
  if (auto videos = videos_folder(); !videos) {
    dialog_error = "Failed to obtain the default video directory for the current user.";
  } else {
    dialog::SaveFileDialogParams params{"Export Video", folders::sanitize_file_name(base + ".mp4"),
                                        {dialog::FileDialogFilter{"MP4 Video", {"mp4"}}}, *videos};
    auto answer = co_await dialog::show_save_file_dialog(dialog, std::move(params));
    if (!answer) dialog_error = answer.error().message;
    else if (!*answer) co_return HandlerResult{};  // cancelled: nothing happens, nothing is logged
    else destination = **answer;
  }
  if (dialog_error) {
    log::error(kCommandTarget, "Error showing save export video dialog: {}, falling back to Movies folder",
               *dialog_error);
    // Looked up again because the missing folder may be the very reason for being here; then the
    // export ends with an error. After a dialog failure the folder normally exists and receives
    // the file.
    auto videos = videos_folder();
    if (!videos) co_return handler_error("Unable to get movies directory for fallback export video location");
    // Asks for a path not yet taken, since no dialog has let the user agree to replace a file.
    auto fallback = folders::unique_file_path(*videos, folders::sanitize_file_name_underscore(base), "mp4");
    if (!fallback) co_return handler_error(fallback.error().text());
    destination = *fallback;
    log::info(kCommandTarget, "Falling back to export video path: {}", destination->string());
  }

  // The destination is set by now: each path that leaves it empty has returned above.
  auto started = co_await export_::start_video_export(export_, std::move(input.project_id), destination->string(),
                                                      input.resolution_multiplier, input.fps, std::move(input.range));
  if (!started) co_return std::unexpected(std::move(started.error()));
  co_return HandlerResult{};
}

}  // namespace ostrel::app::actors::command::handlers
