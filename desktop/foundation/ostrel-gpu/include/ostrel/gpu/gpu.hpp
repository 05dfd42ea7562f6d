#pragma once
// The GPU device context. This build has no GPU back end: the context is CPU-only, so that
// drawing, decoding and presenting users take their CPU paths (for the renderer, Skia's CPU
// raster). What the context keeps is its shared fence counter: clones share it, and every drawn
// value is new.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace ostrel::gpu {

struct GpuError {
  std::string message;
  std::string cause;
};

class GpuContext {
 public:
  GpuContext() : fence_value_(std::make_shared<std::atomic<uint64_t>>(0)) {}

  // Copies share the fence counter.
  GpuContext(const GpuContext&) = default;
  GpuContext& operator=(const GpuContext&) = default;

  // Always true here: there is no device, adapter, queue or fence object.
  bool cpu_only() const { return true; }
  // Whether a second (video) device was asked for; it is never present in a CPU-only context.
  bool has_d3d11_device() const { return false; }

 private:
  friend uint64_t gpu_next_fence_value(const GpuContext& context);
  std::shared_ptr<std::atomic<uint64_t>> fence_value_;
};

// A CPU-only context. The debug layer has nothing to forward here; both flags are accepted.
std::expected<GpuContext, GpuError> gpu_context_new(bool enable_debug_layer, bool create_d3d11_device);
// Adds 1 to the shared counter (sequentially consistent) and returns the new value; 1 first.
uint64_t gpu_next_fence_value(const GpuContext& context);

}  // namespace ostrel::gpu
