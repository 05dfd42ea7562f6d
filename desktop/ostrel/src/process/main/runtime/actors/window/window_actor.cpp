#include "process/main/runtime/actors/window/window_actor.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

#include <asio/this_coro.hpp>

namespace ostrel::app::actors::window {

asio::awaitable<std::expected<::ostrel::window::WindowId, ActorError>> window_actor_create_main_window(
    const WindowActorHandle& handle) {
  async::Oneshot<::ostrel::window::WindowId> reply;
  WindowActorRequest request{CreateMainWindow{std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto id = co_await reply.receiver.recv();
  if (!id) co_return std::unexpected(ActorError{"Window actor released the request without answering"});
  co_return *id;
}

namespace {
asio::awaitable<void> release_invisibility(WindowActorHandle window) {
  WindowActorRequest release{request::ReleaseInvisibilityLock{}};
  auto sent = co_await window.requests.send(std::move(release));
  if (!sent)
    ::ostrel::log::error("ostrel::process::main::runtime::actors::window",
                         "Failed to release main window invisibility lock: {}", sent.error().message);
}
}  // namespace

MainWindowInvisibilityLock::~MainWindowInvisibilityLock() {
  if (!window_) return;
  async::spawn_detached(executor_, release_invisibility(std::move(*window_)));
}

asio::awaitable<std::expected<MainWindowInvisibilityLock, ActorError>> acquire_main_window_invisibility_lock(
    const WindowActorHandle& handle) {
  async::Oneshot<std::monostate> reply;
  WindowActorRequest request{request::AcquireInvisibilityLock{std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  auto held = co_await reply.receiver.recv();
  if (!held) co_return std::unexpected(ActorError{"Window actor released the request without answering"});
  const auto executor = co_await asio::this_coro::executor;
  co_return MainWindowInvisibilityLock(handle, executor);
}

asio::awaitable<std::expected<void, ActorError>> window_actor_send_audio_stats(const WindowActorHandle& handle,
                                                                             uint32_t window_id,
                                                                             std::string source_id, float peak) {
  WindowActorRequest request{request::SendAudioStats{window_id, peak, std::move(source_id)}};
  co_return co_await handle.requests.send(std::move(request));
}

WindowActorHandle spawn_window_actor(::ostrel::window::WindowHandle, runtime::CommandSender, runtime::StoreManagerHandle, MainUITarget) {
  log_not_built(kActorName);
  return WindowActorHandle{};
}

}  // namespace ostrel::app::actors::window
