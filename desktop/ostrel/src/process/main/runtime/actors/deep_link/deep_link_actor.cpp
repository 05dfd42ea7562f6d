#include "process/main/runtime/actors/deep_link/deep_link_actor.hpp"

namespace ostrel::app::actors::deep_link {

DeepLinkActorHandle spawn_deep_link_actor(runtime::CommandSender) {
  log_not_built(kActorName);
  return DeepLinkActorHandle{};
}

}  // namespace ostrel::app::actors::deep_link
