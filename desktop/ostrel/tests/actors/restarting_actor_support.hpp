#pragma once
// The shared frame of the tests of an actor that keeps one service child running and restarts
// it after a back-off (source detect, audio output detect): the actor's stop token, its virtual
// clock and command queue, its handle, the captured log, the options every start passes, the
// count of the spawns, and the end of a test, which lets the children go.
#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "support.hpp"

namespace ostrel::app::actors {

// `Derived` names its children of this process that still run (static child_pids()) and the
// service kind they were spawned as (static constexpr kKind).
template <class Derived, class Handle>
class RestartingActorTest : public ChildActorTest {
 public:
  void TearDown() override {
    actor_stop.cancel();
    stop.cancel();
    manager.reset();
    // The children end after Exit, or a kill after 3 s of the clock: move the clock on too.
    drain_children([] { return Derived::child_pids().empty(); },
                   [this] { async::advance_and_run(io, clock, std::chrono::milliseconds(100)); });
    std::filesystem::remove_all(dir);
  }

  // The options of a start: the executable (the running one when empty), the clock and the stop.
  template <class Options>
  Options options_for(std::string executable) {
    Options options;
    options.executable = std::move(executable);
    options.clock = clock;
    options.stop = actor_stop;
    return options;
  }

  // Fills the command queue with copies of `filler`, so that the actor's next send waits.
  void fill_commands(const store::GenericCommand& filler) {
    while (commands.sender.try_send(filler)) {
    }
  }

  size_t spawns() const {
    return logs.count(::ostrel::log::Level::Info, "Spawning service '" + std::string(Derived::kKind) + "'");
  }

  async::CancellationToken actor_stop;
  async::VirtualClock clock;
  async::Channel<store::GenericCommand> commands{10000};
  std::optional<Handle> handle;
  log::Capture logs;
};

}  // namespace ostrel::app::actors
