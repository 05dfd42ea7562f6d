// The service handle's own ends with real children (this binary in its service role): a handle
// freed together with the context it was made on, when no task can run there any more.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/ipc/manager.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::service::testing {
namespace {

// Runs `io` on this thread, a handler at a time, until `task` ends (the child's connection is
// an outside event, so the loop waits for handlers instead of giving up when none is ready).
template <class T>
T drive(asio::io_context& io, asio::awaitable<T> task) {
  auto out = async::testing::start(io, std::move(task));
  while (!out->done) {
    io.restart();
    io.run_one();
  }
  if (out->error) std::rethrow_exception(out->error);
  return std::move(*out->value);
}

// Holds the handle until the context goes away.
asio::awaitable<void> hold(ServiceHandle<TaskWorkerKind> handle) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(24));
  co_await timer.async_wait(asio::use_awaitable);
  (void)handle;
}

// A context destroyed while a task still holds a handle frees that task, which releases the
// handle there: the termination it starts can never run, so it must neither stay behind
// (holding the handle's state) nor leave the child running or unreaped.
TEST(ServiceHandleReleaseTest, AHandleFreedWithItsContextEndsItsChildAndKeepsNothing) {
  ::signal(SIGPIPE, SIG_IGN);
  char pattern[] = "/tmp/ostrel-handle-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  auto io = std::make_unique<asio::io_context>(1);
  // The reactor first: it is then shut down last of the services but the scheduler, after the
  // strands, as in a program whose first sockets and timers come before its first task.
  { asio::steady_timer first(*io); }
  async::CancellationToken stop;
  std::optional<ipc::IpcManager> manager;
  {
    auto made = drive(*io, ipc::ipc_manager_new(io->get_executor(), stop, ipc::IpcAddressKind::file(dir + "/main.sock")));
    ASSERT_TRUE(made) << made.error().message;
    manager.emplace(std::move(*made));
  }
  auto spawned = drive(*io, spawn_service_process<TaskWorkerKind>({}, *manager, false));
  ASSERT_TRUE(spawned) << spawned.error().text();
  ServiceHandle<TaskWorkerKind> handle = std::move(*spawned);
  ASSERT_EQ(drive(*io, service_wait_ready(handle)).kind, ServiceStatus::Kind::Ready);
  const pid_t pid = pid_t(handle.state()->blocking_lock()->pid);
  std::weak_ptr<async::AsyncMutex<ServiceHandleState<TaskWorkerKind>>> state = handle.state();
  async::spawn_detached(io->get_executor(), hold(std::move(handle)));
  io->restart();
  io->poll();
  ASSERT_FALSE(state.expired());

  io.reset();
  manager.reset();
  EXPECT_TRUE(state.expired()) << "the handle's termination outlived its context";
  // Reaped: neither running nor a zombie.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::service::testing
