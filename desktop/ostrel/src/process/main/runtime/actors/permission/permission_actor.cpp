#include "process/main/runtime/actors/permission/permission_actor.hpp"

namespace ostrel::app::actors::permission {

PermissionActorHandle spawn_permission_actor(task::TaskActorHandle, runtime::CommandSender, source_detect::SourceDetectActorHandle, runtime::StoreManagerHandle) {
  log_not_built(kActorName);
  return PermissionActorHandle{};
}

}  // namespace ostrel::app::actors::permission
