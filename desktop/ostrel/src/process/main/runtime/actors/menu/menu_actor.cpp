#include "process/main/runtime/actors/menu/menu_actor.hpp"

namespace ostrel::app::actors::menu {

MenuActorHandle spawn_menu_actor(runtime::StoreManagerHandle, window::WindowActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return MenuActorHandle{};
}

}  // namespace ostrel::app::actors::menu
