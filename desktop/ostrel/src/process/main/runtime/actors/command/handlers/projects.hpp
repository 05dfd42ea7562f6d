#pragma once
// The project handlers that go through the project actor (close, delete, contents delete), the
// scene merge, and the small forwarders of the capture restart and the menus.
#include <asio/awaitable.hpp>

#include <optional>
#include <string>

#include "process/main/runtime/actors/command/dispatch.hpp"
#include "process/main/runtime/actors/command/handlers/project_prepare.hpp"

namespace ostrel::app::actors::command::handlers {

// Closes the project; a failure is logged here ("Failed to close project: ...") and the task
// still ends with success.
asio::awaitable<HandlerResult> handle_project_close(std::string project_id, project::ProjectActorHandle project);

// Renames or duplicates the project named by its folder, its id or both (the project actor
// chooses), then prepares the renamed project or the new copy.
asio::awaitable<HandlerResult> handle_project_rename(std::optional<std::string> project_path,
                                                     std::optional<std::string> project_id, std::string new_name,
                                                     project::ProjectActorHandle project,
                                                     ProjectPreparation preparation);
asio::awaitable<HandlerResult> handle_project_duplicate(std::optional<std::string> project_path,
                                                        std::optional<std::string> project_id,
                                                        project::ProjectActorHandle project,
                                                        ProjectPreparation preparation);

// Asks, naming the project, then deletes it through the project actor (which accepts only a
// project bundle folder) and refreshes the recent projects.
asio::awaitable<HandlerResult> handle_project_delete(std::optional<std::string> project_id,
                                                     std::optional<std::string> project_path,
                                                     runtime::StoreView store_view, dialog::DialogActorHandle dialog,
                                                     project::ProjectActorHandle project);

// Asks, deletes the media files first when asked for, then removes the contents from the store.
asio::awaitable<HandlerResult> handle_project_contents_delete(std::string project_id, bool delete_medias,
                                                              bool delete_takes, dialog::DialogActorHandle dialog,
                                                              project::ProjectActorHandle project,
                                                              runtime::CommandSender sender);

// Sends the store's merge with the request's scope and interaction (its transaction is dropped).
asio::awaitable<HandlerResult> handle_project_scene_merge_with_previous(std::optional<store::Scope> scope,
                                                                        std::optional<std::uint32_t> interaction,
                                                                        runtime::CommandSender sender);

// "Restarting ..." lines for the follow-ups of the sync-adjustment settings; none for the request.
asio::awaitable<HandlerResult> handle_capture_restart(local_capture::LocalCaptureActorHandle local_capture,
                                                      std::string log_line);

asio::awaitable<HandlerResult> handle_menu_show(std::uint32_t window, menu::MenuActorHandle menu);
asio::awaitable<HandlerResult> handle_context_menu_show(std::uint32_t window, store::Menu items,
                                                        menu::MenuActorHandle menu);

}  // namespace ostrel::app::actors::command::handlers
