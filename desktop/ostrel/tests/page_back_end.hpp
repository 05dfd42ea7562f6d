// The back end a test's page talks to: the real command actor over a real store, fed with the
// page commands of a window manager, on the test's own io_context (which the test runs).
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "window/window_manager.hpp"

namespace ostrel::window::testing {

// Starts the command actor over `store` on `io` and hands it every page command of `handle`
// until `stop` is cancelled; analytics and crash reports go nowhere.
inline app::actors::command::CommandActorHandle start_page_back_end(asio::io_context& io,
                                                                    store::StoreManagerHandle store,
                                                                    WindowHandle& handle,
                                                                    async::CancellationToken stop) {
  async::Channel<store::GenericCommand> commands(64);
  auto sender = commands.sender;
  app::actors::command::RuntimeContext context{store, store::store_view_new(store), sender, sender,
                                               std::move(commands.receiver), {}, io.get_executor()};
  app::actors::command::CommandActorHooks hooks;
  hooks.analytics = [](std::string, std::vector<std::pair<std::string, std::string>>) {};
  hooks.crash_report = [](const app::ContextError&, std::string_view) {};
  hooks.now = [] { return std::chrono::steady_clock::now(); };
  auto actor = app::actors::command::start_command_actor(std::move(context), std::move(hooks));
  async::spawn_detached(io.get_executor(), forward_page_commands(handle.page_commands().subscribe(), sender, stop));
  return actor;
}

}  // namespace ostrel::window::testing
