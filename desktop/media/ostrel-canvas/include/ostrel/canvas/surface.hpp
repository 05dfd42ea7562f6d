#pragma once
// The render surface: one canvas per frame, and the finished frame as premultiplied RGBA8,
// tightly packed, top-left origin. The surface interface has the calls a GPU surface with
// pipelined readback needs (`begin_frame`, then `read_back` giving a deferred frame that is
// resolved later); the CPU surface draws straight into the frame's buffer, taken from the
// caller's allocator (a shared-pool buffer, or owned memory), so its frames are resolved at
// once and never copied.
//
//   auto surface = create_cpu_render_surface({.width = 1280, .height = 720, .threads = 8});
//   auto canvas = (*surface)->begin_frame();            // draw on **canvas
//   auto deferred = (*surface)->read_back();
//   auto frame = (*deferred)->resolve(std::chrono::seconds(1));
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "ostrel/canvas/canvas.hpp"
#include "ostrel/canvas/geometry.hpp"

namespace ostrel::canvas {

// Memory a frame is written into. `owner` keeps it alive (a pool lease, a vector).
struct FrameBuffer {
  uint8_t* data = nullptr;
  size_t size = 0;
  std::shared_ptr<void> owner;
};

// Gives a buffer of at least `bytes` bytes or an error (a full pool).
using FrameAllocator = std::function<std::expected<FrameBuffer, CanvasError>(size_t bytes)>;
// Memory of the process, reused from frames dropped earlier (not zero-filled: `begin_frame`
// clears it).
FrameAllocator owned_frame_allocator();

// A finished frame: premultiplied RGBA8, rows from the top, bytes_per_row = width × 4.
struct RenderedFrame {
  int width = 0;
  int height = 0;
  size_t bytes_per_row = 0;
  FrameBuffer buffer;
};

// A frame whose pixels may still be on their way.
class DeferredFrame {
 public:
  virtual ~DeferredFrame() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The frame, none while its copy has not finished, or an error. Resolving again returns the
  // same frame without copying.
  virtual std::expected<std::optional<std::shared_ptr<const RenderedFrame>>, CanvasError> try_resolve() = 0;
  // Waits at most `timeout`; fails with "Unable to resolve deferred video sample, timed out".
  virtual std::expected<std::shared_ptr<const RenderedFrame>, CanvasError> resolve(
      std::chrono::nanoseconds timeout) = 0;
};

class RenderSurface {
 public:
  virtual ~RenderSurface() = default;
  virtual int width() const = 0;
  virtual int height() const = 0;
  // The canvas of the next frame, cleared to transparent black. Valid until `read_back`.
  virtual std::expected<Canvas*, CanvasError> begin_frame() = 0;
  // The frame just drawn.
  virtual std::expected<std::shared_ptr<DeferredFrame>, CanvasError> read_back() = 0;
};

struct SurfaceOptions {
  int width = 0;
  int height = 0;
  // Compositor threads, the caller's included; 0 = one per core.
  int threads = 0;
  // Where frames are written; owned memory when empty.
  FrameAllocator allocator;
};

// Fails with "Unable to create raster surface with dimensions {}x{}" for a size that is not
// positive or over 16384 on a side.
std::expected<std::unique_ptr<RenderSurface>, CanvasError> create_cpu_render_surface(SurfaceOptions options);

struct TargetSize {
  int32_t width = 0;
  int32_t height = 0;
  friend bool operator==(const TargetSize&, const TargetSize&) = default;
};

// The drawing size for an output size and a source scale: each side divided by the scale in
// single precision and truncated toward zero (NaN gives 0, values beyond i32 saturate). A
// negative side fails with "Invalid target width for source manager" (or height).
std::expected<TargetSize, CanvasError> render_target_size(uint32_t width, uint32_t height, float source_scale);

}  // namespace ostrel::canvas
