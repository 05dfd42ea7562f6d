/*
 * Builds, unpacks and serializes the payload of copied timeline segments, and puts it on or takes
 * it off the clipboard. Copying writes optional plain text and, beside it, the payload as JSON
 * under the private format; pasting hands back the stored bytes unparsed.
 */
#include "process/main/runtime/main_runner.hpp"

#include "ostrel/main_process/gen/json.hpp"

namespace ostrel::app::runtime {

ClipboardPayload clipboard_payload_of(std::string project_id, std::vector<TimelineSegmentPayload> segments) {
  return {std::move(project_id), main_process::EditToolPayload{main_process::SegmentsEditToolPayload{std::move(segments)}}};
}

// The reference points into the payload, so it is valid only while that payload lives unchanged.
const std::vector<TimelineSegmentPayload>& clipboard_payload_segments(const ClipboardPayload& payload) {
  // Each of the two enums has one variant.
  return std::get<main_process::SegmentsEditToolPayload>(std::get<main_process::EditToolPayload>(payload.payload.value).value)
      .segments;
}

std::string clipboard_payload_json(const ClipboardPayload& payload) { return json::to_text(payload); }

std::expected<void, clipboard::ClipboardError> main_runner_write_clipboard(const std::optional<std::string>& text,
                                                                           const std::optional<ClipboardPayload>& payload) {
  auto open = clipboard::clipboard_open();
  if (text) {
    // A failed text ends the job before the payload is tried; a failed payload leaves the text
    // placed.
    if (auto placed = open.set_text(*text); !placed) return placed;
  }
  if (payload) {
    if (auto placed = open.set_data(kClipboardFormat, clipboard_payload_json(*payload)); !placed) return placed;
  }
  return {};
}

std::optional<std::string> main_runner_read_clipboard() {
  auto bytes = clipboard::clipboard_get_data(kClipboardFormat);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

}  // namespace ostrel::app::runtime
