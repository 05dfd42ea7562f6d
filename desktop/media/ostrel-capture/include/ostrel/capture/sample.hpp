#pragma once
// What the capture needs of video and audio samples: BGRA or NV12 pixels in a shared-memory pool
// buffer (planes at offsets inside it) and interleaved 32-bit float audio. Samples are immutable
// and shared between threads by reference counting.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/capture/error.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/time/time.hpp"

namespace ostrel::capture {

using time::Time;

enum class VideoPixelFormat : uint8_t { BGRA = 0, RGBA = 1, NV12 = 2 };
// "BGRA", "RGBA", "NV12".
std::string_view pixel_format_name(VideoPixelFormat f);

struct VideoSamplePlane {
  std::span<const uint8_t> data;
  uint32_t bytes_per_row = 0;
  // "VideoSamplePlane { data.len(): <n>, bytes_per_row: <n> }".
  std::string debug() const;
};

struct VideoPlaneLayout {
  uint64_t offset = 0;
  uint64_t size = 0;
  uint32_t bytes_per_row = 0;
  friend bool operator==(const VideoPlaneLayout&, const VideoPlaneLayout&) = default;
};

// Where the pixels of a sample live in its pool.
struct VideoSharedRef {
  shared_pool::SharedBufferRef buffer;
  std::vector<VideoPlaneLayout> planes;
  VideoPixelFormat format = VideoPixelFormat::BGRA;
};

struct VideoContentBounds {
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const VideoContentBounds&, const VideoContentBounds&) = default;
};

struct VideoSampleMetadata {
  std::optional<VideoContentBounds> content_bounds;
  // "VideoSampleMetadata { content_bounds: Some(VideoContentBounds { width: 1, height: 2 }) }".
  std::string debug() const;
};

class VideoSample {
 public:
  virtual ~VideoSample() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual Time time() const = 0;
  virtual VideoPixelFormat format() const = 0;
  virtual std::vector<VideoSamplePlane> planes() const = 0;
  virtual std::optional<VideoSharedRef> shared_ref() const = 0;
  virtual int32_t rotation() const { return 0; }
  virtual std::optional<VideoSampleMetadata> metadata() const { return std::nullopt; }
  // "VideoSample: width=.., height=.., time=Time { .. }, format=BGRA, planes=[..], rotation=0,
  // metadata=None".
  std::string print_line() const;
  // Writes print_line and a line feed to standard output.
  void print() const;
};

// A video sample whose planes lie in one pool buffer.
class PooledVideoSample final : public VideoSample {
 public:
  PooledVideoSample(shared_pool::SharedBuffer buffer, uint32_t width, uint32_t height, Time time,
                    VideoPixelFormat format, std::vector<VideoPlaneLayout> planes,
                    std::optional<VideoContentBounds> content_bounds = std::nullopt)
      : buffer_(std::move(buffer)), width_(width), height_(height), time_(time), format_(format),
        layout_(std::move(planes)), content_bounds_(content_bounds) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  Time time() const override { return time_; }
  VideoPixelFormat format() const override { return format_; }
  std::vector<VideoSamplePlane> planes() const override;
  std::optional<VideoSharedRef> shared_ref() const override;
  std::optional<VideoSampleMetadata> metadata() const override;
  std::span<const uint8_t> bytes() const { return buffer_.data(); }

 private:
  shared_pool::SharedBuffer buffer_;
  uint32_t width_, height_;
  Time time_;
  VideoPixelFormat format_;
  std::vector<VideoPlaneLayout> layout_;
  std::optional<VideoContentBounds> content_bounds_;
};

struct ChannelLayout {
  enum class Kind : uint8_t { Mono, Stereo, Custom };
  Kind kind = Kind::Mono;
  uint32_t custom = 0;
  static ChannelLayout from_count(uint32_t n) {
    return n == 1 ? ChannelLayout{Kind::Mono, 0} : n == 2 ? ChannelLayout{Kind::Stereo, 0} : ChannelLayout{Kind::Custom, n};
  }
  uint32_t count() const { return kind == Kind::Mono ? 1 : kind == Kind::Stereo ? 2 : custom; }
  friend bool operator==(const ChannelLayout&, const ChannelLayout&) = default;
};

class AudioSample {
 public:
  virtual ~AudioSample() = default;
  virtual void touch() const {}
  virtual uint32_t sample_rate() const = 0;
  virtual ChannelLayout channel_layout() const = 0;
  virtual Time time() const = 0;
  virtual uint64_t frame_count() const = 0;
  virtual std::span<const float> data() const = 0;
};

// Interleaved f32 samples held by the sample itself.
class BufferedAudioSample final : public AudioSample {
 public:
  BufferedAudioSample(uint32_t rate, ChannelLayout layout, Time time, std::vector<float> data)
      : rate_(rate), layout_(layout), time_(time), data_(std::move(data)) {}
  uint32_t sample_rate() const override { return rate_; }
  ChannelLayout channel_layout() const override { return layout_; }
  Time time() const override { return time_; }
  uint64_t frame_count() const override { return layout_.count() ? data_.size() / layout_.count() : 0; }
  std::span<const float> data() const override { return data_; }

 private:
  uint32_t rate_;
  ChannelLayout layout_;
  Time time_;
  std::vector<float> data_;
};

}  // namespace ostrel::capture
