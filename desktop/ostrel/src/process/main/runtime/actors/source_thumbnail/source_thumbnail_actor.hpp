#pragma once
// The source thumbnail actor: answers the pages' "source_thumbnail/<source_id>" route of the
// resource protocol with a PNG still of that capture source (content type "image/png"), made by
// one "source_thumbnail" task of low priority run through the task actor's manager. A request
// without a source id is answered 400 "Missing 'source_id' parameter" and starts no task; the id
// itself is handed to the task unchanged, which looks it up among the current sources. A failed
// task is answered 500 with its text. It is a value built from the task actor's handle and holds
// nothing but its resource handler; the runtime registers a shared copy at start-up.

#include <array>
#include <optional>

#include "ostrel/task/manager.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "window/window_manager.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::source_thumbnail {

inline constexpr std::string_view kActorName = "Source thumbnail";

struct SourceThumbnailActor {
  bool built = false;
  // The handler of the "source_thumbnail" route that the runtime registers with the resource
  // protocol.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return built; }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 1> kResourceTags = {"source_thumbnail"};

struct SourceThumbnailActorOptions {
  // The task manager that runs the "source_thumbnail" tasks; the task actor's when none is given.
  // While neither exists a request is answered 500 "No executor found for task source_thumbnail".
  std::optional<::ostrel::task::TaskManager> task_manager;
};

SourceThumbnailActor build_source_thumbnail_actor(task::TaskActorHandle task, SourceThumbnailActorOptions options = {});

}  // namespace ostrel::app::actors::source_thumbnail
