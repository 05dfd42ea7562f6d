// A 10 s take of a 1920x1080 Xvfb display repainted at 30 fps, the virtual microphone playing a
// tone and the synthetic camera, recorded the way the local capture service records: the capture
// manager's queues feed a recording session whose encode workers write fragmented MP4 and WAV.
// Prints the CPU seconds per recorded second (the whole process: capture, conversion, encoding),
// the frames dropped (encoder queue full, or lost behind the capture queues) and the high-water
// mark of each encode queue (20 commands at most).
#include <sys/resource.h>
#include <unistd.h>

#include <asio/io_context.hpp>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/capture/audio.hpp"
#include "ostrel/capture/camera.hpp"
#include "ostrel/capture/manager.hpp"
#include "ostrel/capture/screen.hpp"
#include "ostrel/log/log.hpp"
#include "pulse.hpp"
#include "service/services/local_capture/record/session.hpp"
#include "xvfb.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service::local_capture;

constexpr auto kTake = std::chrono::seconds(10);

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Figures {
  double cpu = 0;
  double recorded = 0;
  uint64_t lagged = 0;
  RecordingMetrics metrics;
  std::vector<service::MediaUpdate> updates;
  std::string error;
};

// `realtime` as the encoder option of the take (the service records with it on).
asio::awaitable<void> record(capture::CaptureManager& manager, std::vector<capture::SharedSource> sources,
                             std::string dir, bool realtime, Figures& out) {
  auto audio = manager.subscribe_audio_samples();
  auto camera = manager.subscribe_camera_samples();
  auto screen = manager.subscribe_screen_samples();
  async::Channel<service::MediaUpdate> updates(1024);
  service::LocalCaptureRecordingOptions options;
  options.context = {"bench", "bench", "bench"};
  for (const auto& s : sources) {
    const bool is_audio = s->kind() == capture::NativeSourceKind::Microphone;
    const std::string media = "m" + std::to_string(options.destination_ids.size());
    options.destination_ids[s->id()] = media;
    options.destination_paths[media] = dir + "/" + media + (is_audio ? ".wav" : ".mp4");
  }
  auto executor = co_await asio::this_coro::executor;
  EncoderFactory encoders = [realtime](encode::EncoderOptions o) {
    o.realtime = realtime;
    return encode::create_encoder(std::move(o));
  };
  RecordingSession::Start start{options, sources, updates.sender, async::Clock::steady(), executor, encoders};
  CachedFrames cached;
  auto session = co_await RecordingSession::start(std::move(start), cached);
  if (!session) {
    out.error = session.error().text();
    co_return;
  }
  const double cpu0 = cpu_seconds();
  async::Timer end(async::Clock::steady(), kTake);
  for (;;) {
    auto event = co_await async::select(end, audio, camera, screen);
    if (event.index() == 0) break;
    auto& packet = event.index() == 1 ? std::get<1>(event) : event.index() == 2 ? std::get<2>(event) : std::get<3>(event);
    if (!packet) {
      if (packet.error().is_lagged()) out.lagged += packet.error().missed;
      continue;
    }
    const std::string id = packet->source->id();
    if (auto* a = std::get_if<std::shared_ptr<const sample::AudioSample>>(&packet->sample.value)) {
      (void)(*session)->handle_audio_sample(id, *a);
    } else {
      auto& v = std::get<std::shared_ptr<const sample::VideoSample>>(packet->sample.value);
      (void)(*session)->handle_video_sample(id, v);
      if (packet->source->kind() == capture::NativeSourceKind::Display) cached[id] = {v, std::chrono::steady_clock::now()};
    }
  }
  out.recorded = (*session)->recorded_secs();
  out.metrics = (*session)->metrics();
  auto finalized = co_await (*session)->finalize(cached, {});
  out.cpu = cpu_seconds() - cpu0;
  if (!finalized) {
    out.error = finalized.error().text();
    co_return;
  }
  out.updates = std::move(*finalized);
}

uint64_t at(const std::map<std::string, uint64_t>& m, const std::string& id) {
  auto it = m.find(id);
  return it == m.end() ? 0 : it->second;
}

}  // namespace

int main() {
  log::set_max_level(log::Level::Warn);
  ::setenv("OSTREL_SYNTHETIC_CAMERA", "1", 1);
  auto xserver = capture::testing::XvfbServer::start();
  if (!xserver) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  auto pulse = capture::testing::PulseServer::start();
  if (!pulse || !pulse->running()) {
    std::fprintf(stderr, "pulseaudio is not available\n");
    return 1;
  }
  capture::testing::TonePlayer tone("ci_tone", 0.5f);
  // The whole screen changes 30 times a second, so that every captured frame is new.
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    capture::testing::Painter p;
    uint32_t frame = 0;
    while (painting.load()) {
      p.fill(p.root(), 0, 0, 1920, 1080, 0x010203u * (frame++ % 80));
      std::this_thread::sleep_for(std::chrono::milliseconds(33));
    }
  });

  auto screens = capture::list_screen_sources();
  auto mics = capture::list_microphones();
  if (!screens || !mics) {
    std::fprintf(stderr, "sources cannot be listed\n");
    return 1;
  }
  capture::SharedSource display, mic;
  for (const auto& s : *screens) {
    if (!display && s->kind() == capture::NativeSourceKind::Display) display = s;
  }
  for (const auto& m : *mics) {
    if (m->id() == "ci_mic") mic = m;
  }
  auto camera = capture::synthetic_camera_source();
  capture::CaptureOptions options = capture::capture_options_default();
  options.pool_reuse_delay_ms = 100;
  options.pixel_formats = {sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::BGRA, sample::VideoPixelFormat::RGBA};
  capture::ScreenCaptureSpec screen{display, std::nullopt, 30, false, true, false};
  options.screens = {screen};
  options.microphones = {{mic, false}};
  options.cameras = {{camera, std::nullopt}};
  options.audio_queue_capacity = 150;
  options.camera_queue_capacity = 8;
  options.screen_queue_capacity = 6;
  auto manager = capture::CaptureManager::create(options);
  if (!manager) {
    std::fprintf(stderr, "capture: %s\n", manager.error().with_causes().c_str());
    return 1;
  }
  (void)(*manager)->start();
  for (const bool realtime : {false, true}) {
    char pattern[] = "/tmp/ostrel-bench-recording-XXXXXX";
    const std::string dir = ::mkdtemp(pattern);
    Figures figures;
    {
      asio::io_context io;
      async::spawn_detached(io, record(**manager, {display, camera, mic}, dir, realtime, figures));
      io.run();
    }
    std::filesystem::remove_all(dir);
    if (!figures.error.empty()) {
      std::fprintf(stderr, "recording failed: %s (samples received: display %ju, camera %ju, microphone %ju)\n",
                   figures.error.c_str(), uintmax_t(at(figures.metrics.total, display->id())),
                   uintmax_t(at(figures.metrics.total, camera->id())), uintmax_t(at(figures.metrics.total, mic->id())));
      painting = false;
      painter.join();
      return 1;
    }
    std::printf("== encoder %s\n", realtime ? "realtime (veryfast, no look-ahead; the service's setting)"
                                             : "default (libx264 medium with look-ahead)");
    std::printf("recorded %.2f s in real time (1920x1080 display at 30 fps, camera, microphone)\n", figures.recorded);
    std::printf("cpu_seconds_per_recorded_second %.3f\n", figures.cpu / std::max(figures.recorded, 1e-9));
    uint64_t dropped = figures.lagged;
    for (const auto& [id, n] : figures.metrics.encoder_skipped) dropped += n;
    std::printf("frames_dropped %ju (encoder queue full: display %ju, camera %ju, microphone %ju; behind the capture "
                "queues: %ju)\n",
                uintmax_t(dropped), uintmax_t(at(figures.metrics.encoder_skipped, display->id())),
                uintmax_t(at(figures.metrics.encoder_skipped, camera->id())),
                uintmax_t(at(figures.metrics.encoder_skipped, mic->id())), uintmax_t(figures.lagged));
    std::printf("encode_queue_high_water display %ju camera %ju microphone %ju (of 20)\n",
                uintmax_t(at(figures.metrics.queue_high_water, display->id())),
                uintmax_t(at(figures.metrics.queue_high_water, camera->id())),
                uintmax_t(at(figures.metrics.queue_high_water, mic->id())));
    std::printf("samples received display %ju camera %ju microphone %ju\n",
                uintmax_t(at(figures.metrics.total, display->id())), uintmax_t(at(figures.metrics.total, camera->id())),
                uintmax_t(at(figures.metrics.total, mic->id())));
  }
  (void)(*manager)->stop();
  painting = false;
  painter.join();
  return 0;
}
