#pragma once
// The menu actor: keeps the application menu in step with the store and turns clicks on menu
// entries into the commands they carry. It rebuilds the menu on every batch of patches, hands it
// to the window actor only when it differs from the menu handed over last, shows the application
// menu and the pages' context menus on request, and sends the command of a clicked entry to the
// command actor. It serves a bounded request queue of 8. Log target
// "ostrel::process::main::runtime::actors::menu".

#include <asio/any_io_executor.hpp>

#include <cstdint>
#include <variant>

#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/menu/app_menu.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::menu {

inline constexpr std::string_view kActorName = "Menu";
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::menu";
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

MenuActorHandle spawn_menu_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                                 window::WindowActorHandle window, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::menu
