#pragma once
// The source thumbnail actor: serves thumbnails of capture sources.
// It is a value built from other handles; its work is not built yet, so its start-up step is
// skipped and every request fails with "Source thumbnail actor is not available".

#include <array>

#include "process/main/runtime/actors/handle.hpp"
#include "window/window_manager.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::source_thumbnail {

inline constexpr std::string_view kActorName = "Source thumbnail";


struct SourceThumbnailActor {
  bool built = false;
  // Absent while the actor is not built.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return built; }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 1> kResourceTags = {"source_thumbnail"};

SourceThumbnailActor build_source_thumbnail_actor(task::TaskActorHandle task);

}  // namespace ostrel::app::actors::source_thumbnail
