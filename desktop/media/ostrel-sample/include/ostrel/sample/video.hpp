#pragma once
// The video sample: one interface for every frame, whoever made it, with its pixels in process
// memory or in a buffer of a shared-memory pool; and the packet, the serialisable form of a frame
// that service processes send to the main process (pixels inline, or a pool reference).
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/sample/error.hpp"
#include "ostrel/sample/metadata.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/time/time.hpp"

namespace ostrel::sample {

enum class VideoPixelFormat : uint8_t { BGRA = 0, RGBA = 1, NV12 = 2 };

// "BGRA", "RGBA", "NV12".
std::string_view pixel_format_text(VideoPixelFormat format);

struct VideoSamplePlane {
  std::span<const uint8_t> data;
  uint32_t bytes_per_row = 0;
};

// The locked view of a sample's pixels; `hold` keeps whatever the planes borrow alive.
struct VideoSampleLock {
  VideoPixelFormat format = VideoPixelFormat::BGRA;
  std::vector<VideoSamplePlane> planes;
  std::shared_ptr<const void> hold;
};

struct VideoSamplePacketSharedDataPlane {
  uint32_t offset = 0;
  uint32_t size = 0;
  uint32_t bytes_per_row = 0;
  friend bool operator==(const VideoSamplePacketSharedDataPlane&, const VideoSamplePacketSharedDataPlane&) = default;
};

struct SharedSampleDescriptor {
  shared_pool::SharedBufferRef shared_ref;
  VideoPixelFormat format = VideoPixelFormat::BGRA;
  std::vector<VideoSamplePacketSharedDataPlane> planes;
};

class VideoSample {
 public:
  virtual ~VideoSample() = default;
  virtual uint32_t width() const = 0;
  virtual uint32_t height() const = 0;
  virtual time::Time time() const = 0;
  // The pixel-data accessor, reduced to its two operations.
  virtual VideoSampleLock lock() const = 0;
  // Present exactly when the pixels are in a shared-pool buffer.
  virtual std::optional<SharedSampleDescriptor> shared_descriptor() const { return std::nullopt; }
  virtual int32_t rotation() const { return 0; }
  virtual std::optional<VideoSampleMetadata> metadata() const { return std::nullopt; }
  // The standard one-line description, on standard output.
  void print() const;
};

using VideoSamplePtr = std::shared_ptr<const VideoSample>;

// "VideoSample: width=…, height=…, time=…, format=…, planes=[…], rotation=…, metadata=…".
std::string video_sample_print_line(const VideoSample& sample);

// A frame in ordinary memory (producers in process, tests).
class OwnedVideoSample final : public VideoSample {
 public:
  struct Plane {
    std::vector<uint8_t> data;
    uint32_t bytes_per_row = 0;
  };
  OwnedVideoSample(uint32_t width, uint32_t height, time::Time time, VideoPixelFormat format, std::vector<Plane> planes,
                   int32_t rotation = 0, std::optional<VideoSampleMetadata> metadata = std::nullopt)
      : width_(width), height_(height), time_(time), format_(format), planes_(std::move(planes)),
        rotation_(rotation), metadata_(metadata) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  time::Time time() const override { return time_; }
  VideoSampleLock lock() const override;
  int32_t rotation() const override { return rotation_; }
  std::optional<VideoSampleMetadata> metadata() const override { return metadata_; }

 private:
  uint32_t width_, height_;
  time::Time time_;
  VideoPixelFormat format_;
  std::vector<Plane> planes_;
  int32_t rotation_;
  std::optional<VideoSampleMetadata> metadata_;
};

// A frame whose planes lie in one buffer of a producer pool (the captures' frames, and the copies
// `video_sample_to_shared` makes). Its descriptor is the buffer's reference, so a packet of it
// carries no pixels; the last reference returns the buffer to its pool.
class PooledVideoSample final : public VideoSample {
 public:
  PooledVideoSample(shared_pool::SharedBuffer buffer, uint32_t width, uint32_t height, time::Time time,
                    VideoPixelFormat format, std::vector<VideoSamplePacketSharedDataPlane> planes, int32_t rotation = 0,
                    std::optional<VideoSampleMetadata> metadata = std::nullopt)
      : buffer_(std::make_shared<const shared_pool::SharedBuffer>(std::move(buffer))), width_(width), height_(height),
        time_(time), format_(format), records_(std::move(planes)), rotation_(rotation), metadata_(metadata) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  time::Time time() const override { return time_; }
  VideoSampleLock lock() const override;
  std::optional<SharedSampleDescriptor> shared_descriptor() const override {
    return SharedSampleDescriptor{buffer_->ref(), format_, records_};
  }
  int32_t rotation() const override { return rotation_; }
  std::optional<VideoSampleMetadata> metadata() const override { return metadata_; }

 private:
  std::shared_ptr<const shared_pool::SharedBuffer> buffer_;
  uint32_t width_, height_;
  time::Time time_;
  VideoPixelFormat format_;
  std::vector<VideoSamplePacketSharedDataPlane> records_;
  int32_t rotation_;
  std::optional<VideoSampleMetadata> metadata_;
};

// ---- packets ----

struct VideoSamplePacketOwnedDataPlane {
  std::vector<uint8_t> data;
  uint32_t bytes_per_row = 0;
  friend bool operator==(const VideoSamplePacketOwnedDataPlane&, const VideoSamplePacketOwnedDataPlane&) = default;
};

struct VideoSamplePacketOwned {
  VideoPixelFormat format = VideoPixelFormat::BGRA;
  std::vector<VideoSamplePacketOwnedDataPlane> planes;
  friend bool operator==(const VideoSamplePacketOwned&, const VideoSamplePacketOwned&) = default;
};

struct VideoSamplePacketShared {
  shared_pool::SharedBufferRef shared_ref;
  VideoPixelFormat format = VideoPixelFormat::BGRA;
  std::vector<VideoSamplePacketSharedDataPlane> planes;
  friend bool operator==(const VideoSamplePacketShared&, const VideoSamplePacketShared&) = default;
};

using VideoSamplePacketData = std::variant<VideoSamplePacketOwned, VideoSamplePacketShared>;

struct VideoSamplePacket {
  uint32_t width = 0;
  uint32_t height = 0;
  time::Time time;
  int32_t rotation = 0;
  std::optional<VideoSampleMetadata> metadata;
  VideoSamplePacketData data;
  friend bool operator==(const VideoSamplePacket&, const VideoSamplePacket&) = default;
};

inline constexpr std::string_view kSharedBufferNotFound = "Shared buffer not found";
inline constexpr std::string_view kDeferredTimedOut = "Unable to resolve deferred video sample, timed out";

// Never fails: a pool-backed sample becomes a `Shared` packet without copying a pixel, any other
// sample an `Owned` one with its planes copied.
VideoSamplePacket video_sample_data_to_packet(const VideoSample& sample);

// The plane layout of a packet against its frame, checked before any pixel is read (packets come
// from other processes): the format's number of planes (BGRA and RGBA one, NV12 two), each row at
// least as long as the frame's pixels need (4 bytes a pixel; NV12: 1 a pixel, the chroma plane 2
// per pair of pixels), rows times bytes per row within the plane (NV12's chroma plane has half
// the rows, rounded up), and for `Shared` each plane's offset plus size within the referenced
// buffer. An error names the first plane that breaks a rule.
MediaResult<void> check_video_packet_layout(const VideoSamplePacket& packet);

// Rebuilds a sample. The packet is outside input: its layout must pass
// `check_video_packet_layout`, a `Shared` packet's reference must name its producer, with a
// valid pool scope and producer name, and every plane must lie inside the mapped buffer, all
// checked before any pixel can be read. An `Owned`
// packet is logged as inefficient when `warn_owned` (receivers that see many packets warn once
// themselves and pass false).
MediaResult<VideoSamplePtr> video_sample_from_packet(VideoSamplePacket packet,
                                                     std::shared_ptr<shared_pool::SharedPoolConsumer> consumer,
                                                     bool warn_owned = true);

// One copy of the pixels into one buffer of exactly the frame's size; a sample already in a pool
// comes back unchanged.
MediaResult<VideoSamplePtr> video_sample_to_shared(VideoSamplePtr sample,
                                                   const std::shared_ptr<shared_pool::SharedPoolProducer>& producer);

// The same sample when its metadata is already equal, else a wrapper reporting `metadata`.
VideoSamplePtr video_sample_attach_metadata(VideoSamplePtr sample, VideoSampleMetadata metadata);

// A wrapper that reports `time` and forwards everything else.
VideoSamplePtr video_sample_retime(VideoSamplePtr sample, time::Time time);

// ---- deferred samples ----

class DeferredVideoSample {
 public:
  virtual ~DeferredVideoSample() = default;
  virtual time::Time time() const = 0;
  // Without waiting: the sample, nothing when not ready yet, or an error.
  virtual MediaResult<std::optional<VideoSamplePtr>> try_resolve() const = 0;
  // Polls every 10 ms until a result or the time-out.
  MediaResult<VideoSamplePtr> resolve(std::chrono::milliseconds timeout) const;
};

using DeferredVideoSamplePtr = std::shared_ptr<const DeferredVideoSample>;

// A ready sample as a deferred one.
DeferredVideoSamplePtr deferred_video_sample_ready(VideoSamplePtr sample);
DeferredVideoSamplePtr deferred_video_sample_retime(DeferredVideoSamplePtr deferred, time::Time time);

// Resolves with a time-out of 5 seconds, then converts.
MediaResult<VideoSamplePacket> video_sample_to_packet(const DeferredVideoSample& deferred);
MediaResult<VideoSamplePacket> video_sample_to_packet(const DeferredVideoSample& deferred,
                                                      std::chrono::milliseconds timeout);

}  // namespace ostrel::sample
