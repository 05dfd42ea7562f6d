#pragma once
// A runtime and an IPC manager listening in a temporary folder, for tests that spawn real
// service children (this test binary in its service role).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "ostrel/async/runtime.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::service::testing {

class ServiceFixture : public ::testing::Test {
 public:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    char pattern[] = "/tmp/ostrel-service-XXXXXX";
    dir = ::mkdtemp(pattern);
    auto created = async::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(created);
    runtime = std::move(*created);
    auto made = run(ipc::ipc_manager_new(runtime->executor(), stop, ipc::IpcAddressKind::file(dir + "/main.sock")));
    ASSERT_TRUE(made) << made.error().message;
    manager.emplace(std::move(*made));
  }
  void TearDown() override {
    for (const char* name :
         {"OSTREL_TEST_STALL", "OSTREL_TEST_STALL_FIFO", "OSTREL_TEST_SOURCES", "OSTREL_TEST_OUTPUTS", "OSTREL_TEST_PEER"})
      ::unsetenv(name);
    stop.cancel();
    manager.reset();
    runtime->shutdown(std::chrono::seconds(10));
    std::filesystem::remove_all(dir);
  }

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  template <class K>
  ServiceHandle<K> spawn(typename K::Args args = {}) {
    auto handle = run(spawn_service_process<K>(std::move(args), *manager, false));
    if (!handle) ADD_FAILURE() << handle.error().text();
    return std::move(*handle);
  }

  // The child stops at `phase` and reports its pid through a FIFO; returns the FIFO's path.
  std::string stall_at(const std::string& phase) {
    const std::string fifo = dir + "/stall";
    ::mkfifo(fifo.c_str(), 0600);
    ::setenv("OSTREL_TEST_STALL", phase.c_str(), 1);
    ::setenv("OSTREL_TEST_STALL_FIFO", fifo.c_str(), 1);
    return fifo;
  }
  // Blocks until the child has reached its stall point.
  static pid_t wait_stalled(const std::string& fifo) {
    std::ifstream in(fifo);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  std::string dir;
  async::CancellationToken stop;
  std::unique_ptr<async::Runtime> runtime;
  std::optional<ipc::IpcManager> manager;
};

template <class K>
uint32_t pid_of(const ServiceHandle<K>& handle) {
  return handle.state()->blocking_lock()->pid;
}

inline task::SharedTaskRequest request_of(task::TaskRequestId id, std::string kind, std::unique_ptr<const task::TaskArgs> args) {
  auto request = std::make_shared<task::TaskRequest>();
  request->id = id;
  request->kind = std::move(kind);
  request->args = std::move(args);
  request->hash = "hash-" + std::to_string(id);
  return request;
}

inline task::SharedTaskRequest recover(task::TaskRequestId id, std::string path) {
  tasks::RecoverMediaTaskArgs args;
  args.path.text = std::move(path);
  return request_of(id, "recover_media", task::make_task_args(std::move(args)));
}

inline task::SharedTaskRequest disk_stats(task::TaskRequestId id, std::string path) {
  tasks::ReadDiskStatsTaskArgs args;
  args.paths.push_back(task::TaskPath{std::move(path)});
  return request_of(id, "read_disk_stats", task::make_task_args(std::move(args)));
}

// Takes the worker's messages until a result arrives; the updates before it are counted in
// `updates` when given. A failure of the test when the messages end first.
inline task::TaskResultMessage next_result(ServiceFixture& f, async::Receiver<TaskWorkerServiceMessage>& rx,
                                           int* updates = nullptr) {
  for (;;) {
    auto message = f.run(rx.recv());
    if (!message) {
      ADD_FAILURE() << "the worker's messages ended";
      return {};
    }
    if (auto* result = std::get_if<task::TaskResultMessage>(&*message)) return std::move(*result);
    if (updates) ++*updates;
  }
}

}  // namespace ostrel::service::testing
