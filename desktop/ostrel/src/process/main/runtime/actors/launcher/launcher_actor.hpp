#pragma once
// The launcher actor: hands a file (shown selected in its folder), a folder or a web address to
// the desktop. A handle only: each operation runs in the caller's task, and the program it starts
// (xdg-open, or the file manager's ShowItems call over D-Bus) runs with an argument vector, never
// a shell, on the pool for blocking work, so no runtime thread waits for it. Only http, https and
// mailto addresses are opened. Nothing is logged here: the caller logs the error.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "ostrel/shell/launch.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::launcher {

inline constexpr std::string_view kOpenFileInFolderFailed = "failed to open file in folder from launcher actor";
inline constexpr std::string_view kOpenFolderFailed = "failed to open folder from launcher actor";
inline constexpr std::string_view kOpenUrlFailed = "failed to open URL from launcher actor";

struct LauncherActorHandle {
  // How programs are started; the system's unless a test records them.
  shell::Launcher launch = shell::system_launcher();
};

asio::awaitable<std::expected<void, ContextError>> launcher_open_file_in_folder(LauncherActorHandle handle,
                                                                               std::filesystem::path path);
asio::awaitable<std::expected<void, ContextError>> launcher_open_folder(LauncherActorHandle handle,
                                                                       std::filesystem::path path);
asio::awaitable<std::expected<void, ContextError>> launcher_open_url(LauncherActorHandle handle, std::string url);

}  // namespace ostrel::app::actors::launcher
