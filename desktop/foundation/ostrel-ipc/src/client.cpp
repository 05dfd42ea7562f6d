#include "ostrel/ipc/client.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <pthread.h>

#include <atomic>
#include <thread>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/ipc/frame.hpp"
#include "ostrel/log/log.hpp"
#include "socket.hpp"

namespace ostrel::ipc {

using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kClientTarget = "ostrel::ipc::client";
using detail::Socket;
using SocketPtr = std::shared_ptr<Socket>;

// Loops still running on a client's runtime. The runtime is shut down only when none is left:
// a loop abandoned while it waits on a queue or the token could later be woken into a runtime
// that no longer exists.
using LoopCount = std::shared_ptr<std::atomic<int>>;

struct LoopExit {
  LoopCount count;
  ~LoopExit() { count->fetch_sub(1); }
};

// Exit is the main process's last envelope: it asks the child to end, and the main process may
// close the connection any time after it (its own end closes every connection). So once Exit has
// been read, the end of the connection is the expected one and not an error, however it shows
// (the end of the stream, or a reset when the main side left unread data behind); anything that
// still follows Exit is not handed on, since the child no longer serves it.
asio::awaitable<void> read_loop(SocketPtr socket, async::CancellationToken termination,
                                async::Sender<IpcMainEnvelope> incoming, LoopCount loops) {
  LoopExit exit{std::move(loops)};
  bool exit_read = false;
  for (;;) {
    auto r = co_await (ipc_client_read_frame(*socket) || termination.cancelled());
    if (r.index() == 1) {
      log::trace(kClientTarget, "IPC client termination requested");
      break;
    }
    auto& frame = std::get<0>(r);
    if (!frame) {
      if (termination.is_cancelled()) {
        log::trace(kClientTarget, "IPC client termination requested");
      } else if (exit_read) {
        log::debug(kClientTarget, "IPC connection ended after the exit message: {}", frame.error().message);
      } else {
        log::error(kClientTarget, "Failed to read IPC message: {}", frame.error().message);
      }
      break;
    }
    if (exit_read) {
      log::debug(kClientTarget, "IPC message after the exit message ignored");
      continue;
    }
    exit_read = frame->kind == IpcMainEnvelope::Kind::Exit;
    // Waits while the owner's queue is full (no more frames are read meanwhile). Termination
    // ends the wait, so that the loop never outlives the client's runtime.
    auto sent = co_await incoming.send(std::move(*frame), termination);
    if (!sent) {
      if (sent.error().is_cancelled()) {
        log::trace(kClientTarget, "IPC client termination requested");
      } else {
        log::error(kClientTarget, "Unable to send IPC message: SendError {{ .. }}");
      }
      break;
    }
  }
}

asio::awaitable<void> write_loop(SocketPtr socket, async::CancellationToken termination,
                                 async::Receiver<IpcServiceEnvelope> outgoing, LoopCount loops,
                                 async::CancellationToken done) {
  LoopExit exit{std::move(loops)};
  auto report_done = done.drop_guard();
  for (;;) {
    auto event = co_await async::select_random(termination, outgoing);
    if (event.index() == 0) {
      log::trace(kClientTarget, "IPC client termination requested");
      break;
    }
    auto& envelope = std::get<1>(event);
    if (!envelope) {
      log::debug(kClientTarget, "Service IPC channel closed");
      break;
    }
    auto written = co_await ipc_client_write_frame(*socket, *envelope);
    if (!written) {
      // Closed before the line is logged: whoever saw the line finds later sends refused.
      outgoing.close();
      // After the grace period the socket is closed under a write that is still going on.
      if (termination.is_cancelled()) {
        log::trace(kClientTarget, "IPC client termination requested");
      } else {
        log::error(kClientTarget, "Failed to send IPC message: {}", written.error().message);
      }
      break;
    }
  }
  // Leaving drops the receiving end: queued envelopes are discarded and later sends fail.
}

struct ThreadArgs {
  IpcAddress address;
  std::optional<std::chrono::milliseconds> grace_period;
  bool send_only = false;
  async::Sender<Status> ready;
  async::CancellationToken termination;
  std::optional<async::Sender<IpcMainEnvelope>> incoming;
  async::Receiver<IpcServiceEnvelope> outgoing;
  async::CancellationToken writer_done;
};

asio::awaitable<void> connect_task(ThreadArgs args, LoopCount loops) {
  auto name = ipc_address_to_socket_name(args.address.kind);
  if (!name) co_return;  // the creator sees "IPC client terminated"
  auto executor = co_await asio::this_coro::executor;
  auto socket = std::make_shared<Socket>(executor);
  std::error_code ec;
  co_await socket->async_connect(detail::Endpoint(*name), asio::redirect_error(asio::use_awaitable, ec));
  if (ec) {
    const std::string text = ec.message();
    if (args.send_only) {
      log::error(kClientTarget, "Failed to connect to IPC (send only): {}", text);
    } else {
      log::error(kClientTarget, "Failed to connect to IPC: {}", text);
    }
    (void)args.ready.try_send(std::unexpected(IpcError::of(text)));
    co_return;
  }
  if (!args.ready.try_send(Status{})) co_return;
  auto writer_done = args.writer_done;
  if (args.incoming) {
    loops->fetch_add(1);
    asio::co_spawn(executor, read_loop(socket, args.termination, std::move(*args.incoming), loops), asio::detached);
    args.incoming.reset();
  }
  loops->fetch_add(1);
  asio::co_spawn(executor, write_loop(socket, args.termination, std::move(args.outgoing), loops, writer_done),
                 asio::detached);
  co_await args.termination.cancelled();
  if (args.grace_period) {
    log::trace(kClientTarget, "Waiting for graceful termination period");
    asio::steady_timer timer(executor, *args.grace_period);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  // Ends a frame still being read or written; the loops then stop.
  socket->close(ec);
}

void runtime_thread(ThreadArgs args) {
  ::pthread_setname_np(::pthread_self(), "ipc-client");
  asio::io_context io(1);
  auto work = asio::make_work_guard(io);
  auto loops = std::make_shared<std::atomic<int>>(0);
  bool connected_task_done = false;
  asio::co_spawn(io, connect_task(std::move(args), loops), [&](std::exception_ptr) { connected_task_done = true; });
  // The work guard keeps run_one waiting for the loops' last wake-ups.
  while (!connected_task_done || loops->load() > 0) io.run_one();
  work.reset();
  io.run();
}

Result<std::unique_ptr<IpcClient>> create(const IpcAddress& address,
                                          std::optional<std::chrono::milliseconds> grace_period, bool send_only) {
  auto incoming = async::Channel<IpcMainEnvelope>(kClientQueueCapacity);
  auto outgoing = async::Channel<IpcServiceEnvelope>(kClientQueueCapacity);
  auto ready = async::Channel<Status>(1);
  async::CancellationToken termination;
  async::CancellationToken writer_done;
  ThreadArgs args{address,     grace_period, send_only, std::move(ready.sender), termination,
                  std::nullopt, std::move(outgoing.receiver), writer_done};
  if (!send_only) args.incoming.emplace(std::move(incoming.sender));
  std::thread thread;
  try {
    thread = std::thread(runtime_thread, std::move(args));
  } catch (const std::system_error& e) {
    return std::unexpected(IpcError::of(e.what()));
  }
  auto outcome = ready.receiver.blocking_recv();
  if (!outcome || !*outcome) {
    // The thread ends on its own after a failed connection.
    thread.join();
    if (!outcome) return std::unexpected(IpcError::of("IPC client terminated"));
    return std::unexpected(outcome->error().context("Failed to connect to IPC: " + outcome->error().message));
  }
  std::optional<async::Receiver<IpcMainEnvelope>> in;
  if (!send_only) in.emplace(std::move(incoming.receiver));
  auto client = std::make_unique<IpcClient>(std::move(outgoing.sender), std::move(termination), std::move(in),
                                            std::move(thread));
  client->writer_done = std::move(writer_done);
  return client;
}

}  // namespace

Result<std::unique_ptr<IpcClient>> ipc_client_create(const IpcAddress& address,
                                                     std::optional<std::chrono::milliseconds> grace_period) {
  return create(address, grace_period, false);
}

Result<std::unique_ptr<IpcClient>> ipc_client_create_send_only(const IpcAddress& address) {
  return create(address, std::nullopt, true);
}

asio::awaitable<Status> ipc_client_send(const IpcClient& client, IpcServiceEnvelope envelope) {
  auto sent = co_await client.outgoing.send(std::move(envelope));
  if (!sent) co_return std::unexpected(IpcError::of("channel closed"));
  co_return Status{};
}

Status ipc_client_blocking_send(const IpcClient& client, IpcServiceEnvelope envelope) {
  auto sent = client.outgoing.blocking_send(std::move(envelope));
  if (!sent) return std::unexpected(IpcError::of("channel closed"));
  return {};
}

bool ipc_client_flush(IpcClient& client, std::chrono::milliseconds limit) {
  { auto released = std::move(client.outgoing); }
  asio::io_context io(1);
  bool done = false;
  auto wait = [&]() -> asio::awaitable<void> {
    async::Timer deadline(async::Clock::steady(), limit);
    auto event = co_await async::select(client.writer_done, deadline);
    done = event.index() == 0;
  };
  asio::co_spawn(io, wait(), asio::detached);
  io.run();
  return done;
}

Result<bool> service_ipc_try_send(const IpcClient& client, IpcServiceEnvelope envelope) {
  auto sent = client.outgoing.try_send(std::move(envelope));
  if (sent) return true;
  if (sent.error().is_full()) return false;
  return std::unexpected(IpcError::of("Service IPC channel closed"));
}

}  // namespace ostrel::ipc
