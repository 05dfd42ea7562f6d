/*
 * Starts no coroutine: it logs that the actor is not built and returns a default handle, whose
 * requests fail.
 */
#include "process/main/runtime/actors/project/mod.hpp"

namespace ostrel::app::actors::project {

ProjectActorHandle spawn_project_actor(runtime::CommandSender, runtime::StoreManagerHandle, runtime::StoreView, task::TaskActorHandle, player::PlayerActorHandle, playback::PlaybackActorHandle) {
  log_not_built(kActorName);
  return ProjectActorHandle{};
}

}  // namespace ostrel::app::actors::project
