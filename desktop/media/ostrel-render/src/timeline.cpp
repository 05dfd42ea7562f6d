// The empty timeline, the hash of video segment kinds and the reader of a custom corner shape.
#include "ostrel/render/timeline.hpp"

#include <filesystem>
#include <functional>

#include "ostrel/json/read.hpp"
#include "ostrel/render/gen/json.hpp"

namespace ostrel::render {

// The track pointers are set to empty tracks rather than left null, so readers can follow them
// without a check. They point to const objects: a change means putting a new object in place.
RenderTimeline render_timeline_default() {
  RenderTimeline timeline;
  timeline.layout = std::make_shared<const LayoutSegmentTrack>();
  timeline.background = std::make_shared<const BackgroundSegmentTrack>();
  timeline.screen_zoom = std::make_shared<const ScreenZoomSegmentTrack>();
  timeline.screen_blur = std::make_shared<const ScreenBlurSegmentTrack>();
  timeline.global_properties = std::make_shared<const GlobalProperties>(GlobalProperties{
      .cursor_style = std::nullopt,
      .cursor_hide_camera_on_overlap = false,
      .cursor_size_factor = 1.0F,
      .cursor_hide_when_still = false,
      .cursor_following_mode = CursorFollowingMode::Auto,
  });
  return timeline;
}

std::expected<CustomLayoutCornerShape, json::Error> read_custom_layout_corner_shape(const json::Value& value) {
  return json::from_tree<CustomLayoutCornerShape>(value);
}

// Gives nothing when the segment has no path. A kind that is not a video is taken to be an image
// without a further test, so a third alternative would need its own branch here and in the hash
// below.
std::optional<RenderVideoSource> render_video_source(const VideoSegmentKind& kind) {
  if (const auto* video = kind.get_if<VideoSegmentKind::Video>()) {
    if (!video->path) return std::nullopt;
    return RenderVideoSource::Video{*video->path, video->cursor_path, video->requires_synthetic_cursor};
  }
  const auto& image = *kind.get_if<VideoSegmentKind::Image>();
  if (!image.path) return std::nullopt;
  return RenderVideoSource::Image{*image.path};
}

namespace {

// An absent path hashes to 0, while the added 1 makes even a path whose own hash is 0 give 1.
std::size_t hash_optional_path(const std::optional<std::filesystem::path>& path) {
  // filesystem::hash_value agrees with path equality (both go element by element).
  return path ? std::filesystem::hash_value(*path) * 31 + 1 : 0;
}

}  // namespace

// The lowest bit tells the alternatives apart: video hashes are even, image hashes odd. The bit
// above it holds the synthetic cursor flag of a video.
std::size_t VideoSegmentKindHash::operator()(const VideoSegmentKind& kind) const noexcept {
  if (const auto* video = kind.get_if<VideoSegmentKind::Video>()) {
    std::size_t h = hash_optional_path(video->path);
    // Multiplication binds tighter than the xor, so the two paths have different weight and
    // swapping them normally changes the hash.
    h = h * 1000003 ^ hash_optional_path(video->cursor_path);
    return (h * 2 + (video->requires_synthetic_cursor ? 1 : 0)) * 2;
  }
  const auto& image = *kind.get_if<VideoSegmentKind::Image>();
  return hash_optional_path(image.path) * 2 + 1;
}

}  // namespace ostrel::render
