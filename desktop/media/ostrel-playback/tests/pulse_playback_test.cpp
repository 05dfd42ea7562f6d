// The playback engine against a private PulseAudio server: a decoded tone file plays through a
// session into a null sink whose monitor the test records.
#include <algorithm>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <future>
#include <thread>

#include "../../ostrel-audio-host/tests/pulse_server.hpp"
#include "../../ostrel-audio-stats/tests/audio_file.hpp"
#include "ostrel/decode/decoder.hpp"
#include "ostrel/playback/session.hpp"

namespace ostrel::playback {
namespace {

using audio_test::MonitorRecorder;
using media_test::tone_frequency;

// Audio of a media file, decoded to 48 kHz mono as the session asks for it.
class DecodedAudioSource final : public PlaybackAudioSource {
 public:
  explicit DecodedAudioSource(std::filesystem::path path) : path_(std::move(path)) {}
  std::string id() const override { return "decoded"; }
  asio::awaitable<MediaResult<void>> start_audio(PlaybackSender<AudioPayload> samples) override {
    decode::DecoderOptions options;
    options.path = path_;
    options.streams = decode::DecodeStreams::Audio;
    options.audio_sample_rate = 48000;
    auto d = decode::open_decoder(std::move(options));
    if (!d) co_return std::unexpected(d.error());
    decoder_ = std::move(*d);
    samples_.emplace(std::move(samples));
    co_return MediaResult<void>{};
  }
  asio::awaitable<MediaResult<void>> seek(PlaybackSourceKind, double time, uint32_t generation) override {
    generation_ = generation;
    held_.reset();
    end_sent_ = false;
    co_return decoder_->seek(time);
  }
  asio::awaitable<MediaResult<void>> request_buffer(PlaybackSourceKind, double) override {
    for (int i = 0; i < 8 && !end_sent_; ++i) {
      if (!held_) {
        auto next = decoder_->next_sample();
        if (!next) co_return std::unexpected(next.error());
        if (!*next) {
          end_sent_ = samples_->send(PlaybackItem<AudioPayload>::end(generation_)).has_value();
          co_return MediaResult<void>{};
        }
        if (auto* a = std::get_if<sample::AudioSamplePtr>(&**next)) held_ = *a;
        else continue;
      }
      if (!samples_->send(PlaybackItem<AudioPayload>::sample(generation_, *held_))) break;
      held_.reset();
    }
    co_return MediaResult<void>{};
  }

 private:
  std::filesystem::path path_;
  decode::DecoderPtr decoder_;
  std::optional<PlaybackSender<AudioPayload>> samples_;
  std::optional<sample::AudioSamplePtr> held_;
  uint32_t generation_ = 0;
  bool end_sent_ = false;
};

// A session on its own runtime thread; its events are kept.
class RunningSession {
 public:
  RunningSession(std::shared_ptr<PlaybackAudioSource> source, audio_host::AudioHostPtr host)
      : guard_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {
    std::promise<MediaResult<std::unique_ptr<PlaybackSession>>> made;
    auto fut = made.get_future();
    PlaybackSessionOptions options{std::nullopt, std::move(host), async::Clock::steady(), {}};
    auto start = [source, options, &made]() -> asio::awaitable<void> {
      std::vector<std::shared_ptr<PlaybackAudioSource>> audios{source};
      auto s = co_await playback_session_new({}, std::move(audios), options);
      made.set_value(std::move(s));
    };
    asio::co_spawn(io_, start(), asio::detached);
    auto s = fut.get();
    if (!s) {
      error_ = s.error().chain();
      return;
    }
    session_ = std::move(*s);
    auto events = session_->take_events();
    asio::co_spawn(io_, drain(std::move(*events), this), asio::detached);
  }
  // A coroutine function, not a lambda: its frame must not refer to a lambda that goes away.
  static asio::awaitable<void> drain(async::Receiver<PlaybackEvent> rx, RunningSession* self) {
    while (auto e = co_await rx.recv()) {
      std::lock_guard lock(self->mutex_);
      if (e->kind == PlaybackEvent::Kind::Error) self->errors_.push_back(e->error->message);
    }
  }
  ~RunningSession() {
    session_.reset();
    guard_.reset();
    io_.stop();
    thread_.join();
  }
  PlaybackSession* operator->() { return session_.get(); }
  const std::string& error() const { return error_; }
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
  std::unique_ptr<PlaybackSession> session_;
  std::string error_;
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// A 440 Hz tone at half scale for 6 s; with a gap, silent from 2 s to 4 s.
std::filesystem::path tone_file(const media_test::TempDir& dir, bool gap) {
  auto path = dir / "tone.wav";
  auto t = media_test::sine(0.5f, 440, 48000);
  media_test::write_wav(path, media_test::signal(6 * 48000, [&](size_t i) {
                          return (gap && i >= 2 * 48000 && i < 4 * 48000) ? 0.0f : t(i);
                        }),
                        48000);
  return path;
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// A private server with the null sink "ostrel_a", its host, a recorder of the sink's monitor
// and a session playing the tone file.
struct PulseSetup {
  std::unique_ptr<audio_test::PulseServer> server = audio_test::PulseServer::start();
  audio_host::AudioHostPtr host;
  media_test::TempDir dir;
  std::optional<MonitorRecorder> monitor;
  std::unique_ptr<RunningSession> session;
  // Empty on success, else why the setup failed.
  std::string start(bool gap) {
    if (!server) return "pulseaudio is not installed (/usr/bin/pulseaudio)";
    if (!server->running()) return "pulseaudio did not start: " + server->log();
    if (!server->load_null_sink("ostrel_a", "Ostrel_A")) return "could not load the null sink";
    auto h = audio_host::pulse_host_new(server->address());
    if (!h) return h.error().message;
    host = *h;
    monitor.emplace("ostrel_a");
    if (!monitor->ok()) return "could not record the monitor";
    session = std::make_unique<RunningSession>(std::make_shared<DecodedAudioSource>(tone_file(dir, gap)), host);
    return session->error();
  }
};

class PulsePlayback : public ::testing::TestWithParam<double> {};

TEST_P(PulsePlayback, ToneArrivesWithItsPitchAtEverySpeed) {
  // Real-time playback cannot keep pace under the sanitizers' slowdown on a loaded machine: late
  // audio is dropped by design, which would leave gaps in what is measured here.
  if (kSanitized) GTEST_SKIP() << "real-time pitch measurement is not run under sanitizers";
  PulseSetup setup;
  const auto failed = setup.start(false);
  ASSERT_TRUE(failed.empty()) << failed;
  auto& monitor = *setup.monitor;
  auto& session = *setup.session;
  session->set_playback_speed(GetParam());
  session->play();
  auto onset = monitor.read_after_onset(48000 / 4);  // the first quarter second: atempo fades in
  ASSERT_FALSE(onset.empty());
  // Half a second of what is heard, leaving out the quiet 10 ms chunks: a server stalled by a
  // loaded machine makes the session drop the audio that came too late, and the tone goes on
  // after the gap.
  std::vector<float> heard;
  for (size_t read = 0; heard.size() < 48000 / 2 && read < 48000 * 20; read += 480) {
    auto chunk = monitor.read(480);
    ASSERT_FALSE(chunk.empty());
    if (std::any_of(chunk.begin(), chunk.end(), [](float v) { return std::abs(v) > 0.01f; })) {
      heard.insert(heard.end(), chunk.begin(), chunk.end());
    }
  }
  ASSERT_GE(heard.size(), size_t(48000 / 2));
  EXPECT_NEAR(tone_frequency(heard, 48000), 440.0, 4.0) << GetParam();
  // Mono at half scale on a stereo sink at -3 dB, back to mono in the monitor (average). The
  // level of the peaks, not the mean: a server stalled by a loaded machine leaves gaps (late audio
  // is dropped). Not the single largest sample either: the server's resampler rings past the tone
  // for a few samples at each such jump. The 98th percentile of a sine's magnitude is within
  // 0.05 % of its peak.
  std::vector<float> magnitudes(heard.size());
  std::transform(heard.begin(), heard.end(), magnitudes.begin(), [](float v) { return std::abs(v); });
  const auto at = magnitudes.begin() + std::ptrdiff_t(magnitudes.size() * 98 / 100);
  std::nth_element(magnitudes.begin(), at, magnitudes.end());
  EXPECT_NEAR(*at, 0.5 * M_SQRT1_2, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Speeds, PulsePlayback, ::testing::Values(1.0, 1.5, 0.25));

// Reads until `frames` consecutive quiet (or loud) frames arrived; the frames read before them.
std::optional<size_t> frames_until(MonitorRecorder& m, bool quiet, size_t frames, size_t limit = 48000 * 5) {
  size_t run = 0, total = 0;
  while (total < limit) {
    auto chunk = m.read(480);
    if (chunk.empty()) return std::nullopt;
    for (float v : chunk) {
      const bool is_quiet = std::abs(v) < 0.01f;
      run = is_quiet == quiet ? run + 1 : 0;
      ++total;
      if (run >= frames) return total - run;
    }
  }
  return std::nullopt;
}

TEST(PulsePlaybackSeek, SeekIntoSilenceLeavesNoToneBehind) {
  PulseSetup setup;
  const auto failed = setup.start(true);
  ASSERT_TRUE(failed.empty()) << failed;
  auto& monitor = *setup.monitor;
  auto& session = *setup.session;
  session->set_playback_speed(1.5);  // the tempo graph holds audio when the seek comes
  session->play();
  ASSERT_FALSE(monitor.read_after_onset(4800).empty());
  session->seek(2.5);
  // Silence comes (after what the server had queued) and stays for the rest of the gap:
  // 1.5 s of media at speed 1.5 is 1 s; 0.8 s of it must be silent without a tone burst.
  ASSERT_TRUE(frames_until(monitor, true, 48000 * 8 / 10).has_value());
  // Then the tone of the second part.
  auto back = monitor.read_after_onset(48000 / 4);
  ASSERT_FALSE(back.empty());
  EXPECT_NEAR(tone_frequency(back, 48000), 440.0, 4.0);
}

TEST(PulsePlaybackDevice, UnplugReopensOnTheDefaultSinkAndReportsTheLoss) {
  OSTREL_AUDIO_START_PULSE(server);
  auto a = server->load_null_sink("ostrel_a", "Ostrel_A");
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(server->load_null_sink("ostrel_b", "Ostrel_B").has_value());
  ASSERT_TRUE(server->set_default_sink("ostrel_a"));
  auto host = audio_host::pulse_host_new(server->address());
  ASSERT_TRUE(host.has_value());
  media_test::TempDir dir;
  auto path = dir / "long.wav";
  media_test::write_wav(path, media_test::signal(20 * 48000, media_test::sine(0.5f, 440, 48000)), 48000);
  auto source = std::make_shared<DecodedAudioSource>(path);
  MonitorRecorder on_a("ostrel_a");
  MonitorRecorder on_b("ostrel_b");
  RunningSession session(source, *host);
  ASSERT_TRUE(session.error().empty()) << session.error();
  session->play();
  ASSERT_FALSE(on_a.read_after_onset(4800).empty());
  ASSERT_TRUE(server->unload_module(*a));  // the server's default becomes ostrel_b
  auto heard = on_b.read_after_onset(48000 / 4);
  ASSERT_FALSE(heard.empty());
  EXPECT_NEAR(tone_frequency(heard, 48000), 440.0, 4.0);
  EXPECT_EQ(session->sinks()[0]->device_losses(), 1u);
  EXPECT_EQ(session->sinks()[0]->device_name(), "Ostrel_B");
  // Reloading the first sink leaves the playback where it is.
  ASSERT_TRUE(server->load_null_sink("ostrel_a", "Ostrel_A").has_value());
  EXPECT_FALSE(on_b.read_after_onset(4800).empty());
  EXPECT_EQ(session->sinks()[0]->device_losses(), 1u);
}

}  // namespace
}  // namespace ostrel::playback
