// The video export at 1080p30: a project whose screen recording is zoomed 1.5x inside a custom
// layout, with a camera in rounded corners and its drop shadow, a wallpaper behind them and
// captions over a microphone transcript, exported by the export task in this process. Beside it
// in the same run:
//   - the ffmpeg CLI making the same composite (crop and scale for the zoom, the camera's
//     rounded mask, a boxblur shadow, overlays, drawtext) with the same encoder settings
//     (libx264 at the export's bit rate, AAC at 48 kHz mono);
//   - libx264 alone encoding the same number of frames with the same settings (the limit).
// Prints frames per second, CPU seconds and peak resident memory of each, and the machine's
// load average. The export and the CLI's composite run in turn `pairs` times (medians shown),
// then libx264 alone as often. Of the export's file it prints the A/V offset (a marker on the
// screen's every 30th frame against a tone burst that starts with it on the microphone) and the
// integrated loudness beside the recording's.
//   bench_export [seconds of project, default 60] [pairs, default 1]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>
#include <cstdlib>
#include <filesystem>
#include <cctype>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "ffmpeg_cli.hpp"
#include "spoken_transcript.hpp"
#include "thread_cpu.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/encode/encoder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/test_support/one_take_scene.hpp"
#include "tasks/export_video.hpp"

namespace {

using namespace ostrel;
namespace st = ostrel::store;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

using ::ostrel::bench::ffmpeg;

double cpu_of(int who) {
  rusage u{};
  ::getrusage(who, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Measure {
  double wall = 0;
  double cpu = 0;
  double peak_mb = 0;  // peak resident memory of the process that did the work
};

template <class F>
Measure measure(int who, F&& run) {
  const double cpu = cpu_of(who);
  const auto start = Clock::now();
  run();
  return {std::chrono::duration<double>(Clock::now() - start).count(), cpu_of(who) - cpu};
}

// This process's peak resident memory (VmHWM) in MB, and its reset to the current resident
// size, so that each export's own peak can be read after it.
double own_peak_mb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  }
  return 0;
}
void reset_own_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The export task's run, with its peak memory.
template <class F>
Measure measure_export(F&& run) {
  reset_own_peak();
  Measure m = measure(RUSAGE_SELF, run);
  m.peak_mb = own_peak_mb();
  return m;
}

// An ffmpeg command line run as a child of its own, its wall time, CPU and peak memory (of the
// shell and ffmpeg, the larger) from wait4.
Measure measure_ffmpeg(const std::string& args) {
  const std::string command = "ffmpeg -hide_banner -loglevel error -y " + args;
  const auto start = Clock::now();
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage usage{};
  if (child < 0 || ::wait4(child, &status, 0, &usage) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "failed: %s\n", command.c_str());
    std::exit(1);
  }
  Measure m;
  m.wall = std::chrono::duration<double>(Clock::now() - start).count();
  m.cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
          double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  m.peak_mb = double(usage.ru_maxrss) / 1024.0;
  return m;
}

// The median of each figure over the runs.
Measure median(std::vector<Measure> runs) {
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const Measure& m : runs) v.push_back(m.*field);
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  return {mid(&Measure::wall), mid(&Measure::cpu), mid(&Measure::peak_mb)};
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five;
  in >> one >> five;
  return one + " / " + five;
}

// The layout boxes, as fractions of the 1920x1080 canvas.
constexpr double kScreenX = 0.05, kScreenY = 0.05, kScreenW = 0.9, kScreenH = 0.9;
constexpr double kCameraX = 0.70, kCameraY = 0.62, kCameraW = 0.25, kCameraH = 0.3;
constexpr double kZoom = 1.5;

st::Project bench_project(const fs::path& dir, double length) {
  st::Project project = st::project_new_default();
  project.id = "p1";
  project.name = "Bench";
  project.render_target.width = 1920;
  project.render_target.height = 1080;
  const auto medium = [&](const std::string& id, st::MediaTrack track, const std::string& file) {
    auto& m = project.medias[id];
    m.id = id;
    m.tracks = {track};
    m.location = (dir / file).string();
    m.duration = length;
  };
  medium("m-screen", st::MediaTrack::Video, "screen.mp4");
  medium("m-camera", st::MediaTrack::Video, "camera.mp4");
  medium("m-mic", st::MediaTrack::Audio, "mic.mp4");
  project.medias["m-mic"].transcription_status = st::TranscriptionStatus::Success{
      ::ostrel::bench::spoken_transcript(length, {"the", "quick", "export", "renders", "every", "frame", "on", "time"})};
  project.timeline.captions = st::CaptionsStyle{};
  project.wallpapers["w1"] = st::Wallpaper{"w1", std::nullopt, (dir / "wallpaper.png").string()};
  project.timeline.background.main_kind = st::BackgroundKind::Wallpaper{"w1"};
  ::ostrel::test_support::OneTakeScene scene(project);
  for (auto [clip_id, m] :
       {std::pair{"c-screen", "m-screen"}, std::pair{"c-camera", "m-camera"}, std::pair{"c-mic", "m-mic"}})
    scene.clip(clip_id, m).duration = length;
  scene.segment("v-screen", 0, length, scene.video("c-screen", st::VideoContentKind::Screen));
  scene.segment("v-camera", 0, length, scene.video("c-camera", st::VideoContentKind::Camera));
  scene.segment("a-mic", 0, length, scene.microphone("c-mic"));
  // The zoom crops the screen inside its box, as the CLI's crop and scale do: a screen's box
  // without `overflow` set would draw the zoomed screen over the whole canvas instead, a picture
  // with no wallpaper that the CLI's composite does not make.
  st::CustomLayoutSource screen_box{st::LayoutSource{st::VideoContentKind::Screen, 0},
                                    kScreenX,
                                    kScreenY,
                                    kScreenW,
                                    kScreenH,
                                    0.02,
                                    true,
                                    false,
                                    std::nullopt};
  st::CustomLayoutSource camera_box{st::LayoutSource{st::VideoContentKind::Camera, 0},
                                    kCameraX,
                                    kCameraY,
                                    kCameraW,
                                    kCameraH,
                                    0.08,
                                    false,
                                    std::nullopt,
                                    std::nullopt};
  scene.segment("l-main", 0, length,
                st::SceneTimelineSegmentKind::Layout{st::LayoutKind::Custom{{screen_box, camera_box}}});
  scene.segment(
      "z-1", 0, length,
      st::SceneTimelineSegmentKind::ScreenZoom{st::ScreenZoom{kZoom, st::ScreenZoomFocusPoint::Position{0.5, 0.5}}});
  return project;
}

// CPU seconds of this process's threads by name (the renderer thread, the compositor's
// workers, libx264's threads, the runtime), so that the export's cost can be placed.
std::map<std::string, double> thread_cpu() { return bench::thread_cpu_of("self", true); }

// ---- the export's sync and loudness ----

std::string command_output(const std::string& command) {
  std::string out;
  if (std::FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[65536];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

// The screen's marker (a box at its centre, black but white on every 30th frame) and the
// microphone's bursts (a 0.2 s tone from every whole second), as ffmpeg filters.
std::string sync_marker_filter() {
  return "drawbox=x=iw/2-48:y=ih/2-48:w=96:h=96:color=black:t=fill,"
         "drawbox=x=iw/2-48:y=ih/2-48:w=96:h=96:color=white:t=fill:enable='eq(mod(n,30),0)'";
}
std::string sync_burst_source(const std::string& seconds) {
  return "aevalsrc='0.25*sin(2*PI*440*t)*lt(t-floor(t),0.2)':s=48000:d=" + seconds;
}

double integrated_loudness(const fs::path& file) {
  const std::string text = command_output("ffmpeg -hide_banner -nostats -i '" + file.string() +
                                          "' -af ebur128 -f null - 2>&1");
  const auto at = text.rfind("I:");
  return at == std::string::npos ? std::nan("") : std::atof(text.c_str() + at + 2);
}

// The median time from each marker frame of the export to the start of its burst, in
// milliseconds (positive: the sound comes after the picture).
double av_offset_ms(const fs::path& file) {
  const std::string f = file.string();
  std::vector<double> times;
  {
    std::istringstream lines(command_output("ffprobe -v error -select_streams v -show_entries frame=pts_time -of "
                                            "csv=p=0 '" + f + "'"));
    for (std::string line; std::getline(lines, line);)
      if (!line.empty()) times.push_back(std::atof(line.c_str()));
  }
  const std::string centre = command_output("ffmpeg -hide_banner -loglevel error -i '" + f +
                                            "' -fps_mode passthrough -vf 'crop=8:8:(iw-8)/2:(ih-8)/2' -f rawvideo "
                                            "-pix_fmt gray -");
  const std::string raw =
      command_output("ffmpeg -hide_banner -loglevel error -i '" + f + "' -f f32le -ac 1 -ar 48000 -");
  std::vector<float> audio(raw.size() / sizeof(float));
  std::memcpy(audio.data(), raw.data(), audio.size() * sizeof(float));
  const double audio_start = std::atof(
      command_output("ffprobe -v error -select_streams a -show_entries stream=start_time -of csv=p=0 '" + f + "'")
          .c_str());
  std::vector<double> offsets;
  bool was_marked = false;
  for (size_t j = 0; j < times.size() && (j + 1) * 64 <= centre.size(); ++j) {
    const bool marked = uint8_t(centre[j * 64 + 36]) > 160;
    if (marked && !was_marked) {
      size_t i = size_t(std::max(0.0, (times[j] - audio_start - 0.1) * 48000));
      while (i < audio.size() && std::fabs(audio[i]) < 0.1f) ++i;
      if (i < audio.size()) offsets.push_back((audio_start + double(i) / 48000.0 - times[j]) * 1000.0);
    }
    was_marked = marked;
  }
  if (offsets.empty()) return std::nan("");
  std::sort(offsets.begin(), offsets.end());
  return offsets[offsets.size() / 2];
}

void report_sync_and_loudness(const fs::path& exported, const fs::path& recording) {
  std::printf("export A/V offset %.1f ms (median over the markers; sound after picture positive)\n",
              av_offset_ms(exported));
  std::printf("export integrated loudness %.1f LUFS (the microphone's recording %.1f LUFS, filters off)\n",
              integrated_loudness(exported), integrated_loudness(recording));
}

// The MD5 of a stream of the file as ffmpeg decodes it ("0:v" or "0:a"), so that two builds'
// exports can be compared frame for frame and sample for sample.
std::string decoded_md5(const fs::path& file, const char* stream) {
  std::string out = command_output("ffmpeg -hide_banner -loglevel error -i '" + file.string() + "' -map " + stream +
                                   " -f md5 - 2>&1");
  while (!out.empty() && std::isspace(static_cast<unsigned char>(out.back()))) out.pop_back();
  return out;
}

void report(const char* what, const Measure& m, int frames) {
  std::printf("%-34s %7.1f fps  %8.1f s CPU  %6.0f MB peak  (%.1f s wall, %.3f CPU s per frame)\n", what,
              frames / m.wall, m.cpu, m.peak_mb, m.wall, m.cpu / frames);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each line as it is printed, also into a file
  const double length = argc > 1 ? std::atof(argv[1]) : 60.0;
  const int pairs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  const int frames = int(length * 30);
  const fs::path dir = fs::temp_directory_path() / ("ostrel-bench-export-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string d = dir.string();
  const std::string n = std::to_string(length);
  std::printf("bench_export: %.0f s at 1920x1080, 30 fps (%d frames); load average before %s\n", length, frames,
              load_average().c_str());
  ffmpeg("-f lavfi -i testsrc2=s=1920x1080:r=30:d=" + n + " -vf \"" + sync_marker_filter() +
         "\" -c:v libx264 -preset veryfast -b:v 20M -pix_fmt yuv420p '" + d + "/screen.mp4'");
  ffmpeg("-f lavfi -i testsrc=s=1280x720:r=30:d=" + n + " -c:v libx264 -preset veryfast -b:v 8M -pix_fmt yuv420p '" +
         d + "/camera.mp4'");
  ffmpeg("-f lavfi -i \"" + sync_burst_source(n) + "\" -ac 1 -c:a aac '" + d + "/mic.mp4'");
  // The gradient's seed is fixed (it is random otherwise), so that the export's MD5s below compare
  // two builds' output.
  ffmpeg("-f lavfi -i gradients=s=1920x1080:c0=0x203060:c1=0x806040:n=2:seed=1 -frames:v 1 '" + d + "/wallpaper.png'");
  // The camera's rounded corners for the CLI: a mask with the same corner radius.
  const int cam_w = int(1920 * kCameraW), cam_h = int(1080 * kCameraH), radius = int(1080 * 0.08);
  ffmpeg("-f lavfi -i color=c=black:s=" + std::to_string(cam_w) + "x" + std::to_string(cam_h) +
         " -frames:v 1 -vf \"format=gray,geq=lum='if(gt(abs(X-W/2),W/2-" + std::to_string(radius) +
         ")*gt(abs(Y-H/2),H/2-" + std::to_string(radius) + "),if(lte(hypot(abs(X-W/2)-(W/2-" + std::to_string(radius) +
         "),abs(Y-H/2)-(H/2-" + std::to_string(radius) + "))," + std::to_string(radius) + "),255,0),255)'\" '" + d +
         "/mask.png'");
  std::ofstream(dir / "deepfilternet.tar.gz") << "";
  std::ofstream(dir / "nnnoiseless.rnn") << "";

  const int64_t video_rate = encode::video_bit_rate(1920, 1080, 2);
  const int64_t audio_rate = encode::audio_bit_rate(2);

  // ---- the export task ----
  ::ostrel::tasks::register_task_kind_payloads();
  auto runtime = async::Runtime::create({.worker_threads = 2});
  if (!runtime) return 1;
  auto environment = app::tasks::default_export_video_environment();
  environment.model_paths = [dir] {
    return std::expected<std::pair<fs::path, fs::path>, std::string>(
        std::pair{dir / "deepfilternet.tar.gz", dir / "nnnoiseless.rnn"});
  };
  ::ostrel::tasks::ExportVideoTaskArgs args;
  args.project = bench_project(dir, length);
  args.output_path = task::TaskPath{(dir / "export.mp4").string()};
  args.preferred_video_encoder = st::VideoEncoderKind::Hardware;
  args.resolution_multiplier = 1.0;
  args.fps = 30;
  log::set_max_level(log::Level::Warn);
  // One export through the task, into its own file.
  auto run_export = [&](int run) -> std::optional<Measure> {
    args.output_path = task::TaskPath{(dir / ("export-" + std::to_string(run) + ".mp4")).string()};
    bool ok = false;
    const Measure m = measure_export([&] {
      auto outcome =
          (*runtime)->block_on(app::tasks::export_video_run(app::tasks::TaskRunContext{}, args, environment));
      ok = outcome.has_value();
      if (!ok) std::fprintf(stderr, "export failed: %s\n", outcome.error().display().c_str());
    });
    if (!ok) return std::nullopt;
    return m;
  };

  // ---- the ffmpeg CLI's composite ----
  const int sx = int(1920 * kScreenX), sy = int(1080 * kScreenY), sw = int(1920 * kScreenW), sh = int(1080 * kScreenH);
  const int cx = int(1920 * kCameraX), cy = int(1080 * kCameraY);
  const std::string graph =
      "[2:v]scale=1920:1080,format=yuv420p[bg];"
      "[0:v]crop=iw/" +
      std::to_string(kZoom) + ":ih/" + std::to_string(kZoom) + ",scale=" + std::to_string(sw) + ":" +
      std::to_string(sh) +
      "[scr];"
      "[1:v]scale=" +
      std::to_string(cam_w) + ":" + std::to_string(cam_h) +
      ",format=yuva420p[camrgb];"
      "[camrgb][4:v]alphamerge,split[cam][camcopy];"
      "[camcopy]colorchannelmixer=rr=0:gg=0:bb=0:aa=0.4,pad=iw+80:ih+80:40:40:color=black@0,boxblur=20:2[shadow];"
      "[bg][scr]overlay=" +
      std::to_string(sx) + ":" + std::to_string(sy) +
      "[a];"
      "[a][shadow]overlay=" +
      std::to_string(cx - 40) + ":" + std::to_string(cy - 20) +
      "[b];"
      "[b][cam]overlay=" +
      std::to_string(cx) + ":" + std::to_string(cy) +
      "[c];"
      "[c]drawtext=fontfile=/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf:text='the quick export renders every "
      "frame':fontsize=56:fontcolor=white:x=(w-tw)/2:y=h-140[out]";
  const std::string cli_args = "-i '" + d + "/screen.mp4' -i '" + d + "/camera.mp4' -loop 1 -framerate 30 -i '" + d +
                               "/wallpaper.png' -i '" + d + "/mic.mp4' -loop 1 -i '" + d +
                               "/mask.png' -filter_complex \"" + graph + "\" -map '[out]' -map 3:a -frames:v " +
                               std::to_string(frames) + " -c:v libx264 -b:v " + std::to_string(video_rate) +
                               " -pix_fmt yuv420p -c:a aac -ar 48000 -ac 1 -b:a " + std::to_string(audio_rate) + " '" +
                               d + "/cli.mp4'";
  // ---- libx264 alone ----
  const std::string alone_args = "-f lavfi -i testsrc2=s=1920x1080:r=30 -frames:v " + std::to_string(frames) +
                                 " -c:v libx264 -b:v " + std::to_string(video_rate) + " -pix_fmt yuv420p '" + d +
                                 "/alone.mp4'";

  // The export and the CLI in turn, then libx264 alone as often.
  std::vector<Measure> exports, clis, alones;
  std::map<std::string, double> threads;
  for (int i = 0; i < pairs; ++i) {
    auto exported = run_export(i);
    if (!exported) return 1;
    if (i == 0) threads = thread_cpu();
    exports.push_back(*exported);
    clis.push_back(measure_ffmpeg(cli_args));
    std::printf("pair %d: export %.1f s wall, %.1f s CPU, %.0f MB; CLI %.1f s wall, %.1f s CPU, %.0f MB; load %s\n", i + 1,
                exports.back().wall, exports.back().cpu, exports.back().peak_mb, clis.back().wall, clis.back().cpu,
                clis.back().peak_mb, load_average().c_str());
  }
  for (int i = 0; i < pairs; ++i) alones.push_back(measure_ffmpeg(alone_args));
  const Measure exported = median(exports), cli = median(clis), alone = median(alones);

  if (pairs > 1) std::printf("medians of %d runs each:\n", pairs);
  report("export task", exported, frames);
  std::printf("  threads still alive after the first export (CPU s):");
  for (const auto& [name, seconds] : threads)
    if (seconds >= 0.5) std::printf(" %s %.1f;", name.c_str(), seconds);
  std::printf("\n");
  report("ffmpeg CLI composite", cli, frames);
  report("libx264 alone (same frames)", alone, frames);
  std::printf(
      "export / CLI: %.2fx fps (goal >= 1.5x), %.2fx CPU (goal <= 1x), %.2fx peak memory (goal <= 1x); "
      "export / libx264 alone: %.0f%% (goal >= 60%%)\n",
      cli.wall / exported.wall, exported.cpu / cli.cpu, exported.peak_mb / cli.peak_mb, 100.0 * alone.wall / exported.wall);
  // Each export is written into its own file (export-<run>.mp4): the first one is checked.
  report_sync_and_loudness(dir / "export-0.mp4", dir / "mic.mp4");
  std::printf("export decoded video %s, audio %s\n", decoded_md5(dir / "export-0.mp4", "0:v").c_str(),
              decoded_md5(dir / "export-0.mp4", "0:a").c_str());
  std::printf("load average after %s\n", load_average().c_str());
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
