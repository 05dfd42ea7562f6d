/*
 * Puts a main-window request on the actor's queue and waits for the id on a oneshot reply; the
 * spawn function here starts no loop, logs that and returns a default handle.
 */
#include "process/main/runtime/actors/window/mod.hpp"
#include "ostrel/async/oneshot.hpp"

namespace ostrel::app::actors::window {

asio::awaitable<std::expected<::ostrel::window::WindowId, ActorError>> window_actor_create_main_window(
    const WindowActorHandle& handle) {
  async::Oneshot<::ostrel::window::WindowId> reply;
  WindowActorRequest request{CreateMainWindow{std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto id = co_await reply.receiver.recv();
  // An empty result means the reply sender was destroyed without being used.
  if (!id) co_return std::unexpected(ActorError{"Window actor released the request without answering"});
  co_return *id;
}

WindowActorHandle spawn_window_actor(::ostrel::window::WindowHandle, runtime::CommandSender, runtime::StoreManagerHandle, MainUITarget) {
  log_not_built(kActorName);
  return WindowActorHandle{};
}

}  // namespace ostrel::app::actors::window
