/*
 * Runs one service in a child process and turns its end into an exit code. run_service_process
 * ties the process to its parent, connects the IPC client and blocks on run_service, which runs
 * service_main and reports a failure. service_main registers the endpoint, takes the arguments as
 * the first envelope and picks the handler by kind. The handler starts a forwarder for the later
 * envelopes, sends Ready and awaits the service, which shares a message channel and a cancellation
 * token with the forwarder. The incoming queue has one reader at a time: service_main, then the
 * forwarder.
 */
#include "process/service/service_main.hpp"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "entry.hpp"
#include "ostrel/analytics/analytics.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/ipc/address.hpp"
#include "ostrel/log/log.hpp"
#include "service/handle/kinds.hpp"
#include "service/handle/process.hpp"
#include "service/services/detect.hpp"
#include "service/services/local_capture/service.hpp"
#include "service/services/playback/service.hpp"
#include "service/services/player/service.hpp"
#include "service/services/task_worker/service.hpp"

namespace ostrel::service {

namespace {

constexpr std::string_view kServiceMainTarget = "ostrel::process::service";
// Upper limits for the final flush in run_service_process, chosen by how the service ended: 300 ms
// after a success, 1.5 s after a failure.
constexpr std::chrono::milliseconds kSuccessDelivery{300};
constexpr std::chrono::milliseconds kFailureDelivery{1500};

// Every later envelope of the main process: payloads become the kind's messages, Exit cancels
// the service's token.
template <class K>
asio::awaitable<void> forward_main_messages(async::Receiver<ipc::IpcMainEnvelope> incoming,
                                            async::Sender<typename K::MainMessage> messages,
                                            async::CancellationToken token) {
  // Envelopes are handled strictly one after another, so the readable messages queued before an
  // Exit are in the service's channel by the time the token is cancelled.
  for (;;) {
    auto envelope = co_await incoming.recv();
    // The queue ended without an Exit: forwarding stops, but the token is left as it is.
    if (!envelope) {
      log::error(kServiceMainTarget, "Incoming IPC channel closed");
      break;
    }
    if (envelope->kind == ipc::IpcMainEnvelope::Kind::Exit) {
      log::debug(kServiceMainTarget, "Received exit message, sending termination signal to handler...");
      token.cancel();
      break;
    }
    // service_main has already taken the arguments as the first envelope, so a second Args is
    // dropped and the loop goes on.
    if (envelope->kind == ipc::IpcMainEnvelope::Kind::Args) {
      log::warn(kServiceMainTarget, "Unexpected message: Args");
      continue;
    }
    auto message = K::read_main(std::move(envelope->value));
    // An unreadable payload costs only itself: the next envelope is still read.
    if (!message) {
      log::error(kServiceMainTarget, "Failed to deserialize incoming message: {}", message.error().text());
      continue;
    }
    // Waits while the channel is full (32 messages) and reads no further envelope meanwhile. A
    // failed send ends the forwarding instead of trying the next message.
    if (auto sent = co_await messages.send(std::move(*message)); !sent) {
      log::error(kServiceMainTarget, "Failed to forward incoming message: {}", sent.error().text());
      break;
    }
  }
  incoming.close();
}

// The run_kind overloads are chosen at compile time by the kind tag that run_service_handler
// passes as K{}. A new kind needs an overload here and a branch in service_main.
asio::awaitable<ServiceResult> run_kind(TaskWorkerKind, TaskWorkerArgs args, ServiceContext<TaskWorkerMainMessage> context,
                                        const ServiceEnvironment& environment) {
  co_return co_await run_task_worker_service(std::move(args), std::move(context), environment);
}
asio::awaitable<ServiceResult> run_kind(SourceDetectKind, SourceDetectArgs args,
                                        ServiceContext<SourceDetectMainMessage> context,
                                        const ServiceEnvironment& environment) {
  co_return co_await source_detect_service_main(std::move(args), std::move(context), environment);
}
asio::awaitable<ServiceResult> run_kind(AudioOutputDetectKind, AudioOutputDetectArgs args,
                                        ServiceContext<AudioOutputDetectMainMessage> context,
                                        const ServiceEnvironment& environment) {
  co_return co_await audio_output_detect_service_main(std::move(args), std::move(context), environment);
}

asio::awaitable<ServiceResult> run_kind(LocalCaptureKind, LocalCaptureArgs args,
                                        ServiceContext<LocalCaptureMainMessage> context,
                                        const ServiceEnvironment& environment) {
  // The defaults are built first and then given the caller's clock, so the service's timing
  // follows its environment.
  auto capture = local_capture::default_local_capture_environment();
  capture.clock = environment.clock;
  co_return co_await local_capture::local_capture_service_main(std::move(args), std::move(context), std::move(capture));
}

asio::awaitable<ServiceResult> run_kind(PlaybackKind, PlaybackArgs args, ServiceContext<PlaybackMainMessage> context,
                                        const ServiceEnvironment& environment) {
  auto playback_environment = playback::default_playback_environment();
  playback_environment.clock = environment.clock;
  co_return co_await playback::playback_service_main(std::move(args), std::move(context), std::move(playback_environment));
}

asio::awaitable<ServiceResult> run_kind(PlayerKind, PlayerArgs args, ServiceContext<PlayerMainMessage> context,
                                        const ServiceEnvironment& environment) {
  // Starts from the struct's own defaults instead of a factory function; here too only the clock
  // comes from the environment.
  player::PlayerEnvironment player_environment;
  player_environment.clock = environment.clock;
  co_return co_await player::player_service_main(std::move(args), std::move(context), std::move(player_environment));
}

// Parses the arguments as the kind's own type and has the channel and the forwarder in place
// before Ready goes out, so messages sent in answer to Ready already find a reader.
template <class K>
asio::awaitable<ServiceResult> run_service_handler(json::Value args_tree, std::shared_ptr<ipc::IpcClient> client,
                                                   async::Receiver<ipc::IpcMainEnvelope> incoming,
                                                   const ServiceEnvironment& environment) {
  log::debug(kServiceMainTarget, "Running service handler for {} with args: {}", K::name, compact_json(args_tree));
  auto args = json::from_tree<typename K::Args>(std::move(args_tree));
  // Arguments that do not parse end the service before the forwarder starts and before Ready, so
  // the main process sees a child that exits without ever having been ready.
  if (!args) co_return std::unexpected(app::ContextError::of(args.error().text()));
  async::CancellationToken token;
  async::Channel<typename K::MainMessage> channel(kServiceMessageQueueCapacity);
  auto executor = co_await asio::this_coro::executor;
  // The forwarder gets the sending half and a copy of the token, the context below the receiving
  // half and the token itself. That is how an Exit read by the one reaches the service.
  async::spawn_detached(executor, forward_main_messages<K>(std::move(incoming), std::move(channel.sender), token));
  // An optional hook, skipped when empty; it runs once the arguments have parsed and before Ready
  // is sent.
  if (environment.on_arguments_received) environment.on_arguments_received();
  auto ready = ipc::IpcServiceEnvelope::ready();
  if (auto sent = co_await ipc::ipc_client_send(*client, std::move(ready)); !sent) {
    co_return std::unexpected(app::ContextError::of(sent.error().message));
  }
  // The client is moved away here, so Ready has to be sent through it first.
  ServiceContext<typename K::MainMessage> context{std::move(client), std::move(channel.receiver), std::move(token)};
  co_return co_await run_kind(K{}, std::move(*args), std::move(context), environment);
}

}  // namespace

asio::awaitable<ServiceResult> service_main(std::string kind, uint32_t endpoint, std::shared_ptr<ipc::IpcClient> client,
                                            async::Receiver<ipc::IpcMainEnvelope> incoming,
                                            const ServiceEnvironment& environment) {
  // Registering says which endpoint this connection belongs to. The arguments are queued for that
  // endpoint, so this has to come before the wait for them.
  auto registration = ipc::IpcServiceEnvelope::register_endpoint(endpoint);
  if (auto sent = co_await ipc::ipc_client_send(*client, std::move(registration)); !sent) {
    co_return std::unexpected(app::ContextError::of(sent.error().message));
  }
  auto first = co_await incoming.recv();
  // An ended queue and a first envelope of another kind, even an Exit, both fail the service:
  // nothing runs without arguments.
  if (!first) co_return std::unexpected(app::ContextError::of("Failed to receive arguments"));
  if (first->kind != ipc::IpcMainEnvelope::Kind::Args) {
    co_return std::unexpected(app::ContextError::of("Expected arguments message"));
  }
  json::Value args = std::move(first->value);
  // The kind is compared exactly and only now, so an unknown name still registers and takes its
  // arguments before it fails at the end of the chain. The moves in the branches do not clash
  // because a matching branch returns.
  if (kind == TaskWorkerKind::name) {
    co_return co_await run_service_handler<TaskWorkerKind>(std::move(args), std::move(client), std::move(incoming),
                                                           environment);
  }
  if (kind == SourceDetectKind::name) {
    co_return co_await run_service_handler<SourceDetectKind>(std::move(args), std::move(client), std::move(incoming),
                                                             environment);
  }
  if (kind == AudioOutputDetectKind::name) {
    co_return co_await run_service_handler<AudioOutputDetectKind>(std::move(args), std::move(client),
                                                                  std::move(incoming), environment);
  }
  if (kind == LocalCaptureKind::name) {
    co_return co_await run_service_handler<LocalCaptureKind>(std::move(args), std::move(client), std::move(incoming),
                                                             environment);
  }
  if (kind == PlaybackKind::name) co_return co_await run_service_handler<PlaybackKind>(std::move(args), std::move(client), std::move(incoming), environment);
  if (kind == PlayerKind::name) co_return co_await run_service_handler<PlayerKind>(std::move(args), std::move(client), std::move(incoming), environment);
  co_return std::unexpected(app::ContextError::of("Unknown service: " + kind));
}

namespace {

// The capture child's runtime thread runs the capture and recording loops: it takes a higher
// priority than the process's other threads, two steps of nice below its own (the threads it
// starts inherit it). An unprivileged process may not lower a nice value, so on a desktop the
// refusal is the common case and only noted; any other failure is logged as an error. Neither
// stops the service.
void raise_runtime_thread_priority() {
  log::debug(kServiceMainTarget, "Setting high thread priority for runtime thread");
  // The kernel's thread id, not the process id: on Linux, PRIO_PROCESS with a thread id changes
  // the nice value of that thread alone.
  const auto thread = id_t(::syscall(SYS_gettid));
  // -1 is also a valid nice value, so errno is cleared first and -1 counts as a failure only
  // together with a set errno.
  errno = 0;
  const int current = ::getpriority(PRIO_PROCESS, thread);
  if (current == -1 && errno != 0) {
    log::error(kServiceMainTarget, "Failed to set thread priority: {}", std::strerror(errno));
    return;
  }
  // A lower nice value means more priority: from 0 this asks for -2. Linux clamps the value at
  // -20, so -19 becomes -20.
  if (::setpriority(PRIO_PROCESS, thread, current - 2) == 0) return;
  if (errno == EACCES || errno == EPERM) {
    log::debug(kServiceMainTarget, "Failed to set thread priority: {}", std::strerror(errno));
  } else {
    log::error(kServiceMainTarget, "Failed to set thread priority: {}", std::strerror(errno));
  }
}

}  // namespace

asio::awaitable<bool> run_service(std::string kind, uint32_t endpoint, std::shared_ptr<ipc::IpcClient> client,
                                  async::Receiver<ipc::IpcMainEnvelope> incoming, const ServiceEnvironment& environment) {
  // Called inside the coroutine because it acts on the thread that executes it, and before
  // service_main so that threads the service starts inherit the value.
  if (kind == LocalCaptureKind::name) raise_runtime_thread_priority();
  // The kind is copied, not moved, because the log and the reports below still name it.
  auto outcome = co_await service_main(kind, endpoint, std::move(client), std::move(incoming), environment);
  if (!outcome) {
    const app::ContextError& error = outcome.error();
    log::error(kServiceMainTarget, "Service '{}' failed with error: {}", kind, error.text());
    error_reporting::ReportedError reported;
    reported.message = error.message;
    for (const auto& cause : error.causes) reported.causes.push_back({"Error", cause, {}, {}});
    error_reporting::report_error(reported);
    // The event carries the kind and the outermost message; the separate causes go into the error
    // report above.
    analytics::analytics_capture("service.failed", {{"service_name", kind}, {"error", error.message}});
  }
  // Nothing waits at this point: the wait is the bounded flush in run_service_process, which picks
  // its limit by this result.
  log::debug(kServiceMainTarget, "-> Waiting a bit to allow service outgoing messages to be delivered...");
  co_return outcome.has_value();
}

namespace {

// _Exit skips destructors and atexit handlers and, on Linux, leaves stdio buffers unwritten, so
// the log and standard error are flushed by hand first. Because this never returns, callers may
// dereference a result right after checking it.
[[noreturn]] void fatal(const std::string& message) {
  log::error(kServiceMainTarget, "{}", message);
  log::flush();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(app::kExitFatal);
}

// The child dies with its parent; a parent that is already gone (or is not the one that
// started us) ends the child at once.
void tie_to_parent() {
  const char* expected = std::getenv(kParentPidVariable);
  if (!expected) return;  // started by hand
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // Compared only after the death signal is set: a parent that ends later triggers the signal, and
  // one that ended earlier shows here as another parent id, say 1 instead of 4242. The reverse
  // order would leave a gap between the two.
  if (std::to_string(::getppid()) != expected) fatal("The process that started this service has ended");
}

}  // namespace

int run_service_process(const app::ServiceCli& cli, const ServiceEnvironment& environment) {
  // Comes first, so that a child orphaned during its start ends before it connects to anything.
  tie_to_parent();
  auto address = ipc::ipc_address_parse(cli.ipc);
  if (!address) fatal("Failed to create IPC port: " + address.error().message);
  // No grace period at the end: the queued messages are flushed (below) before the client goes,
  // so there is nothing left for it to wait for.
  auto connected = ipc::ipc_client_create(*address, std::nullopt);
  if (!connected) fatal("Unable to initialize IPC client: " + connected.error().message);
  std::shared_ptr<ipc::IpcClient> client = std::move(*connected);
  auto runtime = async::Runtime::create({.worker_threads = 1, .thread_name = "runtime", .unnumbered_single_thread = true});
  if (!runtime) fatal("Failed to create runtime: " + runtime.error().message);
  if (!client->incoming) fatal("Unable to initialize IPC client: IPC client terminated");
  // Moved out so that service_main, and after it the forwarder, own the receiver. The reset leaves
  // the client's field empty instead of holding a moved-from value.
  auto incoming = std::move(*client->incoming);
  client->incoming.reset();
  // The client is passed as a copy because the flush and the cancel below still need it. The
  // address's port is the endpoint id: the spawning side writes its channel id there.
  const bool success = (*runtime)->block_on(run_service(cli.service, address->port, client, std::move(incoming), environment));
  // The messages queued last leave before the process ends: the writer gets at most the
  // delivery time to write them.
  client->incoming.reset();
  ipc::ipc_client_flush(*client, success ? kSuccessDelivery : kFailureDelivery);
  client->termination.cancel();
  (*runtime)->shutdown(std::chrono::seconds(1));
  return success ? app::kExitSuccess : app::kExitServiceFailed;
}

}  // namespace ostrel::service
