#pragma once
// The project actor: creates, opens, saves and closes projects.
// It serves a bounded request queue of 32; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Project actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "process/main/runtime/actors/player/mod.hpp"
#include "process/main/runtime/actors/playback/mod.hpp"

namespace ostrel::app::actors::project {

inline constexpr std::string_view kActorName = "Project";
inline constexpr size_t kRequestCapacity = 32;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct ProjectActorRequest {};

struct ProjectActorHandle {
  RequestSender<ProjectActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

ProjectActorHandle spawn_project_actor(runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager, runtime::StoreView store_view, task::TaskActorHandle task, player::PlayerActorHandle player, playback::PlaybackActorHandle playback);

}  // namespace ostrel::app::actors::project
