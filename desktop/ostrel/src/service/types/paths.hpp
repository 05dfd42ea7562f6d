#pragma once
// Paths inside service messages. JSON text holds UTF-8 only, and the generated writers put a
// replacement character in place of each invalid sequence, which would name another file on the
// other side. A message that carries a path is therefore checked before it is written, and one
// whose path is not UTF-8 fails with "path contains invalid UTF-8 characters" instead.
#include <filesystem>
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/service/gen/local_capture.hpp"
#include "ostrel/service/gen/playback.hpp"

namespace ostrel::service {

inline constexpr std::string_view kInvalidUtf8Path = "path contains invalid UTF-8 characters";

json::Status check_utf8_path(const std::filesystem::path& path);
json::Status check_utf8_paths(const PlayerMainMessage& message);
json::Status check_utf8_paths(const LocalCaptureRecordingOptions& options);
json::Status check_utf8_paths(const LocalCaptureMainMessage& message);

}  // namespace ostrel::service
