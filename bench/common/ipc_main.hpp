// A runtime of two worker threads and an IPC manager listening in a temporary folder, for the
// benchmarks whose process talks to service children of its own. The folder goes at the end.
#pragma once

#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/ipc/manager.hpp"

namespace ostrel::bench {

struct IpcMain {
  // `name` becomes part of the folder's name under /tmp.
  explicit IpcMain(const std::string& name) {
    ::signal(SIGPIPE, SIG_IGN);
    std::string pattern = "/tmp/ostrel-bench-" + name + "-XXXXXX";
    dir = ::mkdtemp(pattern.data());
    runtime = std::move(*async::Runtime::create({.worker_threads = 2}));
    manager.emplace(*runtime->block_on(
        ipc::ipc_manager_new(runtime->executor(), stop, ipc::IpcAddressKind::file(dir + "/main.sock"))));
  }
  // Stops the listener and the runtime, then removes the folder; a benchmark that holds more
  // calls it after letting its own parts go.
  void close() {
    if (!runtime) return;
    stop.cancel();
    manager.reset();
    runtime->shutdown(std::chrono::seconds(10));
    runtime.reset();
    std::filesystem::remove_all(dir);
  }
  ~IpcMain() { close(); }
  IpcMain(const IpcMain&) = delete;
  IpcMain& operator=(const IpcMain&) = delete;

  std::string dir;
  async::CancellationToken stop;
  std::unique_ptr<async::Runtime> runtime;
  std::optional<ipc::IpcManager> manager;
};

}  // namespace ostrel::bench
