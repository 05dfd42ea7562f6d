#include "process/main/runtime/actors/playback/playback_actor.hpp"

namespace ostrel::app::actors::playback {

PlaybackActorHandle spawn_playback_actor(runtime::FramebufferRegistry, runtime::IpcManager, runtime::SharedPoolConsumerRef, runtime::StoreManagerHandle, runtime::CommandSender, task::TaskActorHandle) {
  log_not_built(kActorName);
  return PlaybackActorHandle{};
}

}  // namespace ostrel::app::actors::playback
