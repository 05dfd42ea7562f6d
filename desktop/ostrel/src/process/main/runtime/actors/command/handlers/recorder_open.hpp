#pragma once
// Opening the recorder for a target, with the layout of its window.
#include <asio/awaitable.hpp>

#include "ostrel/async/clock.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"

namespace ostrel::app::actors::command::handlers {

// How long the store may take to resolve the recorder's new target into capture sources.
inline constexpr std::chrono::seconds kRecorderTargetWait{3};

// The layout of the recorder window that fits the target: a control bar when a display or a
// window is recorded, otherwise wide, or tall for a camera whose picture is taller than wide.
// The caller holds the store's read lock.
window::RecorderWindowLayout compute_recorder_window_layout(const store::Root& root,
                                                            const store::RecorderTarget& target);

// Makes the target the recorder's active target, opens the recorder window, waits for the
// target's capture sources and has them prepared; then starts the countdown when asked.
asio::awaitable<HandlerResult> handle_recorder_open(store::RecorderTarget target, bool start_countdown,
                                                    runtime::StoreView store_view, window::WindowActorHandle window,
                                                    recording::RecordingActorHandle recording, async::Clock clock,
                                                    runtime::CommandSender sender);

}  // namespace ostrel::app::actors::command::handlers
