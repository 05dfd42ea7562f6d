#pragma once
// The fonts actor: answers the pages' "fonts" route of the resource protocol with the families of
// the installed fonts, as a JSON array of strings in the order the "list_fonts" task gives them
// (content type "application/json"; parameters after the tag are ignored). It is a value built
// from the task actor's handle and holds nothing but its resource handler: every request runs one
// task of low priority through the task actor's manager, and a failed task is answered 500 with
// its text. The runtime hands it to the resource protocol at start-up and keeps no copy.

#include <array>
#include <optional>

#include "ostrel/task/manager.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "window/window_manager.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::fonts {

inline constexpr std::string_view kActorName = "Fonts";

struct FontsActor {
  bool built = false;
  // The handler of the "fonts" route that the runtime registers with the resource protocol.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return built; }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 1> kResourceTags = {"fonts"};

struct FontsActorOptions {
  // The task manager that runs the "list_fonts" tasks; the task actor's when none is given. While
  // neither exists a request is answered 500 "No executor found for task list_fonts".
  std::optional<::ostrel::task::TaskManager> task_manager;
};

FontsActor build_fonts_actor(task::TaskActorHandle task, FontsActorOptions options = {});

}  // namespace ostrel::app::actors::fonts
