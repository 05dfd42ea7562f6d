#include "process/main/runtime/actors/activity/mod.hpp"

namespace ostrel::app::actors::activity {

void spawn_activity_actor(runtime::StoreManagerHandle, runtime::CommandSender) {
  log_not_built(kActorName);
}

}  // namespace ostrel::app::actors::activity
