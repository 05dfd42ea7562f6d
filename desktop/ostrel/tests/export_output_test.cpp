// What the export task writes, measured on the file: every frame of a take whose frames carry
// their own index shows once and on time (and the tone bursts that start on known frames start
// with them), the loudness the audio filters aim for, the noise cancelling from the first second
// while its model loads, and a recording that cannot be read failing the export by its path.
// Recordings are made with the ffmpeg tool and espeak-ng; the audio level of a take is measured
// as the recorder's meter measures the captured samples.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/audio_renderer.hpp"
#include "ostrel/render/cpu_backend.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/test_support/one_take_scene.hpp"
#include "media_checks.hpp"
#include "sandbox.hpp"
#include "service/services/local_capture/level_meter.hpp"
#include "suppressor_model_bytes.hpp"
#include "tasks/export_video.hpp"

namespace ostrel::app::tasks {
namespace {

namespace fs = std::filesystem;
namespace st = ostrel::store;
using ::ostrel::tasks::ExportVideoTaskArgs;
using namespace ::ostrel::test_support::media_checks;

constexpr int kTakeWidth = 320;
constexpr int kTakeHeight = 180;
constexpr int kCodeBits = 8;
constexpr double kTakeSeconds = 3.0;
constexpr double kSpeechSeconds = 6.0;
// The microphone's 1 kHz bursts start on these frames of the 30 fps take and last 0.2 s.
constexpr int kBurstFrames[] = {15, 45, 75};

// The integrated loudness ffmpeg's ebur128 measures, in LUFS.
double loudness_of(const fs::path& file) {
  const std::string text =
      run_text("ffmpeg -hide_banner -nostats -i '" + file.string() + "' -af ebur128 -f null - 2>&1");
  const auto summary = text.rfind("Integrated loudness:");
  std::smatch match;
  const std::string tail = summary == std::string::npos ? "" : text.substr(summary);
  if (!std::regex_search(tail, match, std::regex(R"(I:\s+(-?[0-9.]+|-inf) LUFS)"))) {
    ADD_FAILURE() << "no loudness in: " << text;
    return 0;
  }
  return match[1] == "-inf" ? -200.0 : std::stod(match[1]);
}

// The presentation times of the video frames, in order.
std::vector<double> frame_times(const fs::path& file) {
  const std::string text = run_text("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 '" +
                                    file.string() + "'");
  std::vector<double> out;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) out.push_back(std::stod(line));
  return out;
}

// The index each frame of the file carries: bit b is bar b (of eight across the width) white.
std::vector<int> frame_codes(const fs::path& file, int width, int height) {
  const std::string raw = run_text("ffmpeg -hide_banner -loglevel error -i '" + file.string() +
                                   "' -fps_mode passthrough -f rawvideo -pix_fmt gray -");
  const size_t frame_bytes = size_t(width) * size_t(height);
  std::vector<int> out;
  for (size_t at = 0; at + frame_bytes <= raw.size(); at += frame_bytes) {
    int code = 0;
    for (int bit = 0; bit < kCodeBits; ++bit) {
      const size_t x = size_t((bit + 0.5) * width / kCodeBits), y = size_t(height / 2);
      if (uint8_t(raw[at + y * size_t(width) + x]) > 128) code |= 1 << bit;
    }
    out.push_back(code);
  }
  return out;
}

// The times at which the sound first reaches half the bursts' amplitude after each of `near`
// (searched from 50 ms before it), in seconds of the file.
std::vector<double> burst_onsets(const fs::path& file, const std::vector<double>& near) {
  const auto samples = decoded_audio(file, 1);
  const double start = stream_start(file, "a").value();
  std::vector<double> out;
  for (double t : near) {
    size_t i = size_t(std::max(0.0, (t - start - 0.05) * 48000));
    while (i < samples.size() && std::fabs(samples[i]) < 0.25f) ++i;
    out.push_back(start + double(i) / 48000.0);
  }
  return out;
}

class ExportOutput : public ::testing::Test {
 protected:
  static inline std::unique_ptr<app::testing::Sandbox> sandbox;
  static inline fs::path media;

  static void SetUpTestSuite() {
    sandbox = std::make_unique<app::testing::Sandbox>();
    media = sandbox->root() / "media";
    fs::create_directories(media);
    // The screen's frame n shows n in binary: bar b of eight is white when bit b is set.
    ffmpeg("-f lavfi -i color=c=black:s=" + std::to_string(kTakeWidth) + "x" + std::to_string(kTakeHeight) +
           ":r=30:d=" + std::to_string(kTakeSeconds) +
           " -vf \"geq=lum='255*mod(floor(N/pow(2,floor(X*8/W))),2)':cb=128:cr=128\" -c:v libx264 -g 30 "
           "-pix_fmt yuv420p '" +
           (media / "indexed.mp4").string() + "'");
    std::string bursts = "0";
    for (int frame : kBurstFrames) {
      const double at = frame / 30.0;
      bursts = fmt::format("if(between(t,{0},{1}),0.5*sin(2*PI*1000*(t-{0})),{2})", at, at + 0.2, bursts);
    }
    ffmpeg("-f lavfi -i \"aevalsrc='" + bursts + "':s=48000:d=" + std::to_string(kTakeSeconds) +
           "\" -c:a aac -b:a 192k '" + (media / "bursts.mp4").string() + "'");
    // Speech as a microphone takes it, mono and as the recorder writes it (stereo, both channels
    // the same); a steady tone the same two ways.
    ASSERT_EQ(std::system(("espeak-ng -w '" + (media / "speech.wav").string() +
                           "' 'The quick brown fox jumps over the lazy dog. A recording of the voice, "
                           "exported at the level it aims for, one sentence after another.'")
                              .c_str()),
              0);
    for (int channels : {1, 2}) {
      const std::string suffix = channels == 1 ? "mono" : "stereo";
      // The same value on both channels (ffmpeg's own upmix would lower each by 3 dB).
      const std::string layout = channels == 1 ? "pan=mono|c0=c0" : "pan=stereo|c0=c0|c1=c0";
      ffmpeg("-i '" + (media / "speech.wav").string() + "' -af 'volume=-10dB,apad," + layout + "' -t " +
             std::to_string(kSpeechSeconds) + " -ar 48000 -c:a aac -b:a 192k '" +
             (media / ("speech-" + suffix + ".mp4")).string() + "'");
      ffmpeg("-f lavfi -i sine=frequency=1000:sample_rate=48000:duration=" + std::to_string(kSpeechSeconds) +
             " -af 'volume=0.125," + layout + "' -c:a aac -b:a 192k '" +
             (media / ("tone-" + suffix + ".mp4")).string() + "'");
    }
    std::ofstream(media / "deepfilternet.tar.gz") << "";
    // Motion JPEG recordings: whole, every frame's data zeroed (the container stays valid), and
    // one frame zeroed.
    ffmpeg("-f lavfi -i testsrc=size=" + std::to_string(kTakeWidth) + "x" + std::to_string(kTakeHeight) +
           ":rate=30 -t " + std::to_string(kTakeSeconds) + " -c:v mjpeg -q:v 3 '" + (media / "mjpeg.mp4").string() +
           "'");
    zero_packets(media / "mjpeg.mp4", "v", media / "undecodable.mp4", [](size_t) { return true; });
    zero_packets(media / "mjpeg.mp4", "v", media / "one-damaged.mp4", [](size_t i) { return i == 40; });
    // A microphone recording whose sound does not decode from its first second on.
    zero_packets(media / "bursts.mp4", "a", media / "bursts-damaged.mp4", [](size_t i) { return i >= 47; });
  }

  // A copy of `from` whose chosen packets of the stream (v or a) have their bytes set to zero.
  static void zero_packets(const fs::path& from, const char* stream, const fs::path& to,
                           const std::function<bool(size_t)>& which) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::istringstream lines(run_text(std::string("ffprobe -v error -select_streams ") + stream +
                                      " -show_entries packet=pos,size -of default=nw=1 '" + from.string() + "'"));
    std::fstream file(to, std::ios::in | std::ios::out | std::ios::binary);
    std::string line;
    size_t size = 0, index = 0;
    while (std::getline(lines, line)) {
      if (line.rfind("size=", 0) == 0) size = std::stoul(line.substr(5));
      if (line.rfind("pos=", 0) != 0) continue;
      if (which(index++)) {
        file.seekp(std::streamoff(std::stoll(line.substr(4))));
        const std::string zeros(size, '\0');
        file.write(zeros.data(), std::streamsize(zeros.size()));
      }
    }
    ASSERT_GT(index, 0u);
  }
  static void TearDownTestSuite() { sandbox.reset(); }

  std::unique_ptr<async::Runtime> runtime = *async::Runtime::create({.worker_threads = 2});

  ExportVideoEnvironment environment(const fs::path& recurrent_model = "/nonexistent/nnnoiseless.rnn") {
    ExportVideoEnvironment e;
    e.backend = [] { return render::make_cpu_render_backend({.threads = 2}); };
    e.audio = render::audio::audio_renderer_factory();
    e.model_paths = [recurrent_model] {
      return std::expected<std::pair<fs::path, fs::path>, std::string>(
          std::pair{media / "deepfilternet.tar.gz", recurrent_model});
    };
    return e;
  }

  // The level the recorder's meter stores for a take of `file`, fed with its samples as the
  // capture delivers them (33 ms at a time, `channels` interleaved).
  static st::MediaAudioStats recorded_level(const fs::path& file, int channels) {
    const auto samples = decoded_audio(file, channels);
    service::local_capture::SourceLevelState meter("mic", 48000, uint32_t(channels));
    const size_t tick = 1584 * size_t(channels);
    meter.push(std::span<const float>(samples.data(), 0));
    (void)meter.tick(0.033f);  // starts the source
    for (size_t at = 0; at < samples.size(); at += tick) {
      meter.push(std::span<const float>(samples.data() + at, std::min(tick, samples.size() - at)));
      (void)meter.tick(0.033f);
    }
    const auto stats = meter.stats();
    st::MediaAudioStats out;
    out.overall_lufs_db = stats.overall_lufs_db;
    out.max_peak = stats.max_peak;
    out.max_lufs_db = stats.max_lufs_db;
    if (stats.snr_db) out.snr_db = *stats.snr_db;
    return out;
  }

  struct Microphone {
    fs::path file;
    std::optional<st::MediaAudioStats> stats;
    double volume = 0;
    bool voice_enhancement = false;
    double noise_cancelling = 0;
    st::NoiseCancellingMode noise_mode = st::NoiseCancellingMode::Auto;
  };

  // A finished take of a screen recording (optional) and a microphone, `seconds` long, the
  // screen filling a render target of the take's size.
  static st::Project take_project(std::optional<fs::path> screen, const Microphone& mic, double seconds) {
    st::Project project = st::project_new_default();
    project.id = "p1";
    project.name = "Take";
    project.render_target.width = kTakeWidth;
    project.render_target.height = kTakeHeight;
    const auto source = [&](const std::string& id, capture_support::SourceKind kind) {
      auto& s = project.sources[id];
      s.id = id;
      s.name = id;
      s.kind = std::move(kind);
      s.enabled = true;
    };
    const auto medium = [&](const std::string& id, st::MediaTrack track, const fs::path& file,
                            const std::string& src) {
      auto& m = project.medias[id];
      m.id = id;
      m.tracks = {track};
      m.location = file.string();
      m.project_source = src;
      m.duration = seconds;
      m.status = st::MediaStatus::Ready{};
      return &m;
    };
    ::ostrel::test_support::OneTakeScene scene(project);
    scene.take().started_at = 100;
    if (screen) {
      source("src-screen", capture_support::SourceKind::Screen{});
      medium("m-screen", st::MediaTrack::Video, *screen, "src-screen");
      scene.clip("c-screen", "m-screen").duration = seconds;
      scene.segment("v-screen", 0, seconds, scene.video("c-screen", st::VideoContentKind::Screen));
      scene.segment("l-screen", 0, seconds,
                    st::SceneTimelineSegmentKind::Layout{st::LayoutKind::Custom{{st::CustomLayoutSource{
                        st::LayoutSource{st::VideoContentKind::Screen, 0}, 0, 0, 1, 1, 0, true, std::nullopt,
                        std::nullopt}}}});
    }
    source("src-mic", capture_support::SourceKind::Microphone{});
    medium("m-mic", st::MediaTrack::Audio, mic.file, "src-mic")->audio_stats = mic.stats;
    scene.clip("c-mic", "m-mic").duration = seconds;
    auto audio = scene.microphone("c-mic");
    audio.volume_filter = mic.volume;
    audio.voice_enhancement_filter = mic.voice_enhancement;
    audio.noise_cancelling_filter = mic.noise_cancelling;
    audio.noise_cancelling_mode = mic.noise_mode;
    scene.segment("a-mic", 0, seconds, std::move(audio));
    project.timeline.background.main_kind = st::BackgroundKind::Solid{st::RgbColor{0, 0, 0}};
    return project;
  }

  static ExportVideoTaskArgs args(st::Project project, const fs::path& output, uint32_t fps) {
    ExportVideoTaskArgs a;
    a.project = std::move(project);
    a.output_path = task::TaskPath{output.string()};
    a.preferred_video_encoder = st::VideoEncoderKind::Hardware;
    a.resolution_multiplier = 1.0;
    a.fps = fps;
    return a;
  }

  std::expected<ExportVideoTask::Result, task::TaskError> run(ExportVideoTaskArgs a, ExportVideoEnvironment e) {
    return runtime->block_on(export_video_run(TaskRunContext{}, std::move(a), std::move(e)));
  }
};

TEST_F(ExportOutput, EveryFrameOfTheTakeShowsOnTimeWithItsSound) {
  struct Row {
    uint32_t fps;
    const char* rule;
  };
  const Row rows[] = {
      {30, "at the take's rate every index once, in order"},
      {60, "at twice the rate every index twice"},
      {24, "at 24 fps one index in five left out, evenly"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    const fs::path output = sandbox->root() / fmt::format("indexed-{}.mp4", row.fps);
    auto project = take_project(media / "indexed.mp4", {media / "bursts.mp4"}, kTakeSeconds);
    auto outcome = run(args(std::move(project), output, row.fps), environment());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    const auto codes = frame_codes(output, kTakeWidth, kTakeHeight);
    const auto times = frame_times(output);
    ASSERT_EQ(codes.size(), times.size());
    const size_t frames = size_t(std::llround(kTakeSeconds * row.fps));
    ASSERT_GE(codes.size(), frames - 1);
    ASSERT_LE(codes.size(), frames + 1);
    std::string seen;
    bool in_order = true;
    for (size_t j = 0; j < std::min(codes.size(), frames); ++j) {
      // Output frame j at j / fps shows the take's frame at or before that time.
      const int expected = int((j * 30) / row.fps);
      if (codes[j] != expected) in_order = false;
      if (j < 12) seen += std::to_string(codes[j]) + " ";
    }
    EXPECT_TRUE(in_order) << "first codes: " << seen;
    // Each burst starts within 1 ms of the first frame that shows its frame index.
    std::vector<double> shown;
    for (int frame : kBurstFrames) {
      auto it = std::find(codes.begin(), codes.end(), frame);
      ASSERT_NE(it, codes.end()) << "frame " << frame << " never shown";
      shown.push_back(times[size_t(it - codes.begin())]);
    }
    const auto onsets = burst_onsets(output, shown);
    for (size_t b = 0; b < shown.size(); ++b)
      EXPECT_NEAR(onsets[b], shown[b], 0.001) << "burst on frame " << kBurstFrames[b];
  }
}

// The loudness of the export, measured on the file: with the voice filters off the recording's
// own, moved by the volume (10^(volume / 10) in amplitude: 2 x volume dB); with the voice
// enhancement on its target, -18, from the level the recorder stored for the take, whether the
// microphone was written stereo (two identical channels) or mono. A steady tone is taken for
// noise (its estimated SNR is 0 dB) and suppressed about 22 dB below the target. The adaptive
// gain after the fixed one brings this speech to the target even from a level 3 dB off; the
// tone shows the fixed gain as it is.
TEST_F(ExportOutput, TheExportIsAsLoudAsItsFiltersAimFor) {
  struct Row {
    const char* recording;
    int channels;
    bool voice_enhancement;
    double volume;
    std::optional<double> target;  // none: the recording's own loudness, moved by the volume
  };
  const Row rows[] = {
      {"speech-stereo", 2, false, 0, std::nullopt},  {"speech-stereo", 2, false, -6, std::nullopt},
      {"speech-stereo", 2, false, 6, std::nullopt},  {"speech-mono", 1, false, 0, std::nullopt},
      {"tone-stereo", 2, false, 0, std::nullopt},    {"speech-stereo", 2, true, 0, -18.0},
      {"speech-mono", 1, true, 0, -18.0},            {"speech-stereo", 2, true, -6, -30.0},
      {"tone-stereo", 2, true, 0, -40.0},            {"tone-mono", 1, true, 0, -40.0},
  };
  for (const Row& row : rows) {
    const fs::path recording = media / (std::string(row.recording) + ".mp4");
    SCOPED_TRACE(fmt::format("{}, voice enhancement {}, volume {}", row.recording, row.voice_enhancement, row.volume));
    Microphone mic{recording, recorded_level(recording, row.channels), row.volume, row.voice_enhancement};
    const fs::path output = sandbox->root() / fmt::format("loud-{}-{}-{}.mp4", row.recording, row.voice_enhancement,
                                                          row.volume);
    auto outcome = run(args(take_project(std::nullopt, mic, kSpeechSeconds), output, 30), environment());
    ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
    const double expected = row.target ? *row.target : loudness_of(recording) + 2 * row.volume;
    EXPECT_NEAR(loudness_of(output), expected, row.target ? 1.0 : 0.5);
  }
}

// The noise model loads while the export starts (its file is a pipe the test fills once the
// noise cancelling says it waits for it): the export's first second is processed as the rest.
// The model sets every band's gain to 0, so processed sound is silence.
TEST_F(ExportOutput, TheNoiseCancellingOfAnExportWaitsForItsModel) {
  const fs::path model = sandbox->root() / "gated-nnnoiseless.rnn";
  ASSERT_EQ(::mkfifo(model.c_str(), 0600), 0);
  audio_filters::testing::ModelBytes silent;
  silent.layers[4] = {96, 22, 2, 0, -100};  // the band gains, through a ReLU: 0
  const auto bytes = silent.bytes();
  log::Capture logs;
  std::thread gate([&] {
    // Opening blocks until the model's loader opens the pipe.
    const int fd = ::open(model.c_str(), O_WRONLY);
    if (fd < 0) return;
    // A filter that passes audio through while the model loads never says it waits: then the
    // model comes after this bound, and the check below finds the unprocessed start.
    (void)logs.wait_for(log::Level::Debug, "Waiting for the noise cancelling model", 1, std::chrono::seconds(20));
    for (size_t at = 0; at < bytes.size();) {
      const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
      if (n <= 0) break;
      at += size_t(n);
    }
    ::close(fd);
  });
  const fs::path output = sandbox->root() / "denoised.mp4";
  Microphone mic{media / "tone-mono.mp4", std::nullopt, 0, false, 1.0, st::NoiseCancellingMode::Speed};
  auto outcome = run(args(take_project(std::nullopt, mic, 3.0), output, 30), environment(model));
  // Whatever happened, the gate's open is let go and its writes are drained.
  const int drain = ::open(model.c_str(), O_RDONLY | O_NONBLOCK);
  gate.join();
  if (drain >= 0) ::close(drain);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  const auto samples = decoded_audio(output, 1);
  const auto rms_db = [&](double from, double to) {
    double sum = 0;
    const size_t a = size_t(from * 48000), b = std::min(samples.size(), size_t(to * 48000));
    for (size_t i = a; i < b; ++i) sum += double(samples[i]) * samples[i];
    return 10 * std::log10(std::max(sum / double(std::max<size_t>(b - a, 1)), 1e-20));
  };
  EXPECT_LT(rms_db(0.0, 1.0), -60.0) << "the first second is processed";
  EXPECT_LT(rms_db(1.0, 2.5), -60.0);
  EXPECT_GE(samples.size(), size_t(2.5 * 48000)) << "the export has its sound";
  EXPECT_TRUE(logs.contains(log::Level::Debug, "Waiting for the noise cancelling model " + model.string()));
}

// A model file that is not there: the export goes on without noise cancelling (the sound as
// recorded), said once in the log.
TEST_F(ExportOutput, AMissingNoiseModelLeavesTheExportUndenoised) {
  const fs::path output = sandbox->root() / "undenoised.mp4";
  Microphone mic{media / "tone-mono.mp4", std::nullopt, 0, false, 1.0, st::NoiseCancellingMode::Speed};
  log::Capture logs;
  auto outcome = run(args(take_project(std::nullopt, mic, 3.0), output, 30), environment());
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_NEAR(loudness_of(output), loudness_of(media / "tone-mono.mp4"), 0.5);
  EXPECT_EQ(logs.count(log::Level::Error, "/nonexistent/nnnoiseless.rnn is not available, passing audio through"),
            1u);
}

// A recording that cannot be read fails the export, and the task's error and the log name it
// and say why; a single damaged frame in a recording whose other frames decode does not.
TEST_F(ExportOutput, ARecordingThatCannotBeReadFailsTheExportNamingIt) {
  struct Row {
    const char* rule;
    fs::path screen, mic;
    std::string reason;  // empty: the export succeeds
  };
  const fs::path missing = sandbox->root() / "gone" / "screen.mp4";
  const fs::path missing_mic = sandbox->root() / "gone" / "mic.mp4";
  const Row rows[] = {
      {"a missing screen recording", missing, media / "bursts.mp4", "Input file does not exist"},
      {"a screen recording whose frames do not decode", media / "undecodable.mp4", media / "bursts.mp4",
       "Video stream has an unknown pixel format"},
      {"a missing microphone recording", media / "indexed.mp4", missing_mic, "Input file does not exist"},
      {"a microphone recording whose sound stops decoding", media / "indexed.mp4", media / "bursts-damaged.mp4",
       "Failed to send packet to audio decoder"},
      {"one damaged frame of a screen recording", media / "one-damaged.mp4", media / "bursts.mp4", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.rule);
    const fs::path out_dir = sandbox->root() / "unreadable" / row.rule;
    fs::create_directories(out_dir);
    log::Capture logs;
    auto outcome = run(args(take_project(row.screen, {row.mic}, kTakeSeconds), out_dir / "out.mp4", 30), environment());
    if (row.reason.empty()) {
      ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
      EXPECT_GE(frame_codes(out_dir / "out.mp4", kTakeWidth, kTakeHeight).size(), 89u);
      continue;
    }
    ASSERT_FALSE(outcome.has_value());
    const std::string medium = row.screen == missing || row.screen == media / "undecodable.mp4" ? row.screen.string()
                                                                                                 : row.mic.string();
    const std::string text = outcome.error().display();
    EXPECT_NE(text.find("Unable to decode " + medium), std::string::npos) << text;
    EXPECT_NE(text.find(row.reason), std::string::npos) << text;
    EXPECT_EQ(text.find("Any { .. }"), std::string::npos) << text;
    EXPECT_TRUE(logs.contains(log::Level::Error, "Unable to decode " + medium));
    EXPECT_TRUE(fs::is_empty(out_dir)) << "nothing of the failed export stays";
  }
}

}  // namespace
}  // namespace ostrel::app::tasks
