#pragma once
// The menu actor: keeps the native menu in step with the store.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Menu actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/window/mod.hpp"

namespace ostrel::app::actors::menu {

inline constexpr std::string_view kActorName = "Menu";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct MenuActorRequest {};

struct MenuActorHandle {
  RequestSender<MenuActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

MenuActorHandle spawn_menu_actor(runtime::StoreManagerHandle store_manager, window::WindowActorHandle window, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::menu
