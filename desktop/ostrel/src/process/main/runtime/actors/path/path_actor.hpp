#pragma once
// The path actor: where projects live on disk. A handle only (no task, no queue): its operations
// run in the caller's task and read the settings through the store.
//
// - `projects_directory`: waits (at most 5 s) for the settings to be loaded, then answers the
//   folder chosen in the settings when it is an existing folder, else the default folder
//   ($HOME/Ostrel Projects, created when missing).
// - `unique_project_path`: the first free "<name>.otprojbundle", "<name> 2.otprojbundle" ...
//   "<name> 100.otprojbundle" in a folder, made when asked.
// - `project_folder_path`: the two together.
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "ostrel/async/clock.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::path {

inline constexpr std::string_view kActorName = "Path";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::path";
inline constexpr std::chrono::seconds kSettingsWait{5};

struct PathActorHandle {
  runtime::StoreView store_view;
  async::Clock clock;
  // The folder used when the settings choose none; $HOME/Ostrel Projects unless a test says otherwise.
  std::function<std::expected<std::filesystem::path, ContextError>()> default_dir;
};

PathActorHandle build_path_actor(runtime::StoreView store_view, async::Clock clock = async::Clock::steady());

asio::awaitable<std::expected<std::filesystem::path, ContextError>> projects_directory(PathActorHandle handle);

// `name` must be a plain folder name: one with a path separator, a NUL, or "." / ".." (which
// would put the bundle outside `base`) is refused with "Invalid project name: " and the name.
asio::awaitable<std::expected<std::filesystem::path, ContextError>> unique_project_path(std::filesystem::path base,
                                                                                       std::string name, bool create);

asio::awaitable<std::expected<std::filesystem::path, ContextError>> project_folder_path(PathActorHandle handle,
                                                                                       std::string name, bool create);

}  // namespace ostrel::app::actors::path
