#pragma once
// The log actor: lets the pages read the application's own logs through the resource protocol.
// "list_log_sessions" answers the sessions of the logs folder (one per run of the main process),
// oldest first; "get_logs" with a session id answers every record of that session. Both are
// compact JSON arrays ("application/json"). The handler keeps no state: every request lists the
// sessions again. Reading a session that is still being written stops one second after reading
// began, with the records readable by then. The work runs on the blocking pool.

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "process/main/runtime/actors/handle.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app::actors::log {

inline constexpr std::string_view kActorName = "Log";
inline constexpr std::string_view kLogActorTarget = "ostrel::process::main::runtime::actors::log";
// How long "get_logs" goes on reading a session whose files may still grow.
inline constexpr std::chrono::seconds kLiveReadLimit{1};

struct LogActor {
  bool built = false;
  // Absent while the actor is not built.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return built; }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 2> kResourceTags = {"get_logs", "list_log_sessions"};

struct LogActorOptions {
  // The folder that holds one sub-folder per session; the application's logs folder when empty.
  std::function<std::expected<std::filesystem::path, std::string>()> logs_dir;
  std::chrono::milliseconds live_read_limit = kLiveReadLimit;
};

LogActor build_log_actor(LogActorOptions options = {});

}  // namespace ostrel::app::actors::log
