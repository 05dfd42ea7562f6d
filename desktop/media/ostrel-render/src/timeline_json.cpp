// The pretty JSON text of a render timeline: the generated compact writer, laid out again with
// one member per line. Only the development export writes it; nothing reads it back.
#include <string>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/render/gen/json.hpp"
#include "ostrel/render/timeline.hpp"

namespace ostrel::render {
namespace {

bool utf8_path(const std::optional<std::filesystem::path>& path) {
  return !path || json::is_valid_utf8(path->native());
}

// The JSON writer of paths replaces bytes that are not UTF-8; this text refuses them instead, so
// that an exported timeline never names a file other than the one the project uses.
bool timeline_paths_are_utf8(const RenderTimeline& timeline) {
  for (const auto& track : timeline.video) {
    for (const auto& segment : track->segments) {
      if (const auto* video = segment->kind.get_if<VideoSegmentKind::Video>()) {
        if (!utf8_path(video->path) || !utf8_path(video->cursor_path)) return false;
      } else if (!utf8_path(segment->kind.get_if<VideoSegmentKind::Image>()->path)) {
        return false;
      }
    }
  }
  for (const auto& track : timeline.audio) {
    for (const auto& segment : track->segments) {
      if (!utf8_path(segment->path)) return false;
    }
  }
  for (const auto& segment : timeline.background->segments) {
    if (const auto* image = segment->kind.get_if<BackgroundSegmentKind::Image>()) {
      if (!utf8_path(image->path)) return false;
    }
  }
  return true;
}

void append_indent(std::string& out, int level) { out.append(static_cast<std::size_t>(level) * 2, ' '); }

}  // namespace

std::string pretty_json_text(std::string_view compact) {
  std::string out;
  out.reserve(compact.size() * 2);
  int level = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];
        } else {
          out += '\n';
          append_indent(out, ++level);
        }
        break;
      case '}':
      case ']':
        out += '\n';
        append_indent(out, --level);
        out += c;
        break;
      case ',':
        out += ",\n";
        append_indent(out, level);
        break;
      case ':': out += ": "; break;
      default: out += c;
    }
  }
  return out;
}

std::expected<std::string, RenderJsonError> render_timeline_json(const RenderTimeline& timeline) {
  if (!timeline_paths_are_utf8(timeline))
    return std::unexpected(RenderJsonError{"path contains invalid UTF-8 characters"});
  return pretty_json_text(json::to_text(timeline));
}

}  // namespace ostrel::render
