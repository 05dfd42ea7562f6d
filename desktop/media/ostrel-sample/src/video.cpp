/*
 * Turns frames into packets and packets back into frames, and holds the concrete samples behind
 * the VideoSample interface. On the way out, a deferred frame is polled until it is ready, then
 * reduced to a packet with either a pool reference or copied planes. On the way in, a packet
 * passes its layout check before a sample is built around it. Pixels are reached through lock(),
 * whose planes are borrowed spans, so a reader depends on the lifetime of the sample or of the
 * lock's hold. Time and metadata are changed by wrapping, which leaves the inner sample's pixels
 * and pool reference as they are.
 */
#include "ostrel/sample/video.hpp"

#include <cstdio>
#include <thread>

#include "ostrel/log/log.hpp"

namespace ostrel::sample {

namespace {

constexpr std::string_view kSerializationTarget = "ostrel_sample::video::serialization";

// Gives the length and row stride of each plane, not its bytes, so the text stays short for large
// frames.
std::string planes_debug(const std::vector<VideoSamplePlane>& planes) {
  std::string out = "[";
  for (size_t i = 0; i < planes.size(); ++i) {
    if (i) out += ", ";
    out += "VideoSamplePlane { data.len(): " + std::to_string(planes[i].data.size()) +
           ", bytes_per_row: " + std::to_string(planes[i].bytes_per_row) + " }";
  }
  return out + "]";
}

// Cuts the bytes into one span per record without copying, so the result is valid only as long as
// the bytes are. The sum is taken in 64 bits: in 32 bits an offset of 4294967295 plus a size of 1
// would wrap to 0 and pass. The result can be shorter than the records.
std::vector<VideoSamplePlane> planes_over(std::span<const uint8_t> bytes,
                                          const std::vector<VideoSamplePacketSharedDataPlane>& records) {
  std::vector<VideoSamplePlane> planes;
  planes.reserve(records.size());
  for (const auto& r : records) {
    // A record past the bytes is never read: its plane is left out.
    if (uint64_t(r.offset) + uint64_t(r.size) > bytes.size()) continue;
    planes.push_back({bytes.subspan(r.offset, r.size), r.bytes_per_row});
  }
  return planes;
}

// A received packet: its own byte arrays, or slices of the mapped pool buffer.
class PacketVideoSample final : public VideoSample {
 public:
  // The view must be null for an `Owned` packet and set for a `Shared` one: lock() chooses by the
  // packet's variant and then uses the view unchecked, while shared_descriptor() chooses by the
  // view alone.
  PacketVideoSample(VideoSamplePacket packet, std::shared_ptr<shared_pool::SharedBufferView> view)
      : packet_(std::move(packet)), view_(std::move(view)) {}
  uint32_t width() const override { return packet_.width; }
  uint32_t height() const override { return packet_.height; }
  time::Time time() const override { return packet_.time; }
  int32_t rotation() const override { return packet_.rotation; }
  std::optional<VideoSampleMetadata> metadata() const override { return packet_.metadata; }
  VideoSampleLock lock() const override {
    VideoSampleLock lock;
    if (const auto* owned = std::get_if<VideoSamplePacketOwned>(&packet_.data)) {
      lock.format = owned->format;
      // These spans point into packet_ and no hold is set, so the caller must keep the sample
      // while it reads them.
      for (const auto& p : owned->planes) lock.planes.push_back({p.data, p.bytes_per_row});
    } else {
      const auto& shared = std::get<VideoSamplePacketShared>(packet_.data);
      lock.format = shared.format;
      lock.planes = planes_over(view_->data(), shared.planes);
      // Sharing the view lets the planes outlive the sample.
      lock.hold = view_;
    }
    return lock;
  }
  std::optional<SharedSampleDescriptor> shared_descriptor() const override {
    if (!view_) return std::nullopt;
    const auto& shared = std::get<VideoSamplePacketShared>(packet_.data);
    // A received pool frame can therefore be sent on as a `Shared` packet without copying its
    // pixels.
    return SharedSampleDescriptor{view_->ref(), shared.format, shared.planes};
  }

 private:
  VideoSamplePacket packet_;
  std::shared_ptr<shared_pool::SharedBufferView> view_;
};

// Forwards everything to the wrapped sample except what it replaces.
class WrappedVideoSample final : public VideoSample {
 public:
  // An empty optional means "not replaced", so a wrapper can change metadata but cannot remove it.
  // Wrappers may nest; the outermost replacement wins.
  WrappedVideoSample(VideoSamplePtr inner, std::optional<time::Time> time,
                     std::optional<VideoSampleMetadata> metadata)
      : inner_(std::move(inner)), time_(time), metadata_(metadata) {}
  uint32_t width() const override { return inner_->width(); }
  uint32_t height() const override { return inner_->height(); }
  time::Time time() const override { return time_ ? *time_ : inner_->time(); }
  VideoSampleLock lock() const override { return inner_->lock(); }
  // Forwarded so that a wrapped pool frame still becomes a `Shared` packet; the new time and
  // metadata get there because the conversion reads them from the wrapper.
  std::optional<SharedSampleDescriptor> shared_descriptor() const override { return inner_->shared_descriptor(); }
  int32_t rotation() const override { return inner_->rotation(); }
  std::optional<VideoSampleMetadata> metadata() const override {
    return metadata_ ? metadata_ : inner_->metadata();
  }

 private:
  VideoSamplePtr inner_;
  std::optional<time::Time> time_;
  std::optional<VideoSampleMetadata> metadata_;
};

// Has its result at the first try, so it reports neither "not ready" nor an error. The sample must
// not be null, since time() reads through it.
class ReadyDeferred final : public DeferredVideoSample {
 public:
  explicit ReadyDeferred(VideoSamplePtr sample) : sample_(std::move(sample)) {}
  time::Time time() const override { return sample_->time(); }
  MediaResult<std::optional<VideoSamplePtr>> try_resolve() const override { return sample_; }

 private:
  VideoSamplePtr sample_;
};

class RetimedDeferred final : public DeferredVideoSample {
 public:
  RetimedDeferred(DeferredVideoSamplePtr inner, time::Time time) : inner_(std::move(inner)), time_(time) {}
  // Available before the inner sample is ready; the resolved sample then reports the same time.
  time::Time time() const override { return time_; }
  MediaResult<std::optional<VideoSamplePtr>> try_resolve() const override {
    auto r = inner_->try_resolve();
    // An error and "not ready yet" pass through unchanged; only a resolved sample is wrapped,
    // afresh on each call.
    if (!r || !*r) return r;
    return std::optional<VideoSamplePtr>(video_sample_retime(std::move(**r), time_));
  }

 private:
  DeferredVideoSamplePtr inner_;
  time::Time time_;
};

}  // namespace

std::string_view pixel_format_text(VideoPixelFormat format) {
  switch (format) {
    case VideoPixelFormat::BGRA: return "BGRA";
    case VideoPixelFormat::RGBA: return "RGBA";
    case VideoPixelFormat::NV12: return "NV12";
  }
  // Reached only by a value outside the enumerators, which the underlying byte can hold.
  return "BGRA";
}

// The format comes from the lock because the sample interface has no accessor for it. The text
// already ends in a newline, so print() adds none.
std::string video_sample_print_line(const VideoSample& sample) {
  const auto lock = sample.lock();
  const auto metadata = sample.metadata();
  return "VideoSample: width=" + std::to_string(sample.width()) + ", height=" + std::to_string(sample.height()) +
         ", time=" + time::time_debug(sample.time()) + ", format=" + std::string(pixel_format_text(lock.format)) +
         ", planes=" + planes_debug(lock.planes) + ", rotation=" + std::to_string(sample.rotation()) +
         ", metadata=" + (metadata ? "Some(" + metadata_debug(*metadata) + ")" : std::string("None")) + "\n";
}

void VideoSample::print() const {
  const std::string line = video_sample_print_line(*this);
  std::fwrite(line.data(), 1, line.size(), stdout);
}

VideoSampleLock OwnedVideoSample::lock() const {
  // The hold stays null: the planes borrow planes_ and last only as long as this sample.
  VideoSampleLock lock{format_, {}, nullptr};
  for (const auto& p : planes_) lock.planes.push_back({p.data, p.bytes_per_row});
  return lock;
}

VideoSampleLock PooledVideoSample::lock() const {
  // The lock shares ownership of the buffer, so the buffer cannot go back to its pool while a lock
  // is still held, even after the sample is gone.
  return VideoSampleLock{format_, planes_over(buffer_->data(), records_), buffer_};
}

VideoSamplePacket video_sample_data_to_packet(const VideoSample& sample) {
  VideoSamplePacket packet;
  // Asked first, so a pool frame is never locked here.
  if (auto descriptor = sample.shared_descriptor()) {
    packet.data = VideoSamplePacketShared{descriptor->shared_ref, descriptor->format, descriptor->planes};
  } else {
    const auto lock = sample.lock();
    VideoSamplePacketOwned owned{lock.format, {}};
    // Copies whole planes, row padding included, so bytes_per_row stays true for the copy.
    for (const auto& p : lock.planes) owned.planes.push_back({{p.data.begin(), p.data.end()}, p.bytes_per_row});
    packet.data = std::move(owned);
  }
  packet.width = sample.width();
  packet.height = sample.height();
  packet.time = sample.time();
  packet.rotation = sample.rotation();
  packet.metadata = sample.metadata();
  return packet;
}

// Works only from what the packet states, including the buffer size in a `Shared` reference;
// video_sample_from_packet therefore tests the planes again once the buffer is mapped.
MediaResult<void> check_video_packet_layout(const VideoSamplePacket& packet) {
  const bool owned = std::holds_alternative<VideoSamplePacketOwned>(packet.data);
  const VideoPixelFormat format = owned ? std::get<VideoSamplePacketOwned>(packet.data).format
                                        : std::get<VideoSamplePacketShared>(packet.data).format;
  const size_t planes = owned ? std::get<VideoSamplePacketOwned>(packet.data).planes.size()
                              : std::get<VideoSamplePacketShared>(packet.data).planes.size();
  const bool nv12 = format == VideoPixelFormat::NV12;
  // Any format other than NV12 is treated as one plane of 4 bytes a pixel.
  const size_t wanted = nv12 ? 2 : 1;
  if (planes != wanted) {
    return media_fail("Packet of format " + std::string(pixel_format_text(format)) + " has " +
                      std::to_string(planes) + " planes, expected " + std::to_string(wanted));
  }
  // Widened to 64 bits so that w * 4 and rows * bytes_per_row cannot wrap for any 32-bit values.
  const uint64_t w = packet.width, h = packet.height;
  for (size_t i = 0; i < planes; ++i) {
    uint64_t size = 0, bytes_per_row = 0;
    if (owned) {
      const auto& p = std::get<VideoSamplePacketOwned>(packet.data).planes[i];
      size = p.data.size();
      bytes_per_row = p.bytes_per_row;
    } else {
      const auto& shared = std::get<VideoSamplePacketShared>(packet.data);
      const auto& p = shared.planes[i];
      size = p.size;
      bytes_per_row = p.bytes_per_row;
      if (uint64_t(p.offset) + uint64_t(p.size) > shared.shared_ref.size) {
        return media_fail("Shared plane " + std::to_string(i) + " (offset " + std::to_string(p.offset) + ", size " +
                          std::to_string(p.size) + ") lies outside the shared buffer of " +
                          std::to_string(shared.shared_ref.size) + " bytes");
      }
    }
    // For a 5 x 3 NV12 frame, plane 0 needs 3 rows of 5 bytes and plane 1 needs (3 + 1) / 2 = 2
    // rows of (5 + 1) / 2 * 2 = 6 bytes. A BGRA frame of that size needs 3 rows of 20.
    const uint64_t row_bytes = !nv12 ? w * 4 : i == 0 ? w : (w + 1) / 2 * 2;
    const uint64_t rows = nv12 && i == 1 ? (h + 1) / 2 : h;
    if (bytes_per_row < row_bytes) {
      return media_fail("Plane " + std::to_string(i) + " has " + std::to_string(bytes_per_row) +
                        " bytes per row, fewer than the " + std::to_string(row_bytes) + " its rows need");
    }
    // The last row counts with its full stride: 2 chroma rows at 8 bytes per row need 16 bytes,
    // even if only 6 of the last 8 are pixels.
    if (rows * bytes_per_row > size) {
      return media_fail("Plane " + std::to_string(i) + " of " + std::to_string(size) + " bytes cannot hold " +
                        std::to_string(rows) + " rows of " + std::to_string(bytes_per_row) + " bytes");
    }
  }
  return {};
}

MediaResult<VideoSamplePtr> video_sample_from_packet(VideoSamplePacket packet,
                                                     std::shared_ptr<shared_pool::SharedPoolConsumer> consumer,
                                                     bool warn_owned) {
  if (auto layout = check_video_packet_layout(packet); !layout) return std::unexpected(std::move(layout.error()));
  // An `Owned` packet is finished here without touching the consumer; the sample takes over its
  // byte arrays by move.
  if (std::holds_alternative<VideoSamplePacketOwned>(packet.data)) {
    if (warn_owned) log::warn(kSerializationTarget, "Using inefficient owned data deserialization");
    return std::make_shared<PacketVideoSample>(std::move(packet), nullptr);
  }
  const auto& shared = std::get<VideoSamplePacketShared>(packet.data);
  const auto& ref = shared.shared_ref;
  // The scope and the producer become part of a shared-memory object name: only a reference
  // that names its producer, with a scope and a producer name the pool itself would make, is
  // looked up. Without the producer part, two producers of one scope could be mistaken for
  // each other.
  if (auto checked = shared_pool::shared_buffer_ref_check(ref); !checked) return media_fail(checked.error().message);
  auto opened = shared_pool::shared_pool_consumer_open(consumer, ref);
  if (!opened) return media_fail(opened.error().message);
  // Opening can succeed and still yield nothing; that case gets its own message.
  if (!*opened) return media_fail(std::string(kSharedBufferNotFound));
  // The mapping is what the planes are read from: check them against it as well.
  for (const auto& plane : shared.planes) {
    if (uint64_t(plane.offset) + uint64_t(plane.size) > (*opened)->len()) {
      return media_fail("Shared plane lies outside the mapped buffer");
    }
  }
  auto view = std::make_shared<shared_pool::SharedBufferView>(std::move(**opened));
  // `shared` and `ref` point into the packet, so it is moved only after their last use.
  return std::make_shared<PacketVideoSample>(std::move(packet), std::move(view));
}

MediaResult<VideoSamplePtr> video_sample_to_shared(VideoSamplePtr sample,
                                                   const std::shared_ptr<shared_pool::SharedPoolProducer>& producer) {
  if (sample->shared_descriptor()) return sample;
  // Must stay in scope until the copy is done, since its hold may be what keeps the source planes
  // alive.
  const auto lock = sample->lock();
  uint64_t total = 0;
  for (const auto& p : lock.planes) total += p.data.size();
  // This limit makes the 32-bit offsets and sizes below exact.
  if (total > UINT32_MAX) return media_fail("Frame too large for a shared buffer");
  auto buffer = shared_pool::shared_pool_allocate(producer, total);
  if (!buffer) return media_fail(buffer.error().message);
  std::vector<VideoSamplePacketSharedDataPlane> records;
  uint32_t offset = 0;
  auto out = buffer->data_mut();
  // Planes are packed back to back with their strides unchanged: planes of 15 and 12 bytes land at
  // offsets 0 and 15 in a buffer of 27.
  for (const auto& p : lock.planes) {
    std::copy(p.data.begin(), p.data.end(), out.begin() + offset);
    records.push_back({offset, uint32_t(p.data.size()), p.bytes_per_row});
    offset += uint32_t(p.data.size());
  }
  return std::make_shared<PooledVideoSample>(std::move(*buffer), sample->width(), sample->height(), sample->time(),
                                             lock.format, std::move(records), sample->rotation(), sample->metadata());
}

VideoSamplePtr video_sample_attach_metadata(VideoSamplePtr sample, VideoSampleMetadata metadata) {
  // A sample without metadata is wrapped even if the new metadata has no bounds, because absent
  // and empty are different values.
  if (auto current = sample->metadata(); current && *current == metadata) return sample;
  return std::make_shared<WrappedVideoSample>(std::move(sample), std::nullopt, metadata);
}

VideoSamplePtr video_sample_retime(VideoSamplePtr sample, time::Time time) {
  return std::make_shared<WrappedVideoSample>(std::move(sample), time, std::nullopt);
}

// The time is tested before each try, so a time-out of zero fails without polling, even for a
// ready sample. With 25 ms the tries fall at about 0, 10 and 20 ms, and the failure comes at about
// 30 ms with no last try. An error from try_resolve ends the wait at once.
MediaResult<VideoSamplePtr> DeferredVideoSample::resolve(std::chrono::milliseconds timeout) const {
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < timeout) {
    auto r = try_resolve();
    if (!r) return std::unexpected(r.error());
    if (*r) return std::move(**r);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return media_fail(std::string(kDeferredTimedOut));
}

DeferredVideoSamplePtr deferred_video_sample_ready(VideoSamplePtr sample) {
  return std::make_shared<ReadyDeferred>(std::move(sample));
}

DeferredVideoSamplePtr deferred_video_sample_retime(DeferredVideoSamplePtr deferred, time::Time time) {
  return std::make_shared<RetimedDeferred>(std::move(deferred), time);
}

MediaResult<VideoSamplePacket> video_sample_to_packet(const DeferredVideoSample& deferred,
                                                      std::chrono::milliseconds timeout) {
  auto sample = deferred.resolve(timeout);
  if (!sample) return std::unexpected(sample.error());
  // The packet's time is the resolved sample's, not the one the deferred object reports.
  return video_sample_data_to_packet(**sample);
}

MediaResult<VideoSamplePacket> video_sample_to_packet(const DeferredVideoSample& deferred) {
  return video_sample_to_packet(deferred, std::chrono::seconds(5));
}

}  // namespace ostrel::sample
