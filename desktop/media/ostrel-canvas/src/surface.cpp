// The CPU render surface: each frame is drawn straight into a buffer of the caller's allocator
// and handed back already resolved.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "ostrel/canvas/surface.hpp"
#include "ostrel/log/log.hpp"
#include "raster_canvas.hpp"

namespace ostrel::canvas {

namespace {

constexpr std::string_view kSurfaceTarget = "ostrel_render::video::pipeline::surface";
constexpr int kMaxSurfaceSide = 16384;

// Adapts an already finished frame to the deferred interface: both resolve calls hand out the same
// shared frame at once, so the timeout plays no part and repeated calls give the same pixels.
class ResolvedFrame final : public DeferredFrame {
 public:
  explicit ResolvedFrame(std::shared_ptr<const RenderedFrame> frame) : frame_(std::move(frame)) {}
  int width() const override { return frame_->width; }
  int height() const override { return frame_->height; }
  std::expected<std::optional<std::shared_ptr<const RenderedFrame>>, CanvasError> try_resolve() override {
    return frame_;
  }
  std::expected<std::shared_ptr<const RenderedFrame>, CanvasError> resolve(std::chrono::nanoseconds) override {
    return frame_;
  }

 private:
  std::shared_ptr<const RenderedFrame> frame_;
};

// One frame at a time: begin_frame takes a buffer from the allocator and points the canvas at it,
// read_back ends the drawing and moves the buffer into the returned frame. The canvas gets only a
// raw pointer, so frame_ has to own the memory until then.
class CpuRenderSurface final : public RenderSurface {
 public:
  CpuRenderSurface(SurfaceOptions options)
      : options_(std::move(options)),
        pool_(std::make_shared<ThreadPool>(options_.threads)),
        canvas_(pool_) {}

  int width() const override { return options_.width; }
  int height() const override { return options_.height; }

  std::expected<Canvas*, CanvasError> begin_frame() override {
    // Rows are packed with no padding, four bytes per pixel: 1920x1080 needs 8,294,400 bytes.
    const size_t bytes = size_t(options_.width) * size_t(options_.height) * 4;
    auto buffer = options_.allocator(bytes);
    if (!buffer) return std::unexpected(buffer.error());
    // A larger buffer is accepted. On failure frame_ and drawing_ keep their earlier values.
    if (buffer->data == nullptr || buffer->size < bytes) {
      return std::unexpected(CanvasError{fmt::format("Frame buffer of {} bytes is smaller than the frame ({} bytes)",
                                                     buffer->size, bytes)});
    }
    frame_ = std::move(*buffer);
    drawing_ = true;
    canvas_.attach(frame_.data, options_.width, options_.height, size_t(options_.width) * 4);
    // A reused buffer holds an earlier frame's pixels: the frame starts transparent black,
    // zeroed in the pool's bands before the first drawing that does not write every pixel.
    canvas_.clear_before_drawing();
    return &canvas_;
  }

  std::expected<std::shared_ptr<DeferredFrame>, CanvasError> read_back() override {
    // Each begin_frame allows one read_back; a second one fails here, as the buffer has already
    // left.
    if (!drawing_) return std::unexpected(CanvasError{"Unable to read pixels from image"});
    drawing_ = false;
    // Must run while the canvas is still attached and before the buffer changes owner.
    canvas_.finish();
    auto frame = std::make_shared<RenderedFrame>();
    frame->width = options_.width;
    frame->height = options_.height;
    frame->bytes_per_row = size_t(options_.width) * 4;
    frame->buffer = std::move(frame_);
    // Moving a raw pointer only copies it, so the reset drops the stale address and size.
    frame_ = {};
    canvas_.attach(nullptr, 0, 0, 0);
    return std::make_shared<ResolvedFrame>(std::move(frame));
  }

 private:
  SurfaceOptions options_;
  // Declared after options_ and before canvas_, since each is initialised from the one before.
  std::shared_ptr<ThreadPool> pool_;
  RasterCanvas canvas_;
  FrameBuffer frame_;
  bool drawing_ = false;
};

// Truncates toward zero and saturates, because casting a NaN or an out-of-range float to an
// integer is undefined.
int32_t truncate_to_i32(float v) {
  if (std::isnan(v)) return 0;
  // The largest float below 2^31; the next one up would already overflow the cast.
  if (v >= 2147483520.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(v);
}

}  // namespace

FrameAllocator owned_frame_allocator() {
  return [](size_t bytes) -> std::expected<FrameBuffer, CanvasError> {
    // From the compositor's free list of large blocks: a frame dropped by its last holder is
    // the memory of a later one.
    auto* block = static_cast<uint8_t*>(raster::take_block(bytes));
    // The deleter keeps the size because give_block needs it along with the pointer.
    std::shared_ptr<void> owner(block, [bytes](void* p) { raster::give_block(p, bytes); });
    return FrameBuffer{block, bytes, std::move(owner)};
  };
}

std::expected<std::unique_ptr<RenderSurface>, CanvasError> create_cpu_render_surface(SurfaceOptions options) {
  if (options.width <= 0 || options.height <= 0 || options.width > kMaxSurfaceSide ||
      options.height > kMaxSurfaceSide) {
    return std::unexpected(
        CanvasError{fmt::format("Unable to create raster surface with dimensions {}x{}", options.width, options.height)});
  }
  // Has to precede the move below, which leaves options unfit for further reading.
  if (!options.allocator) options.allocator = owned_frame_allocator();
  auto surface = std::make_unique<CpuRenderSurface>(std::move(options));
  log::info(kSurfaceTarget, "using CPU compositor surface {}x{}", surface->width(), surface->height());
  return surface;
}

// Divides by the scale and drops the fraction: 1920x1080 at 1.5 gives 1280x720. A zero scale
// saturates a non-zero side to the int32 maximum, and 0/0 becomes 0. A zero side passes here,
// though create_cpu_render_surface refuses it.
std::expected<TargetSize, CanvasError> render_target_size(uint32_t width, uint32_t height, float source_scale) {
  const int32_t w = truncate_to_i32(float(width) / source_scale);
  const int32_t h = truncate_to_i32(float(height) / source_scale);
  if (w < 0) return std::unexpected(CanvasError{"Invalid target width for source manager"});
  if (h < 0) return std::unexpected(CanvasError{"Invalid target height for source manager"});
  return TargetSize{w, h};
}

}  // namespace ostrel::canvas
