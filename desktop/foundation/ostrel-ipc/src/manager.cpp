#include "ostrel/ipc/manager.hpp"

#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <unordered_map>

#include "ostrel/async/lock.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/ipc/frame.hpp"
#include "ostrel/log/log.hpp"
#include "socket.hpp"

namespace ostrel::ipc {

using namespace asio::experimental::awaitable_operators;

namespace {
constexpr std::string_view kManagerTarget = "ostrel::ipc::manager";
}

struct RegistryData {
  std::unordered_map<uint32_t, async::Sender<IpcServiceEnvelope>> incoming_senders;
  std::unordered_map<uint32_t, async::Receiver<IpcMainEnvelope>> outgoing_receivers;
  std::unordered_map<uint32_t, std::shared_ptr<EndpointPeer>> peers;
  std::optional<async::BroadcastSender<ExternalMessage>> external_sender;
  uint32_t next_endpoint_id = 1;
};

struct IpcManagerState {
  async::AsyncMutex<RegistryData> registry;
  async::CancellationToken stop;
  async::Clock clock;
};

std::optional<uint64_t> ReportLimiter::admit(async::TimePoint now) {
  if (last_ && now - *last_ < interval_) {
    ++held_back_;
    return std::nullopt;
  }
  last_ = now;
  return std::exchange(held_back_, 0);
}

namespace {

using detail::Socket;
using SocketPtr = std::shared_ptr<Socket>;

// The credentials of the connected peer, as the kernel recorded them at connect time.
Result<ucred> peer_credentials(Socket& socket) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(socket.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return std::unexpected(IpcError::of(std::string("unable to read the peer's credentials: ") +
                                        std::strerror(errno)));
  }
  return cred;
}


// Reads a frame unless `stop` comes first (nullopt then).
asio::awaitable<std::optional<Result<IpcServiceEnvelope>>> read_or_stop(Socket& socket,
                                                                         const async::CancellationToken& stop) {
  auto r = co_await (ipc_manager_read_frame(socket) || stop.cancelled());
  if (r.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(r));
}

// True when the deadline passed, false when `stop` came first.
asio::awaitable<bool> deadline_or_stop(async::CancellationToken stop, async::Timer deadline) {
  auto event = co_await async::select(stop, deadline);
  co_return event.index() == 1;
}

// Reads the first frame of a connection: it must be short and come before `deadline`. Nothing
// when `stop` comes first.
asio::awaitable<std::optional<Result<IpcServiceEnvelope>>> read_first(Socket& socket, const IpcManagerState& state,
                                                                       async::Timer deadline) {
  auto r = co_await (ipc_manager_read_frame(socket, kMaxFirstFrameLength) ||
                     deadline_or_stop(state.stop, std::move(deadline)));
  if (r.index() == 0) co_return std::move(std::get<0>(r));
  if (!std::get<1>(r)) co_return std::nullopt;
  co_return Result<IpcServiceEnvelope>(std::unexpected(IpcError::of(
      "No connect message within " + std::to_string(kFirstFrameTimeout.count()) + " s")));
}

asio::awaitable<void> incoming_pump(SocketPtr socket, async::Sender<IpcServiceEnvelope> sender,
                                    async::CancellationToken signal, async::CancellationToken stop) {
  for (;;) {
    auto frame = co_await read_or_stop(*socket, stop);
    if (!frame) break;
    if (!*frame) {
      log::debug(kManagerTarget, "Failed to read incoming IPC message, service is probably closed. Terminating: {}",
                 frame->error().message);
      break;
    }
    // While the owner's queue is full nothing more is read; shutting down ends the wait.
    auto sent = co_await sender.send(std::move(**frame), stop);
    if (!sent) {
      if (sent.error().is_cancelled()) break;
      log::error(kManagerTarget, "Failed to send IPC message from service: {}", sent.error().text());
      break;
    }
  }
  signal.cancel();
}

// Once the endpoint's process has ended, its connection stops taking data: the reading side is
// shut down, so the reads get what is already buffered (everything the process wrote) and then
// the end of the stream, whoever else still holds the other end. Runs on the socket's strand.
asio::awaitable<void> shut_reading_when_ended(SocketPtr socket, async::CancellationToken ended,
                                              async::CancellationToken closed, async::CancellationToken stop) {
  auto event = co_await async::select(ended, closed, stop);
  if (event.index() != 0) co_return;
  std::error_code ignored;
  socket->shutdown(asio::socket_base::shutdown_receive, ignored);
}

// The one way a registered connection ends, whatever ended it (the peer, the manager's stop) and
// wherever its writer stood: the owner's outgoing queue closed, the socket closed (a frame left
// half written goes no further) and the closed line logged. The queue is closed before the line:
// whoever saw the line finds later sends refused.
void close_connection(Socket& socket, async::Receiver<IpcMainEnvelope>& outgoing, uint32_t id) {
  outgoing.close();
  std::error_code ignored;
  socket.close(ignored);
  log::info(kManagerTarget, "IPC connection closed for channel {}", id);
}

asio::awaitable<Status> service_branch(SocketPtr socket, std::shared_ptr<IpcManagerState> state, uint32_t id) {
  log::debug(kManagerTarget, "Service connected with IPC channel ID {}", id);
  std::shared_ptr<EndpointPeer> expected;
  {
    auto registry = co_await state->registry.lock();
    if (auto it = registry->peers.find(id); it != registry->peers.end()) expected = it->second;
  }
  bool stopped = false;
  bool late = false;
  if (expected) {
    // The endpoint belongs to the child spawned for it: nobody else may take it.
    async::Timer deadline(state->clock, kFirstFrameTimeout);
    async::CancellationToken known = expected->known();
    async::CancellationToken stop = state->stop;
    auto ready = co_await async::select(known, stop, deadline);
    stopped = ready.index() == 1;
    late = ready.index() == 2;
  }
  if (expected && !stopped) {
    auto peer = peer_credentials(*socket);
    if (!peer) co_return std::unexpected(peer.error());
    const pid_t pid = peer->pid;
    if (late || pid != expected->pid()) {
      log::error(kManagerTarget, "Refused a peer for IPC channel {}: process {} is not the service process {}", id, pid,
                 expected->pid());
      co_return std::unexpected(IpcError::of("peer process " + std::to_string(pid) +
                                             " is not the service process of channel " + std::to_string(id)));
    }
  }
  std::optional<async::Receiver<IpcMainEnvelope>> outgoing;
  {
    auto registry = co_await state->registry.lock();
    auto it = registry->outgoing_receivers.find(id);
    if (it != registry->outgoing_receivers.end()) {
      outgoing.emplace(std::move(it->second));
      registry->outgoing_receivers.erase(it);
    }
  }
  if (!outgoing) co_return std::unexpected(IpcError::of("IPC channel with ID " + std::to_string(id) + " does not exist"));
  std::optional<async::Sender<IpcServiceEnvelope>> incoming;
  {
    auto registry = co_await state->registry.lock();
    // Taken, not copied: when this connection ends, the owner's incoming queue closes.
    auto it = registry->incoming_senders.find(id);
    if (it != registry->incoming_senders.end()) {
      incoming.emplace(std::move(it->second));
      registry->incoming_senders.erase(it);
    }
    registry->peers.erase(id);
  }
  if (!incoming) {
    co_return std::unexpected(IpcError::of("unable to obtain incoming IPC channel with ID " + std::to_string(id)));
  }
  if (stopped) {
    // Stopped while the peer was not known yet: the connection ends as one stopped later would,
    // and the owner's incoming queue closes as the sender is dropped.
    close_connection(*socket, *outgoing, id);
    co_return Status{};
  }
  async::CancellationToken signal;
  async::spawn_detached(socket->get_executor(), incoming_pump(socket, std::move(*incoming), signal, state->stop));
  if (expected) {
    async::spawn_detached(socket->get_executor(), shut_reading_when_ended(socket, expected->ended(), signal, state->stop));
  }

  async::CancellationToken stop = state->stop;
  Status outcome;
  for (;;) {
    // The end of the connection and the stop come before queued envelopes, so that once either
    // has come no further envelope is taken, whatever is queued.
    auto event = co_await async::select(signal, stop, *outgoing);
    if (event.index() != 2) {
      close_connection(*socket, *outgoing, id);
      break;
    }
    auto& envelope = std::get<2>(event);
    if (!envelope) break;  // the owner dropped its sending end
    // A peer that reads nothing holds a write back for as long as it lives: the write gives way
    // to the end of the connection and to the manager's stop.
    auto written = co_await (ipc_manager_write_frame(*socket, *envelope) || signal.cancelled() || stop.cancelled());
    if (written.index() != 0) {
      close_connection(*socket, *outgoing, id);
      break;
    }
    if (auto& frame = std::get<0>(written); !frame) {
      outcome = std::unexpected(IpcError::of("Failed to send IPC message to service: " + frame.error().message));
      break;
    }
  }
  // Dropping the receiving end makes the owner's later sends fail with "channel closed".
  outgoing.reset();
  co_return outcome;
}

asio::awaitable<Status> external_branch(SocketPtr socket, std::shared_ptr<IpcManagerState> state) {
  log::debug(kManagerTarget, "External client connected");
  std::optional<async::BroadcastSender<ExternalMessage>> sender;
  {
    auto registry = co_await state->registry.lock();
    sender.emplace(*registry->external_sender);
  }
  for (;;) {
    auto frame = co_await read_or_stop(*socket, state->stop);
    if (!frame) co_return Status{};
    if (!*frame) {
      log::debug(kManagerTarget, "Failed to read incoming IPC message, service is probably closed. Terminating: {}",
                 frame->error().message);
      co_return Status{};
    }
    IpcServiceEnvelope& envelope = **frame;
    if (envelope.kind != IpcServiceEnvelope::Kind::Payload) continue;
    auto message = ipc_external_message_from_tree(envelope.value);
    if (!message) {
      log::error(kManagerTarget, "Failed to parse external message: {}", message.error().text());
      continue;
    }
    auto published = sender->send(std::make_shared<const IpcExternalMessage>(std::move(*message)));
    if (!published) {
      log::error(kManagerTarget, "Failed to send IPC message from external client: {}", published.error().text());
      co_return Status{};
    }
  }
}

asio::awaitable<Status> connection_body(SocketPtr socket, std::shared_ptr<IpcManagerState> state) {
    async::Timer deadline(state->clock, kFirstFrameTimeout);
    log::trace(kManagerTarget, "Waiting for the connect message of a new IPC connection");
    auto first = co_await read_first(*socket, *state, std::move(deadline));
    if (!first) co_return Status{};
    if (!*first) co_return std::unexpected(std::move(first->error()));
    const IpcServiceEnvelope& envelope = **first;
    if (envelope.kind != IpcServiceEnvelope::Kind::Register) {
      co_return std::unexpected(
          IpcError::of("Expected a connect message, got " + std::string(ipc_service_envelope_name(envelope))));
    }
    if (envelope.endpoint == 0) co_return co_await external_branch(socket, state);
    co_return co_await service_branch(socket, state, envelope.endpoint);
}

asio::awaitable<void> connection(SocketPtr socket, std::shared_ptr<IpcManagerState> state) {
  auto outcome = co_await connection_body(socket, state);
  if (!outcome) log::error(kManagerTarget, "There was an error with an IPC connection: {}", outcome.error().message);
}

// True for the accept failures that mean the process (or the system) is out of descriptors or
// buffers. Only the category's address and the value are compared, no member of the category is
// called: until the reserve is freed not a single descriptor is free, and even the checks of a
// sanitizer build need one (they probe memory through a pipe).
bool out_of_descriptors(const std::error_code& ec) {
  const std::error_category* category = &ec.category();
  if (category != &asio::error::get_system_category() && category != &std::system_category()) return false;
  const int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM;
}

// Two descriptors held back for the moment the process runs out of them. They are released when
// accept fails for that reason, so that the process can still log, open a file or take the next
// connection, and taken again once no connection is waiting (the pressure is off).
class DescriptorReserve {
 public:
  DescriptorReserve() { take(); }
  ~DescriptorReserve() { release(); }
  DescriptorReserve(const DescriptorReserve&) = delete;
  DescriptorReserve& operator=(const DescriptorReserve&) = delete;

  void take() {
    for (int& fd : fds_)
      if (fd < 0) fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  }
  void release() {
    for (int& fd : fds_) {
      if (fd >= 0) ::close(fd);
      fd = -1;
    }
  }

 private:
  std::array<int, 2> fds_{-1, -1};
};

// Ends the accept loop's wait once `stop` is cancelled, by closing the acceptor on the loop's
// strand.
asio::awaitable<void> close_on_stop(std::shared_ptr<detail::Acceptor> acceptor, asio::any_io_executor loop,
                                    async::CancellationToken stop) {
  co_await stop.cancelled();
  asio::post(loop, [acceptor] {
    std::error_code ec;
    acceptor->close(ec);
  });
}

// Accepts without waiting (the acceptor is non-blocking) and waits for readiness only when no
// connection is queued. The wait is not raced against `stop` in a composed wait: closing the
// acceptor ends it. That keeps every step free of a cancellation handler, so that when accept
// fails for lack of descriptors the loop's own code runs first and frees the reserve.
asio::awaitable<void> accept_loop(std::shared_ptr<detail::Acceptor> acceptor, std::shared_ptr<IpcManagerState> state) {
  const uid_t self = ::getuid();
  const asio::any_io_executor loop = co_await asio::this_coro::executor;
  async::spawn_detached(loop, close_on_stop(acceptor, loop, state->stop));
  DescriptorReserve reserve;
  ReportLimiter limiter(kAcceptErrorLogInterval);
  std::error_code ec;
  acceptor->non_blocking(true, ec);
  for (;;) {
    if (state->stop.is_cancelled()) co_return;
    auto peer = acceptor->accept(asio::any_io_executor(asio::make_strand(acceptor->get_executor())), ec);
    if (ec && out_of_descriptors(ec)) {
      reserve.release();
    } else if (ec == asio::error::would_block || ec == asio::error::try_again) {
      reserve.take();
      std::error_code waited;
      co_await acceptor->async_wait(asio::socket_base::wait_read, asio::redirect_error(asio::use_awaitable, waited));
      continue;  // a failed wait (the acceptor closed) shows at the next accept
    } else if (ec == asio::error::interrupted) {
      continue;
    }
    if (ec) {
      if (state->stop.is_cancelled()) co_return;
      // The pause is measured from the failure.
      async::Timer pause(state->clock, kAcceptPause);
      if (auto held_back = limiter.admit(state->clock.now())) {
        if (*held_back == 0) {
          log::error(kManagerTarget, "There was an error with an incoming IPC connection: {}", ec.message());
        } else {
          log::error(kManagerTarget, "There was an error with an incoming IPC connection: {} ({} more not logged)",
                     ec.message(), *held_back);
        }
      }
      auto event = co_await async::select(state->stop, pause);
      if (event.index() == 0) co_return;
      continue;
    }
    auto cred = peer_credentials(peer);
    std::optional<uid_t> uid;
    if (cred) uid = cred->uid;
    if (!uid || *uid != self) {
      log::error(kManagerTarget, "There was an error with an incoming IPC connection: {}",
                 uid ? "peer uid " + std::to_string(*uid) + " is not the current user" : cred.error().message);
      continue;  // `peer` is closed here
    }
    auto socket = std::make_shared<Socket>(std::move(peer));
    async::spawn_detached(socket->get_executor(), connection(socket, state));
  }
}

// The listening socket: a socket file of an earlier run is removed, the new one is made 0600
// inside the 0700 IPC folder.
Result<detail::Acceptor> listen_on(const asio::any_io_executor& executor, const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(path).parent_path();
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return std::unexpected(IpcError::of("the IPC folder does not exist: " + dir.string()));
  }
  if (st.st_uid != ::getuid()) {
    return std::unexpected(IpcError::of("the IPC folder is not owned by the current user: " + dir.string()));
  }
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    return std::unexpected(IpcError::of("unable to restrict the IPC folder: " + std::string(std::strerror(errno))));
  }
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return std::unexpected(IpcError::of("not a socket: " + path));
    ::unlink(path.c_str());
  }
  detail::Acceptor acceptor(executor);
  std::error_code ec;
  acceptor.open(asio::local::stream_protocol(), ec);
  if (!ec) acceptor.bind(detail::Endpoint(path), ec);
  if (!ec && ::chmod(path.c_str(), 0600) != 0) ec = std::error_code(errno, std::system_category());
  if (!ec) acceptor.listen(kListenBacklog, ec);
  if (ec) return std::unexpected(IpcError::of(ec.message()));
  return acceptor;
}

}  // namespace

asio::awaitable<Result<IpcManager>> ipc_manager_new(asio::any_io_executor executor, async::CancellationToken stop,
                                                    std::optional<IpcAddressKind> address, async::Clock clock) {
  IpcAddressKind kind = address ? std::move(*address) : main_ipc_address();
  auto name = ipc_address_to_socket_name(kind);
  if (!name) co_return std::unexpected(name.error().context("Failed to obtain the IPC server address name."));
  const std::string shown = ipc_address_kind_display(kind);
  log::info(kManagerTarget, "Starting IPC listener on: {}", shown);
  auto acceptor = listen_on(executor, *name);
  if (!acceptor) co_return std::unexpected(acceptor.error().context("Failed to create the IPC listener."));
  log::info(kManagerTarget, "Service IPC listener started on: {}", shown);

  auto state = std::make_shared<IpcManagerState>();
  state->stop = std::move(stop);
  state->clock = std::move(clock);
  {
    auto broadcast = async::Broadcast<ExternalMessage>(kExternalBroadcastCapacity);
    auto registry = co_await state->registry.lock();
    registry->external_sender.emplace(std::move(broadcast.sender));
  }
  async::spawn_detached(executor, accept_loop(std::make_shared<detail::Acceptor>(std::move(*acceptor)), state));
  co_return IpcManager{std::move(kind), std::move(state)};
}

asio::awaitable<Result<IpcChannel>> ipc_manager_register_endpoint(const IpcManager& manager, bool for_child) {
  uint32_t id = 0;
  {
    auto registry = co_await manager.state->registry.lock();
    id = registry->next_endpoint_id++;
  }
  std::shared_ptr<EndpointPeer> peer;
  auto incoming = async::Channel<IpcServiceEnvelope>(kEndpointQueueCapacity);
  auto outgoing = async::Channel<IpcMainEnvelope>(kEndpointQueueCapacity);
  {
    auto registry = co_await manager.state->registry.lock();
    if (registry->incoming_senders.contains(id) || registry->outgoing_receivers.contains(id)) {
      co_return std::unexpected(IpcError::of("IPC channel with ID " + std::to_string(id) + " already exists"));
    }
    registry->incoming_senders.emplace(id, std::move(incoming.sender));
    registry->outgoing_receivers.emplace(id, std::move(outgoing.receiver));
    if (for_child) peer = registry->peers.emplace(id, std::make_shared<EndpointPeer>()).first->second;
  }
  co_return IpcChannel{id, std::move(incoming.receiver), std::move(outgoing.sender), std::move(peer)};
}

asio::awaitable<void> ipc_manager_release_endpoint(const IpcManager& manager, uint32_t id) {
  std::optional<async::Sender<IpcServiceEnvelope>> incoming;
  std::optional<async::Receiver<IpcMainEnvelope>> outgoing;
  {
    auto registry = co_await manager.state->registry.lock();
    if (auto it = registry->incoming_senders.find(id); it != registry->incoming_senders.end()) {
      incoming.emplace(std::move(it->second));
      registry->incoming_senders.erase(it);
    }
    if (auto it = registry->outgoing_receivers.find(id); it != registry->outgoing_receivers.end()) {
      outgoing.emplace(std::move(it->second));
      registry->outgoing_receivers.erase(it);
    }
    registry->peers.erase(id);
  }
  // Released outside the lock: the owner's queues see their ends.
}

asio::awaitable<Status> ipc_channel_send(const IpcChannel& channel, IpcMainEnvelope envelope) {
  auto sent = co_await channel.outgoing.send(std::move(envelope));
  if (!sent) co_return std::unexpected(IpcError::of("Failed to send IPC message: " + std::string(sent.error().text())));
  co_return Status{};
}

asio::awaitable<async::BroadcastReceiver<ExternalMessage>> ipc_manager_subscribe_external(const IpcManager& manager) {
  auto registry = co_await manager.state->registry.lock();
  co_return registry->external_sender->subscribe();
}

}  // namespace ostrel::ipc
