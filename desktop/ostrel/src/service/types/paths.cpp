#include "service/types/paths.hpp"

#include <map>
#include <string>

#include "ostrel/json/text_reader.hpp"

namespace ostrel::service {

namespace {
json::Status check_map(const std::map<std::string, std::filesystem::path>& paths) {
  for (const auto& [_, path] : paths) {
    if (auto ok = check_utf8_path(path); !ok) return ok;
  }
  return {};
}
}  // namespace

json::Status check_utf8_path(const std::filesystem::path& path) {
  if (json::is_valid_utf8(path.native())) return {};
  return std::unexpected(json::Error::data(std::string(kInvalidUtf8Path)));
}

json::Status check_utf8_paths(const PlayerMainMessage& message) {
  if (const auto* update = message.get_if<PlayerMainMessage::MediaUpdate>()) return check_utf8_path(update->location);
  return {};
}

json::Status check_utf8_paths(const LocalCaptureRecordingOptions& options) {
  if (auto ok = check_map(options.destination_paths); !ok) return ok;
  return check_map(options.destination_cursor_tracking_paths);
}

json::Status check_utf8_paths(const LocalCaptureMainMessage& message) {
  if (const auto* start = message.get_if<LocalCaptureMainMessage::StartRecording>()) {
    return check_utf8_paths(start->value.second);
  }
  return {};
}

}  // namespace ostrel::service
