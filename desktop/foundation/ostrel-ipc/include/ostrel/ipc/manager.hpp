#pragma once
// The main process's side of IPC: the listening socket of the main endpoint, the registry of
// service endpoints, and the broadcast of external-client messages.
//
//   auto manager = co_await ipc_manager_new(executor, runtime.shutdown_token());
//   auto channel = co_await ipc_manager_register_endpoint(*manager);   // before starting the child
//   // hand ipc_address_to_string({manager->address, channel->id}) to the child after "--ipc"
//   co_await ipc_channel_send(*channel, IpcMainEnvelope::args(tree));
//   auto from_child = co_await channel->incoming.recv();
//
// Every accepted peer's uid is checked (SO_PEERCRED): only the current user may connect. The
// accept loop and the connections run as detached tasks until `stop` is cancelled.
//
// Hostile or broken peers are bounded: the first frame of a connection (its Register, a few
// bytes) must stay below kMaxFirstFrameLength and arrive within kFirstFrameTimeout, or the
// connection is closed; a body is buffered only as far as its bytes arrived (frame.hpp). When
// accept fails, the loop waits kAcceptPause before it accepts again, so that a process out of
// file descriptors does not spin, and logs the failures at most once per
// kAcceptErrorLogInterval (with the count of those left out). Timing follows `clock`.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/ipc/address.hpp"
#include "ostrel/ipc/envelope.hpp"
#include "ostrel/ipc/error.hpp"

namespace ostrel::ipc {

inline constexpr size_t kEndpointQueueCapacity = 32;
inline constexpr size_t kExternalBroadcastCapacity = 32;
inline constexpr int kListenBacklog = 64;
inline constexpr int32_t kMaxFirstFrameLength = 64 * 1024;
inline constexpr std::chrono::seconds kFirstFrameTimeout{10};
inline constexpr std::chrono::milliseconds kAcceptPause{250};
inline constexpr std::chrono::seconds kAcceptErrorLogInterval{10};

// Lets one report through per interval and counts those held back in between.
class ReportLimiter {
 public:
  explicit ReportLimiter(async::Duration interval) : interval_(interval) {}
  // The number of reports left out since the last one when this one may go out, else nothing.
  std::optional<uint64_t> admit(async::TimePoint now);

 private:
  async::Duration interval_;
  std::optional<async::TimePoint> last_;
  uint64_t held_back_ = 0;
};

using ExternalMessage = std::shared_ptr<const IpcExternalMessage>;

// The process that may take a service endpoint: the manager refuses (and logs) any peer whose
// pid, as the kernel recorded it at connect time (SO_PEERCRED), is not the one set here. A peer
// that connects before the pid is set waits for it, within the first-frame time limit.
//
// The endpoint's owner tells the manager when that process has ended (`set_ended`): the
// connection then stops taking data (shutdown of its reading side), so the owner's incoming
// queue gets what the process wrote before its end and then closes, even while another process
// (a fork of it) still holds the connection. That holder's later writes fail.
class EndpointPeer {
 public:
  void set(pid_t pid) {
    pid_ = pid;
    known_.cancel();
  }
  pid_t pid() const { return pid_; }
  const async::CancellationToken& known() const { return known_; }
  void set_ended() { ended_.cancel(); }
  const async::CancellationToken& ended() const { return ended_; }

 private:
  std::atomic<pid_t> pid_{0};
  async::CancellationToken known_;
  async::CancellationToken ended_;
};

struct IpcChannel {
  uint32_t id = 0;
  async::Receiver<IpcServiceEnvelope> incoming;
  async::Sender<IpcMainEnvelope> outgoing;
  // Present for an endpoint registered for a child process.
  std::shared_ptr<EndpointPeer> peer;
};

struct IpcManagerState;

struct IpcManager {
  IpcAddressKind address;
  std::shared_ptr<IpcManagerState> state;
};

// Creates the listener (a stale socket file of a crashed run is removed first: the caller holds
// the single-instance lock) and starts the accept loop. `address` defaults to main_ipc_address().
asio::awaitable<Result<IpcManager>> ipc_manager_new(asio::any_io_executor executor,
                                                    async::CancellationToken stop,
                                                    std::optional<IpcAddressKind> address = std::nullopt,
                                                    async::Clock clock = async::Clock::steady());

// With `for_child`, only the process whose pid is later set on the channel's `peer` can take
// the endpoint. When its connection ends the endpoint's incoming queue closes.
asio::awaitable<Result<IpcChannel>> ipc_manager_register_endpoint(const IpcManager& manager, bool for_child = false);
// Forgets an endpoint that nobody took (its child never connected); nothing if it was taken.
asio::awaitable<void> ipc_manager_release_endpoint(const IpcManager& manager, uint32_t id);

// Waits while 32 envelopes are queued; "Failed to send IPC message: channel closed" once the
// endpoint is finished.
asio::awaitable<Status> ipc_channel_send(const IpcChannel& channel, IpcMainEnvelope envelope);

asio::awaitable<async::BroadcastReceiver<ExternalMessage>> ipc_manager_subscribe_external(
    const IpcManager& manager);

}  // namespace ostrel::ipc
