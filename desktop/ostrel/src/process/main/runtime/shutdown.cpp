#include "process/main/runtime/shutdown.hpp"

#include <array>

#include "ostrel/async/spawn.hpp"

namespace ostrel::app::runtime {

namespace {

asio::awaitable<void> wait_actor_shutdown(actors::ShutdownSignal signal) {
  signal.request_stop();
  co_await signal.wait_stopped();
}

}  // namespace

asio::awaitable<std::expected<void, ContextError>> stop_actors(const asio::any_io_executor& executor,
                                                              actors::window::WindowActorHandle window,
                                                              actors::command::CommandActorHandle command,
                                                              actors::local_capture::LocalCaptureActorHandle capture,
                                                              actors::player::PlayerActorHandle player) {
  std::array<async::JoinHandle<void>, 4> waits = {
      async::spawn(executor, wait_actor_shutdown(window.shutdown)),
      async::spawn(executor, wait_actor_shutdown(command.shutdown)),
      async::spawn(executor, wait_actor_shutdown(capture.shutdown)),
      async::spawn(executor, wait_actor_shutdown(player.shutdown)),
  };
  constexpr std::array<std::string_view, 4> kMessages = {
      "unable to wait for window actor to shutdown after runtime termination",
      "unable to wait for command actor to shutdown after runtime termination",
      "unable to wait for local capture actor to shutdown after runtime termination",
      "unable to wait for player actor to shutdown after runtime termination",
  };
  for (size_t i = 0; i < waits.size(); ++i) {
    auto ended = co_await waits[i].join();
    if (!ended) co_return std::unexpected(ContextError::of(ended.error().text()).context(std::string(kMessages[i])));
  }
  co_return std::expected<void, ContextError>{};
}

}  // namespace ostrel::app::runtime
