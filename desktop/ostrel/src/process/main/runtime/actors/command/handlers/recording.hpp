#pragma once
// The recorder's handlers: start and stop of a take with the names of its media files, the
// countdown and pause requests, the recorder and teleprompter window closes, and the transport
// controls of the player and the playback.
#include <asio/awaitable.hpp>

#include <chrono>
#include <string>

#include "ostrel/async/clock.hpp"
#include "process/main/runtime/actors/command/dispatch.hpp"

namespace ostrel::app::actors::command::handlers {

// How long the start waits for the recorder to be ready, and the stop for it to be back at rest.
inline constexpr std::chrono::seconds kRecorderReadyWait{5};
inline constexpr std::chrono::seconds kRecorderRestWait{3};

// The text a take's media get when the capture of a created take could not be asked to start.
inline constexpr std::string_view kRecordingNotStarted = "Recording could not be started";

// What the start of a recording creates: the take's media files are named after their media id
// inside the project's media folder.
asio::awaitable<HandlerResult> handle_recorder_start_recording(runtime::StoreView store_view,
                                                               project::ProjectActorHandle project,
                                                               recording::RecordingActorHandle recording,
                                                               async::Clock clock, runtime::CommandSender sender);
asio::awaitable<HandlerResult> handle_recorder_stop_recording(runtime::StoreView store_view,
                                                              recording::RecordingActorHandle recording,
                                                              bool close_recorder, bool show_preview,
                                                              async::Clock clock, runtime::CommandSender sender);
asio::awaitable<HandlerResult> handle_recorder_countdown_start(recording::RecordingActorHandle recording);
asio::awaitable<HandlerResult> handle_recorder_pause_recording(recording::RecordingActorHandle recording);
asio::awaitable<HandlerResult> handle_recorder_close(runtime::StoreView store_view, window::WindowActorHandle window,
                                                     dialog::DialogActorHandle dialog, bool focus_window,
                                                     runtime::CommandSender sender);
asio::awaitable<HandlerResult> handle_teleprompter_window_close(window::WindowActorHandle window);
// Applies the transparency to the window first, then records it in the settings.
asio::awaitable<HandlerResult> apply_teleprompter_transparency(std::optional<double> transparency,
                                                               window::WindowActorHandle window,
                                                               runtime::CommandSender sender);

}  // namespace ostrel::app::actors::command::handlers
