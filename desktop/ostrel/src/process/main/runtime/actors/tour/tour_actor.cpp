#include "process/main/runtime/actors/tour/tour_actor.hpp"

namespace ostrel::app::actors::tour {

void spawn_tour_actor(runtime::StoreManagerHandle, runtime::CommandSender) {
  log_not_built(kActorName);
}

}  // namespace ostrel::app::actors::tour
