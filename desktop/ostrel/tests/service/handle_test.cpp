// The service handle's own ends with real children (this binary in its service role): how a
// child that closes its connection before it ends is reported, and a handle freed together with
// the context it was made on, when no task can run there any more.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/ipc/manager.hpp"
#include "service/handle/handle.hpp"
#include "support.hpp"

namespace ostrel::service::testing {
namespace {

// A child (a scripted peer) closes its connection and then waits, so that the handle sees the
// channel's end while the child still runs; then it ends as the row says. Only a child that
// vanished is an error; one that was asked to end, or that exits cleanly by itself, is not.
struct ClosedFirstRow {
  const char* name;
  const char* peer;
  bool asked;   // the owner terminates it, and the peer closes on Exit
  bool killed;  // SIGKILL instead of an exit code of 0
  ServiceStatus end;
  log::Level level;
};

class ClosedFirstTest : public ServiceFixture {};

TEST_F(ClosedFirstTest, OnlyAChildThatVanishedIsReportedAsAnError) {
  const ClosedFirstRow rows[] = {
      {"asked to end", "closing-on-exit", true, false, ServiceStatus::exited(true, true), log::Level::Debug},
      {"its work done", "closing", false, false, ServiceStatus::exited(true, false), log::Level::Debug},
      {"vanished", "closing", false, true, ServiceStatus::exited(false, false), log::Level::Error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log::Capture logs;
    const std::string fifo = dir + "/release";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ::setenv("OSTREL_TEST_PEER", row.peer, 1);
    ::setenv("OSTREL_TEST_STALL_FIFO", fifo.c_str(), 1);
    auto worker = spawn<TaskWorkerKind>();
    ::unsetenv("OSTREL_TEST_PEER");
    const pid_t pid = pid_t(pid_of(worker));
    auto rx = std::move(*run(take_service_receiver(worker)));
    std::optional<async::JoinHandle<void>> terminating;
    if (row.asked) terminating.emplace(async::spawn(runtime->executor(), service_terminate(worker, std::chrono::minutes(1))));
    // The owner's stream ends with the connection, while the child still waits.
    while (run(rx.recv())) {
    }
    if (row.killed) {
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
    } else {
      std::ofstream(fifo) << "0\n";
    }
    EXPECT_EQ(run(service_wait_exited(worker)), row.end);
    if (terminating) {
      EXPECT_TRUE(run(terminating->join()).has_value());
    }
    EXPECT_TRUE(logs.contains(row.level, "incoming IPC channel closed"));
    if (row.level != log::Level::Error) {
      // The supervisor sends an Exit once the pumps have stopped, unless it sees the child's end
      // first: which of the two it wakes to depends on the scheduler once the test releases the
      // child. Either way nothing of the handle's is an error, the failed Exit among them.
      EXPECT_EQ(logs.count(log::Level::Error, "service_handle: "), 0u);
    }
    std::filesystem::remove(fifo);
  }
}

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
