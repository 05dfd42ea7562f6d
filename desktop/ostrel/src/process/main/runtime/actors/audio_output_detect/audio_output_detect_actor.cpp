#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"

#include <fmt/format.h>

#include <optional>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/service_restart.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::app::actors::audio_output_detect {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace svc = ::ostrel::service;
using Result = std::expected<void, ContextError>;
using Handle = svc::ServiceHandle<svc::AudioOutputDetectKind>;

constexpr std::string_view kFailureMessage = "Failed to initialize audio output detect actor";

struct Actor {
  asio::any_io_executor executor;
  runtime::IpcManager ipc;
  runtime::CommandSender commands;
  async::Sender<AudioOutputDetectActorRequest> self;
  AudioOutputDetectActorOptions options;
  std::optional<Handle> service;
  // The number of the current child (its forwarder tags its lists and its end with it).
  uint64_t child = 0;
  ServiceRestartBackoff restarts;
};

error_reporting::ReportedError reported_error(const ContextError& error) {
  error_reporting::ReportedError out{"Error", error.message, {}, {}};
  error_reporting::ReportedError* tail = &out;
  for (const auto& cause : error.causes) {
    tail->causes.push_back(error_reporting::ReportedError{"Error", cause, {}, {}});
    tail = &tail->causes.back();
  }
  return out;
}

// Logs and reports a failure of the actor, with the same words whatever step failed.
void report_failure(const ContextError& error) {
  ::ostrel::log::error(kTarget, "{}: {}", kFailureMessage, error.text());
  error_reporting::report_error_with_message(reported_error(error), kFailureMessage);
}

// ---- the child -----------------------------------------------------------------------------------

constexpr ServiceChildNames kNames{kTarget, "audio output detect"};

// Posts every list of one child to the actor, then the end of its stream.
asio::awaitable<void> forward_service_messages(async::Receiver<svc::AudioOutputDetectServiceMessage> messages,
                                               async::Sender<AudioOutputDetectActorRequest> actor, uint64_t child) {
  auto forward = [child](svc::AudioOutputDetectServiceMessage message) -> std::optional<AudioOutputDetectActorRequest> {
    auto* updated = message.get_if<svc::AudioOutputDetectServiceMessage::OutputDevicesUpdated>();
    if (!updated) return std::nullopt;
    return AudioOutputDetectActorRequest{request::DevicesUpdated{std::move(updated->value), child}};
  };
  AudioOutputDetectActorRequest ended{request::ServiceEnded{child}};
  co_await watch_service_child(std::move(messages), std::move(actor), std::move(forward), std::move(ended), kNames);
}

// Starts a child and its forwarder; a child still stored is released (and so ended) first.
asio::awaitable<Result> start_service(Actor& a) {
  svc::SpawnOptions spawn_options;
  spawn_options.executable = a.options.executable;
  spawn_options.clock = a.options.clock;
  svc::AudioOutputDetectArgs args;
  auto spawned = co_await svc::spawn_service_process<svc::AudioOutputDetectKind>(std::move(args), a.ipc, false,
                                                                                  std::move(spawn_options));
  if (!spawned) co_return std::unexpected(std::move(spawned.error()));
  auto receiver = co_await svc::take_service_receiver(*spawned);
  if (!receiver) co_return std::unexpected(std::move(receiver.error()));
  a.service.reset();
  a.service.emplace(std::move(*spawned));
  a.child += 1;
  a.restarts.child_started(a.options.clock.now());
  async::spawn_detached(a.executor, forward_service_messages(std::move(*receiver), a.self, a.child));
  co_return Result{};
}

void schedule_restart(Actor& a, ServiceRestartBackoff::Restart restart) {
  AudioOutputDetectActorRequest restart_request{request::RestartAfterEnd{restart.attempt}};
  schedule_service_restart(a.executor, a.options.clock, a.self, restart, std::move(restart_request), kNames);
}

// ---- the requests --------------------------------------------------------------------------------

asio::awaitable<Result> handle_devices_updated(Actor& a, const std::vector<svc::AudioOutputDevice>& devices) {
  ::ostrel::log::info(kTarget, "Audio output devices updated:");
  for (const auto& d : devices) ::ostrel::log::info(kTarget, "{}", device_log_line(d));
  store::GenericCommand command =
      runtime::command_of(store::CommandKind(cmd::AppAudioOutputDevicesUpdate{store_devices_of(devices)}));
  if (auto sent = co_await a.commands.send(std::move(command)); !sent) {
    if (a.options.stop.is_cancelled()) {
      // The command actor has gone with the main process's end, which stops this actor too.
      ::ostrel::log::debug(kTarget, "The audio output devices update is not sent: the command queue closed at the stop");
      co_return Result{};
    }
    co_return std::unexpected(ContextError::of("Failed to send audio output devices update command: channel closed"));
  }
  co_return Result{};
}

// Only a closed command queue ends the actor: every other failure is logged and the actor goes
// on.
asio::awaitable<Result> handle_request(Actor& a, AudioOutputDetectActorRequest request) {
  if (std::holds_alternative<request::Refresh>(request)) {
    ::ostrel::log::info(kTarget, "Refreshing audio output detect service");
    // Without a child (it ended and waits for its restart) there is nobody to ask; the restarted
    // child lists the devices anyway.
    if (!a.service) co_return Result{};
    auto sent = co_await svc::service_send_main(*a.service, svc::AudioOutputDetectMainMessage::RequestRescan);
    if (!sent) {
      // The child is gone or going: its forwarder reports the end, which restarts it.
      ::ostrel::log::error(kTarget, "Failed to request an audio output rescan: {}", sent.error().text());
    }
    co_return Result{};
  }
  if (auto* updated = std::get_if<request::DevicesUpdated>(&request)) {
    // A list of a child that was replaced since is out of date.
    if (updated->child != a.child) co_return Result{};
    co_return co_await handle_devices_updated(a, updated->devices);
  }
  if (auto* ended = std::get_if<request::ServiceEnded>(&request)) {
    if (ended->child != a.child || !a.service) co_return Result{};
    a.service.reset();
    if (::ostrel::service::process_shutdown_begun()) {
      // Part of the main process's end: not restarted.
      ::ostrel::log::info(kTarget, "Audio output detect service ended during shutdown");
      co_return Result{};
    }
    ::ostrel::log::warn(kTarget, "Audio output detect service ended");
    schedule_restart(a, a.restarts.child_ended(a.options.clock.now()));
    co_return Result{};
  }
  const auto& restart = std::get<request::RestartAfterEnd>(request);
  if (!a.restarts.is_pending(restart.attempt) || a.service) co_return Result{};
  if (auto started = co_await start_service(a); !started) {
    ::ostrel::log::error(kTarget, "Failed to restart audio output detect service: {}", started.error().text());
    schedule_restart(a, a.restarts.start_failed());
  }
  co_return Result{};
}

asio::awaitable<Result> run_loop(Actor& a, async::Receiver<AudioOutputDetectActorRequest>& requests,
                                 async::CancellationToken stop) {
  if (auto started = co_await start_service(a); !started) {
    // A first child that cannot start is reported once; the restarts that follow only log.
    report_failure(started.error());
    schedule_restart(a, a.restarts.start_failed());
  }
  for (;;) {
    auto next = co_await async::select(stop, requests);
    if (next.index() == 0) co_return Result{};
    auto& request = std::get<1>(next);
    if (!request) co_return Result{};
    if (auto handled = co_await handle_request(a, std::move(*request)); !handled) co_return handled;
  }
}

asio::awaitable<void> run_audio_output_detect_actor(Actor a, async::Receiver<AudioOutputDetectActorRequest> requests,
                                                    async::CancellationToken stop, async::CancellationToken done) {
  auto report_done = done.drop_guard();
  if (auto ran = co_await run_loop(a, requests, stop); !ran) report_failure(ran.error());
  if (stop.is_cancelled() && a.service) {
    // Stopped: the child is ended in order before the stop is reported.
    co_await end_service_child(*a.service, kServiceChildEndLimit);
  }
  // Leaving releases the child (its handle ends it, unless it has ended already) and closes the
  // queue.
}

}  // namespace

std::vector<store::AudioOutputDevice> store_devices_of(const std::vector<svc::AudioOutputDevice>& devices) {
  std::vector<store::AudioOutputDevice> out;
  out.reserve(devices.size());
  for (const auto& d : devices) out.push_back(store::AudioOutputDevice{d.id, d.name, d.is_default});
  return out;
}

std::string device_log_line(const svc::AudioOutputDevice& d) {
  return fmt::format("-> (id={}, name={}, is_default={})", d.id, d.name, d.is_default ? "true" : "false");
}

AudioOutputDetectActorHandle spawn_audio_output_detect_actor(asio::any_io_executor executor, runtime::IpcManager ipc,
                                                             runtime::CommandSender command_sender,
                                                             AudioOutputDetectActorOptions options) {
  auto [sender, receiver] = async::Channel<AudioOutputDetectActorRequest>(kRequestCapacity);
  auto stop = options.stop;
  AudioOutputDetectActorHandle handle;
  handle.shutdown = ShutdownSignal{stop, {}};
  Actor actor{executor, std::move(ipc), std::move(command_sender), sender, std::move(options), std::nullopt, 0, {}};
  async::spawn_detached(executor, run_audio_output_detect_actor(std::move(actor), std::move(receiver), std::move(stop),
                                                                handle.shutdown.done));
  handle.requests = RequestSender<AudioOutputDetectActorRequest>(kActorName, std::move(sender));
  return handle;
}

}  // namespace ostrel::app::actors::audio_output_detect
