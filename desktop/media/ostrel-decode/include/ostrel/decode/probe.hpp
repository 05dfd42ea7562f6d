#pragma once
// What a media file holds, without decoding a frame.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>

#include "ostrel/sample/error.hpp"

namespace ostrel::decode {

struct MediaMetadataSize {
  std::pair<uint32_t, uint32_t> original;
  // Clipped to the content bounds, then turned for the rotation.
  std::pair<uint32_t, uint32_t> transformed;
};

struct MediaMetadataResult {
  bool has_video = false;
  bool has_audio = false;
  double duration = 0.0;
  std::optional<MediaMetadataSize> size;
};

sample::MediaResult<MediaMetadataResult> probe_media(const std::filesystem::path& path,
                                                     std::optional<double> at_seconds = std::nullopt);

// The time the file's audio and video packets span, in seconds: from the earliest packet's start
// to the latest packet's end, by reading every packet's timing (nothing is decoded). What a
// container declares can be absent or absurd; this is what the file holds. A damaged packet
// ends the reading there. 0 when no packet carries a time.
sample::MediaResult<double> media_stream_extent(const std::filesystem::path& path);

}  // namespace ostrel::decode
