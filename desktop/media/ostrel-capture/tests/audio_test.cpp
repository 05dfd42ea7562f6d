// Microphones and the system sound against a private PulseAudio server; the configuration
// choice and the sample conversion.
#include <gtest/gtest.h>

#include "pool.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ostrel/capture/audio.hpp"
#include "ostrel/encode/audio_padder.hpp"
#include "ostrel/log/log.hpp"
#include "pulse.hpp"

namespace ostrel::capture {
namespace {

using testing::test_pool;

TEST(MicrophoneConfig, ChoiceTable) {
  using F = SampleFormat;
  struct Row {
    std::vector<SupportedConfig> configs;
    SupportedConfig expected;
  };
  const Row rows[] = {
      {{{2, 96000, F::F32}, {2, 48000, F::F32}}, {2, 48000, F::F32}},
      {{{2, 44100, F::I16}, {2, 48000, F::I32}, {2, 96000, F::I32}}, {2, 96000, F::I32}},
      {{{1, 48000, F::F32}, {2, 48000, F::F32}}, {2, 48000, F::F32}},
      {{{2, 44100, F::F32}, {2, 96000, F::F32}}, {2, 44100, F::F32}},
      {{{2, 48000, F::I24}, {2, 48000, F::U24}}, {2, 48000, F::I24}},  // equal keys: the earlier one
  };
  for (const auto& r : rows) {
    auto c = select_best_supported_config(r.configs);
    ASSERT_TRUE(c);
    EXPECT_EQ(*c, r.expected) << c->debug();
  }
  EXPECT_EQ(select_best_supported_config({}).error().message, "No supported configs found");
  EXPECT_EQ((SupportedConfig{2, 48000, F::F32}.debug()), "SupportedConfig { channels: 2, sample_rate: 48000, sample_format: F32 }");
  auto listed = microphone_configurations(2, 44100);
  EXPECT_EQ(listed.size(), 45u);
  EXPECT_EQ(*select_best_supported_config(listed), (SupportedConfig{2, 48000, F::F32}));
}

TEST(MicrophoneConfig, ConversionTable) {
  auto one = [](SampleFormat f, std::vector<uint8_t> bytes) {
    float out = 99;
    auto r = convert_samples_to_f32(f, bytes, std::span<float>(&out, 1));
    EXPECT_TRUE(r) << r.error().message;
    return out;
  };
  EXPECT_FLOAT_EQ(one(SampleFormat::I16, {0x00, 0x80}), -32768.0f / 32767.0f);
  EXPECT_FLOAT_EQ(one(SampleFormat::I16, {0xff, 0x7f}), 1.0f);
  EXPECT_FLOAT_EQ(one(SampleFormat::I24, {0x00, 0x00, 0x80}), -1.0f);
  EXPECT_FLOAT_EQ(one(SampleFormat::U8, {128}), 0.0f);
  EXPECT_FLOAT_EQ(one(SampleFormat::I8, {0x81}), -1.0f);
  EXPECT_FLOAT_EQ(one(SampleFormat::U16, {0x00, 0x00}), -1.0f);
  EXPECT_FLOAT_EQ(one(SampleFormat::I32, {0, 0, 0, 0x40}), 0.5f);
  EXPECT_FLOAT_EQ(one(SampleFormat::F32, {0, 0, 0x80, 0x3f}), 1.0f);
  float out[3];
  EXPECT_EQ(convert_samples_to_f32(SampleFormat::I16, std::vector<uint8_t>(5), out).error().message,
            "Data buffer length is not a multiple of sample size");
  EXPECT_EQ(convert_samples_to_f32(SampleFormat::I16, std::vector<uint8_t>(4), out).error().message,
            "Input and output buffers have different number of samples");
}

TEST(MicrophoneSources, TransportFromProperties) {
  EXPECT_FALSE(transport_from_properties(nullptr, nullptr));
  EXPECT_EQ(transport_from_properties("bluetooth", nullptr), SourceTransport::Bluetooth);
  EXPECT_EQ(transport_from_properties(nullptr, "bluez5"), SourceTransport::Bluetooth);
  EXPECT_EQ(transport_from_properties("usb", "alsa"), SourceTransport::USB);
  EXPECT_EQ(transport_from_properties("pci", "alsa"), SourceTransport::BuiltIn);
}

SharedSource find(const std::vector<SharedSource>& v, const std::string& id) {
  for (const auto& s : v) {
    if (s->id() == id) return s;
  }
  return nullptr;
}

TEST(MicrophoneSources, ListsInputsWithoutMonitorsAndFollowsModules) {
  OSTREL_START_PULSE(server);
  auto mics = list_microphones();
  ASSERT_TRUE(mics) << mics.error().message;
  auto mic = find(*mics, "ci_mic");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->name(), "CI_Mic");
  EXPECT_TRUE(mic->is_default());
  EXPECT_EQ(mic->kind(), NativeSourceKind::Microphone);
  EXPECT_FALSE(find(*mics, "ci_out.monitor"));
  EXPECT_FALSE(find(*mics, "ci_tone.monitor"));

  ASSERT_EQ(server->pactl("load-module module-null-sink sink_name=extra"), 0);
  ASSERT_EQ(server->pactl("load-module module-remap-source master=extra.monitor source_name=extra_mic"), 0);
  mics = list_microphones();
  ASSERT_TRUE(mics);
  ASSERT_TRUE(find(*mics, "extra_mic"));
  EXPECT_FALSE(find(*mics, "extra_mic")->is_default());
  ASSERT_EQ(server->pactl("unload-module module-remap-source"), 0);
  mics = list_microphones();
  ASSERT_TRUE(mics);
  EXPECT_FALSE(find(*mics, "extra_mic"));
  EXPECT_FALSE(find(*mics, "ci_mic"));  // both remapped sources went with the module name
}

// The capture of the virtual microphone "ci_mic" with its channels.
struct MicRun {
  async::Broadcast<CapturePacket> audio;
  async::Broadcast<CaptureErrorPacket> errors{8};
  SharedSource mic;
  Result<std::unique_ptr<AudioCaptureSession>> session = fail("not created");
  explicit MicRun(bool native_dsp = false, size_t capacity = 32) : audio(capacity) {
    auto mics = list_microphones();
    if (mics) mic = find(*mics, "ci_mic");
    if (mic) {
      session = AudioCaptureSession::create(AudioCaptureSession::Kind::Microphone, mic, native_dsp, test_pool(),
                                            audio.sender, errors.sender);
    }
  }
};

// Receives audio packets until one carries the tone (RMS above 0.1).
std::shared_ptr<const sample::AudioSample> wait_for_tone(PacketReceiver& rx) {
  for (;;) {
    auto p = rx.blocking_recv();
    if (!p) {
      if (p.error().is_lagged()) continue;
      return nullptr;
    }
    auto sample = std::get<1>(p->sample.value);
    double sum = 0;
    for (float v : sample->data()) sum += double(v) * v;
    if (!sample->data().empty() && std::sqrt(sum / double(sample->data().size())) > 0.1) return sample;
  }
}

TEST(MicrophoneCapture, AToneInTheVirtualMicrophoneArrivesWithPlausibleTimes) {
  OSTREL_START_PULSE(server);
  MicRun run(true);
  ASSERT_TRUE(run.session) << run.session.error().with_causes();
  const auto before = *time::time_now();
  ASSERT_TRUE((*run.session)->start());
  testing::TonePlayer tone("ci_tone");
  auto sample = wait_for_tone(run.audio.receiver);
  ASSERT_TRUE(sample);
  const auto after = *time::time_now();
  EXPECT_EQ(sample->sample_rate(), 48000u);
  EXPECT_EQ(sample->channels(), sample::AudioChannelLayout::stereo());
  EXPECT_EQ(sample->data().size(), sample->frame_count() * 2);
  const auto* mic = dynamic_cast<const MicrophoneAudioSample*>(sample.get());
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->source_id(), "ci_mic");
  EXPECT_EQ(sample->frame_count(), 480u);
  EXPECT_EQ(sample->time().timescale, 1000000000);
  EXPECT_GE(sample->time().value, before.value - 1000000000);  // within the latency of the server
  EXPECT_LE(sample->time().value, after.value);
  // A receiver held back on a loaded machine is told it lagged and then goes on with the
  // packets still held, which come after the tone's.
  auto next = run.audio.receiver.blocking_recv();
  while (!next && next.error().is_lagged()) next = run.audio.receiver.blocking_recv();
  ASSERT_TRUE(next) << next.error().text();
  EXPECT_GT(std::get<1>(next->sample.value)->time().value, sample->time().value);
  (*run.session)->stop();
}

// A take on a loaded machine (one busy loop per core): the microphone's samples go through the
// encoder's padder as a recording's do. Their times follow the frames, so the padder finds no gap to fill or crop, the
// tone keeps its length in the recorded stream, and the tone's times agree with its length.
TEST(MicrophoneCapture, ATakeBesideABusyLoopPerCoreKeepsTheToneWhole) {
  OSTREL_START_PULSE(server);
  log::Capture logs;
  MicRun run(false, 1024);  // 10 s of chunks: a receiver slowed by the load loses none
  ASSERT_TRUE(run.session) << run.session.error().with_causes();
  constexpr double kTone = 4.0;
  testing::BusyLoops busy;
  ASSERT_TRUE((*run.session)->start());
  testing::ToneBurst tone("ci_tone", 1.5, kTone);
  ASSERT_TRUE(tone.playing());
  encode::AudioPadder padder;
  uint64_t captured = 0;  // frames received
  uint64_t written = 0;   // frames of the padded stream
  std::optional<uint64_t> first_loud, last_loud;  // in the padded stream
  std::optional<int64_t> first_loud_time, last_loud_time;  // from the sample times
  uint64_t quiet_after = 0;
  while (!last_loud || quiet_after < 48000 / 5) {
    auto p = run.audio.receiver.blocking_recv();
    if (!p && p.error().is_lagged()) {
      FAIL() << "samples were lost behind the test's receiver";
    }
    ASSERT_TRUE(p);
    // The take starts after the first second of capture, as a recording starts after the
    // service's preview.
    captured += std::get<1>(p->sample.value)->frame_count();
    if (captured <= 48000) continue;
    auto parts = padder.process(std::get<1>(p->sample.value));
    ASSERT_TRUE(parts) << parts.error().message;
    for (const auto& part : *parts) {
      const auto data = part->data();
      const uint32_t channels = part->channels().count();
      for (uint64_t f = 0; f < part->frame_count(); ++f) {
        const bool loud = std::fabs(data[f * channels]) > 0.1f;
        if (loud) {
          const int64_t at = part->time().value + int64_t(f) * 1'000'000'000 / part->sample_rate();
          if (!first_loud) first_loud = written + f, first_loud_time = at;
          last_loud = written + f;
          last_loud_time = at;
          quiet_after = 0;
        } else if (last_loud) {
          ++quiet_after;
        }
      }
      written += part->frame_count();
    }
  }
  (*run.session)->stop();
  EXPECT_EQ(logs.count(log::Level::Warn, "padding with"), 0u);
  EXPECT_EQ(logs.count(log::Level::Warn, "cropping with"), 0u);
  const double tolerance = 0.020;
  const double length = double(*last_loud - *first_loud) / 48000.0;
  EXPECT_NEAR(length, kTone, tolerance);
  EXPECT_NEAR(double(*last_loud_time - *first_loud_time) / 1e9, kTone, tolerance);
}

// A click every 250 ms into the virtual microphone, as samples at fixed offsets of one stream that
// plays until destroyed. The clicks lie on one grid of times only while the stream never runs
// dry: the null sink plays on the monotonic clock, but a stream it finds empty it plays as
// silence, and every click after that comes out late by the gap. So the stream's buffer is asked
// to hold seconds of sound (the server's own choice held about 150 ms, less than a test thread is
// starved for on a loaded machine), the constructor fills it before a take starts, and a thread
// of its own keeps it full.
class ClickPlayer {
 public:
  static constexpr uint64_t kPeriodFrames = 12000;
  explicit ClickPlayer(const char* sink) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    // The server starts playing only once the seconds are in (prebuf), and asks for more as they
    // play (tlength). With no take recording, the null sink then plays up to its latency of two
    // seconds ahead, so a take's first sound comes up to two seconds after its start.
    const uint32_t bytes = uint32_t(kAheadFrames * 2 * sizeof(float));
    pa_buffer_attr attr{bytes, bytes, bytes, uint32_t(-1), uint32_t(-1)};
    int err = 0;
    stream_ = pa_simple_new(nullptr, "ostrel-test", PA_STREAM_PLAYBACK, sink, "clicks", &spec, nullptr, &attr, &err);
    if (!stream_ || !write(kAheadFrames)) return;
    playing_ = true;
    // Each write waits until the server has room, which paces the thread at the playback's rate.
    thread_ = std::thread([this] {
      while (!stop_.load() && write(kChunkFrames)) {
      }
    });
  }
  ~ClickPlayer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (stream_) pa_simple_free(stream_);
  }
  ClickPlayer(const ClickPlayer&) = delete;
  ClickPlayer& operator=(const ClickPlayer&) = delete;
  bool playing() const { return playing_; }

 private:
  // Well inside the largest buffer the server takes (about 10 s of this format).
  static constexpr uint64_t kAheadFrames = 8 * 48000;
  static constexpr uint64_t kChunkFrames = 480;
  // The next `frames` frames of the clicks, on from the last written.
  bool write(uint64_t frames) {
    chunk_.resize(frames * 2);
    for (uint64_t i = 0; i < frames; ++i, ++next_)
      chunk_[2 * i] = chunk_[2 * i + 1] = next_ % kPeriodFrames < 48 ? 0.9f : 0.0f;
    int err = 0;
    return pa_simple_write(stream_, chunk_.data(), chunk_.size() * sizeof(float), &err) == 0;
  }

  pa_simple* stream_ = nullptr;
  uint64_t next_ = 0;  // frames written
  std::vector<float> chunk_;
  bool playing_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// The times (monotonic ns) of the first `count` clicks a microphone take hears from its start.
std::vector<int64_t> click_times(MicRun& run, size_t count, const std::function<void(int64_t)>& each = {}) {
  std::vector<int64_t> out;
  uint64_t quiet = 48000;  // frames since the last loud one
  while (out.size() < count) {
    auto p = run.audio.receiver.blocking_recv();
    if (!p) {
      if (p.error().is_lagged()) {
        ADD_FAILURE() << "samples were lost behind the test's receiver";
      }
      return out;
    }
    const auto& sample = std::get<1>(p->sample.value);
    const auto data = sample->data();
    for (uint64_t f = 0; f < sample->frame_count(); ++f) {
      if (std::fabs(data[f * 2]) > 0.5f) {
        if (quiet > 4800 && out.size() < count) {
          out.push_back(sample->time().value + int64_t(f) * 1'000'000'000 / 48000);
          if (each) each(out.back());
        }
        quiet = 0;
      } else {
        ++quiet;
      }
    }
  }
  return out;
}

// The child's half of the test below: a take that writes the time of each click it hears to
// the descriptor it is given, until it is killed.
TEST(MicrophoneCaptureChild, WritesClickTimesUntilKilled) {
  const char* fd_text = std::getenv("OSTREL_TEST_CLICK_FD");
  if (!fd_text) GTEST_SKIP() << "run by ATakeKilledAndStartedAgainKeepsTheClicksOnOneGrid";
  const int fd = std::atoi(fd_text);
  MicRun run(false, 1024);
  ASSERT_TRUE(run.session) << run.session.error().with_causes();
  ASSERT_TRUE((*run.session)->start());
  click_times(run, size_t(-1), [fd](int64_t t) { ASSERT_EQ(::write(fd, &t, sizeof t), ssize_t(sizeof t)); });
}

// A take in a child process killed while it records, then a take started again: both place the
// clicks of one player on the same grid, from the first click each hears (its first second,
// where the sound server's first latency report placed the start up to 94 ms off).
TEST(MicrophoneCapture, ATakeKilledAndStartedAgainKeepsTheClicksOnOneGrid) {
  OSTREL_START_PULSE(server);
  ClickPlayer clicks("ci_tone");
  ASSERT_TRUE(clicks.playing());
  constexpr int64_t kPeriodNs = int64_t(ClickPlayer::kPeriodFrames) * 1'000'000'000 / 48000;
  std::vector<std::vector<int64_t>> takes;
  {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    std::vector<std::string> args = {self, "--gtest_filter=MicrophoneCaptureChild.WritesClickTimesUntilKilled"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string fd_env = "OSTREL_TEST_CLICK_FD=" + std::to_string(fds[1]);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(fd_env.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawn(&child, self.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    ASSERT_EQ(spawned, 0);
    std::vector<int64_t> first;
    int64_t t = 0;
    while (first.size() < 8 && ::read(fds[0], &t, sizeof t) == ssize_t(sizeof t)) first.push_back(t);
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(fds[0]);
    ASSERT_EQ(first.size(), 8u) << "the child take heard no clicks";
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    takes.push_back(std::move(first));
  }
  {
    MicRun run(false, 1024);
    ASSERT_TRUE(run.session) << run.session.error().with_causes();
    ASSERT_TRUE((*run.session)->start());
    takes.push_back(click_times(run, 8));
    (*run.session)->stop();
    ASSERT_EQ(takes.back().size(), 8u);
  }
  // Every click's distance from the grid that the first take's first click sets.
  const int64_t origin = takes[0][0];
  for (size_t take = 0; take < takes.size(); ++take) {
    for (size_t i = 0; i < takes[take].size(); ++i) {
      int64_t off = (takes[take][i] - origin) % kPeriodNs;
      if (off > kPeriodNs / 2) off -= kPeriodNs;
      if (off < -kPeriodNs / 2) off += kPeriodNs;
      EXPECT_LE(std::abs(off), 10'000'000) << "take " << take + 1 << ", click " << i + 1 << ": "
                                           << double(off) / 1e6 << " ms off the grid";
    }
  }
}

TEST(MicrophoneCapture, AMicrophoneThatVanishesEndsWithAnError) {
  OSTREL_START_PULSE(server);
  MicRun run;
  ASSERT_TRUE(run.session);
  ASSERT_TRUE((*run.session)->start());
  testing::TonePlayer tone("ci_tone");
  ASSERT_TRUE(wait_for_tone(run.audio.receiver));
  ASSERT_EQ(server->pactl("unload-module module-remap-source"), 0);
  auto reported = run.errors.receiver.blocking_recv();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->source, run.mic);
  EXPECT_NE(reported->error->display().find("Error reading microphone data"), std::string::npos) << reported->error->display();
  // The thread has ended: dropping the session waits for nothing.
  run.session->reset();
}

TEST(MicrophoneCapture, StopBeforeStartEndsQuietly) {
  OSTREL_START_PULSE(server);
  MicRun run;
  ASSERT_TRUE(run.session);
  (*run.session)->stop();
  run.session->reset();
  EXPECT_TRUE(run.errors.receiver.try_recv().error().is_empty());
  EXPECT_TRUE(run.audio.receiver.try_recv().error().is_empty());
  EXPECT_EQ(AudioCaptureSession::create(AudioCaptureSession::Kind::Microphone, std::make_shared<NativeSystemSoundSource>(),
                                        false, test_pool(), run.audio.sender, run.errors.sender)
                .error()
                .message,
            "Failed to downcast source to NativeMicrophoneSource");
}

TEST(MicrophoneCapture, StopEndsASessionWhoseSourceDeliversNothing) {
  OSTREL_START_PULSE(server);
  // Nothing plays into ci_tone, so its remapped monitor delivers no data at all.
  MicRun run;
  ASSERT_TRUE(run.session);
  ASSERT_TRUE((*run.session)->start());
  (*run.session)->stop();
  run.session->reset();  // joins the thread: it must not be waiting for data
  EXPECT_TRUE(run.errors.receiver.try_recv().error().is_empty());
}

TEST(SystemSound, ToneOnTheDefaultOutputArrivesFromItsMonitor) {
  OSTREL_START_PULSE(server);
  CaptureOptions options;
  options.system_sounds.push_back({std::make_shared<NativeSystemSoundSource>()});
  async::Broadcast<CapturePacket> audio(32);
  async::Broadcast<CaptureErrorPacket> errors(8);
  auto capture = create_system_sound_capture(options, test_pool(), audio.sender, errors.sender);
  ASSERT_TRUE(capture) << capture.error().message;
  ASSERT_EQ(capture->sessions.size(), 1u);
  ASSERT_TRUE(capture->silence);
  ASSERT_TRUE(capture->sessions[0]->start());
  capture->silence->start();
  testing::TonePlayer tone("ci_out");
  auto sample = wait_for_tone(audio.receiver);
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->sample_rate(), 48000u);
  const auto* system = dynamic_cast<const SystemSoundAudioSample*>(sample.get());
  ASSERT_TRUE(system);
  EXPECT_EQ(system->source_id(), "global://");
}

// The tone that the tests play into the virtual microphone stays whole while the player's thread
// is held, as a starved test process holds it: the server is kept seconds ahead of the playback.
// A hole (an underrun) would be a step in the tone, and the server's resampler (the sink runs at
// its own rate) rings at a step, above the tone's peak, in the microphone's 48000 Hz stream.
TEST(TestTone, APlayerHeldForASecondLeavesNoHoleInTheTone) {
  OSTREL_START_PULSE(server);
  audio_test::MonitorRecorder monitor("ci_tone");
  ASSERT_TRUE(monitor.ok());
  testing::TonePlayer tone("ci_tone", 0.5f);
  ASSERT_TRUE(tone.playing());
  std::vector<float> sound = monitor.read_after_onset(48000 / 4);
  ASSERT_EQ(sound.size(), 48000u / 4);
  {
    // A second of the sink's playback, read from its monitor, while the player cannot write.
    const auto held = tone.hold();
    const auto during = monitor.read(48000);
    ASSERT_EQ(during.size(), 48000u);
    sound.insert(sound.end(), during.begin(), during.end());
  }
  const auto after = monitor.read(48000 / 4);
  ASSERT_EQ(after.size(), 48000u / 4);
  sound.insert(sound.end(), after.begin(), after.end());
  // Every millisecond holds the 440 Hz tone (0.44 of its period: a peak near the tone's own),
  // and nothing rises above the tone's peak.
  constexpr size_t kWindow = 48;
  size_t holes = 0;
  std::optional<size_t> first_hole;
  float peak = 0;
  for (size_t at = 0; at + kWindow <= sound.size(); at += kWindow) {
    float window = 0;
    for (size_t i = at; i < at + kWindow; ++i) window = std::max(window, std::abs(sound[i]));
    if (window < 0.5f / 4) {
      ++holes;
      if (!first_hole) first_hole = at;
    }
    peak = std::max(peak, window);
  }
  EXPECT_EQ(holes, 0u) << "silent milliseconds, the first " << double(first_hole.value_or(0)) / 48000 << " s after the onset";
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

}  // namespace
}  // namespace ostrel::capture

// libpulse recycles its buffers through lock-free lists that ThreadSanitizer does not see
// (the library is not instrumented); its internal reuse across the client threads is not a race
// of this code.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\nrace:libpulse.so.0\nrace:libpulse-simple.so.0\n";
}
