#pragma once
// Work that must run on the main thread (the thread of the event loop): a task hands it over as a
// job and awaits its result. The two jobs of copy and paste use the clipboard there.
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/main_process/gen/clipboard.hpp"
#include "ostrel/store/gen/types.hpp"
#include "shared/clipboard.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app::runtime {

inline constexpr std::string_view kMainRunnerTarget = "ostrel::process::main::runtime::main_runner";
// The clipboard format of copied editing content.
inline constexpr std::string_view kClipboardFormat = "application/com.ostrel.clipboard";

// Runs `work` once on the main thread and returns its result, or the closed error when the job was
// dropped without running (the event loop has ended).
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<std::expected<R, async::RecvError>> run_on_main(window::WindowHandle handle, F work) {
  async::Oneshot<R> result;
  window::request::RunOnMain request{[work = std::move(work), reply = std::move(result.sender)]() mutable {
    if (!reply.send(work())) log::error(kMainRunnerTarget, "Failed to send result to the main runner");
  }};
  window::window_handle_send(handle, window::window_request_packet_new(std::move(request)));
  co_return co_await result.receiver.recv();
}

// Copied editing content: the segments of one project's edit tool (generated from
// src/process/main/schema/clipboard.schema).
using ClipboardPayload = main_process::ClipboardPayload;
using TimelineSegmentPayload = main_process::TimelineSegmentPayload;

// The payload of these segments, copied from project `project_id`.
ClipboardPayload clipboard_payload_of(std::string project_id, std::vector<TimelineSegmentPayload> segments);
// The segments a payload carries.
const std::vector<TimelineSegmentPayload>& clipboard_payload_segments(const ClipboardPayload& payload);

// {"project_id":…,"payload":{"EditTool":{"Segments":{"segments":[{"scene_id":…,"segment":{…},
// "absolute_start_time":…,"absolute_end_time":…}]}}}}, compact; a time that is not finite is null.
std::string clipboard_payload_json(const ClipboardPayload& payload);

// The copy job: the text as the clipboard's text and the payload under the private format; the
// clipboard is closed whatever happens. Runs on the main thread.
std::expected<void, clipboard::ClipboardError> main_runner_write_clipboard(const std::optional<std::string>& text,
                                                                           const std::optional<ClipboardPayload>& payload);
// The paste job: the bytes under the private format, or nothing (never an error).
std::optional<std::string> main_runner_read_clipboard();

}  // namespace ostrel::app::runtime
