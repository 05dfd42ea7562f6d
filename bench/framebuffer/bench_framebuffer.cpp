// CPU cost of composing one 1920x1080 window: the playback view (an NV12 1080p frame, contain)
// and two camera views (RGBA 1280x720, fill, one mirrored), on 1, 2, 4 and 8 threads. Frames per
// second at a given thread count is 1000 / (ms per frame); the goal is under 4 ms on 4 threads.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "ostrel/window/framebuffer.hpp"

namespace {

using namespace ostrel::window;

// Builds an NV12 frame in one allocation: a full-size luma plane, then interleaved chroma at half
// the height with the same stride. For 1920x1080 that is 2073600 + 1036800 = 3110400 bytes.
FrameData bench_nv12(uint32_t w, uint32_t h) {
  // The cast comes first so that the whole product is computed in size_t rather than in 32 bits.
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 3 / 2);
  // The cast keeps the low byte, so the pattern wraps: i = 37 gives 259, stored as 3.
  for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = static_cast<uint8_t>(i * 7);
  FrameData frame;
  frame.format = FramePixelFormat::Nv12;
  frame.width = w;
  frame.height = h;
  frame.planes = {FramePlane{bytes->data(), static_cast<size_t>(w) * h, w},
                  FramePlane{bytes->data() + static_cast<size_t>(w) * h, static_cast<size_t>(w) * h / 2, w}};
  // The planes hold raw pointers into the vector, so the frame carries a reference to it that
  // keeps the bytes alive after this function returns.
  frame.owner = bytes;
  return frame;
}

FrameData bench_rgba(uint32_t w, uint32_t h) {
  auto bytes = std::make_shared<std::vector<uint8_t>>(static_cast<size_t>(w) * h * 4);
  // Camera pictures are opaque.
  for (size_t i = 0; i < bytes->size(); ++i) (*bytes)[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i * 13);
  FrameData frame;
  frame.format = FramePixelFormat::Rgba;
  frame.width = w;
  frame.height = h;
  // One packed plane with four bytes per pixel: a 1280-pixel row has a stride of 5120 bytes.
  frame.planes = {FramePlane{bytes->data(), bytes->size(), w * 4}};
  frame.owner = bytes;
  return frame;
}

// The views, frames, composer and output buffer are set up before the loop, so only compose is
// timed. The benchmark argument is the composer's thread count.
void BM_ComposeWindow1080p(benchmark::State& state) {
  FramebufferTextures textures;
  FramebufferSurface surface(1);
  surface.update_framebuffer_views(
      {FramebufferView{"playback", 0.0, 0.0, 1.0, 1.0, false, ViewSizingMode::Contain, 0},
       FramebufferView{"camera-a", 0.70, 0.70, 0.25, 0.25, true, ViewSizingMode::Fill, 0},
       FramebufferView{"camera-b", 0.05, 0.70, 0.25, 0.25, false, ViewSizingMode::Fill, 0}},
      textures);
  (void)textures.update_framebuffer_data("playback", bench_nv12(1920, 1080));
  (void)textures.update_framebuffer_data("camera-a", bench_rgba(1280, 720));
  (void)textures.update_framebuffer_data("camera-b", bench_rgba(1280, 720));
  FramebufferComposer composer(static_cast<size_t>(state.range(0)));
  std::vector<uint8_t> out(1920 * 1080 * 4);
  for (auto _ : state) {
    composer.compose(surface, textures, true, 1920, 1080, out.data(), 1920 * 4);
    benchmark::DoNotOptimize(out.data());
  }
  // One item is one composed window, so the reported items per second are frames per second.
  state.SetItemsProcessed(state.iterations());
}
// Wall time is measured because the main thread's CPU time would leave out work done on other
// threads.
BENCHMARK(BM_ComposeWindow1080p)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace


namespace {
// Composes a surface that was given no views, on one thread: the base cost to compare the other
// results with.
void BM_ClearOnly(benchmark::State& state) {
  FramebufferTextures textures;
  FramebufferSurface surface(1);
  FramebufferComposer composer(1);
  std::vector<uint8_t> out(1920 * 1080 * 4);
  for (auto _ : state) {
    composer.compose(surface, textures, true, 1920, 1080, out.data(), 1920 * 4);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_ClearOnly)->Unit(benchmark::kMillisecond);
// One view over the whole window on a single thread, with the source format chosen by the
// argument: 0 composes an RGBA frame, 1 an NV12 frame of the same size.
void BM_RgbaOnly(benchmark::State& state) {
  FramebufferTextures textures;
  FramebufferSurface surface(1);
  surface.update_framebuffer_views({FramebufferView{"a", 0.0, 0.0, 1.0, 1.0, false, ViewSizingMode::Contain, 0}}, textures);
  if (state.range(0) == 0) {
    (void)textures.update_framebuffer_data("a", bench_rgba(1920, 1080));
  } else {
    (void)textures.update_framebuffer_data("a", bench_nv12(1920, 1080));
  }
  FramebufferComposer composer(1);
  std::vector<uint8_t> out(1920 * 1080 * 4);
  for (auto _ : state) {
    composer.compose(surface, textures, true, 1920, 1080, out.data(), 1920 * 4);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(BM_RgbaOnly)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
}
// Defines main, so it stands outside the unnamed namespaces.
BENCHMARK_MAIN();
