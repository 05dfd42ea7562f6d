#include "process/main/runtime/actors/menu/menu_actor.hpp"

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::menu {

namespace {

using Result = std::expected<void, ActorError>;

struct Actor {
  runtime::StoreManagerHandle store;
  window::WindowActorHandle window;
  runtime::CommandSender commands;
  // The application menu last handed to the window actor, and the commands of its entries.
  std::vector<store::MenuItem> current_items;
  MenuCommands app_menu_commands;
  // The commands of the context menu shown last; they stay valid after it closes.
  MenuCommands context_menu_commands;
};

// Rebuilds the application menu and hands it over when it changed. A history update changes
// nothing the menu shows. The new menu is current before the hand-over, so a failed hand-over
// is not retried with an equal menu.
asio::awaitable<Result> refresh_app_menu(Actor& a, const store::StoreUpdate* update) {
  if (update && update->is<store::StoreUpdate::History>()) co_return Result{};
  std::vector<store::MenuItem> items;
  {
    auto store = co_await a.store->store->read();
    items = build_app_menu(store->root);
  }
  if (items == a.current_items) co_return Result{};
  auto converted = convert_menu_items(items);
  a.current_items = std::move(items);
  a.app_menu_commands = std::move(converted.commands);
  co_return co_await window::update_app_menu(a.window, std::move(converted.items));
}

asio::awaitable<Result> handle_request(Actor& a, MenuActorRequest request) {
  if (const auto* show = std::get_if<request::ShowMenu>(&request.value)) {
    co_return co_await window::show_menu(a.window, show->window);
  }
  auto& context = std::get<request::ShowContextMenu>(request.value);
  auto converted = convert_menu_items(context.menu.items);
  // A context menu is a page's: its commands are that page's, whatever window (or none) the
  // page wrote into them, so that a click is checked as the page's own command would be.
  for (auto& [id, command] : converted.commands) command.source_window = context.window;
  a.context_menu_commands = std::move(converted.commands);
  co_return co_await window::show_context_menu(a.window, context.window, std::move(converted.items));
}

asio::awaitable<Result> handle_click(const Actor& a, const std::string& id) {
  ::ostrel::log::debug(kTarget, "Received menu item clicked event: {}", id);
  const store::GenericCommand* found = nullptr;
  if (auto app = a.app_menu_commands.find(id); app != a.app_menu_commands.end()) {
    found = &app->second;
  } else if (auto context = a.context_menu_commands.find(id); context != a.context_menu_commands.end()) {
    found = &context->second;
  }
  if (!found) co_return Result{};
  store::GenericCommand command = *found;
  auto sent = co_await a.commands.send(std::move(command));
  if (!sent) co_return std::unexpected(ActorError{"command channel closed"});
  co_return Result{};
}

asio::awaitable<void> menu_actor_loop(Actor a, async::Receiver<MenuActorRequest> requests,
                                      async::BroadcastReceiver<store::StoreUpdate> updates,
                                      async::BroadcastReceiver<window::WindowActorEvent> events) {
  for (;;) {
    auto next = co_await async::select_random(requests, updates, events);
    if (next.index() == 0) {
      auto& request = std::get<0>(next);
      if (!request) {
        ::ostrel::log::error(kTarget, "Menu actor channel closed");
        co_return;
      }
      // A menu the window manager could not be handed is lost; the next request is served.
      if (auto handled = co_await handle_request(a, std::move(*request)); !handled) {
        ::ostrel::log::error(kTarget, "Failed to handle menu actor request: {}", handled.error().message);
      }
    } else if (next.index() == 1) {
      auto& update = std::get<1>(next);
      if (!update) {
        if (!update.error().is_lagged()) {
          ::ostrel::log::error(kTarget, "Failed to receive store update in menu actor: {}", update.error().text());
          co_return;
        }
        ::ostrel::log::warn(kTarget, "Menu actor lagged store updates: {}, refreshing menu...", update.error().missed);
        if (auto refreshed = co_await refresh_app_menu(a, nullptr); !refreshed) {
          ::ostrel::log::error(kTarget, "Failed to handle store update in menu actor: {}", refreshed.error().message);
        }
        continue;
      }
      if (auto refreshed = co_await refresh_app_menu(a, &*update); !refreshed) {
        ::ostrel::log::error(kTarget, "Failed to handle store update in menu actor: {}", refreshed.error().message);
      }
    } else {
      auto& event = std::get<2>(next);
      if (!event) {
        ::ostrel::log::error(kTarget, "Failed to receive window event in menu actor: {}", event.error().text());
        // Clicks lost to a lag are gone, but the menu goes on; without the window actor it ends.
        if (event.error().is_lagged()) continue;
        co_return;
      }
      if (const auto* clicked = std::get_if<window::event::MenuItemClicked>(&*event)) {
        if (auto handled = co_await handle_click(a, clicked->id); !handled) {
          ::ostrel::log::error(kTarget, "Failed to handle window event in menu actor: {}", handled.error().message);
        }
      }
    }
  }
}

}  // namespace

MenuActorHandle spawn_menu_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                                 window::WindowActorHandle window, runtime::CommandSender command_sender) {
  auto channel = async::Channel<MenuActorRequest>(kRequestCapacity);
  auto updates = store::store_manager_subscribe(store_manager);
  auto events = window.subscribe();
  Actor actor{std::move(store_manager), std::move(window), std::move(command_sender), {}, {}, {}};
  async::spawn_detached(executor, menu_actor_loop(std::move(actor), std::move(channel.receiver), std::move(updates),
                                                  std::move(events)));
  return MenuActorHandle{RequestSender<MenuActorRequest>(kActorName, channel.sender)};
}

}  // namespace ostrel::app::actors::menu
