/*
 * Checks that fence values are shared between copies of a context, separate between contexts, and
 * unique when several threads draw them.
 */
#include "ostrel/gpu/gpu.hpp"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace ostrel::gpu {
namespace {

TEST(GpuContext, ClonesShareOneFenceCounter) {
  auto context = gpu_context_new(false, true);
  ASSERT_TRUE(context);
  EXPECT_TRUE(context->cpu_only());
  EXPECT_FALSE(context->has_d3d11_device());
  GpuContext clone = *context;
  EXPECT_EQ(gpu_next_fence_value(clone), 1u);
  EXPECT_EQ(gpu_next_fence_value(*context), 2u);
  // A new context has its own counter.
  EXPECT_EQ(gpu_next_fence_value(*gpu_context_new(false, false)), 1u);
}

TEST(GpuContext, ConcurrentCallersNeverShareAValue) {
  auto context = *gpu_context_new(false, false);
  constexpr int kThreads = 4, kEach = 10000;
  std::vector<std::vector<uint64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // Each thread holds its own copy of the context and appends only to its own list, so the
    // counter is the only thing they contend for.
    threads.emplace_back([&, t, clone = context] {
      for (int i = 0; i < kEach; ++i) drawn[t].push_back(gpu_next_fence_value(clone));
    });
  }
  for (auto& t : threads) t.join();
  std::set<uint64_t> all;
  for (auto& d : drawn) all.insert(d.begin(), d.end());
  EXPECT_EQ(all.size(), size_t(kThreads * kEach));
  // With 40000 distinct values starting at 1, a maximum of 40000 shows that none was skipped.
  EXPECT_EQ(*all.rbegin(), uint64_t(kThreads * kEach));
}

}  // namespace
}  // namespace ostrel::gpu
