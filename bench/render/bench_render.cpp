// Milliseconds and CPU milliseconds per 1080p frame of the CPU compositor, with 1, 4 and 8
// threads: the representative frame (goal: under 20 ms with 8 threads, at least 5 times faster
// than with 1), the grainy-blur frame and the motion-blur frame. Beside them, the peer: the same
// frame's wallpaper, zoomed and sharpened screen, camera, box-blurred shadows and caption drawn
// by the ffmpeg CLI's filter graph (scale, unsharp, boxblur, overlay, drawtext), timed over
// 61 frames less 1 frame (the start-up), per frame, with its CPU time from the child's usage.
// And the caption line alone on a 1080p canvas, its paragraph shaped anew for every frame (0)
// or kept from frame to frame as the renderer's caption stage keeps it (1). And the
// representative frame inside the export's shape of process: drawn on a renderer thread with
// the compositor's pool, each frame handed (two at most in flight) to the media library's H.264
// encoder on a thread beside it, as the export task does; the time is the drawing's alone (goal
// under 12 ms with 8 threads, under 35 ms with 1), the counters the pipeline's frames per
// second and the drawing's CPU milliseconds per frame (the renderer thread and its pool).
#include <png.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "ostrel/encode/encoder.hpp"
#include "ostrel/log/log.hpp"

#include "ostrel/canvas/surface.hpp"
#include "ostrel/canvas/text.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "thread_cpu.hpp"
#include "representative_frame.hpp"

namespace {

using namespace ostrel::canvas;

void frame(benchmark::State& state, sample_frame::Variant variant) {
  const int threads = int(state.range(0));
  const TextContext text(std::filesystem::path(OSTREL_CANVAS_FONTS_CONF));
  auto surface = create_cpu_render_surface({.width = 1920, .height = 1080, .threads = threads});
  if (!surface) {
    state.SkipWithError(surface.error().message.c_str());
    return;
  }
  // The pictures are made before the clock starts.
  sample_frame::wallpaper(), sample_frame::screen(), sample_frame::camera(), sample_frame::cursor();
  // One frame before the clock, as in playback: the shadows of shapes that stay the same are
  // blurred once and reused.
  auto draw_one = [&]() -> bool {
    Canvas* canvas = *(*surface)->begin_frame();
    if (auto drawn = sample_frame::draw(*canvas, text, variant); !drawn) {
      state.SkipWithError(drawn.error().message.c_str());
      return false;
    }
    auto pixels = (*(*surface)->read_back())->resolve(std::chrono::seconds(1));
    benchmark::DoNotOptimize(pixels);
    return true;
  };
  if (!draw_one()) return;
  for (auto _ : state) {
    if (!draw_one()) return;
  }
}

void BM_RepresentativeFrame(benchmark::State& state) { frame(state, sample_frame::Variant::Representative); }
void BM_GrainyBlurFrame(benchmark::State& state) { frame(state, sample_frame::Variant::GrainyBlur); }
void BM_MotionBlurFrame(benchmark::State& state) { frame(state, sample_frame::Variant::MotionBlur); }

// A caption line of three words, the middle one current, with the caption stage's shadow.
void BM_CaptionLine(benchmark::State& state) {
  const bool kept = state.range(0) == 1;
  const TextContext text(std::filesystem::path(OSTREL_CANVAS_FONTS_CONF));
  auto surface = create_cpu_render_surface({.width = 1920, .height = 1080, .threads = 1});
  if (!surface) {
    state.SkipWithError(surface.error().message.c_str());
    return;
  }
  const Rect box{288, 896.4f, 1632, 1026};
  auto build = [&]() -> std::optional<Paragraph> {
    auto paragraph = sample_frame::caption_paragraph(text, 1.0f, box.width());
    if (!paragraph) return std::nullopt;
    return std::move(*paragraph);
  };
  std::optional<Paragraph> kept_paragraph = build();
  if (!kept_paragraph) {
    state.SkipWithError("Unicode initialization error");
    return;
  }
  for (auto _ : state) {
    Canvas* canvas = *(*surface)->begin_frame();
    std::optional<Paragraph> fresh;
    if (!kept) fresh = build();
    const Paragraph& paragraph = kept ? *kept_paragraph : *fresh;
    auto drawn = canvas->draw_paragraph(paragraph, {box.left, box.top + (box.height() - paragraph.height()) * 0.5f});
    benchmark::DoNotOptimize(drawn);
    auto pixels = (*(*surface)->read_back())->resolve(std::chrono::seconds(1));
    benchmark::DoNotOptimize(pixels);
  }
}

BENCHMARK(BM_CaptionLine)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_RepresentativeFrame)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_GrainyBlurFrame)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_MotionBlurFrame)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// ---- the frame beside the encoder ----

// A drawn frame as the encoder's input (RGBA, tightly packed).
class DrawnFrame final : public ostrel::sample::VideoSample {
 public:
  DrawnFrame(std::shared_ptr<const RenderedFrame> frame, ostrel::time::Time at) : frame_(std::move(frame)), at_(at) {}
  uint32_t width() const override { return uint32_t(frame_->width); }
  uint32_t height() const override { return uint32_t(frame_->height); }
  ostrel::time::Time time() const override { return at_; }
  ostrel::sample::VideoSampleLock lock() const override {
    ostrel::sample::VideoSampleLock out;
    out.format = ostrel::sample::VideoPixelFormat::RGBA;
    out.planes.push_back({{frame_->buffer.data, frame_->buffer.size}, uint32_t(frame_->bytes_per_row)});
    out.hold = frame_;
    return out;
  }

 private:
  std::shared_ptr<const RenderedFrame> frame_;
  ostrel::time::Time at_;
};

// CPU milliseconds of this process's threads named as the benchmark's own thread: the renderer
// thread and the compositor's pool it started (the encoder thread is named "encoder", and the
// threads libx264 starts from it inherit that name).
double drawing_cpu_ms() {
  const auto threads = ostrel::bench::thread_cpu_of("self");
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  const auto it = threads.find(name);
  return it == threads.end() ? 0.0 : it->second * 1000.0;
}

void BM_RepresentativeFrameBesideEncoder(benchmark::State& state) {
  const int threads = int(state.range(0));
  ostrel::log::set_max_level(ostrel::log::Level::Error);
  const TextContext text(std::filesystem::path(OSTREL_CANVAS_FONTS_CONF));
  auto surface = create_cpu_render_surface({.width = 1920, .height = 1080, .threads = threads});
  if (!surface) {
    state.SkipWithError(surface.error().message.c_str());
    return;
  }
  sample_frame::wallpaper(), sample_frame::screen(), sample_frame::camera(), sample_frame::cursor();
  ostrel::test_support::TempDir dir("ostrel-bench-render-export");
  auto encoder = ostrel::encode::create_encoder(
      {.path = dir / "frames.mp4", .video = ostrel::encode::VideoCodec::H264, .quality = 2});
  if (!encoder) {
    state.SkipWithError(encoder.error().message.c_str());
    return;
  }
  // The hand-over: at most two frames between the renderer and the encoder, as in the export.
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::shared_ptr<const RenderedFrame>> queue;
  bool done = false;
  bool failed = false;
  std::thread encoding([&] {
    pthread_setname_np(pthread_self(), "encoder");
    int64_t index = 0;
    for (;;) {
      std::shared_ptr<const RenderedFrame> frame;
      {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return done || !queue.empty(); });
        if (queue.empty()) break;
        frame = std::move(queue.front());
        queue.pop_front();
      }
      changed.notify_all();
      const ostrel::time::Time at{index++, 30};
      if (!(*encoder)->write_video_sample(std::make_shared<const DrawnFrame>(std::move(frame), at))) {
        std::lock_guard lock(mutex);
        failed = true;
      }
    }
    if (!(*encoder)->finish()) {
      std::lock_guard lock(mutex);
      failed = true;
    }
  });
  auto draw_one = [&]() -> std::shared_ptr<const RenderedFrame> {
    Canvas* canvas = *(*surface)->begin_frame();
    if (!sample_frame::draw(*canvas, text, sample_frame::Variant::Representative)) return nullptr;
    auto pixels = (*(*surface)->read_back())->resolve(std::chrono::seconds(1));
    if (!pixels) return nullptr;
    return *pixels;
  };
  auto hand_over = [&](std::shared_ptr<const RenderedFrame> frame) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return queue.size() < 2; });
    queue.push_back(std::move(frame));
    changed.notify_all();
  };
  // One frame before the clock (the shadows of shapes that stay the same are blurred once).
  if (auto first = draw_one()) hand_over(std::move(first));
  const double drawing_cpu0 = drawing_cpu_ms();
  const auto start = std::chrono::steady_clock::now();
  int64_t frames = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto frame = draw_one();
    const auto t1 = std::chrono::steady_clock::now();
    if (!frame) {
      state.SkipWithError("the frame could not be drawn");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    hand_over(std::move(frame));
    ++frames;
  }
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  changed.notify_all();
  const double renderer_cpu = drawing_cpu_ms() - drawing_cpu0;
  encoding.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) state.SkipWithError("the encoder failed");
  if (frames > 0) {
    state.counters["pipeline_fps"] = double(frames) / seconds;
    state.counters["drawing_cpu_ms"] = renderer_cpu / double(frames);
  }
}

BENCHMARK(BM_RepresentativeFrameBesideEncoder)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(3);

// ---- the ffmpeg CLI peer ----

void write_png(const std::filesystem::path& path, const Picture& p) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = png_uint_32(p.width);
  image.height = png_uint_32(p.height);
  image.format = PNG_FORMAT_RGBA;
  png_image_write_to_file(&image, path.c_str(), 0, p.pixels.data(), 0, nullptr);
}

struct RunCost {
  double wall_ms = 0;
  double cpu_ms = 0;
  bool ok = false;
};

double child_cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_CHILDREN, &usage);
  return (double(usage.ru_utime.tv_sec) + double(usage.ru_stime.tv_sec)) * 1000.0 +
         (double(usage.ru_utime.tv_usec) + double(usage.ru_stime.tv_usec)) / 1000.0;
}

RunCost run_ffmpeg(const std::string& command) {
  const double cpu0 = child_cpu_ms();
  const auto t0 = std::chrono::steady_clock::now();
  const int status = std::system(command.c_str());
  const auto t1 = std::chrono::steady_clock::now();
  return {std::chrono::duration<double, std::milli>(t1 - t0).count(), child_cpu_ms() - cpu0,
          status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

void BM_FfmpegFilterGraphPeer(benchmark::State& state) {
  const int threads = int(state.range(0));
  ostrel::test_support::TempDir dir("ostrel-bench-render");
  write_png(dir / "wallpaper.png", sample_frame::wallpaper());
  write_png(dir / "screen.png", sample_frame::screen());
  write_png(dir / "camera.png", sample_frame::camera());
  // The representative frame's parts: wallpaper cover-fitted, the screen zoomed 1.6 times into
  // the content rectangle (1536 × 810 at 192, 54) with bicubic scaling and an unsharp mask, the
  // camera cropped and scaled, each with a shadow made by box-blurring its darkened copy, and
  // the caption line.
  const std::string graph =
      "[0:v]scale=1920:1080,format=rgba[bg];"
      "[1:v]crop=1200:675:420:220,scale=1536:810:flags=bicubic,unsharp=5:5:1.0,format=rgba,split[sc][scs];"
      "[scs]colorchannelmixer=rr=0:gg=0:bb=0:aa=0.4,pad=1656:930:60:60:color=black@0,"
      "boxblur=luma_radius=20:luma_power=3:alpha_radius=20:alpha_power=3[scshadow];"
      "[2:v]crop=480:360:80:0,scale=432:324,format=rgba,split[cam][cams];"
      "[cams]colorchannelmixer=rr=0:gg=0:bb=0:aa=0.4,pad=552:444:60:60:color=black@0,"
      "boxblur=luma_radius=20:luma_power=3:alpha_radius=20:alpha_power=3[camshadow];"
      "[bg][scshadow]overlay=132:14[a];[a][sc]overlay=192:54[b];"
      "[b][camshadow]overlay=1388:656[c];[c][cam]overlay=1448:716,"
      "drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf:text='Every frame tells a story':"
      "fontsize=80:fontcolor=white:shadowcolor=black@0.4:shadowy=10:x=(w-text_w)/2:y=940";
  auto command = [&](int frames) {
    return "ffmpeg -nostdin -loglevel error -filter_threads " + std::to_string(threads) + " -filter_complex_threads " +
           std::to_string(threads) + " -loop 1 -i " + (dir / "wallpaper.png").string() + " -loop 1 -i " +
           (dir / "screen.png").string() + " -loop 1 -i " + (dir / "camera.png").string() + " -filter_complex \"" +
           graph + "\" -frames:v " + std::to_string(frames) + " -f null -";
  };
  for (auto _ : state) {
    const RunCost one = run_ffmpeg(command(1));
    const RunCost many = run_ffmpeg(command(61));
    if (!one.ok || !many.ok) {
      state.SkipWithError("ffmpeg failed");
      return;
    }
    const double per_frame_ms = std::max(0.0, (many.wall_ms - one.wall_ms) / 60.0);
    state.SetIterationTime(per_frame_ms / 1000.0);
    state.counters["cpu_ms_per_frame"] = std::max(0.0, (many.cpu_ms - one.cpu_ms) / 60.0);
  }
}

BENCHMARK(BM_FfmpegFilterGraphPeer)->Arg(1)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
