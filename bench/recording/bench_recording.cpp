// Takes of 10 s recorded by the local capture service as the main process drives it (a real
// `ostrel service` child over IPC), beside the ffmpeg command-line tool recording the same
// sources (x11grab and pulse, libx264 veryfast into MP4):
//   - a 1920x1080 Xvfb display repainted whole at 60 and at 30 frames a second, each frame
//     carrying its number in a row of black and white blocks;
//   - the virtual microphone of a private PulseAudio server playing a tone;
//   - the synthetic camera (the service's takes only: the ffmpeg peer has no camera, so the
//     service is also measured without it);
//   - each alone and beside one busy loop per core.
// For each take it prints the frames skipped (painted frames whose number is missing from the
// recorded file, read back with ffmpeg), the CPU seconds per recorded second (the recording
// process: the service child from the start of the take to its media report, the ffmpeg process
// as a whole), and the audio length against the wall time of the take; for the service's takes
// also the start offset of each source, the samples skipped on their way into the files (a full
// queue's and the encoders' own, from the session's metrics) and the holes the audio padder
// filled, from the service's log.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "ostrel/async/runtime.hpp"
#include "ostrel/capture/camera.hpp"
#include "ostrel/capture/screen.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/log/log.hpp"
#include "pulse.hpp"
#include "service/handle/handle.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace {

using namespace ostrel;
using namespace ostrel::service;
using Clock = std::chrono::steady_clock;
using Message = LocalCaptureServiceMessage;

constexpr double kTakeSeconds = 10.0;
constexpr int kBits = 16;
constexpr int kBlockWidth = 96;
constexpr int kBlockHeight = 64;

// ---- the painted display ----------------------------------------------------------------

// Repaints the whole root window at a fixed rate: a grey that changes every frame and, in the
// top row, the frame number in 16 blocks (bit 0 first, white for 1). A frame that is late is
// not made up: numbers stay consecutive, so a missing number is a frame the recorder lost.
class DisplayPainter {
 public:
  explicit DisplayPainter(int fps) : fps_(fps) {
    thread_ = std::thread([this] { run(); });
  }
  ~DisplayPainter() {
    stop_ = true;
    thread_.join();
  }
  uint32_t painted() const { return painted_.load(); }

 private:
  void run() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t root = screen->root;
    // Each frame is drawn off screen and copied to the root in one request, so that a grab never
    // sees half a frame.
    const xcb_pixmap_t frame = xcb_generate_id(c);
    xcb_create_pixmap(c, screen->root_depth, frame, root, 1920, 1080);
    xcb_gcontext_t gc = xcb_generate_id(c);
    uint32_t black = 0;
    xcb_create_gc(c, gc, frame, XCB_GC_FOREGROUND, &black);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps_);
    auto next = Clock::now();
    for (uint32_t n = 0; !stop_.load(); ++n) {
      const uint32_t grey = 0x40 + (n % 128);
      uint32_t colour = (grey << 16) | (grey << 8) | grey;
      xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &colour);
      xcb_rectangle_t all{0, 0, 1920, 1080};
      xcb_poly_fill_rectangle(c, frame, gc, 1, &all);
      for (uint32_t bit_value : {0u, 1u}) {
        std::vector<xcb_rectangle_t> blocks;
        for (int bit = 0; bit < kBits; ++bit) {
          if (((n >> bit) & 1u) != bit_value) continue;
          blocks.push_back({int16_t(bit * kBlockWidth), 0, uint16_t(kBlockWidth), uint16_t(kBlockHeight)});
        }
        uint32_t block_colour = bit_value ? 0xffffffu : 0u;
        xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &block_colour);
        if (!blocks.empty()) xcb_poly_fill_rectangle(c, frame, gc, uint32_t(blocks.size()), blocks.data());
      }
      xcb_copy_area(c, frame, root, gc, 0, 0, 0, 0, 1920, 1080);
      free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
      painted_.store(n + 1);
      next += period;
      const auto now = Clock::now();
      if (next < now) next = now;
      std::this_thread::sleep_until(next);
    }
    xcb_free_gc(c, gc);
    xcb_free_pixmap(c, frame);
    xcb_disconnect(c);
  }

  int fps_;
  std::atomic<bool> stop_{false};
  std::atomic<uint32_t> painted_{0};
  std::thread thread_;
};

// ---- processes ----------------------------------------------------------------------------

// One busy loop per core, as processes of their own, for the loaded takes.
class BusyLoops {
 public:
  explicit BusyLoops(unsigned count) {
    for (unsigned i = 0; i < count; ++i) {
      const pid_t pid = ::fork();
      if (pid == 0) {
        for (uint64_t x = 0;; ++x) asm volatile("" : "+r"(x));
      }
      if (pid > 0) pids_.push_back(pid);
    }
  }
  ~BusyLoops() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }

 private:
  std::vector<pid_t> pids_;
};

// User plus system CPU seconds of a running process.
double process_cpu_seconds(uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

std::string run_output(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The duration of the file's first stream of a kind ("video", "audio"), or of the file when
// its streams carry none (fragmented MP4), in seconds; 0 when there is no such stream.
double stream_duration(const std::string& file, const std::string& kind) {
  const std::string streams = run_output("ffprobe -v error -show_entries stream=codec_type,duration -of csv=p=0 '" +
                                         file + "' 2>/dev/null");
  std::istringstream lines(streams);
  std::string line;
  bool found = false;
  while (std::getline(lines, line)) {
    if (line.rfind(kind + ",", 0) != 0) continue;
    found = true;
    const std::string value = line.substr(kind.size() + 1);
    if (value != "N/A" && !value.empty()) return std::stod(value);
  }
  if (!found) return 0;
  const std::string format =
      run_output("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file + "' 2>/dev/null");
  return format.empty() || format.rfind("N/A", 0) == 0 ? 0 : std::stod(format);
}

struct FrameCount {
  uint64_t frames = 0;   // video frames in the file
  uint64_t distinct = 0; // painted frames among them
  uint64_t skipped = 0;  // painted frames between the first and the last recorded one that are missing
};

// Reads the block row of every frame of the file with ffmpeg (each block averaged to one pixel).
FrameCount count_frames(const std::string& file) {
  const std::string command = "ffmpeg -v error -i '" + file + "' -map 0:v:0 -vsync 0 -vf 'crop=" +
                              std::to_string(kBits * kBlockWidth) + ":" + std::to_string(kBlockHeight) +
                              ":0:0,scale=" + std::to_string(kBits) +
                              ":1:flags=area,format=gray' -f rawvideo - 2>/dev/null";
  const std::string pixels = run_output(command);
  FrameCount out;
  std::set<uint32_t> numbers;
  for (size_t at = 0; at + kBits <= pixels.size(); at += kBits) {
    uint32_t n = 0;
    for (int bit = 0; bit < kBits; ++bit) {
      if (uint8_t(pixels[at + size_t(bit)]) > 128) n |= 1u << bit;
    }
    ++out.frames;
    numbers.insert(n);
  }
  out.distinct = numbers.size();
  if (!numbers.empty()) out.skipped = uint64_t(*numbers.rbegin() - *numbers.begin() + 1) - numbers.size();
  return out;
}

// ---- one take -----------------------------------------------------------------------------

struct Figures {
  std::string error;
  double recorded = 0;  // seconds of video in the file
  double cpu = 0;       // CPU seconds of the recording process over the take
  double wall = 0;      // wall seconds of the take
  double audio = 0;     // seconds of audio recorded
  FrameCount frames;
  // The service's takes: each source's start offset (by a short name), its skipped samples,
  // and the padder's fills.
  std::map<std::string, double> offsets;
  std::map<std::string, uint64_t> skipped;
  uint64_t pads = 0;
  bool service = false;
};

// What the service's log says of a take: the session's metrics line of each source ("- [<id>]
// total: .., encoder skipped: <n>") and the audio padder's fills ("..., padding with ...").
void read_service_log(const std::string& file, const std::map<std::string, std::string>& names, Figures& out) {
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    if (line.find("padding with") != std::string::npos) ++out.pads;
    const auto open = line.find("- [");
    const auto skipped = line.find("encoder skipped: ");
    if (open == std::string::npos || skipped == std::string::npos) continue;
    const auto close = line.find(']', open);
    if (close == std::string::npos) continue;
    const auto name = names.find(line.substr(open + 3, close - open - 3));
    if (name == names.end()) continue;
    out.skipped[name->second] = std::strtoull(line.c_str() + skipped + 17, nullptr, 10);
  }
}

struct ServiceTake {
  async::Runtime& runtime;
  ipc::IpcManager& manager;
  std::string executable;
  std::string dir;
  std::string display;
  bool camera = true;

  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime.block_on(std::move(task));
  }

  Figures record(const std::string& name) {
    Figures out;
    const std::string camera_id(capture::kSyntheticCameraId);
    std::vector<std::string> sources = {display, "ci_mic"};
    if (camera) sources.push_back(camera_id);
    LocalCaptureArgs args;
    for (const auto& id : sources) args.sources.push_back({id, std::nullopt});
    args.queue_configuration = LocalCaptureQueueConfiguration::HighQuality;
    SpawnOptions spawn_options;
    spawn_options.executable = executable;
    // The child inherits the standard streams: its log goes to a file, not between the figures.
    std::fflush(stdout);
    std::fflush(stderr);
    const int saved_out = ::dup(1), saved_err = ::dup(2);
    const int log_file = ::open((dir + "/" + name + "-service.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (log_file >= 0) {
      ::dup2(log_file, 1);
      ::dup2(log_file, 2);
      ::close(log_file);
    }
    auto handle = run(spawn_service_process<LocalCaptureKind>(std::move(args), manager, false, spawn_options));
    ::dup2(saved_out, 1);
    ::dup2(saved_err, 2);
    ::close(saved_out);
    ::close(saved_err);
    if (!handle) return {"service: " + handle.error().text()};
    auto rx = run(take_service_receiver(*handle));
    if (!rx) return {"service: " + rx.error().text()};
    // Every message is looked at for the take's start offsets, whenever they come.
    auto until = [&](const std::function<bool(const Message&)>& done) {
      for (;;) {
        auto message = run(rx->recv());
        if (!message) return false;
        if (auto* u = message->get_if<Message::MediaUpdates>()) {
          for (const auto& update : u->updates) {
            if (update.offset) out.offsets[update.source_id] = *update.offset;
          }
        }
        if (done(*message)) return true;
      }
    };
    auto status_is = [](const Message& m, LocalCaptureStatus::Kind kind) {
      auto* s = m.get_if<Message::StatusUpdate>();
      return s && s->status.kind() == kind;
    };
    auto recording_time = [](const Message& m) {
      auto* s = m.get_if<Message::StatusUpdate>();
      auto* r = s ? s->status.get_if<LocalCaptureStatus::Recording>() : nullptr;
      return r ? r->time : -1.0;
    };
    int statuses = 0;
    if (!until([&](const Message& m) {
          return status_is(m, LocalCaptureStatus::Kind::Ready) || (m.is<Message::StatusUpdate>() && ++statuses > 30);
        }) ||
        statuses > 30) {
      return {"the service's sources did not become ready"};
    }
    LocalCaptureRecordingOptions options;
    options.context = {"bench", "bench", name};
    options.preferred_video_encoder = StoreVideoEncoderKind::Hardware;
    std::map<std::string, std::string> paths;
    for (const auto& id : sources) {
      const std::string media = name + "-" + std::to_string(options.destination_ids.size());
      options.destination_ids[id] = media;
      paths[id] = dir + "/" + media + (id == "ci_mic" ? ".wav" : ".mp4");
      options.destination_paths[media] = paths[id];
    }
    const uint32_t pid = handle->state()->blocking_lock()->pid;
    const double cpu0 = process_cpu_seconds(pid);
    (void)run(service_send_main(*handle, LocalCaptureMainMessage{LocalCaptureMainMessage::StartRecording{
                                             {sources, std::move(options)}}}));
    statuses = 0;
    if (!until([&](const Message& m) {
          return status_is(m, LocalCaptureStatus::Kind::Recording) || (m.is<Message::StatusUpdate>() && ++statuses > 10);
        }) ||
        statuses > 10) {
      return {"the take did not start"};
    }
    const auto started = Clock::now();
    if (!until([&](const Message& m) { return recording_time(m) >= kTakeSeconds; })) return {"the take ended early"};
    (void)run(service_send_main(*handle, LocalCaptureMainMessage{LocalCaptureMainMessage::StopRecording{}}));
    const auto stopped = Clock::now();
    std::vector<MediaUpdate> updates;
    if (!until([&](const Message& m) {
          auto* u = m.get_if<Message::MediaUpdates>();
          if (!u || u->updates.empty() || !u->updates[0].duration) return false;
          updates = u->updates;
          return true;
        })) {
      return {"the take was not reported"};
    }
    std::map<std::string, std::string> names = {{display, "screen"}, {"ci_mic", "mic"}, {camera_id, "camera"}};
    for (const auto& u : updates) out.skipped[names[u.source_id]] = 0;
    out.cpu = process_cpu_seconds(pid) - cpu0;
    out.wall = std::chrono::duration<double>(stopped - started).count();
    for (const auto& u : updates) {
      if (u.source_id == display) out.recorded = *u.duration;
      if (u.source_id == "ci_mic") out.audio = *u.duration;
    }
    run(service_terminate(*handle, std::chrono::seconds(30)));
    (void)run(service_wait_exited(*handle));
    out.frames = count_frames(paths[display]);
    std::map<std::string, double> named;
    for (const auto& [id, offset] : out.offsets) named[names[id]] = offset;
    out.offsets = std::move(named);
    read_service_log(dir + "/" + name + "-service.log", names, out);
    out.service = true;
    return out;
  }
};

// The ffmpeg command-line tool recording the same display and microphone for the same time.
Figures ffmpeg_take(const std::string& dir, const std::string& name, int fps) {
  const std::string file = dir + "/" + name + ".mp4";
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "x11grab",
                                   "-framerate", std::to_string(fps), "-video_size", "1920x1080", "-i",
                                   std::getenv("DISPLAY"), "-f", "pulse", "-i", "ci_mic", "-c:v", "libx264",
                                   "-preset", "veryfast", "-c:a", "aac", "-y", file};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const auto started = Clock::now();
  const int rc = ::posix_spawnp(&pid, "ffmpeg", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {"ffmpeg could not be started"};
  std::this_thread::sleep_until(started + std::chrono::duration<double>(kTakeSeconds));
  ::kill(pid, SIGINT);
  const auto stopped = Clock::now();
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  Figures out;
  out.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  out.wall = std::chrono::duration<double>(stopped - started).count();
  out.recorded = stream_duration(file, "video");
  out.audio = stream_duration(file, "audio");
  if (out.recorded <= 0) return {"ffmpeg recorded no video"};
  out.frames = count_frames(file);
  return out;
}

void print(const char* who, int fps, bool loaded, const Figures& f) {
  if (!f.error.empty()) {
    std::printf("%-34s %2d fps %-6s  failed: %s\n", who, fps, loaded ? "loaded" : "alone", f.error.c_str());
    return;
  }
  std::printf(
      "%-34s %2d fps %-6s  frames_skipped %4ju of %5ju painted (file %5ju frames, %.1f fps)  "
      "cpu_seconds_per_recorded_second %.3f  audio %.3f s for %.3f s wall (%+.0f ms)  video %.3f s\n",
      who, fps, loaded ? "loaded" : "alone", uintmax_t(f.frames.skipped), uintmax_t(f.frames.distinct + f.frames.skipped),
      uintmax_t(f.frames.frames), f.recorded > 0 ? double(f.frames.frames) / f.recorded : 0.0,
      f.cpu / std::max(f.recorded, 1e-9), f.audio, f.wall, (f.audio - f.wall) * 1000.0, f.recorded);
  if (!f.service) return;
  std::string offsets, skipped;
  for (const auto& [name, offset] : f.offsets) {
    char text[64];
    std::snprintf(text, sizeof text, " %s %.1f ms", name.c_str(), offset * 1000);
    offsets += text;
  }
  for (const auto& [name, n] : f.skipped) skipped += " " + name + " " + std::to_string(n);
  std::printf("%-34s   start_offsets%s  skipped_samples%s  audio_pads %ju\n", "", offsets.c_str(), skipped.c_str(),
              uintmax_t(f.pads));
}

}  // namespace

int main() {
  log::set_max_level(log::Level::Warn);
  ::setenv("OSTREL_SYNTHETIC_CAMERA", "1", 1);
  ::signal(SIGPIPE, SIG_IGN);
  auto xserver = capture::testing::XvfbServer::start();
  if (!xserver || xserver->display().empty()) {
    std::fprintf(stderr, "Xvfb is not available\n");
    return 1;
  }
  auto pulse = capture::testing::PulseServer::start();
  if (!pulse || !pulse->running()) {
    std::fprintf(stderr, "pulseaudio is not available\n");
    return 1;
  }
  capture::testing::TonePlayer tone("ci_tone", 0.5f);
  auto screens = capture::list_screen_sources();
  std::string display;
  if (screens) {
    for (const auto& s : *screens) {
      if (display.empty() && s->kind() == capture::NativeSourceKind::Display) display = s->id();
    }
  }
  if (display.empty()) {
    std::fprintf(stderr, "no display to record\n");
    return 1;
  }
  char pattern[] = "/tmp/ostrel-bench-recording-XXXXXX";
  const std::string dir = ::mkdtemp(pattern);
  auto runtime = async::Runtime::create({.worker_threads = 2});
  if (!runtime) return 1;
  async::CancellationToken stop;
  auto made = (*runtime)->block_on(
      ipc::ipc_manager_new((*runtime)->executor(), stop, ipc::IpcAddressKind::file(dir + "/main.sock")));
  if (!made) {
    std::fprintf(stderr, "ipc: %s\n", made.error().message.c_str());
    return 1;
  }
  std::optional<ipc::IpcManager> manager(std::move(*made));
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("takes of %.0f s of a 1920x1080 display repainted at the given rate, the microphone (and the camera); "
              "loaded = beside %u busy loops\n",
              kTakeSeconds, cores);
  int take = 0;
  // OSTREL_BENCH_QUICK=1 runs the unloaded 60 fps takes only; OSTREL_BENCH_FPS=30 (or 60) runs
  // the takes of that rate only.
  const char* quick_env = std::getenv("OSTREL_BENCH_QUICK");
  const bool quick = quick_env && std::string(quick_env) == "1";
  const char* fps_env = std::getenv("OSTREL_BENCH_FPS");
  const int only_fps = fps_env ? std::atoi(fps_env) : 0;
  // OSTREL_BENCH_SERVICE=<path> records with another build of the executable (to compare two
  // builds on the same machine in one sitting).
  const char* service_env = std::getenv("OSTREL_BENCH_SERVICE");
  const std::string executable = service_env && *service_env ? service_env : OSTREL_EXECUTABLE;
  for (const int fps : {60, 30}) {
    if (quick && fps != 60) continue;
    if (only_fps != 0 && fps != only_fps) continue;
    DisplayPainter painter(fps);
    for (const bool loaded : {false, true}) {
      if (quick && loaded) continue;
      std::optional<BusyLoops> busy;
      if (loaded) busy.emplace(cores);
      for (const bool camera : {true, false}) {
        ServiceTake service{**runtime, *manager, executable, dir, display, camera};
        const auto figures = service.record("take" + std::to_string(take++));
        print(camera ? "service (screen, microphone, camera)" : "service (screen, microphone)", fps, loaded, figures);
      }
      print("ffmpeg CLI (screen, microphone)", fps, loaded, ffmpeg_take(dir, "ffmpeg" + std::to_string(take++), fps));
      std::fflush(stdout);
    }
  }
  stop.cancel();
  manager.reset();
  (*runtime)->shutdown(std::chrono::seconds(10));
  // OSTREL_BENCH_KEEP=1 keeps the recorded files for a look.
  if (const char* keep = std::getenv("OSTREL_BENCH_KEEP"); keep && std::string(keep) == "1") {
    std::printf("files kept in %s\n", dir.c_str());
  } else {
    std::filesystem::remove_all(dir);
  }
  return 0;
}
