// The switch between the AVX2 and the baseline kernels.
#include "ostrel/canvas/kernels.hpp"

#include <atomic>

namespace ostrel::canvas {

namespace {

std::atomic<bool> baseline_forced{false};

bool processor_has_avx2() {
#if defined(__x86_64__)
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
#else
  return false;
#endif
}

}  // namespace

void set_baseline_kernels_only(bool baseline) { baseline_forced.store(baseline, std::memory_order_relaxed); }

bool avx2_kernels_active() { return processor_has_avx2() && !baseline_forced.load(std::memory_order_relaxed); }

}  // namespace ostrel::canvas
