#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <vector>

#include "canvas_test_support.hpp"
#include "ostrel/canvas/surface.hpp"
#include "ostrel/canvas/thread_pool.hpp"

namespace ostrel::canvas {
namespace {

struct TargetCase {
  const char* rule;
  uint32_t width, height;
  float scale;
  std::expected<TargetSize, CanvasError> expected;
};

TEST(RenderTargetSize, DividesInSinglePrecisionAndTruncates) {
  const TargetCase cases[] = {
      {"scale 1.5 of 1080p gives 720p", 1920, 1080, 1.5f, TargetSize{1280, 720}},
      {"scale 2 gives 960x540", 1920, 1080, 2.0f, TargetSize{960, 540}},
      {"fractions truncate toward zero", 1001, 1001, 2.0f, TargetSize{500, 500}},
      {"NaN scale gives 0", 1920, 1080, std::numeric_limits<float>::quiet_NaN(), TargetSize{0, 0}},
      {"tiny scale saturates", 1920, 1080, 1e-30f, TargetSize{2147483647, 2147483647}},
      {"negative width fails first", 1920, 1080, -1.0f,
       std::unexpected(CanvasError{"Invalid target width for source manager"})},
      {"zero width with negative height fails on the height", 0, 1080, -1.0f,
       std::unexpected(CanvasError{"Invalid target height for source manager"})},
  };
  for (const auto& c : cases) EXPECT_EQ(render_target_size(c.width, c.height, c.scale), c.expected) << c.rule;
}

TEST(CpuRenderSurface, RefusesSizesItCannotHold) {
  for (auto [w, h] : {std::pair{0, 10}, {10, -1}, {16385, 10}}) {
    auto surface = create_cpu_render_surface({.width = w, .height = h});
    ASSERT_FALSE(surface.has_value());
    EXPECT_EQ(surface.error().message, fmt::format("Unable to create raster surface with dimensions {}x{}", w, h));
  }
}

TEST(CpuRenderSurface, WritesEachFrameIntoTheCallersBufferTightlyPacked) {
  std::vector<std::shared_ptr<std::vector<uint8_t>>> given;
  FrameAllocator allocator = [&](size_t bytes) -> std::expected<FrameBuffer, CanvasError> {
    // A pool buffer keeps old pixels: the surface must clear it.
    auto memory = std::make_shared<std::vector<uint8_t>>(bytes, 0xAB);
    given.push_back(memory);
    return FrameBuffer{memory->data(), memory->size(), memory};
  };
  auto surface = create_cpu_render_surface({.width = 1000, .height = 3, .threads = 2, .allocator = allocator});
  ASSERT_TRUE(surface.has_value());
  for (int frame = 0; frame < 2; ++frame) {
    auto canvas = (*surface)->begin_frame();
    ASSERT_TRUE(canvas.has_value());
    (*canvas)->draw_shape(Shape::rect({0, 0, 1, 1}), Paint{.fill = Color{0xFF336699u}}).value();
    auto deferred = (*surface)->read_back();
    ASSERT_TRUE(deferred.has_value());
    auto first = (*deferred)->resolve(std::chrono::seconds(0));
    auto again = (*deferred)->try_resolve();
    ASSERT_TRUE(first.has_value() && again.has_value() && again->has_value());
    EXPECT_EQ(first->get(), again->value().get()) << "resolving twice returns the same frame";
    const RenderedFrame& f = **first;
    EXPECT_EQ(f.bytes_per_row, 4000u);
    EXPECT_EQ(f.buffer.data, given.back()->data()) << "drawn in place, not copied";
    EXPECT_EQ(std::vector<uint8_t>(f.buffer.data, f.buffer.data + 4), (std::vector<uint8_t>{0x33, 0x66, 0x99, 0xFF}));
    EXPECT_EQ(f.buffer.data[4 * 1000 * 3 - 1], 0) << "the rest is transparent black";
  }
  EXPECT_EQ(given.size(), 2u);
}

TEST(CpuRenderSurface, AFullPoolFailsTheFrame) {
  FrameAllocator full = [](size_t) -> std::expected<FrameBuffer, CanvasError> {
    return std::unexpected(CanvasError{"pool is full"});
  };
  auto surface = create_cpu_render_surface({.width = 8, .height = 8, .threads = 1, .allocator = full});
  auto canvas = (*surface)->begin_frame();
  ASSERT_FALSE(canvas.has_value());
  EXPECT_EQ(canvas.error().message, "pool is full");
}

// A chunk of for_chunks over `count` items: it starts on a multiple of `chunk` and is `chunk`
// long, but the last.
void expect_fixed_chunk(int b, int e, int count, int chunk) {
  if (b % chunk != 0 || e != std::min(count, b + chunk)) ADD_FAILURE() << "chunk [" << b << ", " << e << ")";
}

TEST(ThreadPool, RunsEveryChunkOnceWhateverTheThreadCount) {
  // Jobs back to back (the workers still awake from the last one) and jobs given to workers that
  // sleep until they are signalled; either way every chunk runs once and its writes are seen by
  // the caller when for_chunks returns.
  struct Case {
    int threads;
    bool workers_asleep;
  };
  for (const Case c : {Case{1, false}, Case{3, false}, Case{8, false}, Case{3, true}, Case{8, true}}) {
    ThreadPool pool(c.threads);
    for (int round = 0; round < 50; ++round) {
      if (c.workers_asleep && round % 10 == 0) pool.wait_until_workers_sleep();
      std::vector<int> seen(1000, 0);
      std::atomic<int> chunks = 0;
      pool.for_chunks(1000, 7, [&](int b, int e) {
        expect_fixed_chunk(b, e, 1000, 7);
        for (int i = b; i < e; ++i) seen[size_t(i)]++;
        chunks.fetch_add(1, std::memory_order_relaxed);
      });
      ASSERT_EQ(chunks.load(), (1000 + 6) / 7) << c.threads << " threads";
      for (int s : seen) ASSERT_EQ(s, 1) << c.threads << " threads, round " << round;
      // Rows, whose last ones go one at a time: every row still runs once.
      std::vector<int> rows(997, 0);
      pool.for_rows(997, [&](int b, int e) {
        for (int i = b; i < e; ++i) rows[size_t(i)]++;
      });
      for (int s : rows) ASSERT_EQ(s, 1) << c.threads << " threads, round " << round << ", rows";
    }
  }
}

TEST(ThreadPool, ChunksOfAThreadHeldUpAreRunByTheOthers) {
  // The chunk at 0 (the first of the calling thread's share) waits until every other chunk has
  // run, so the rest of that share can only be run by other threads taking it over. Every chunk
  // still runs once, fixed chunks keep their starts, and the job ends.
  struct Case {
    int threads;
    bool rows;
  };
  for (const Case c : {Case{2, false}, Case{3, false}, Case{8, false}, Case{2, true}, Case{8, true}}) {
    ThreadPool pool(c.threads);
    const int count = 1000, chunk = 7;
    std::vector<std::atomic<int>> seen(count);
    std::mutex mutex;
    std::condition_variable changed;
    int items_done = 0;
    auto fn = [&](int b, int e) {
      if (!c.rows) expect_fixed_chunk(b, e, count, chunk);
      if (b == 0) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return items_done == count - (e - b); });
      }
      for (int i = b; i < e; ++i) seen[size_t(i)].fetch_add(1, std::memory_order_relaxed);
      std::lock_guard lock(mutex);
      items_done += e - b;
      changed.notify_all();
    };
    if (c.rows)
      pool.for_rows(count, fn);
    else
      pool.for_chunks(count, chunk, fn);
    for (int i = 0; i < count; ++i) ASSERT_EQ(seen[size_t(i)].load(), 1) << c.threads << " threads, item " << i;
  }
}

}  // namespace
}  // namespace ostrel::canvas
