#pragma once
// Per-sample metadata of video frames: the size of the meaningful picture inside a frame.
#include <cstdint>
#include <optional>
#include <string>

namespace ostrel::sample {

struct VideoContentBounds {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const VideoContentBounds&, const VideoContentBounds&) = default;
};

struct VideoSampleMetadata {
  std::optional<VideoContentBounds> content_bounds;
  friend bool operator==(const VideoSampleMetadata&, const VideoSampleMetadata&) = default;
};

// "VideoSampleMetadata { content_bounds: Some(VideoContentBounds { width: 1, height: 2 }) }".
inline std::string metadata_debug(const VideoSampleMetadata& m) {
  std::string bounds = "None";
  if (m.content_bounds) {
    bounds = "Some(VideoContentBounds { width: " + std::to_string(m.content_bounds->width) +
             ", height: " + std::to_string(m.content_bounds->height) + " })";
  }
  return "VideoSampleMetadata { content_bounds: " + bounds + " }";
}

}  // namespace ostrel::sample
