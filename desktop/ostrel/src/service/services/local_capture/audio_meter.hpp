#pragma once
// The audio meter of the local capture service: a thread of its own ("audio-meter") with its own
// single-threaded runtime, fed through a bounded request queue (100) and sharing a level table
// with the service. What the meter computes (its requests, levels and results) belongs to the
// meter loop, which the capture service supplies.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/lock.hpp"
#include "util/error.hpp"

namespace ostrel::service {

inline constexpr size_t kAudioMeterQueueCapacity = 100;

template <class Request, class Level>
struct AudioMeterHandle {
  using Levels = async::AsyncMutex<std::map<std::string, Level>>;
  async::Sender<Request> requests;
  std::shared_ptr<Levels> levels;
  std::thread thread;
  // The meter thread's runtime. It outlives the thread: the last request sender, dropped on
  // another thread, may still be waking the meter's loop while that loop has already ended.
  std::shared_ptr<asio::io_context> runtime;
};

// Starts the meter thread, which runs `loop(requests, levels)` on its own runtime until the loop
// ends. The error is "Failed to create audio meter" with the thread start's error as its cause.
template <class Request, class Level>
using AudioMeterLoop = std::function<asio::awaitable<void>(async::Receiver<Request>,
                                                           std::shared_ptr<typename AudioMeterHandle<Request, Level>::Levels>)>;

// Runs `body` on a new thread named "audio-meter" on `runtime`, a single-threaded runtime of its
// own.
std::expected<std::thread, app::ContextError> start_audio_meter_thread(std::shared_ptr<asio::io_context> runtime,
                                                                       std::move_only_function<asio::awaitable<void>()> body);

template <class Request, class Level>
std::expected<AudioMeterHandle<Request, Level>, app::ContextError> spawn_audio_meter(AudioMeterLoop<Request, Level> loop) {
  async::Channel<Request> requests(kAudioMeterQueueCapacity);
  auto levels = std::make_shared<typename AudioMeterHandle<Request, Level>::Levels>();
  auto body = [loop = std::move(loop), receiver = std::move(requests.receiver), levels]() mutable {
    return loop(std::move(receiver), levels);
  };
  auto runtime = std::make_shared<asio::io_context>(1);
  auto thread = start_audio_meter_thread(runtime, std::move(body));
  if (!thread) return std::unexpected(std::move(thread.error()));
  return AudioMeterHandle<Request, Level>{std::move(requests.sender), std::move(levels), std::move(*thread),
                                          std::move(runtime)};
}

}  // namespace ostrel::service
