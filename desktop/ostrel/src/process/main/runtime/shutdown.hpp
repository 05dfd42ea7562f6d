#pragma once
// The end of the runtime: once the main thread has cancelled the runtime's token, the projects
// with unsaved changes are saved, then the window, command, local capture and player actors are
// asked to stop at nearly the same time, and their ends are awaited in that order.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>

#include "ostrel/async/clock.hpp"

#include "process/main/runtime/actors/command/command_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "util/error.hpp"

namespace ostrel::app::runtime {

// Asks the project actor to save every open project with unsaved changes and waits for it, at
// most `limit`; runs before the actors are stopped, so that the store and the command actor are
// still there. A failure or the time limit is logged, and the shutdown goes on.
asio::awaitable<void> save_unsaved_projects(const asio::any_io_executor& executor,
                                            actors::project::ProjectActorHandle project, async::Clock clock,
                                            async::Duration limit);

// Requests the stop of the four actors and waits for each to report its end. A wait task that
// fails instead ends the shutdown with "unable to wait for <actor> actor to shutdown after runtime
// termination".
asio::awaitable<std::expected<void, ContextError>> stop_actors(const asio::any_io_executor& executor,
                                                              actors::window::WindowActorHandle window,
                                                              actors::command::CommandActorHandle command,
                                                              actors::local_capture::LocalCaptureActorHandle capture,
                                                              actors::player::PlayerActorHandle player);

}  // namespace ostrel::app::runtime
