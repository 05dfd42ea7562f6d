/*
 * Creates the CPU-only context and hands out fence values from the counter that its copies share.
 */
#include "ostrel/gpu/gpu.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::gpu {

std::expected<GpuContext, GpuError> gpu_context_new(bool enable_debug_layer, bool create_d3d11_device) {
  log::debug("ostrel_gpu::cpu", "Creating a CPU-only device context (debug layer {}, video device {})",
             enable_debug_layer ? "requested" : "off", create_d3d11_device ? "requested" : "off");
  return GpuContext();
}

uint64_t gpu_next_fence_value(const GpuContext& context) {
  // fetch_add returns the value before the addition, so 1 is added again to return this caller's
  // own number.
  return context.fence_value_->fetch_add(1, std::memory_order_seq_cst) + 1;
}

}  // namespace ostrel::gpu
