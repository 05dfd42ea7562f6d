#pragma once
// The audio output detect actor: keeps the store's list of audio output devices in step with the
// system. It runs one "audio_output_detect" service child, which lists the output devices and
// reports the list again whenever it changes, and turns every reported list into one
// "app.audio_output_devices.update" command. `refresh` asks the child for an immediate rescan
// ("RequestRescan"); a rescan that finds no change sends nothing.
//
// A child that ends by itself, or cannot be started, is started again after the back-off of
// service_restart.hpp (1 s, doubled up to 60 s, on the actor's clock); meanwhile the store keeps
// the last list and a refresh does nothing. A rescan request that cannot be sent is logged and
// the actor goes on (the child's end, which follows, restarts it). The actor ends only when the
// command actor has ended, or when it is stopped.
//
// Its stop (the runtime's termination request) ends its child in order: Exit, then the child's
// own end (a kill after 2 s), and only then is the stop reported (`shutdown.done`). A command
// queue that closes once the stop was requested is part of the same end: the list is dropped
// with a debug line, not reported as a failure.
//
// It serves a bounded request queue of 8, in arrival order. Log target
// "ostrel::process::main::runtime::actors::audio_output_detect".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/service/gen/detect.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::audio_output_detect {

inline constexpr std::string_view kActorName = "Audio output detect";
inline constexpr size_t kRequestCapacity = 8;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::audio_output_detect";

namespace request {
// Ask the child for a rescan now.
struct Refresh {};
// A list that child number `child` reported (sent by that child's forwarder).
struct DevicesUpdated {
  std::vector<::ostrel::service::AudioOutputDevice> devices;
  uint64_t child = 0;
};
// The message stream of child number `child` has ended (sent by its forwarder).
struct ServiceEnded {
  uint64_t child = 0;
};
// The back-off after an end or a failed start has run out: start a child again, unless one was
// started since.
struct RestartAfterEnd {
  uint64_t attempt = 0;
};
}  // namespace request
using AudioOutputDetectActorRequest =
    std::variant<request::Refresh, request::DevicesUpdated, request::ServiceEnded, request::RestartAfterEnd>;

struct AudioOutputDetectActorHandle {
  RequestSender<AudioOutputDetectActorRequest> requests{kActorName};
  // `request` is the options' stop; `done` follows the end of the actor and of its child.
  ShutdownSignal shutdown = ShutdownSignal::stopped();

  bool available() const { return requests.available(); }

  // Queues a rescan, waiting for room; fails only when the actor has ended ("Audio output detect
  // actor request queue closed"). It does not wait for the rescan.
  asio::awaitable<std::expected<void, ActorError>> refresh() const {
    AudioOutputDetectActorRequest refresh_request{request::Refresh{}};
    co_return co_await requests.send(std::move(refresh_request));
  }
};

// The store's records of a reported list, field by field, in its order.
std::vector<store::AudioOutputDevice> store_devices_of(const std::vector<::ostrel::service::AudioOutputDevice>& devices);
// The log line of one reported device: "-> (id=<id>, name=<name>, is_default=true|false)".
std::string device_log_line(const ::ostrel::service::AudioOutputDevice& device);

// What tests replace: the program started as the child and the clock of the back-off.
struct AudioOutputDetectActorOptions {
  // The running executable when empty.
  std::string executable;
  async::Clock clock = async::Clock::steady();
  // Ends the actor and its child when cancelled; the runtime cancels it when its end is asked for.
  async::CancellationToken stop;
};

AudioOutputDetectActorHandle spawn_audio_output_detect_actor(asio::any_io_executor executor, runtime::IpcManager ipc,
                                                             runtime::CommandSender command_sender,
                                                             AudioOutputDetectActorOptions options = {});

}  // namespace ostrel::app::actors::audio_output_detect
