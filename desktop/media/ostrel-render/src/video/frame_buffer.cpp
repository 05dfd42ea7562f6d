/*
 * Holds the bytes of a rendered frame in one of three ways: in a shared pool buffer, in an owned
 * vector or in shared read-only bytes. Allocation picks the pool when there is one and plain
 * memory otherwise, and a finished frame is then handed out as a locked view or, for pool memory,
 * as a descriptor.
 */
#include "ostrel/render/frame_buffer.hpp"

#include <fmt/format.h>

#include "ostrel/log/fatal.hpp"

namespace ostrel::render {

std::span<const uint8_t> FrameBuffer::data() const {
  if (const auto* pool = std::get_if<Pool>(&value_)) return pool->buffer->data();
  if (const auto* owned = std::get_if<Owned>(&value_)) return owned->bytes;
  return *std::get<Shared>(value_).bytes;
}

// Only pool and owned bytes can be written. Asking for shared bytes is a programming error and
// ends in fatal, so callers must know which alternative they hold.
std::span<uint8_t> FrameBuffer::data_mut() {
  if (auto* pool = std::get_if<Pool>(&value_)) return pool->buffer->data_mut();
  if (auto* owned = std::get_if<Owned>(&value_)) return owned->bytes;
  ostrel::fatal("Cannot get mutable slice from Arc");
}

std::optional<shared_pool::SharedBufferRef> FrameBuffer::shared_ref() const {
  if (const auto* pool = std::get_if<Pool>(&value_)) return pool->buffer->ref();
  return std::nullopt;
}

// The size limit is exclusive and holds without a pool as well, so a size fails or passes the same
// way in both cases. Memory allocated without a pool starts as zeros.
RenderResult<FrameBuffer> allocate_frame_buffer(const std::shared_ptr<shared_pool::SharedPoolProducer>& pool,
                                                uint64_t size) {
  if (size >= shared_pool::kMaxBufferSize) {
    return sample::media_fail(fmt::format("Frame buffer of {} bytes is larger than a pool buffer can be", size));
  }
  if (!pool) return FrameBuffer(FrameBuffer::Owned{std::vector<uint8_t>(size, uint8_t(0))});
  auto buffer = shared_pool::shared_pool_allocate(pool, size);
  if (!buffer) return sample::media_fail(buffer.error().message);
  return FrameBuffer(FrameBuffer::Pool{std::make_shared<shared_pool::SharedBuffer>(std::move(*buffer))});
}

sample::VideoSampleLock RenderedVideoFrame::lock() const {
  sample::VideoSampleLock out;
  out.format = format_;
  out.planes.push_back({buffer_->data(), bytes_per_row()});
  // The plane is only a view; this reference keeps its bytes alive as long as the lock exists.
  out.hold = buffer_;
  return out;
}

// Gives nothing for a buffer outside the pool. Otherwise the single plane starts at offset 0 and
// covers the whole buffer.
std::optional<sample::SharedSampleDescriptor> RenderedVideoFrame::shared_descriptor() const {
  auto ref = buffer_->shared_ref();
  if (!ref) return std::nullopt;
  const auto size = static_cast<uint32_t>(buffer_->data().size());
  return sample::SharedSampleDescriptor{*ref, format_, {{0, size, bytes_per_row()}}};
}

}  // namespace ostrel::render
