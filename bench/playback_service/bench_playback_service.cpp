// The playback service at 1080p, as the main process drives it: a two-layer project (a screen
// recording and a camera in a custom layout, a zoom on the screen, a microphone) made with the
// ffmpeg tool, played by a real service child (this binary in its service role) with the null
// audio host. Prints
// Captions run over a transcript of the microphone.
//   - frames per second delivered while playing, and the child's CPU per second (cores);
//   - the renderer's own cost of a frame (the same timeline rendered in this process), so that
//     the child's CPU beyond 30 frames of rendering a second is shown;
//   - the delay from a Seek request (paused) to the first frame at the new position: median and
//     99th percentile over 60 seeks.
//   bench_playback_service [seconds of playing, default 8]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "cli.hpp"
#include "ffmpeg_cli.hpp"
#include "spoken_transcript.hpp"
#include "thread_cpu.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/build.hpp"
#include "ostrel/render/cpu_backend.hpp"
#include "ostrel/render/renderer.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/test_support/one_take_scene.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "process/service/service_main.hpp"
#include "service/handle/handle.hpp"
#include "service/handle/kinds.hpp"
#include "service/services/playback/service.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service;
namespace st = ostrel::store;
using Clock = std::chrono::steady_clock;

using ::ostrel::bench::ffmpeg;

st::Store project_store(const std::string& screen, const std::string& camera, const std::string& mic, double length) {
  st::Project project = st::project_new_default();
  project.id = "p1";
  project.name = "Bench";
  const auto media = [&](const std::string& id, st::MediaTrack track, const std::string& location) {
    auto& m = project.medias[id];
    m.id = id;
    m.tracks = {track};
    m.location = location;
  };
  media("m-screen", st::MediaTrack::Video, screen);
  media("m-camera", st::MediaTrack::Video, camera);
  media("m-mic", st::MediaTrack::Audio, mic);
  // A transcript of the microphone (a word every 0.4 s, sentences of eight words) for the captions.
  project.medias["m-mic"].transcription_status = st::TranscriptionStatus::Success{
      ::ostrel::bench::spoken_transcript(length, {"the", "quick", "preview", "renders", "every", "frame", "on", "time"})};
  project.timeline.captions = st::CaptionsStyle{};
  ::ostrel::test_support::OneTakeScene scene(project);
  for (auto [clip_id, m] : {std::pair{"c-screen", "m-screen"}, std::pair{"c-camera", "m-camera"},
                            std::pair{"c-mic", "m-mic"}})
    scene.clip(clip_id, m);
  scene.segment("v-screen", 0, length, scene.video("c-screen", st::VideoContentKind::Screen));
  scene.segment("v-camera", 0, length, scene.video("c-camera", st::VideoContentKind::Camera));
  scene.segment("a-mic", 0, length, scene.microphone("c-mic"));
  st::CustomLayoutSource screen_box{st::LayoutSource{st::VideoContentKind::Screen, 0}, 0, 0, 1, 1, 0.02, true,
                                    std::nullopt, std::nullopt};
  st::CustomLayoutSource camera_box{st::LayoutSource{st::VideoContentKind::Camera, 0}, 0.72, 0.7, 0.25, 0.25, 0.05,
                                    true, std::nullopt, st::CustomLayoutCornerShape::Squircle};
  scene.segment("l-main", 0, length,
                st::SceneTimelineSegmentKind::Layout{st::LayoutKind::Custom{{screen_box, camera_box}}});
  scene.segment("z-1", 1, length - 2,
                st::SceneTimelineSegmentKind::ScreenZoom{
                    st::ScreenZoom{std::nullopt, st::ScreenZoomFocusPoint::Position{0.3, 0.4}}});
  project.timeline.background.main_kind = st::BackgroundKind::Solid{st::RgbColor{40, 40, 60}};
  st::Store store{st::store_new(), 0};
  store.root.projects["p1"] = std::move(project);
  return store;
}

double cpu_seconds_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

// CPU seconds per thread name of a process.
std::map<std::string, double> thread_cpu_of(pid_t pid) { return bench::thread_cpu_of(std::to_string(pid)); }

double self_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double seconds_of(const sample::VideoSamplePacket& p) { return double(p.time.value) / double(p.time.timescale); }

double percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, size_t(std::ceil(q * double(v.size())) - 1));
  return v[i];
}

// The renderer's own cost: CPU seconds per frame of the same timeline, in this process; and the
// median wall time of a seek followed by its first frame (`seek_ms`).
double renderer_cpu_per_frame(const st::Store& store, std::unique_ptr<async::Runtime>& runtime, double length,
                              double& seek_ms) {
  PlaybackArgs args{"p1", {1920, 1080}, st::PlaybackQuality::Best, std::nullopt, false};
  auto options = service::playback::video_renderer_options(args, nullptr);
  options.backend = render::make_cpu_render_backend({.threads = 2});
  auto renderer = render::Renderer::create(options);
  auto converted = render::convert_timeline_to_render_timeline(store.root.projects.at("p1"), true);
  if (!renderer || !converted) return 0;
  (*renderer)->set_timeline(std::make_shared<const render::RenderTimeline>(std::move(converted->timeline)));
  (*renderer)->seek(0);
  const auto render_some = [&](int n) {
    for (int i = 0; i < n; ++i) {
      auto frame = runtime->block_on((*renderer)->render_video_frame(std::nullopt));
      if (!frame || !*frame) return false;
      (void)(*frame)->sample->resolve(std::chrono::seconds(5));
    }
    return true;
  };
  if (!render_some(10)) return 0;  // warm-up: decoders opened
  const double before = self_cpu_seconds();
  if (!render_some(90)) return 0;
  const double per_frame = (self_cpu_seconds() - before) / 90.0;
  std::mt19937 rng(11);
  std::uniform_real_distribution<double> where(0.5, length - 1.0);
  std::vector<double> seeks;
  for (int i = 0; i < 20; ++i) {
    const auto at = Clock::now();
    (*renderer)->seek(std::round(where(rng) * 30) / 30);
    if (!render_some(1)) break;
    seeks.push_back(std::chrono::duration<double, std::milli>(Clock::now() - at).count());
  }
  seek_ms = seeks.empty() ? 0 : percentile(seeks, 0.5);
  return per_frame;
}

int run_bench(double play_seconds) {
  ::signal(SIGPIPE, SIG_IGN);
  ::setenv("OSTREL_AUDIO_HOST", "null", 1);
  char pattern[] = "/tmp/ostrel-bench-playback-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  const double length = play_seconds + 4;
  const std::string d = std::to_string(int(std::ceil(length)));
  ffmpeg("-f lavfi -i testsrc2=s=1920x1080:r=30:d=" + d + " -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p " + dir +
         "/screen.mp4");
  ffmpeg("-f lavfi -i testsrc=s=640x360:r=30:d=" + d + " -c:v libx264 -preset veryfast -g 30 -pix_fmt yuv420p " + dir +
         "/camera.mp4");
  ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + d + " -ac 1 " + dir + "/mic.wav");
  const st::Store store = project_store(dir + "/screen.mp4", dir + "/camera.mp4", dir + "/mic.wav", length);

  async::CancellationToken stop;
  auto runtime = std::move(*async::Runtime::create({.worker_threads = 2}));
  auto made = runtime->block_on(ipc::ipc_manager_new(runtime->executor(), stop,
                                                     ipc::IpcAddressKind::file(dir + "/main.sock")));
  if (!made) return 1;
  std::optional<ipc::IpcManager> manager(std::move(*made));
  PlaybackArgs args{"p1", {1920, 1080}, st::PlaybackQuality::Best, std::nullopt, false};
  auto spawned = runtime->block_on(spawn_service_process<PlaybackKind>(args, *manager, true));
  if (!spawned) return 2;
  std::optional<ServiceHandle<PlaybackKind>> handle(std::move(*spawned));
  auto rx = std::move(*runtime->block_on(take_service_receiver(*handle)));
  const pid_t pid = pid_t(handle->state()->blocking_lock()->pid);
  const auto send = [&](PlaybackMainMessage m) { return bool(runtime->block_on(service_send_main(*handle, std::move(m)))); };
  send(PlaybackMainMessage{PlaybackMainMessage::StoreSnapshot{store}});
  const auto next = [&]() { return runtime->block_on(rx.recv()); };
  // Wait for the first frame while paused (decoders opened).
  for (;;) {
    auto m = next();
    if (!m) return 3;
    if (m->is<PlaybackServiceMessage::VideoPacket>()) break;
  }

  std::fprintf(stderr, "first frame shown; playing\n");
  // Playing.
  send(PlaybackMainMessage{PlaybackMainMessage::Play{}});
  size_t frames = 0;
  size_t captioned = 0, reports = 0;
  std::optional<Clock::time_point> start;
  double cpu_start = 0;
  std::map<std::string, double> threads_start;
  Clock::time_point end;
  for (;;) {
    auto m = next();
    if (!m) return 4;
    if (const auto* u = m->get_if<PlaybackServiceMessage::UpdatePlayback>(); u && u->metadata) {
      ++reports;
      if ((*u->metadata)->captions) ++captioned;
    }
    if (const auto* u = m->get_if<PlaybackServiceMessage::UpdatePlayback>(); u && u->status == st::PlaybackStatus::End) {
      // A loaded machine may reach the end of the timeline first.
      if (!start) return 6;
      break;
    }
    const auto* p = m->get_if<PlaybackServiceMessage::VideoPacket>();
    if (!p) continue;
    if (!start) {
      // Counted from the first frame that is played (the second second of the timeline).
      if (seconds_of(p->packet) < 1.0) continue;
      start = Clock::now();
      cpu_start = cpu_seconds_of(pid);
      threads_start = thread_cpu_of(pid);
      continue;
    }
    ++frames;
    end = Clock::now();
    if (std::chrono::duration<double>(end - *start).count() >= play_seconds) break;
  }
  const double wall = std::chrono::duration<double>(end - *start).count();
  const double cores = (cpu_seconds_of(pid) - cpu_start) / wall;
  std::vector<std::pair<double, std::string>> by_thread;
  for (const auto& [name, cpu] : thread_cpu_of(pid)) by_thread.push_back({(cpu - threads_start[name]) / wall, name});
  std::sort(by_thread.rbegin(), by_thread.rend());
  send(PlaybackMainMessage{PlaybackMainMessage::Pause{}});

  std::fprintf(stderr, "played %zu frames; seeking\n", frames);
  // Seeks while paused: from the request to the first frame at the target.
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> where(0.5, length - 1.0);
  std::vector<double> delays;
  for (int i = 0; i < 60; ++i) {
    const double target = std::round(where(rng) * 30) / 30;
    const auto sent_at = Clock::now();
    if (std::getenv("OSTREL_BENCH_TRACE")) std::fprintf(stderr, "seek %d to %.17g\n", i, target);
    send(PlaybackMainMessage{PlaybackMainMessage::Seek{target}});
    for (;;) {
      auto m = next();
      if (!m) return 5;
      const auto* p = m->get_if<PlaybackServiceMessage::VideoPacket>();
      if (p && std::getenv("OSTREL_BENCH_TRACE")) std::fprintf(stderr, "  frame %.17g\n", seconds_of(p->packet));
      // The renderer places a seek on the frame whose index is the time times the frame rate,
      // truncated: a target such as 4.1 s (4.0999999999999996) shows the frame before it.
      if (p && std::abs(seconds_of(p->packet) - target) <= 1.0 / 30 + 1e-6) break;
    }
    delays.push_back(std::chrono::duration<double, std::milli>(Clock::now() - sent_at).count());
  }
  const ServiceStatus before_exit = runtime->block_on(service_handle_status(*handle));
  runtime->block_on(service_terminate(*handle, std::chrono::seconds(10)));
  const ServiceStatus after_exit = runtime->block_on(service_wait_exited(*handle));
  std::fprintf(stderr, "service before the exit request: %s; after: %s\n",
               before_exit.is_exited() ? (before_exit.success ? "exited" : "failed") : "running",
               after_exit.success ? "exited" : "failed");
  handle.reset();

  double renderer_seek_ms = 0;
  const double per_frame = renderer_cpu_per_frame(store, runtime, length, renderer_seek_ms);
  const double fps = double(frames) / wall;
  std::printf("playback service, 1080p, screen + camera + zoom + captions + microphone, CPU back end\n");
  std::printf("  frames per second while playing:   %.1f (over %.1f s)\n", fps, wall);
  std::printf("  service CPU while playing:         %.2f cores\n", cores);
  std::printf("  renderer's own cost of a frame:    %.1f ms CPU (%.2f cores at 30 fps)\n", per_frame * 1000,
              per_frame * 30);
  std::printf("  service CPU beyond its rendering:  %.2f cores (at %.1f fps)\n", cores - per_frame * fps, fps);
  std::printf("  busiest threads (cores):          ");
  for (size_t i = 0; i < std::min<size_t>(6, by_thread.size()); ++i) {
    std::printf(" %s %.2f", by_thread[i].second.c_str(), by_thread[i].first);
  }
  std::printf("\n");
  std::printf("  frames with captions on screen:    %zu of %zu reported\n", captioned, reports);
  std::printf("  seek request to its first frame:   median %.1f ms, p99 %.1f ms (%zu seeks)\n",
              percentile(delays, 0.5), percentile(delays, 0.99), delays.size());
  std::printf("  the renderer's own seek and frame: median %.1f ms (in this process)\n\n", renderer_seek_ms);
  stop.cancel();
  manager.reset();
  runtime->shutdown(std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  tasks::register_task_kind_payloads();
  if (argc > 1 && std::strcmp(argv[1], "service") == 0) {
    app::ServiceCli cli;
    for (int i = 2; i + 1 < argc; ++i) {
      if (std::strcmp(argv[i], "--service") == 0) cli.service = argv[i + 1];
      if (std::strcmp(argv[i], "--ipc") == 0) cli.ipc = argv[i + 1];
    }
    // OSTREL_BENCH_SERVICE_LOG=info shows the service's own account of its run.
    const char* level = std::getenv("OSTREL_BENCH_SERVICE_LOG");
    log::set_max_level(level && std::strcmp(level, "info") == 0 ? log::Level::Info : log::Level::Warn);
    return run_service_process(cli, default_service_environment());
  }
  log::set_max_level(log::Level::Warn);
  return run_bench(argc > 1 ? std::atof(argv[1]) : 8.0);
}
