#pragma once
// The handlers that bring media into a project or propose edits from it: the media import and
// its cancel, the background image import, the high-resolution file of a wallpaper background,
// and the screen zoom hints.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "process/main/runtime/actors/command/handlers/handlers.hpp"
#include "process/main/runtime/heuristics/screen_zoom.hpp"

namespace ostrel::app::actors::command::handlers {

// Imports one file into a project as a new medium: the import actor's `run_media_import`, or a
// test's script.
using MediaImporter = std::function<asio::awaitable<std::expected<store::Media, ContextError>>(
    std::filesystem::path file, std::string project_id, import_::ImportProgress on_progress)>;
MediaImporter media_importer(import_::ImportActor import);

// The one filter of the open dialogs for media: "Media files" (mp4, mov, jpg, jpeg, png).
dialog::FileDialogFilter media_files_filter();

struct MediaImportInput {
  std::string project_id;
  std::optional<std::string> file_path;
  std::optional<std::string> into_scene;
  bool add_to_timeline = false;
};
asio::awaitable<HandlerResult> handle_media_import(MediaImportInput input, dialog::DialogActorHandle dialog,
                                                   MediaImporter import, runtime::CommandSender sender);
asio::awaitable<HandlerResult> handle_media_import_cancel(std::int32_t task_id, import_::ImportActor import);

// The progress report of a running import: moves the notification's progress and puts the
// "Cancel" button for the import's task on it.
asio::awaitable<std::expected<void, ContextError>> report_media_import_progress(runtime::CommandSender sender,
                                                                               std::string notification_id,
                                                                               ::ostrel::task::TaskRequestId task_id,
                                                                               float progress);

// Whether a medium may be read at `location`: a regular file (no folder, device, fifo, and no
// link) that the import takes as media (its extension and its probe); else the reason.
std::expected<void, std::string> check_media_location(const std::filesystem::path& location);
// Whether a cursor tracking file may be read at `location`: a regular file, no link.
std::expected<void, std::string> check_regular_file(const std::filesystem::path& location);

// "media.location.update": the new location (and cursor tracking file) are checked on the pool
// for blocking work and the command is applied to the store only when they pass; otherwise the
// handler fails with the reason and the store keeps the medium as it was.
asio::awaitable<HandlerResult> handle_media_location_update(store::GenericCommand command,
                                                            runtime::StoreManagerHandle store_manager);

// Whether the file's name ends in png, jpg or jpeg, in any case.
bool is_background_image(const std::filesystem::path& file);

asio::awaitable<HandlerResult> handle_project_timeline_background_main_kind_import_from_media(
    std::string project_id, std::optional<std::string> file_path, Interaction interaction,
    runtime::StoreView store_view, dialog::DialogActorHandle dialog, MediaImporter import,
    runtime::CommandSender sender);

// Starts, for a Wallpaper background, the task that asks the wallpaper actor for the file and
// records its path in the project; any other kind starts nothing. The task ends quietly when the
// project is closed first, and a path that arrives for a closed project is dropped.
void spawn_high_res_wallpaper_resolution(const store::BackgroundKind& main_kind, wallpaper::WallpaperActorHandle wallpaper,
                                         std::string project_id, runtime::StoreManagerHandle store_manager,
                                         runtime::CommandSender sender, asio::any_io_executor executor);
asio::awaitable<HandlerResult> resolve_high_res_wallpaper_path(std::string wallpaper_id, std::string project_id,
                                                               wallpaper::WallpaperActorHandle wallpaper,
                                                               runtime::StoreManagerHandle store_manager,
                                                               runtime::CommandSender sender);

asio::awaitable<HandlerResult> handle_project_timeline_screen_zoom_hints(
    std::string project_id, std::optional<store::TimelineRange> range, Interaction interaction,
    runtime::StoreView store_view, runtime::CommandSender sender,
    heuristics::CursorPressLoader loader = heuristics::load_cursor_pressed_segments);

}  // namespace ostrel::app::actors::command::handlers
