#include "process/main/runtime/actors/update/update_actor.hpp"

namespace ostrel::app::actors::update {

UpdateActorHandle spawn_update_actor(runtime::CommandSender) {
  log_not_built(kActorName);
  return UpdateActorHandle{};
}

}  // namespace ostrel::app::actors::update
