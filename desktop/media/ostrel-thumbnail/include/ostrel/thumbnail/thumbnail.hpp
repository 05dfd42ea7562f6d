#pragma once
// A JPEG thumbnail of a media file that fits a box: of a still image, or of the first video
// frame after a chosen time, turned and mirrored as asked.
//
// The video frames come through `VideoFrameSource`, which the caller opens: in the application
// it wraps the media decoder, asked for BGRA or RGBA frames scaled to the box. Without a source
// opener a video thumbnail fails with "Video thumbnails are not available".
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/thumbnail/image.hpp"

namespace ostrel::thumbnail {

enum class ThumbnailFormat { Jpeg };

struct Thumbnail {
  ThumbnailFormat format = ThumbnailFormat::Jpeg;
  std::vector<uint8_t> bytes;  // a complete JPEG file
  uint32_t width = 0;
  uint32_t height = 0;
};

struct ThumbnailArgs {
  std::filesystem::path path;
  std::optional<int32_t> rotation;  // degrees; videos only
  double time = 0;                  // seconds; videos only
  uint32_t max_width = 400;
  uint32_t max_height = 400;
  bool mirror = false;  // videos only
};

enum class FramePixelFormat { Bgra, Rgba, Nv12 };
// "BGRA", "RGBA", "NV12".
std::string_view pixel_format_name(FramePixelFormat format);

struct FramePlane {
  std::span<const uint8_t> data;
  size_t bytes_per_row = 0;
};

// One decoded video frame; `owner` keeps the memory of the planes alive.
struct VideoFrame {
  double time = 0;  // seconds
  uint32_t width = 0;
  uint32_t height = 0;
  int32_t rotation = 0;  // degrees the frame is to be turned for display
  std::optional<std::pair<uint32_t, uint32_t>> content_bounds;  // the width and height holding content
  FramePixelFormat format = FramePixelFormat::Bgra;
  std::vector<FramePlane> planes;
  std::shared_ptr<const void> owner;
};

struct OtherSample {};  // audio, skipped
struct EndOfInput {};
using NextSample = std::variant<VideoFrame, OtherSample, EndOfInput>;

// An opened video file.
class VideoFrameSource {
 public:
  virtual ~VideoFrameSource() = default;
  virtual Result<void> seek(double seconds) = 0;
  virtual Result<NextSample> next_sample() = 0;
};

// What the opener is asked for: video only, frames in one of `accepted` (in this order of
// preference), their larger side scaled down to at most `max_dimension`, at most
// `max_frame_rate` frames per second where the decoder can drop frames.
struct VideoFrameRequest {
  std::filesystem::path path;
  std::vector<FramePixelFormat> accepted{FramePixelFormat::Bgra, FramePixelFormat::Rgba};
  uint32_t max_dimension = 0;
  double max_frame_rate = 10;
};
using OpenVideoFrames = std::function<Result<std::unique_ptr<VideoFrameSource>>(const VideoFrameRequest&)>;

// The size of a w x h picture fitted into a box of `max_width` x `max_height`.
std::pair<uint32_t, uint32_t> fit_within(uint32_t width, uint32_t height, uint32_t max_width, uint32_t max_height);

// The first video frame later than `time`, within 100 samples; else the latest one before.
Result<VideoFrame> pick_thumbnail_frame(VideoFrameSource& source, double time);
Result<Thumbnail> frame_to_thumbnail(const VideoFrame& frame, uint32_t max_width, uint32_t max_height,
                                     int32_t rotation, bool mirror);
// Videos are opened with `open_video`, or through the media library's decoder when it is empty.
Result<Thumbnail> compute_thumbnail(const ThumbnailArgs& args, const OpenVideoFrames& open_video = {});

}  // namespace ostrel::thumbnail
