#include "process/main/runtime/actors/recovery/recovery_actor.hpp"

namespace ostrel::app::actors::recovery {

RecoveryActorHandle spawn_recovery_actor(runtime::StoreManagerHandle, task::TaskActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return RecoveryActorHandle{};
}

}  // namespace ostrel::app::actors::recovery
