/*
 * Starts a named thread that spawns one coroutine on the given io_context and runs the context
 * until its work is done.
 */
#include "service/services/local_capture/audio_meter.hpp"

#include <asio/io_context.hpp>

#include <system_error>

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::service {

std::expected<std::thread, app::ContextError> start_audio_meter_thread(std::shared_ptr<asio::io_context> runtime,
                                                                       std::move_only_function<asio::awaitable<void>()> body) {
  try {
    return std::thread([runtime = std::move(runtime), body = std::move(body)]() mutable {
      log::set_thread_name("audio-meter");
      // Spawned before run(), which returns at once when the context has no work.
      async::spawn_detached(*runtime, body());
      runtime->run();
    });
  } catch (const std::system_error& error) {
    return std::unexpected(app::ContextError::of(error.what()).context("Failed to create audio meter"));
  }
}

}  // namespace ostrel::service
