#include "process/main/runtime/actors/media/media_actor.hpp"

namespace ostrel::app::actors::media {

MediaActorHandle spawn_media_actor(runtime::StoreManagerHandle, task::TaskActorHandle, recovery::RecoveryActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return MediaActorHandle{};
}

}  // namespace ostrel::app::actors::media
