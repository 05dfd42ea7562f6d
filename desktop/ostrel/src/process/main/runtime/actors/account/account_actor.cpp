#include "process/main/runtime/actors/account/account_actor.hpp"

namespace ostrel::app::actors::account {

AccountActorHandle spawn_account_actor(runtime::CommandSender) {
  log_not_built(kActorName);
  return AccountActorHandle{};
}

}  // namespace ostrel::app::actors::account
