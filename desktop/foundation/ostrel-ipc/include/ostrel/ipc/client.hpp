#pragma once
// The child side of IPC. A client connects once to the main endpoint and moves envelopes
// between two bounded queues (4096 each way) and the socket, on a thread of its own ("ipc-client")
// with a single-threaded runtime. The owner sends Register first, then Ready and Payloads.
//
//   auto client = ipc_client_create(address, std::chrono::seconds(1));   // blocks; plain thread
//   ipc_client_blocking_send(**client, IpcServiceEnvelope::register_endpoint(address.port));
//   while (auto e = (*client)->incoming->blocking_recv()) { ... }
//
// Destroying the client signals termination and waits until its thread has ended (after the
// grace period, when one was given); queued envelopes not yet taken may be lost.
#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/ipc/address.hpp"
#include "ostrel/ipc/envelope.hpp"
#include "ostrel/ipc/error.hpp"

namespace ostrel::ipc {

inline constexpr size_t kClientQueueCapacity = 4096;

class IpcClient {
 public:
  IpcClient(async::Sender<IpcServiceEnvelope> outgoing, async::CancellationToken termination,
            std::optional<async::Receiver<IpcMainEnvelope>> incoming, std::thread thread = {})
      : outgoing(std::move(outgoing)),
        termination(std::move(termination)),
        incoming(std::move(incoming)),
        thread_(std::move(thread)) {}
  ~IpcClient() {
    termination.cancel();
    if (thread_.joinable()) thread_.join();
  }
  IpcClient(const IpcClient&) = delete;
  IpcClient& operator=(const IpcClient&) = delete;

  async::Sender<IpcServiceEnvelope> outgoing;
  async::CancellationToken termination;
  // Cancelled when the write loop has ended: after the outgoing queue was closed and everything
  // queued before was written, or on termination or a failed write.
  async::CancellationToken writer_done;
  // Absent for a send-only client.
  std::optional<async::Receiver<IpcMainEnvelope>> incoming;

 private:
  // The "ipc-client" thread: joined, so that it never outlives the objects it uses.
  std::thread thread_;
};

// Full client; blocks until connected. "Failed to connect to IPC: <error>" or
// "IPC client terminated".
Result<std::unique_ptr<IpcClient>> ipc_client_create(const IpcAddress& address,
                                                     std::optional<std::chrono::milliseconds> grace_period);
Result<std::unique_ptr<IpcClient>> ipc_client_create_send_only(const IpcAddress& address);

// Waits while the queue is full; "channel closed" once the write loop has stopped.
asio::awaitable<Status> ipc_client_send(const IpcClient& client, IpcServiceEnvelope envelope);
Status ipc_client_blocking_send(const IpcClient& client, IpcServiceEnvelope envelope);
// Closes the outgoing queue (the client's own sender is released; copies of it must be gone
// too) and waits, blocking, until the write loop has written what was queued and ended, for at
// most `limit`. False when the limit passed first. Call it from a plain thread.
bool ipc_client_flush(IpcClient& client, std::chrono::milliseconds limit);
// Never waits: true when queued, false when the queue is full (the envelope is dropped),
// "Service IPC channel closed" when the write loop has stopped.
Result<bool> service_ipc_try_send(const IpcClient& client, IpcServiceEnvelope envelope);

}  // namespace ostrel::ipc
