#pragma once
// The main process's side of one service child. The spawn registers an endpoint for the child
// with the IPC manager (only the spawned process may take it), starts our own executable as
// "service --service <kind> --ipc <address>", queues the kind's arguments as its first envelope
// and starts the supervisor, which starts the two message pumps, watches the child, asks it to
// exit when a pump stops, kills it on a force request and records how it ended.
//
//   auto handle = co_await spawn_service_process<TaskWorkerKind>({}, manager, false);
//   auto messages = co_await take_service_receiver(*handle);
//   co_await service_send_main(*handle, message);
//   co_await service_terminate(*handle, std::chrono::seconds(2));
//
// Dropping a handle starts a detached termination with a 3 s limit; while its context is being
// destroyed (no task can run there any more) it kills and reaps the child at once instead. Log
// target
// "ostrel::service::handle"; every line starts "service_handle: [name=K, pid=P] ".
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/ending.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/ipc/address.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/log/log.hpp"
#include "service/handle/kinds.hpp"
#include "service/handle/process.hpp"
#include "service/types/select.hpp"
#include "util/error.hpp"

namespace ostrel::service {

inline constexpr std::string_view kHandleTarget = "ostrel::service::handle";
inline constexpr size_t kServiceChannelCapacity = 128;
inline constexpr std::chrono::milliseconds kTerminatePoll{50};
inline constexpr std::chrono::seconds kTerminateOnDropLimit{3};

struct ServiceStatus {
  enum class Kind : uint8_t { Starting, Ready, Exited };
  Kind kind = Kind::Starting;
  bool success = false;                // Exited only
  bool termination_requested = false;  // Exited only
  static ServiceStatus exited(bool success, bool requested) { return {Kind::Exited, success, requested}; }
  bool is_exited() const { return kind == Kind::Exited; }
  // Ended by itself and not well: neither a clean exit nor one that was asked for.
  bool crashed() const { return is_exited() && !success && !termination_requested; }
  friend bool operator==(const ServiceStatus&, const ServiceStatus&) = default;
};

// What the outgoing pump takes from the owner, in the order it was queued: a message, or (none)
// the request to exit. Exit goes the same way as the messages, so that it never overtakes one
// sent before it.
template <class K>
struct OutgoingItem {
  std::optional<typename K::MainMessage> message;
};

template <class K>
struct ServiceHandleState {
  std::string name;
  async::Sender<OutgoingItem<K>> main_message_sender;
  std::optional<async::Receiver<typename K::ServiceMessage>> service_message_receiver;
  uint32_t pid = 0;
  ServiceStatus status;
  bool termination_requested = false;
  // Cancelled right after the status has turned Ready / Exited.
  async::CancellationToken ready;
  async::CancellationToken exited;
};

template <class K>
using SharedHandleState = std::shared_ptr<async::AsyncMutex<ServiceHandleState<K>>>;

// Where envelopes for one child are queued: the endpoint's outgoing queue and its id.
struct EndpointSender {
  uint32_t id = 0;
  async::Sender<ipc::IpcMainEnvelope> sender;
};

struct SpawnOptions {
  // The program to start; the running executable when empty.
  std::string executable;
  // The clock of the terminations' time limits.
  async::Clock clock = async::Clock::steady();
};

// "service_handle: [name=<name>, pid=<pid>] ".
std::string handle_prefix(std::string_view name, uint32_t pid);
// The child's arguments after the executable.
std::vector<std::string> service_command_line(std::string_view kind, const std::string& address, bool enable_gpu);
// Queues one envelope, waiting for room: "Failed to send IPC message: <reason>". With `give_up`,
// a wait for room ends when the token is cancelled ("... : operation cancelled").
asio::awaitable<std::expected<void, app::ContextError>> send_envelope(const EndpointSender& to,
                                                                      ipc::IpcMainEnvelope envelope);
asio::awaitable<std::expected<void, app::ContextError>> send_envelope(const EndpointSender& to,
                                                                      ipc::IpcMainEnvelope envelope,
                                                                      const async::CancellationToken& give_up);
// Cancels `token` at `deadline` of `clock`, unless `done` is cancelled first.
asio::awaitable<void> cancel_at(async::Clock clock, async::TimePoint deadline, async::CancellationToken token,
                                async::CancellationToken done);
// Queues Exit behind the messages already sent, then polls the status every 50 ms until the
// child has exited. At `limit` (which the queueing counts towards: a child that does not read
// cannot hold the end back) the force token is cancelled, whatever happened. Never fails.
template <class K>
asio::awaitable<void> terminate_service(SharedHandleState<K> state, EndpointSender to,
                                        async::CancellationToken force, async::Duration limit, async::Clock clock);

template <class K>
class ServiceHandle {
 public:
  ServiceHandle(SharedHandleState<K> state, EndpointSender to, async::CancellationToken force,
                asio::any_io_executor executor, async::Clock clock, std::weak_ptr<ChildProcess> child)
      : state_(std::move(state)), to_(std::move(to)), force_(std::move(force)), executor_(std::move(executor)),
        clock_(std::move(clock)), child_(std::move(child)) {}
  ServiceHandle(ServiceHandle&&) noexcept = default;
  ServiceHandle& operator=(ServiceHandle&& other) noexcept {
    if (this != &other) {
      release();
      state_ = std::move(other.state_);
      to_ = std::move(other.to_);
      force_ = std::move(other.force_);
      executor_ = std::move(other.executor_);
      clock_ = std::move(other.clock_);
      child_ = std::move(other.child_);
    }
    return *this;
  }
  ~ServiceHandle() { release(); }

  const SharedHandleState<K>& state() const { return state_; }
  const EndpointSender& endpoint() const { return to_; }
  const async::CancellationToken& force_termination_token() const { return force_; }
  const async::Clock& clock() const { return clock_; }

 private:
  // A released handle always ends its child: Exit, then a kill after 3 s. A handle released
  // while its context is being destroyed (a suspended task that held it is being freed) cannot
  // start that: the task would never run, nor be freed. The child is killed and reaped here
  // instead (the supervisor, which would have waited for it, goes with the same context).
  void release() {
    if (!state_) return;
    if (async::context_ending(executor_)) {
      if (auto child = child_.lock()) {
        if (auto killed = child->kill_and_reap(); !killed) {
          log::error(kHandleTarget, "{}failed to kill service: {}", handle_prefix(K::name, uint32_t(child->pid())),
                     killed.error());
        }
      }
      state_.reset();
      child_.reset();
      return;
    }
    async::spawn_detached(executor_, terminate_service<K>(std::move(state_), std::move(to_), std::move(force_),
                                                          kTerminateOnDropLimit, clock_));
    state_.reset();
    child_.reset();
  }
  SharedHandleState<K> state_;
  EndpointSender to_;
  async::CancellationToken force_;
  asio::any_io_executor executor_;
  async::Clock clock_;
  std::weak_ptr<ChildProcess> child_;
};

// ---- the pumps and the supervisor ---------------------------------------------------------------

// Carries what the child sends until the endpoint's incoming queue ends: the connection ended
// (after the child's last messages, which are delivered), or the child never connected and the
// supervisor let its endpoint go. An end while the child still runs (`child_ended` not
// cancelled) stops the outgoing pump through `pump_token` and gives true: the supervisor
// reports it once it knows how the child ended, since a child that goes as it should closes its
// connection before its end is seen.
template <class K>
asio::awaitable<bool> incoming_message_pump(std::string name, uint32_t pid, async::CancellationToken pump_token,
                                            async::CancellationToken child_ended,
                                            async::Receiver<ipc::IpcServiceEnvelope> incoming,
                                            SharedHandleState<K> state,
                                            async::Sender<typename K::ServiceMessage> messages) {
  const std::string prefix = handle_prefix(name, pid);
  bool closed_first = false;
  for (;;) {
    auto envelope = co_await incoming.recv();
    if (!envelope) {
      if (!child_ended.is_cancelled()) {
        closed_first = true;
        pump_token.cancel();
      }
      break;
    }
    switch (envelope->kind) {
      case ipc::IpcServiceEnvelope::Kind::Register:
        log::warn(kHandleTarget, "{}unexpected message: Register", prefix);
        break;
      case ipc::IpcServiceEnvelope::Kind::Ready: {
        auto guard = co_await state->lock();
        if (!guard->status.is_exited()) guard->status.kind = ServiceStatus::Kind::Ready;
        guard->ready.cancel();
        log::debug(kHandleTarget, "{}service is ready", prefix);
        break;
      }
      case ipc::IpcServiceEnvelope::Kind::Payload: {
        auto message = K::read_service(std::move(envelope->value));
        if (!message) {
          log::error(kHandleTarget, "{}failed to deserialize incoming ipc message: {}", prefix, message.error().text());
          break;
        }
        auto sent = co_await messages.send(std::move(*message));
        if (!sent) {
          log::error(kHandleTarget, "{}failed to send incoming message to service: {}", prefix, sent.error().text());
          pump_token.cancel();
          incoming.close();
          co_return false;
        }
        break;
      }
    }
  }
  incoming.close();
  co_return closed_first;
}

// Carries the owner's messages and its Exit, in their order, to the endpoint's outgoing queue.
// A wait for room there ends with `pump_token` (the child has ended or is being killed).
template <class K>
asio::awaitable<void> outgoing_message_pump(std::string name, uint32_t pid, async::CancellationToken pump_token,
                                            async::Receiver<OutgoingItem<K>> messages, EndpointSender to) {
  const std::string prefix = handle_prefix(name, pid);
  for (;;) {
    auto event = co_await select_incoming_or_cancelled(pump_token, messages);
    if (event.index() == 0) break;
    auto& item = std::get<1>(event);
    if (!item) {
      log::error(kHandleTarget, "{}outgoing IPC channel closed", prefix);
      pump_token.cancel();
      break;
    }
    const bool exit = !item->message;
    ipc::IpcMainEnvelope envelope = ipc::IpcMainEnvelope::exit();
    if (!exit) {
      auto tree = K::write_main(*item->message);
      if (!tree) {
        log::error(kHandleTarget, "{}failed to serialize outgoing message: {}", prefix, tree.error().text());
        pump_token.cancel();
        break;
      }
      envelope = ipc::IpcMainEnvelope::payload(std::move(*tree));
    }
    auto sent = co_await to.sender.send(std::move(envelope), pump_token);
    if (!sent) {
      if (pump_token.is_cancelled()) break;
      if (exit) {
        // A finished endpoint: the child's connection has ended, as it does when the child goes.
        const log::Level level = sent.error().is_closed() ? log::Level::Debug : log::Level::Error;
        log::log(level, kHandleTarget, "{}failed to send Exit message to service: Failed to send IPC message: {}",
                 prefix, sent.error().text());
      } else {
        log::error(kHandleTarget, "{}failed to send outgoing message to service: Failed to send IPC message: {}",
                   prefix, sent.error().text());
      }
      pump_token.cancel();
      break;
    }
  }
  messages.close();
}

template <class K>
asio::awaitable<void> supervise_service(std::shared_ptr<ChildProcess> child, std::string name,
                                        SharedHandleState<K> state, async::Receiver<ipc::IpcServiceEnvelope> incoming,
                                        async::Sender<typename K::ServiceMessage> service_sender, EndpointSender to,
                                        async::Receiver<OutgoingItem<K>> main_receiver,
                                        async::CancellationToken force, uint32_t pid, ipc::IpcManager manager,
                                        std::shared_ptr<ipc::EndpointPeer> peer) {
  auto executor = co_await asio::this_coro::executor;
  const std::string prefix = handle_prefix(name, pid);
  async::CancellationToken pump_token;
  async::CancellationToken child_ended;
  auto incoming_task = async::spawn(executor, incoming_message_pump<K>(name, pid, pump_token, child_ended,
                                                                       std::move(incoming), state,
                                                                       std::move(service_sender)));
  auto outgoing_task =
      async::spawn(executor, outgoing_message_pump<K>(name, pid, pump_token, std::move(main_receiver), to));
  auto waiter = [](std::shared_ptr<ChildProcess> c) -> asio::awaitable<std::expected<ExitStatus, std::string>> {
    co_return co_await c->wait();
  };
  auto exit_wait = async::spawn(executor, waiter(child));
  std::expected<ExitStatus, std::string> exit_result = std::unexpected(std::string("not waited"));
  bool exit_sent = false;
  // Why the Exit sent once the pumps had stopped could not be queued.
  std::optional<std::string> exit_not_sent;
  async::CancellationToken never;
  for (;;) {
    async::CancellationToken& stopped_pumps = exit_sent ? never : pump_token;
    auto event = co_await select_service_child_event(exit_wait, force, stopped_pumps);
    if (event.index() == 0) {
      child_ended.cancel();
      pump_token.cancel();
      auto joined = std::move(std::get<0>(event));
      exit_result = joined ? std::move(*joined) : std::unexpected(joined.error().text());
      break;
    }
    if (event.index() == 1) {
      log::warn(kHandleTarget, "{}force termination requested", prefix);
      pump_token.cancel();
      if (auto killed = child->kill(); !killed) {
        log::error(kHandleTarget, "{}failed to kill service: {}", prefix, killed.error());
      }
      auto joined = co_await exit_wait.join();
      child_ended.cancel();
      exit_result = joined ? std::move(*joined) : std::unexpected(joined.error().text());
      break;
    }
    exit_sent = true;
    // The pumps have stopped, so nothing queued by them can be overtaken. A wait for room ends
    // with a force request: the kill must not wait for a child that does not read.
    auto envelope = ipc::IpcMainEnvelope::exit();
    auto sent = co_await send_envelope(to, std::move(envelope), force);
    if (!sent && !force.is_cancelled()) exit_not_sent = sent.error().text();
  }
  // The handle follows the child's process, not its connection alone: a fork of the child may
  // still hold the connection. The manager stops reading it once what the child wrote before its
  // end has been read, so the incoming queue ends after the child's last messages either way.
  if (peer) peer->set_ended();
  // A child that never connected left its endpoint registered: letting it go ends the incoming
  // queue. A connected child's queue ends with its connection, after its last messages.
  co_await ipc::ipc_manager_release_endpoint(manager, to.id);
  bool closed_first = false;
  if (auto joined = co_await incoming_task.join(); !joined) {
    log::error(kHandleTarget, "{}incoming task failed: {}", prefix, joined.error().text());
  } else {
    closed_first = *joined;
  }
  if (auto joined = co_await outgoing_task.join(); !joined) {
    log::error(kHandleTarget, "{}outgoing task failed: {}", prefix, joined.error().text());
  }
  // Once the main process's end has begun, every child's end belongs to it: recorded as asked
  // for, so that no owner takes it for a crash (nor restarts the child), and not an error.
  const bool shutting_down = process_shutdown_begun();
  if (shutting_down) {
    auto guard = co_await state->lock();
    guard->termination_requested = true;
  }
  if (closed_first || exit_not_sent) {
    // A child that was asked to end, or that exited cleanly by itself (its work is done), closes
    // its connection first and the Exit sent then finds the endpoint finished: its normal end.
    // Otherwise the peer vanished.
    bool requested = false;
    {
      auto guard = co_await state->lock();
      requested = guard->termination_requested;
    }
    const bool normal = requested || (exit_result && exit_result->success());
    const log::Level level = normal ? log::Level::Debug : log::Level::Error;
    if (closed_first) log::log(level, kHandleTarget, "{}incoming IPC channel closed", prefix);
    if (exit_not_sent) {
      log::log(level, kHandleTarget, "{}failed to send Exit message during shutdown: {}", prefix, *exit_not_sent);
    }
  }
  if (exit_result) {
    if (!exit_result->success()) {
      log::log(shutting_down ? log::Level::Info : log::Level::Error, kHandleTarget, "{}service exited with status: {}",
               prefix, exit_status_text(*exit_result));
    }
    auto guard = co_await state->lock();
    guard->status = ServiceStatus::exited(exit_result->success(), guard->termination_requested);
    guard->exited.cancel();
  } else {
    // Once the main process's end has begun its event loop may stop under the wait: that is part
    // of the end, not a fault of the child.
    log::log(shutting_down ? log::Level::Info : log::Level::Error, kHandleTarget,
             "{}failed to wait for child exit status: {}", prefix, exit_result.error());
    auto guard = co_await state->lock();
    guard->status = ServiceStatus::exited(false, guard->termination_requested);
    guard->exited.cancel();
  }
}

// ---- spawn and operations -----------------------------------------------------------------------

template <class K>
asio::awaitable<std::expected<ServiceHandle<K>, app::ContextError>> spawn_service_process(
    typename K::Args args, ipc::IpcManager manager, bool enable_gpu, SpawnOptions options = {}) {
  auto executor = co_await asio::this_coro::executor;
  auto channel = co_await ipc::ipc_manager_register_endpoint(manager, true);
  if (!channel) co_return std::unexpected(app::ContextError::of(channel.error().message));
  const ipc::IpcAddressKind address = manager.address;
  async::Channel<typename K::ServiceMessage> service_channel(kServiceChannelCapacity);
  async::Channel<OutgoingItem<K>> main_channel(kServiceChannelCapacity);
  async::CancellationToken force;
  const std::string name(K::name);
  std::string executable = options.executable;
  if (executable.empty()) {
    auto found = current_executable();
    if (!found) {
      co_await ipc::ipc_manager_release_endpoint(manager, channel->id);
      co_return std::unexpected(app::ContextError::of(found.error()));
    }
    executable = *found;
  }
  log::info(kHandleTarget, "Spawning service '{}' with IPC channel {}", name, channel->id);
  const std::string address_text = ipc::ipc_address_to_string(ipc::IpcAddress{address, channel->id});
  auto child = ChildProcess::spawn(executable, service_command_line(name, address_text, enable_gpu));
  if (!child) {
    co_await ipc::ipc_manager_release_endpoint(manager, channel->id);
    co_return std::unexpected(app::ContextError::of(child.error()));
  }
  const auto pid = uint32_t((*child)->pid());
  channel->peer->set(pid_t(pid));
  auto state = std::make_shared<async::AsyncMutex<ServiceHandleState<K>>>(ServiceHandleState<K>{
      name, main_channel.sender, std::move(service_channel.receiver), pid, ServiceStatus{}, false, {}, {}});
  EndpointSender to{channel->id, channel->outgoing};
  // Dropping the child object on a failure below kills the child.
  auto tree = json::to_tree(args);
  auto envelope = ipc::IpcMainEnvelope::args(std::move(tree));
  auto queued = co_await send_envelope(to, std::move(envelope));
  if (!queued) {
    co_await ipc::ipc_manager_release_endpoint(manager, channel->id);
    co_return std::unexpected(std::move(queued.error()));
  }
  std::weak_ptr<ChildProcess> watched = *child;
  async::spawn_detached(executor, supervise_service<K>(std::move(*child), name, state, std::move(channel->incoming),
                                                       std::move(service_channel.sender), to,
                                                       std::move(main_channel.receiver), force, pid, manager,
                                                       channel->peer));
  co_return ServiceHandle<K>(std::move(state), std::move(to), std::move(force), executor, options.clock,
                             std::move(watched));
}

template <class K>
asio::awaitable<std::expected<async::Receiver<typename K::ServiceMessage>, app::ContextError>> take_service_receiver(
    const ServiceHandle<K>& handle) {
  auto guard = co_await handle.state()->lock();
  const std::string prefix = handle_prefix(guard->name, guard->pid);
  if (guard->status.is_exited()) co_return std::unexpected(app::ContextError::of(prefix + "service is already terminated"));
  if (!guard->service_message_receiver) {
    co_return std::unexpected(app::ContextError::of(prefix + "service receiver is not available"));
  }
  auto receiver = std::move(*guard->service_message_receiver);
  guard->service_message_receiver.reset();
  co_return std::move(receiver);
}

template <class K>
asio::awaitable<std::expected<void, app::ContextError>> service_send_main(const ServiceHandle<K>& handle,
                                                                          typename K::MainMessage message) {
  std::optional<async::Sender<OutgoingItem<K>>> sender;
  std::string prefix;
  {
    auto guard = co_await handle.state()->lock();
    prefix = handle_prefix(guard->name, guard->pid);
    if (guard->status.is_exited()) co_return std::unexpected(app::ContextError::of(prefix + "service is already terminated"));
    sender.emplace(guard->main_message_sender);
  }
  OutgoingItem<K> item{std::move(message)};
  auto sent = co_await sender->send(std::move(item));
  if (!sent) {
    co_return std::unexpected(app::ContextError::of(prefix + "failed to send message to service: " +
                                                    std::string(sent.error().text())));
  }
  co_return std::expected<void, app::ContextError>{};
}

template <class K>
asio::awaitable<ServiceStatus> service_handle_status(const ServiceHandle<K>& handle) {
  auto guard = co_await handle.state()->lock();
  co_return guard->status;
}

// Waits until the child has reported Ready or has ended, and returns the status.
template <class K>
asio::awaitable<ServiceStatus> service_wait_ready(const ServiceHandle<K>& handle) {
  async::CancellationToken ready;
  async::CancellationToken exited;
  {
    auto guard = co_await handle.state()->lock();
    ready = guard->ready;
    exited = guard->exited;
  }
  co_await async::select(ready, exited);
  co_return co_await service_handle_status(handle);
}

// Waits until the status is Exited and returns it.
template <class K>
asio::awaitable<ServiceStatus> service_wait_exited(SharedHandleState<K> state) {
  async::CancellationToken exited;
  {
    auto guard = co_await state->lock();
    exited = guard->exited;
  }
  co_await exited.cancelled();
  auto guard = co_await state->lock();
  co_return guard->status;
}

template <class K>
asio::awaitable<ServiceStatus> service_wait_exited(const ServiceHandle<K>& handle) {
  co_return co_await service_wait_exited<K>(handle.state());
}

template <class K>
asio::awaitable<void> terminate_service(SharedHandleState<K> state, EndpointSender to, async::CancellationToken force,
                                        async::Duration limit, async::Clock clock) {
  const auto start = clock.now();
  async::CancellationToken late;
  async::CancellationToken done;
  auto finished = done.drop_guard();
  auto executor = co_await asio::this_coro::executor;
  const async::TimePoint deadline = start + limit;
  async::spawn_detached(executor, cancel_at(clock, deadline, late, done));
  std::string prefix;
  std::optional<async::Sender<OutgoingItem<K>>> outgoing;
  {
    auto guard = co_await state->lock();
    guard->termination_requested = true;
    prefix = handle_prefix(guard->name, guard->pid);
    outgoing.emplace(guard->main_message_sender);
  }
  // Behind the messages already queued: Exit never overtakes a message sent before it.
  OutgoingItem<K> exit_item{std::nullopt};
  auto queued = co_await outgoing->send(std::move(exit_item), late);
  outgoing.reset();
  if (!queued && queued.error().is_closed()) {
    // The outgoing pump has ended (the child is gone or going): nothing of the owner's is left
    // to overtake, and Exit goes to the endpoint directly.
    auto envelope = ipc::IpcMainEnvelope::exit();
    auto sent = co_await to.sender.send(std::move(envelope), late);
    if (!sent && !late.is_cancelled()) {
      // A finished endpoint: the child's connection has ended, as it does when the child goes.
      const log::Level level = sent.error().is_closed() ? log::Level::Debug : log::Level::Error;
      log::log(level, kHandleTarget, "{}failed to send Exit message to service: Failed to send IPC message: {}",
               prefix, sent.error().text());
    }
  }
  while (clock.now() - start < limit) {
    co_await async::sleep_for(clock, kTerminatePoll);
    auto guard = co_await state->lock();
    if (guard->status.is_exited()) co_return;
  }
  log::error(kHandleTarget, "{}service didn't terminate in time, killing it forcefully", prefix);
  force.cancel();
}

template <class K>
asio::awaitable<void> service_terminate(const ServiceHandle<K>& handle, async::Duration limit) {
  co_await terminate_service<K>(handle.state(), handle.endpoint(), handle.force_termination_token(), limit,
                                handle.clock());
}

}  // namespace ostrel::service
