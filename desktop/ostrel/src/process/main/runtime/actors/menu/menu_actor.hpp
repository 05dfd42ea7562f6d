#pragma once
// The menu actor: keeps the native menu in step with the store.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Menu actor is not available".

#include <cstdint>
#include <variant>

#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

namespace ostrel::app::actors::menu {

inline constexpr std::string_view kActorName = "Menu";
inline constexpr size_t kRequestCapacity = 8;

namespace request {
// The application menu of a window.
struct ShowMenu {
  std::uint32_t window = 0;
};
// A menu whose items the page supplies, on one of its windows.
struct ShowContextMenu {
  std::uint32_t window = 0;
  store::Menu menu;
};
}  // namespace request

// The requests of this actor; none waits for an answer.
struct MenuActorRequest {
  std::variant<request::ShowMenu, request::ShowContextMenu> value;
};

struct MenuActorHandle {
  RequestSender<MenuActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

MenuActorHandle spawn_menu_actor(runtime::StoreManagerHandle store_manager, window::WindowActorHandle window, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::menu
