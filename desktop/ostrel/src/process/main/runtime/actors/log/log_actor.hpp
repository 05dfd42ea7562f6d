#pragma once
// The log actor: serves the log sessions to the pages.
// It is a value built from other handles; its work is not built yet, so its start-up step is
// skipped and every request fails with "Log actor is not available".

#include <array>

#include "process/main/runtime/actors/handle.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app::actors::log {

inline constexpr std::string_view kActorName = "Log";


struct LogActor {
  bool built = false;
  // Absent while the actor is not built.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return built; }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 2> kResourceTags = {"get_logs", "list_log_sessions"};

LogActor build_log_actor();

}  // namespace ostrel::app::actors::log
