#include "process/main/runtime/main_runner.hpp"

#include "ostrel/store/gen/json.hpp"

namespace ostrel::app::runtime {

std::string clipboard_payload_json(const ClipboardPayload& payload) {
  std::string out;
  json::TextWriter w(out);
  w.begin_object();
  w.key("project_id");
  w.string(payload.project_id);
  w.key("payload");
  w.begin_object();
  w.key("EditTool");
  w.begin_object();
  w.key("Segments");
  w.begin_object();
  w.key("segments");
  w.begin_array();
  for (const auto& s : payload.segments) {
    w.begin_object();
    w.key("scene_id");
    w.string(s.scene_id);
    w.key("segment");
    json::Codec<store::SceneTimelineSegmentClipboardPayload>::write(w, s.segment);
    w.key("absolute_start_time");
    w.f64(s.absolute_start_time);
    w.key("absolute_end_time");
    w.f64(s.absolute_end_time);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  w.end_object();
  w.end_object();
  w.end_object();
  return out;
}

std::expected<void, clipboard::ClipboardError> main_runner_write_clipboard(const std::optional<std::string>& text,
                                                                           const std::optional<ClipboardPayload>& payload) {
  auto open = clipboard::clipboard_open();
  if (text) {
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
