#include "process/main/runtime/actors/wizard/wizard_actor.hpp"

namespace ostrel::app::actors::wizard {

void spawn_wizard_actor(runtime::StoreManagerHandle, runtime::CommandSender) {
  log_not_built(kActorName);
}

}  // namespace ostrel::app::actors::wizard
