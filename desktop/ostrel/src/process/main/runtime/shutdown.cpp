/*
 * Carries out the two steps that end the runtime, each by spawning work on the given executor and
 * waiting for it. The save races one job against a timer and reports its outcome to the log alone,
 * so it cannot hold back what follows. The stop of the actors has no time limit of its own and
 * returns the first wait that failed.
 */
#include "process/main/runtime/shutdown.hpp"

#include <array>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::runtime {

namespace {

// The signal is taken by value, so the spawned coroutine keeps its own copy in its frame while it
// is suspended.
asio::awaitable<void> wait_actor_shutdown(actors::ShutdownSignal signal) {
  signal.request_stop();
  co_await signal.wait_stopped();
}

constexpr std::string_view kShutdownTarget = "ostrel::process::main::runtime";

}  // namespace

asio::awaitable<void> save_unsaved_projects(const asio::any_io_executor& executor,
                                            actors::project::ProjectActorHandle project, async::Clock clock,
                                            async::Duration limit) {
  if (!project.available()) co_return;
  log::info(kShutdownTarget, "Saving the projects with unsaved changes...");
  // The handle is a parameter, not a capture: a parameter lives in the job's own coroutine frame,
  // while a capture would live in this lambda, which is gone when the time limit ends the outer
  // coroutine before the job.
  auto save = [](actors::project::ProjectActorHandle h) -> asio::awaitable<std::expected<void, ContextError>> {
    co_return co_await h.save_unsaved_projects();
  };
  auto job = async::spawn(executor, save(std::move(project)));
  async::Timer deadline(std::move(clock), limit);
  auto event = co_await async::select(job, deadline);
  // The index follows the argument order of select: 0 is the job, 1 the timer.
  if (event.index() == 1) {
    // The save goes on as long as the runtime does.
    log::error(kShutdownTarget, "The projects with unsaved changes were not saved within {} ms",
               std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
    co_return;
  }
  // Two results are nested here: the outer one tells whether the job itself ran to its end, the
  // inner one whether the save succeeded. The inner one may be read only after the outer one is
  // known to hold a value.
  auto& joined = std::get<0>(event);
  if (!joined) {
    log::error(kShutdownTarget, "Failed to save the projects with unsaved changes: {}", joined.error().text());
  } else if (!*joined) {
    log::error(kShutdownTarget, "Failed to save the projects with unsaved changes: {}", joined->error().text());
  } else {
    log::info(kShutdownTarget, "The projects with unsaved changes are saved");
  }
}

asio::awaitable<std::expected<void, ContextError>> stop_actors(const asio::any_io_executor& executor,
                                                              actors::window::WindowActorHandle window,
                                                              actors::command::CommandActorHandle command,
                                                              actors::local_capture::LocalCaptureActorHandle capture,
                                                              actors::player::PlayerActorHandle player) {
  // All four waits are spawned before the first join, so a slow window actor does not delay the
  // stop requests of the others.
  std::array<async::JoinHandle<void>, 4> waits = {
      async::spawn(executor, wait_actor_shutdown(window.shutdown)),
      async::spawn(executor, wait_actor_shutdown(command.shutdown)),
      async::spawn(executor, wait_actor_shutdown(capture.shutdown)),
      async::spawn(executor, wait_actor_shutdown(player.shutdown)),
  };
  // Matched to the waits by index; both arrays must keep the same order.
  constexpr std::array<std::string_view, 4> kMessages = {
      "unable to wait for window actor to shutdown after runtime termination",
      "unable to wait for command actor to shutdown after runtime termination",
      "unable to wait for local capture actor to shutdown after runtime termination",
      "unable to wait for player actor to shutdown after runtime termination",
  };
  for (size_t i = 0; i < waits.size(); ++i) {
    auto ended = co_await waits[i].join();
    // Returns at once, so the waits after the failed one are not joined.
    if (!ended) co_return std::unexpected(ContextError::of(ended.error().text()).context(std::string(kMessages[i])));
  }
  co_return std::expected<void, ContextError>{};
}

}  // namespace ostrel::app::runtime
