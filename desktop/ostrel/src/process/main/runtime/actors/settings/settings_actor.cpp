#include "process/main/runtime/actors/settings/settings_actor.hpp"

namespace ostrel::app::actors::settings {

void spawn_settings_actor(runtime::StoreManagerHandle, runtime::CommandSender, task::TaskActorHandle) {
  log_not_built(kActorName);
}

}  // namespace ostrel::app::actors::settings
