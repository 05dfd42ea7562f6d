/*
 * Keeps a source detect child process running and turns the source lists it reports into store
 * commands. One loop owns the state; the child's forwarder and the restart timer reach it only
 * through the request queue, so the state needs no lock. A child number and a restart attempt
 * number let the loop drop requests that have gone stale. A child that ends unexpectedly is
 * restarted after a back-off, whereas a failed first start, a failed hard refresh or an unsendable
 * update ends the actor. On a stop, the child is ended before the stop is reported as done.
 */
#include "process/main/runtime/actors/source_detect/source_detect_actor.hpp"

#include <fmt/format.h>

#include <optional>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::app::actors::source_detect {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace svc = ::ostrel::service;
using Result = std::expected<void, ActorError>;
using Handle = svc::ServiceHandle<svc::SourceDetectKind>;

// Owned by the actor's coroutine and changed only there. Helper coroutines get copies of `self`
// and plain numbers, never a reference to this struct.
struct Actor {
  asio::any_io_executor executor;
  runtime::IpcManager ipc;
  runtime::CommandSender commands;
  runtime::StoreManagerHandle store;
  // A sender to the actor's own queue, copied for each forwarder and each scheduled restart.
  async::Sender<SourceDetectActorRequest> self;
  SourceDetectActorOptions options;
  // Empty while no child is held: before the first start, and from a child's end until its restart
  // succeeds.
  std::optional<Handle> service;
  // Set by each start of a child and passed on with the first list that follows, then cleared.
  bool pending_hard_refresh = false;
  // The number of the current child (its forwarder reports the end of its stream with it).
  uint64_t child = 0;
  // The back-off of the restarts after ends, and the restart it waits for.
  ServiceRestartBackoff restarts;
};

ActorError error_of(const ContextError& e) { return ActorError{e.text()}; }

// Screen is tested first because it carries a value to copy. A kind that matches none of the cases
// comes out as SystemSound.
capture_support::SourceKind kind_of(const svc::SourceKind& kind) {
  using K = capture_support::SourceKind;
  if (const auto* screen = kind.get_if<svc::SourceKind::Screen>()) return K(K::Screen{screen->is_window});
  switch (kind.kind()) {
    case svc::SourceKind::Kind::Camera: return K(K::Camera{});
    case svc::SourceKind::Kind::Microphone: return K(K::Microphone{});
    default: break;
  }
  return K(K::SystemSound{});
}

capture_support::SourceTransport transport_of(svc::SourceTransport t) {
  using T = capture_support::SourceTransport;
  switch (t) {
    case svc::SourceTransport::BuiltIn: return T::BuiltIn;
    case svc::SourceTransport::USB: return T::USB;
    case svc::SourceTransport::HDMI: return T::HDMI;
    case svc::SourceTransport::Bluetooth: return T::Bluetooth;
    case svc::SourceTransport::ContinuityCaptureWired: return T::ContinuityCaptureWired;
    case svc::SourceTransport::ContinuityCaptureWireless: return T::ContinuityCaptureWireless;
    case svc::SourceTransport::Other: break;
  }
  return T::Other;
}

// Used for the log line only; the store gets the enum from transport_of.
std::string_view transport_name(svc::SourceTransport t) {
  switch (t) {
    case svc::SourceTransport::BuiltIn: return "BuiltIn";
    case svc::SourceTransport::USB: return "USB";
    case svc::SourceTransport::HDMI: return "HDMI";
    case svc::SourceTransport::Bluetooth: return "Bluetooth";
    case svc::SourceTransport::ContinuityCaptureWired: return "ContinuityCaptureWired";
    case svc::SourceTransport::ContinuityCaptureWireless: return "ContinuityCaptureWireless";
    case svc::SourceTransport::Other: break;
  }
  return "Other";
}

// Works on the store's kind, after kind_of has mapped it. Whole screens give false, as do kinds
// that are not screens.
bool is_window(const capture_support::SourceKind& kind) {
  const auto* screen = kind.get_if<capture_support::SourceKind::Screen>();
  return screen && screen->is_window;
}

// ---- the child -----------------------------------------------------------------------------------

constexpr ServiceChildNames kNames{kTarget, "source detect"};

// Posts every message of one child to the actor, then the end of its stream.
asio::awaitable<void> forward_source_detect_service_messages(async::Receiver<svc::SourceDetectServiceMessage> messages,
                                                             async::Sender<SourceDetectActorRequest> actor,
                                                             uint64_t child) {
  auto forward = [](svc::SourceDetectServiceMessage message) -> std::optional<SourceDetectActorRequest> {
    return SourceDetectActorRequest{request::ServiceMessage{std::move(message)}};
  };
  // The number is fixed when the forwarder starts, so a late end still names its own child even if
  // `a.child` has moved on by then.
  SourceDetectActorRequest ended{request::ServiceEnded{child}};
  co_await watch_service_child(std::move(messages), std::move(actor), std::move(forward), std::move(ended), kNames);
}

// Starts a child and its forwarder; a child still stored is released (and so ended) first.
asio::awaitable<Result> start_source_detect_service(Actor& a) {
  // Nothing in the actor changes until both the spawn and the receiver have succeeded. On a
  // failure the child number and the refresh flag stay as they were, and the caller decides
  // whether to retry.
  svc::SpawnOptions spawn_options;
  spawn_options.executable = a.options.executable;
  spawn_options.clock = a.options.clock;
  svc::SourceDetectArgs args;
  auto spawned = co_await svc::spawn_service_process<svc::SourceDetectKind>(std::move(args), a.ipc, false,
                                                                             std::move(spawn_options));
  if (!spawned) co_return std::unexpected(error_of(spawned.error()));
  auto receiver = co_await svc::take_service_receiver(*spawned);
  if (!receiver) co_return std::unexpected(error_of(receiver.error()));
  a.service.reset();
  a.service.emplace(std::move(*spawned));
  // A new child reports from scratch, so its first list must go out marked as a hard refresh.
  a.pending_hard_refresh = true;
  // Must come before the forwarder is spawned, which takes the number by value. If child 1 is
  // replaced by child 2, a later ServiceEnded{1} no longer matches and is ignored.
  a.child += 1;
  a.restarts.child_started(a.options.clock.now());
  async::spawn_detached(a.executor, forward_source_detect_service_messages(std::move(*receiver), a.self, a.child));
  co_return Result{};
}

// The restart comes back as a request in the queue instead of acting on the actor directly. Its
// attempt number lets handle_request check whether it is still wanted when it arrives.
void schedule_restart(Actor& a, ServiceRestartBackoff::Restart restart) {
  SourceDetectActorRequest restart_request{request::RestartAfterEnd{restart.attempt}};
  schedule_service_restart(a.executor, a.options.clock, a.self, restart, std::move(restart_request), kNames);
}

// ---- the lists -----------------------------------------------------------------------------------

asio::awaitable<Result> handle_sources_updated(Actor& a, std::vector<svc::SourceMetadata> reported) {
  ::ostrel::log::info(kTarget, "Sources updated:");
  for (const auto& s : reported) ::ostrel::log::info(kTarget, "{}", source_log_line(s));
  // Sources bound in any project: a window that one of them still refers to must not be removed
  // from the store.
  std::set<std::string> bound;
  {
    // The read guard lives only in this block, so the store is not kept locked while the send
    // below is awaited.
    auto guard = co_await a.store->store->read();
    for (const auto& [project_id, project] : guard->root.projects) {
      for (const auto& [id, source] : project.sources) {
        if (source.binded_source) bound.insert(*source.binded_source);
      }
    }
  }
  std::vector<store::SourceUpdate> mapped;
  mapped.reserve(reported.size());
  for (const auto& s : reported) mapped.push_back(source_from_metadata(s));
  // `mapped` is consumed here; each reported source ends up either as an update or as a removal by
  // ID.
  auto split = split_source_removals(std::move(mapped), bound);
  store::GenericCommand command = runtime::command_of(
      store::CommandKind(cmd::SourcesUpdate{std::move(split.sources), std::move(split.removals), a.pending_hard_refresh}));
  // Cleared only after the command has taken the value: the first list of a child goes out with
  // true, the following ones with false until the next start.
  a.pending_hard_refresh = false;
  if (auto sent = co_await a.commands.send(std::move(command)); !sent) {
    // A closed queue is expected during a stop, so it is not reported as a failure.
    if (a.options.stop.is_cancelled()) {
      // The command actor has gone with the main process's end, which stops this actor too.
      ::ostrel::log::debug(kTarget, "The sources update is not sent: the command queue closed at the stop");
      co_return Result{};
    }
    // This error travels through handle_request to the loop and ends the actor, since no later
    // update could be delivered either.
    co_return std::unexpected(ActorError{"Failed to send sources update command: channel closed"});
  }
  co_return Result{};
}

// A failure ends the actor.
asio::awaitable<Result> handle_request(Actor& a, SourceDetectActorRequest request) {
  // SourcesUpdated is the one message handled; std::get throws if the child's message holds
  // another alternative.
  if (auto* m = std::get_if<request::ServiceMessage>(&request.value)) {
    auto& updated = std::get<svc::SourceDetectServiceMessage::SourcesUpdated>(m->message.value);
    co_return co_await handle_sources_updated(a, std::move(updated.value));
  }
  if (std::holds_alternative<request::HardRefresh>(request.value)) {
    ::ostrel::log::info(kTarget, "Hard-refreshing source detect service");
    // The old child is ended in the background by its handle; the new one does not wait for it.
    a.service.reset();
    // A failure here is returned and ends the actor, unlike a failed restart after an end, which
    // is tried again.
    co_return co_await start_source_detect_service(a);
  }
  if (auto* e = std::get_if<request::ServiceEnded>(&request.value)) {
    // Only the current child's end counts: an earlier child was replaced on purpose.
    if (e->child != a.child || !a.service) co_return Result{};
    // Released before the shutdown check, so that no handle to an ended child is left on either
    // path. The empty slot is also what allows the pending restart to go ahead.
    a.service.reset();
    if (::ostrel::service::process_shutdown_begun()) {
      // Part of the main process's end: not restarted.
      ::ostrel::log::info(kTarget, "Source detect service ended during shutdown");
      co_return Result{};
    }
    ::ostrel::log::warn(kTarget, "Source detect service ended");
    // The back-off is told when each child started and when it ended, both by the same clock, and
    // answers with the restart to schedule.
    schedule_restart(a, a.restarts.child_ended(a.options.clock.now()));
    co_return Result{};
  }
  // The last alternative left: a new kind of request needs its own branch above, or std::get
  // throws here.
  const auto& r = std::get<request::RestartAfterEnd>(request.value);
  // A restart may arrive too late. If a hard refresh started a child while the restart was
  // waiting, `a.service` is set, and a second start would replace a working child.
  if (!a.restarts.is_pending(r.attempt) || a.service) co_return Result{};
  if (auto started = co_await start_source_detect_service(a); !started) {
    ::ostrel::log::error(kTarget, "Failed to restart source detect service: {}", started.error().message);
    // Each failed start schedules the next attempt, so the actor goes on trying and keeps serving
    // requests in between.
    schedule_restart(a, a.restarts.start_failed());
  }
  co_return Result{};
}

// The first child is started before any request is taken. The stop is watched only between
// requests: one being handled runs to its end first.
asio::awaitable<Result> run_source_detect_actor_loop(Actor& a, async::Receiver<SourceDetectActorRequest>& requests,
                                                     async::CancellationToken stop) {
  if (auto started = co_await start_source_detect_service(a); !started) co_return started;
  for (;;) {
    auto next = co_await async::select(stop, requests);
    // Index 0 is the stop token, index 1 the request queue; the order follows the arguments of
    // select.
    if (next.index() == 0) co_return Result{};
    auto& request = std::get<1>(next);
    // An empty result means that the queue is closed, which is a normal end.
    if (!request) co_return Result{};
    if (auto handled = co_await handle_request(a, std::move(*request)); !handled) co_return handled;
  }
}

// Takes the actor and the receiver by value, because the coroutine is detached and outlives the
// function that spawns it.
asio::awaitable<void> run_source_detect_actor(Actor a, async::Receiver<SourceDetectActorRequest> requests,
                                              async::CancellationToken stop, async::CancellationToken done) {
  // Signals `done` on every way out, failures included, so that whoever waits for the shutdown is
  // not left hanging. As a local it fires when the body ends, after the child's end has been
  // awaited below.
  auto report_done = done.drop_guard();
  // Failures of later requests arrive here too, not only those of the first start.
  if (auto ran = co_await run_source_detect_actor_loop(a, requests, stop); !ran) {
    ::ostrel::log::error(kTarget, "Failed to initialize source detect actor: {}", ran.error().message);
  }
  if (stop.is_cancelled() && a.service) {
    // Stopped: the child is ended in order before the stop is reported.
    co_await end_service_child(*a.service, kServiceChildEndLimit);
  }
  // Leaving releases the child (its handle ends it, unless it has ended already) and closes the
  // queue.
}

}  // namespace

store::SourceUpdate source_from_metadata(const svc::SourceMetadata& metadata) {
  store::SourceUpdate out;
  out.id = metadata.id;
  out.name = metadata.name;
  out.kind = kind_of(metadata.kind);
  out.status = metadata.status == svc::SourceStatus::Connected ? capture_support::SourceStatus::Connected
                                                               : capture_support::SourceStatus::Disconnected;
  for (const auto& c : metadata.supported_configurations) {
    // Every supported configuration is taken to be a camera's; std::get throws on any other
    // alternative.
    const auto& camera = std::get<svc::SupportedSourceConfiguration::Camera>(c.value);
    out.supported_configurations.push_back(capture_support::SupportedSourceConfiguration(
        capture_support::SupportedSourceConfiguration::Camera{camera.resolution.first, camera.resolution.second,
                                                              static_cast<double>(camera.framerate)}));
  }
  // A disconnected source is never passed on as the default, even if the child still marks it so.
  out.is_default = metadata.status == svc::SourceStatus::Connected && metadata.is_default;
  // Left unset when the child reports no transport, which is distinct from Other.
  if (metadata.transport) out.transport = transport_of(*metadata.transport);
  return out;
}

// Keeps the reported order within both lists and moves the entries out of `sources`.
SourceRemovalSplit split_source_removals(std::vector<store::SourceUpdate> sources,
                                         const std::set<std::string>& bound_source_ids) {
  SourceRemovalSplit out;
  for (auto& s : sources) {
    // All three conditions must hold for a removal. A closed window that no project uses is
    // removed; one that a project is bound to stays as a disconnected source, and so does an
    // unplugged camera, bound or not.
    if (s.status == capture_support::SourceStatus::Disconnected && is_window(s.kind) && !bound_source_ids.contains(s.id)) {
      out.removals.push_back(std::move(s.id));
    } else {
      out.sources.push_back(std::move(s));
    }
  }
  return out;
}

std::string source_log_line(const svc::SourceMetadata& s) {
  std::string kind;
  if (const auto* screen = s.kind.get_if<svc::SourceKind::Screen>()) {
    kind = std::string("Screen { is_window: ") + (screen->is_window ? "true" : "false") + " }";
  } else {
    kind = std::string(svc::variant_name(s.kind.kind()));
  }
  const auto* screen = s.kind.get_if<svc::SourceKind::Screen>();
  // A window's title can show private content such as a document's name, so it is kept out of the
  // log. The names of whole screens and devices are written as they are.
  const std::string_view name = screen && screen->is_window ? std::string_view("Redacted") : std::string_view(s.name);
  const std::string transport = s.transport ? "Some(" + std::string(transport_name(*s.transport)) + ")" : "None";
  return fmt::format("-> [{}] (name={}, id={}, status={}, default={}, transport={})", kind, name, s.id,
                     s.status == svc::SourceStatus::Connected ? "Connected" : "Disconnected", s.is_default, transport);
}

// Returns without waiting for the first child: a failure to start it shows up in the log, not in
// the handle.
SourceDetectActorHandle spawn_source_detect_actor(asio::any_io_executor executor, runtime::IpcManager ipc,
                                                  runtime::CommandSender command_sender,
                                                  runtime::StoreManagerHandle store_manager,
                                                  SourceDetectActorOptions options) {
  auto [sender, receiver] = async::Channel<SourceDetectActorRequest>(kRequestCapacity);
  // Copied before `options` is moved into the actor below. The handle, the loop and the actor's
  // options then share one stop token.
  auto stop = options.stop;
  SourceDetectActorHandle handle;
  handle.shutdown = ShutdownSignal{stop, {}};
  // `sender` is copied here, not moved, because the handle still needs it below.
  Actor actor{executor, std::move(ipc), std::move(command_sender), std::move(store_manager), sender, std::move(options)};
  async::spawn_detached(executor, run_source_detect_actor(std::move(actor), std::move(receiver), std::move(stop),
                                                          handle.shutdown.done));
  handle.requests = RequestSender<SourceDetectActorRequest>(kActorName, std::move(sender));
  return handle;
}

}  // namespace ostrel::app::actors::source_detect
