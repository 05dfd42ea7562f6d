#pragma once
// Opening the recorder for a target, the countdown's skip and cancel, the resume of a paused
// recording, and the preparation of capture sources.
#include <asio/awaitable.hpp>

#include <vector>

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

// One request each to the recording actor, queued without waiting for its outcome.
asio::awaitable<HandlerResult> handle_sources_prepare(std::vector<store::SourceSpec> sources,
                                                      recording::RecordingActorHandle recording);
asio::awaitable<HandlerResult> handle_recorder_countdown_skip(recording::RecordingActorHandle recording);
asio::awaitable<HandlerResult> handle_recorder_countdown_cancel(recording::RecordingActorHandle recording);
asio::awaitable<HandlerResult> handle_recorder_resume_recording(recording::RecordingActorHandle recording);

}  // namespace ostrel::app::actors::command::handlers
