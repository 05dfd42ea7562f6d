#pragma once
// The memory rendered frames and audio blocks live in, and the renderer's frame type.
//
//   auto buffer = allocate_frame_buffer(pool, width * height * 4);   // pool slot or zeroed memory
//   auto frame = std::make_shared<const RenderedVideoFrame>(std::move(*buffer), w, h, RGBA);
//
// With a shared-memory pool (the playback service's) a frame is written once into a pool slot
// and crosses to the main process by reference; without one (the export) it is ordinary memory.
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "ostrel/sample/video.hpp"
#include "ostrel/render/video_source.hpp"
#include "ostrel/shared_pool/pool.hpp"

namespace ostrel::render {

class FrameBuffer {
 public:
  struct Pool {
    std::shared_ptr<shared_pool::SharedBuffer> buffer;
  };
  struct Owned {
    std::vector<uint8_t> bytes;
  };
  struct Shared {
    std::shared_ptr<const std::vector<uint8_t>> bytes;
  };

  explicit FrameBuffer(Pool pool) : value_(std::move(pool)) {}
  explicit FrameBuffer(Owned owned) : value_(std::move(owned)) {}
  explicit FrameBuffer(Shared shared) : value_(std::move(shared)) {}

  std::span<const uint8_t> data() const;
  // Pool and Owned; asking a Shared buffer is a fault of the program ("Cannot get mutable slice
  // from Arc").
  std::span<uint8_t> data_mut();
  // The pool slot's reference, for Pool buffers only.
  std::optional<shared_pool::SharedBufferRef> shared_ref() const;

  bool is_pool() const { return std::holds_alternative<Pool>(value_); }

 private:
  std::variant<Pool, Owned, Shared> value_;
};

// A pool buffer of `size` bytes when there is a pool (the pool's error unchanged), zero-filled
// memory otherwise. Sizes a pool slot cannot hold (kMaxBufferSize and above) are refused in both
// cases, before anything is allocated.
RenderResult<FrameBuffer> allocate_frame_buffer(const std::shared_ptr<shared_pool::SharedPoolProducer>& pool,
                                                uint64_t size);

// One rendered picture: width x height, tightly packed rows (bytes_per_row = width x 4), RGBA from
// a surface that reads RGBA, BGRA from one that reads BGRA. Its own time is {0, 1000000000}: the
// renderer wraps it with the frame's time.
class RenderedVideoFrame final : public sample::VideoSample {
 public:
  RenderedVideoFrame(FrameBuffer buffer, uint32_t width, uint32_t height, sample::VideoPixelFormat format)
      : buffer_(std::make_shared<FrameBuffer>(std::move(buffer))), width_(width), height_(height), format_(format) {}
  // A buffer that others may still hold (a surface that drew into it); nobody writes to it any more.
  RenderedVideoFrame(std::shared_ptr<FrameBuffer> buffer, uint32_t width, uint32_t height,
                     sample::VideoPixelFormat format)
      : buffer_(std::move(buffer)), width_(width), height_(height), format_(format) {}
  uint32_t width() const override { return width_; }
  uint32_t height() const override { return height_; }
  time::Time time() const override { return {0, 1000000000}; }
  sample::VideoSampleLock lock() const override;
  std::optional<sample::SharedSampleDescriptor> shared_descriptor() const override;
  uint32_t bytes_per_row() const { return width_ * 4; }

 private:
  std::shared_ptr<FrameBuffer> buffer_;
  uint32_t width_, height_;
  sample::VideoPixelFormat format_;
};

}  // namespace ostrel::render
