#pragma once
// The background kind a page switches to, quitting the application, and the diagnostics archive.
#include <asio/awaitable.hpp>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "process/main/runtime/actors/command/dispatch.hpp"

namespace ostrel::app::actors::command::handlers {

// Completes the details the page left out from what the user last chose for that kind (or fixed
// defaults), then sets the project's background and remembers the choice in the activity.
asio::awaitable<HandlerResult> handle_project_timeline_background_main_kind_update(
    std::string project_id, runtime::StoreView store_view, store::BackgroundKindUpdate main_kind,
    std::optional<std::uint32_t> interaction, wallpaper::WallpaperActorHandle wallpaper, runtime::CommandSender sender,
    runtime::StoreManagerHandle store_manager);

// The resolution of the above alone. The caller holds the store's read lock.
store::BackgroundKind resolve_background_kind(const store::Root& root, const std::string& project_id,
                                              const store::BackgroundKindUpdate& update);

// Closes every open project (a failure is logged and the exit goes on), then asks the window
// actor to end the application.
asio::awaitable<HandlerResult> handle_exit(project::ProjectActorHandle project, window::WindowActorHandle window);

// Writes a diagnostics archive into the Documents folder under one notification, from
// "Exporting diagnostics..." to its success or failure. A page's request (`picked` set) may
// attach only files that the user chose in the feedback attachment picker: any other path fails
// the export, with nothing written, as an attachment the archive cannot take does. The program's
// own request (`picked` null) attaches its paths as they come.
asio::awaitable<HandlerResult> handle_export_diagnostics(std::optional<std::string> message,
                                                         std::vector<std::string> attachment_paths,
                                                         DiagnosticsExport exporter, runtime::CommandSender sender,
                                                         std::shared_ptr<feedback_report::PickedAttachments> picked);

}  // namespace ostrel::app::actors::command::handlers
