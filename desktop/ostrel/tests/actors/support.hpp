#pragma once
// The shared frame of the actor tests that start real children: one io_context the test drives
// itself, a temporary folder with the IPC manager listening in it, and the waits on real events
// (each bounded by 60 s of the wall clock, a safety net that orders nothing).
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "../children.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/ipc/manager.hpp"

namespace ostrel::app::actors {

class ChildActorTest : public ::testing::Test {
 public:
  static constexpr std::chrono::seconds kSafetyNet{60};

  // Makes the temporary folder from `pattern` (ending in XXXXXX) and the IPC manager listening
  // in it; a child that goes away must not end this process through SIGPIPE.
  void open_manager(std::string pattern) {
    ::signal(SIGPIPE, SIG_IGN);
    dir = ::mkdtemp(pattern.data());
    auto made = wait(ipc::ipc_manager_new(io.get_executor(), stop, ipc::IpcAddressKind::file(dir + "/main.sock")));
    ASSERT_TRUE(made) << made.error().message;
    manager.emplace(std::move(*made));
  }

  // Runs the io_context until `task` ends.
  template <class T>
  T wait(asio::awaitable<T> task) {
    auto out = async::testing::start(io, std::move(task));
    const auto limit = std::chrono::steady_clock::now() + kSafetyNet;
    while (!out->done && std::chrono::steady_clock::now() < limit) {
      io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
    }
    if (!out->done) throw std::runtime_error("the wait did not end within 60 s");
    if constexpr (!std::is_void_v<T>) return std::move(*out->value);
  }

  // Runs the io_context (and `each_turn` after every turn) until `holds`; whether it held.
  bool run_while_not(const std::function<bool()>& holds, const std::function<void()>& each_turn = {}) {
    const auto limit = std::chrono::steady_clock::now() + kSafetyNet;
    while (!holds()) {
      if (std::chrono::steady_clock::now() >= limit) return false;
      io.restart();
      io.run_one_for(std::chrono::milliseconds(100));
      if (each_turn) each_turn();
    }
    return true;
  }
  // Runs the io_context until `holds`; a failure of the test when it does not.
  void run_until(const std::function<bool()>& holds) {
    ASSERT_TRUE(run_while_not(holds)) << "the condition did not hold within 60 s";
  }

  // After the handles are released, their children end (Exit, then a kill after 3 s): runs until
  // `gone`, so that no such wait outlives the test, then lets the last handlers run.
  void drain_children(const std::function<bool()>& gone, const std::function<void()>& each_turn = {}) {
    run_while_not(gone, each_turn);
    io.restart();
    io.run_for(std::chrono::milliseconds(200));
  }

  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  std::string dir;
  async::CancellationToken stop;
  std::optional<ipc::IpcManager> manager;
};

}  // namespace ostrel::app::actors
