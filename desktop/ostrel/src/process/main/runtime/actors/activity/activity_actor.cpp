#include "process/main/runtime/actors/activity/activity_actor.hpp"

namespace ostrel::app::actors::activity {

void spawn_activity_actor(runtime::StoreManagerHandle, runtime::CommandSender) {
  log_not_built(kActorName);
}

}  // namespace ostrel::app::actors::activity
