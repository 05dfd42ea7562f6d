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

  // A list is being handed on when the command queue closes under it (the queue is full, so the
  // send waits). After the stop (the main process's end, which also stops the command actor) that
  // is part of the end: a debug line, and the stop is reported only once the child, sent Exit, has
  // ended by itself. Without the stop it is the actor's failure. `filler` fills the queue,
  // `handing_on` is the line of a list about to be sent, `failure` the error without the stop.
  void expect_a_queue_closed_after_the_stop_to_end_the_actor_and_its_child_in_order(
      const store::GenericCommand& filler, const std::string& handing_on, const std::string& failure) {
    using ::ostrel::log::Level;
    for (const bool stopped : {true, false}) {
      SCOPED_TRACE(stopped ? "stopped" : "running");
      actor_stop = async::CancellationToken();
      commands = async::Channel<store::GenericCommand>(10000);
      log::Capture seen;
      fill_commands(filler);
      static_cast<Derived&>(*this).start();
      // The first list is being handed on: its send waits for room.
      run_until([&] { return seen.contains(Level::Info, handing_on); });
      if (stopped) actor_stop.cancel();
      commands.receiver.close();
      run_until([&] { return handle->shutdown.done.is_cancelled(); });
      if (stopped) {
        EXPECT_TRUE(seen.contains(Level::Debug, "the command queue closed at the stop"));
        EXPECT_EQ(seen.count(Level::Error, ""), 0u);
        // The child ended before the stop was reported, by itself after its Exit: a kill would
        // have come with the handle's force line and its exit status as an error.
        EXPECT_TRUE(Derived::child_pids().empty());
        EXPECT_FALSE(seen.contains(Level::Warn, "force termination requested"));
      } else {
        EXPECT_TRUE(seen.contains(Level::Error, failure));
      }
      handle.reset();
      drain_children([] { return Derived::child_pids().empty(); },
                     [this] { async::advance_and_run(io, clock, std::chrono::milliseconds(100)); });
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
