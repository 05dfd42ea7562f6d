/*
 * Finds the folder where projects live and a path for a new project in it. projects_directory
 * waits for the settings and picks the override or the default folder; project_folder_path passes
 * that folder to unique_project_path, which checks the name.
 */
#include "process/main/runtime/actors/path/path_actor.hpp"

#include <optional>

#include "ostrel/folders/folders.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/project/bundle.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::path {

namespace fs = std::filesystem;

PathActorHandle build_path_actor(runtime::StoreView store_view, async::Clock clock) {
  PathActorHandle handle{std::move(store_view), std::move(clock), {}};
  // The field starts empty and is filled here; projects_directory calls it unchecked, so a handle
  // built elsewhere has to set it too.
  handle.default_dir = []() -> std::expected<fs::path, ContextError> {
    auto dir = folders::default_projects_dir();
    if (!dir) return std::unexpected(ContextError::of(dir.error().text()));
    return *dir;
  };
  return handle;
}

asio::awaitable<std::expected<fs::path, ContextError>> projects_directory(PathActorHandle handle) {
  using Chosen = Condition<std::optional<std::string>>;
  auto loaded = [view = handle.store_view]() -> asio::awaitable<Chosen> {
    auto store = co_await view.store->read();
    // Without this, settings still loading would look like settings with no override.
    if (!store->root.settings.loaded) co_return Chosen::not_ready();
    co_return Chosen::ready(store->root.settings.override_projects_dir);
  };
  auto chosen = co_await wait_for_condition(handle.clock, kSettingsWait, std::move(loaded));
  if (!chosen) co_return std::unexpected(std::move(chosen.error()));
  // Two layers: the error case has returned above, and an empty optional here means no override is
  // set.
  if (const auto& override_dir = *chosen) {
    std::error_code ec;
    // With the error code, a failed lookup gives false instead of throwing, and so ends in the
    // default folder.
    if (fs::is_directory(*override_dir, ec)) co_return fs::path(*override_dir);
    ::ostrel::log::error(kTarget,
               "Override projects directory is not valid (does not exist or is not a directory): {}. Using default "
               "directory.",
               *override_dir);
  }
  co_return handle.default_dir();
}

asio::awaitable<std::expected<fs::path, ContextError>> unique_project_path(fs::path base, std::string name,
                                                                          bool create) {
  // The name has to be a single path component: "a/b" or ".." would lead out of base or below it,
  // so they are refused before any path is built.
  if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..")
    co_return std::unexpected(ContextError::of("Invalid project name: " + name));
  co_return project::unique_project_folder_path(base, name, create);
}

asio::awaitable<std::expected<fs::path, ContextError>> project_folder_path(PathActorHandle handle, std::string name,
                                                                          bool create) {
  auto dir = co_await projects_directory(std::move(handle));
  // A failed wait or default folder ends the call here, before the name is looked at.
  if (!dir) co_return std::unexpected(std::move(dir.error()));
  co_return co_await unique_project_path(std::move(*dir), std::move(name), create);
}

}  // namespace ostrel::app::actors::path
