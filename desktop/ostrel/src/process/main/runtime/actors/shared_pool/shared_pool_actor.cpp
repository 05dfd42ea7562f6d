#include "process/main/runtime/actors/shared_pool/shared_pool_actor.hpp"

namespace ostrel::app::actors::shared_pool {

void spawn_shared_pool_actor(runtime::SharedPoolConsumerRef) {
  log_not_built(kActorName);
}

}  // namespace ostrel::app::actors::shared_pool
