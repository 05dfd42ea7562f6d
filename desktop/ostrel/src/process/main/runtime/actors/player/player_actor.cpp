#include "process/main/runtime/actors/player/player_actor.hpp"

namespace ostrel::app::actors::player {

PlayerActorHandle spawn_player_actor(runtime::FramebufferRegistry, runtime::IpcManager, runtime::SharedPoolConsumerRef, runtime::CommandSender, runtime::StoreManagerHandle) {
  log_not_built(kActorName);
  return PlayerActorHandle{};
}

}  // namespace ostrel::app::actors::player
