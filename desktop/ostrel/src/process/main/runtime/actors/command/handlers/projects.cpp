// Project close, delete and contents delete through the project actor, the scene merge, the
// capture restart and the menus.
#include "process/main/runtime/actors/command/handlers/projects.hpp"

#include <filesystem>
#include <utility>

#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/command/handlers/handlers.hpp"

namespace ostrel::app::actors::command::handlers {

namespace cmd = store::cmd;

namespace {

// Carries out requests on existing projects, along with small requests to the capture and menu
// actors. Rename and duplicate hand the actor's answer to prepare_project, so the resulting
// project goes through the same steps as one just opened. The two deletions put a warning dialog
// in front of the work and touch nothing until the answer is Ok; any other answer ends them with
// success, as a declined request is no error. The remaining handlers build one command or request,
// pass it on and return the result of sending it.
constexpr std::string_view kDeleteProjectDescription =
    "Are you REALLY sure you want to delete this project? THE ACTION IS IRREVERSIBLE.";

// The name the delete dialog shows: the open or recent project's name, else the folder's name.
std::string project_label(const store::Root& root, const std::optional<std::string>& id,
                          const std::optional<std::string>& path) {
  // An open project with an empty name does not end the search: the recent projects and then the
  // folder are still tried.
  if (id) {
    if (auto found = root.projects.find(*id); found != root.projects.end() && !found->second.name.empty())
      return found->second.name;
  }
  for (const auto& recent : root.app.recent_projects.projects) {
    // A match on either the id or the path is enough, so a request that carries only one of them
    // still finds its entry. An entry without a usable name is passed over and the loop goes on.
    const bool same = (id && recent.id == *id) || (path && recent.path == *path);
    if (same && recent.name && !recent.name->empty()) return *recent.name;
  }
  if (path) {
    const std::filesystem::path folder(*path);
    // A path with a trailing separator has an empty last component, so its parent is asked
    // instead: both "/a/Demo" and "/a/Demo/" give "Demo". For the root "/" both attempts are
    // empty, and the path itself is returned below.
    const std::string name = folder.filename().empty() ? folder.parent_path().filename().string()
                                                       : folder.filename().string();
    if (!name.empty()) return name;
    return *path;
  }
  // Reached only without a path. With no id either the label is empty, which the delete dialog
  // takes as a sign to leave the project line out.
  return id.value_or("");
}

}  // namespace

asio::awaitable<HandlerResult> handle_project_close(std::string project_id, project::ProjectActorHandle project) {
  auto closed = co_await project.close_project(std::move(project_id));
  if (!closed) log::error(kCommandTarget, "Failed to close project: {}", closed.error().text());
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> handle_project_rename(std::optional<std::string> project_path,
                                                     std::optional<std::string> project_id, std::string new_name,
                                                     project::ProjectActorHandle project,
                                                     ProjectPreparation preparation) {
  project::RenameProjectParams params;
  // An absent path leaves the field unset, so the actor can tell it from an empty path.
  if (project_path) params.project_path = std::filesystem::path(*project_path);
  params.project_id = std::move(project_id);
  params.new_name = std::move(new_name);
  auto renamed = co_await project.rename_project(std::move(params));
  if (!renamed) co_return std::unexpected(std::move(renamed.error()));
  co_return co_await prepare_project(preparation, std::move(*renamed));
}

asio::awaitable<HandlerResult> handle_project_duplicate(std::optional<std::string> project_path,
                                                        std::optional<std::string> project_id,
                                                        project::ProjectActorHandle project,
                                                        ProjectPreparation preparation) {
  std::optional<std::filesystem::path> path;
  if (project_path) path = std::filesystem::path(*project_path);
  auto copied = co_await project.duplicate_project(std::move(path), std::move(project_id));
  if (!copied) co_return std::unexpected(std::move(copied.error()));
  // The metadata is that of the new copy, so the copy is prepared and not the project it was made
  // from.
  co_return co_await prepare_project(preparation, std::move(*copied));
}

asio::awaitable<HandlerResult> handle_project_delete(std::optional<std::string> project_id,
                                                     std::optional<std::string> project_path,
                                                     runtime::StoreView store_view, dialog::DialogActorHandle dialog,
                                                     project::ProjectActorHandle project) {
  // The label is built as a string of its own inside the block, so the store is not held for
  // reading while the dialog waits for the user, which can take any length of time.
  std::string label;
  {
    auto store = co_await store_view.store->read();
    label = project_label(store->root, project_id, project_path);
  }
  // The page names the project; the dialog says which one, so the user confirms that project.
  std::string description(kDeleteProjectDescription);
  if (!label.empty()) description += "\n\nProject: " + label;
  dialog::MessageDialogParams params{"Delete project?", std::move(description), dialog::MessageDialogLevel::Warning,
                                     dialog::MessageDialogButtons::OkCancel, true};
  auto answer = co_await dialog::show_message_dialog(dialog, std::move(params));
  if (!answer) co_return handler_error(answer.error().message);
  if (*answer != dialog::DialogAnswer::Ok) co_return HandlerResult{};

  std::optional<std::filesystem::path> path;
  if (project_path) path = std::filesystem::path(*project_path);
  // Both the id and the path are passed on as they came, either of which may be absent. They are
  // moved only now because the label above was made from them.
  auto deleted = co_await project.delete_project(std::move(project_id), std::move(path));
  if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  // The refresh is started only after a successful deletion and is not awaited, so the handler can
  // end before the list of recent projects is up to date.
  project.spawn_recent_projects_refresh();
  co_return HandlerResult{};
}

asio::awaitable<HandlerResult> handle_project_contents_delete(std::string project_id, bool delete_medias,
                                                              bool delete_takes, dialog::DialogActorHandle dialog,
                                                              project::ProjectActorHandle project,
                                                              runtime::CommandSender sender) {
  std::string what;
  // The wording is chosen from the flags and used in both the title and the text: with only
  // delete_medias set the title reads "Delete ALL medias?". With neither flag set there is nothing
  // to delete, and the request fails before a dialog is shown.
  if (delete_medias && delete_takes) what = "medias and takes";
  else if (delete_medias) what = "medias";
  else if (delete_takes) what = "takes";
  else co_return handler_error("Invalid delete project contents command");

  dialog::MessageDialogParams params{
      "Delete ALL " + what + "?",
      "Are you REALLY sure you want to delete all " + what + " in the project? THE ACTION IS IRREVERSIBLE.",
      dialog::MessageDialogLevel::Warning, dialog::MessageDialogButtons::OkCancel, true};
  auto answer = co_await dialog::show_message_dialog(dialog, std::move(params));
  if (!answer) co_return handler_error(answer.error().message);
  if (*answer != dialog::DialogAnswer::Ok) co_return HandlerResult{};

  // The files go first, so that a failure here returns before the store is told to drop its
  // contents. The id is passed without a move because the scope of the command below still needs
  // it. Takes have no step of their own here; their flag travels with the command.
  if (delete_medias) {
    auto deleted = co_await project.delete_project_medias(project_id);
    if (!deleted) co_return std::unexpected(std::move(deleted.error()));
  }
  store::GenericCommand remove = runtime::command_of(cmd::ProjectContentsDelete{delete_medias, delete_takes});
  remove.scope = store::Scope(store::ProjectScope{std::move(project_id)});
  co_return co_await send_command(sender, std::move(remove));
}

asio::awaitable<HandlerResult> handle_project_scene_merge_with_previous(std::optional<store::Scope> scope,
                                                                        std::optional<std::uint32_t> interaction,
                                                                        runtime::CommandSender sender) {
  store::GenericCommand merge = runtime::command_of(cmd::ProjectSceneMergeWithPrevious{});
  // The scope is forwarded as it came, so a request without one yields a command without one.
  merge.scope = std::move(scope);
  merge.interaction = interaction;
  co_return co_await send_command(sender, std::move(merge));
}

asio::awaitable<HandlerResult> handle_capture_restart(local_capture::LocalCaptureActorHandle local_capture,
                                                      std::string log_line) {
  // The line is written before the request is queued, so it announces the restart and does not
  // confirm it. An empty string means that nothing is logged.
  if (!log_line.empty()) log::info(kCommandTarget, "{}", log_line);
  local_capture::LocalCaptureActorRequest restart{local_capture::request::Restart{}};
  co_return co_await queue_to(local_capture.requests, std::move(restart));
}

asio::awaitable<HandlerResult> handle_menu_show(std::uint32_t window, menu::MenuActorHandle menu) {
  menu::MenuActorRequest show{menu::request::ShowMenu{window}};
  co_return co_await queue_to(menu.requests, std::move(show));
}

asio::awaitable<HandlerResult> handle_context_menu_show(std::uint32_t window, store::Menu items,
                                                        menu::MenuActorHandle menu) {
  menu::MenuActorRequest show{menu::request::ShowContextMenu{window, std::move(items)}};
  co_return co_await queue_to(menu.requests, std::move(show));
}

}  // namespace ostrel::app::actors::command::handlers
