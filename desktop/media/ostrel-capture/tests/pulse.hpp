#pragma once
// The private PulseAudio server of the capture tests (see the audio host's test fixture): two
// null sinks ("ci_out", the default output, and "ci_tone") and a
// remapped source of ci_tone's monitor as the virtual microphone "ci_mic". Ended by pid.
#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <pulse/simple.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../../ostrel-audio-host/tests/pulse_server.hpp"

namespace ostrel::capture::testing {

// The shared private server with this suite's sinks and virtual microphone.
struct PulseServer {
  static std::unique_ptr<audio_test::PulseServer> start() {
    return audio_test::PulseServer::start(
        "load-module module-null-sink sink_name=ci_out sink_properties=device.description=CI_Out\n"
        "load-module module-null-sink sink_name=ci_tone sink_properties=device.description=CI_Tone\n"
        "load-module module-remap-source master=ci_tone.monitor source_name=ci_mic "
        "source_properties=device.description=CI_Mic\n"
        "set-default-sink ci_out\n"
        "set-default-source ci_mic\n");
  }
};

// A playback stream of interleaved stereo float samples at 48000 Hz on a threaded main loop of
// its own: `write` is called on the loop's thread (its lock held) whenever the server asks for
// data, and the constructor returns once the stream is ready and `filled` holds (looked at after
// each write). The owner declares it after the data its callbacks use, so that the stream ends
// before them.
class LoopPlayback {
 public:
  using Write = std::function<void(pa_stream*, size_t bytes)>;
  LoopPlayback(const char* sink, const char* name, pa_buffer_attr attr, pa_stream_flags_t flags, Write write,
               std::function<bool()> filled = [] { return true; })
      : write_(std::move(write)), filled_(std::move(filled)) {
    loop_ = pa_threaded_mainloop_new();
    if (!loop_) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "ostrel-test");
    if (!context_) return;
    pa_context_set_state_callback(context_, [](pa_context*, void* self) { static_cast<LoopPlayback*>(self)->signal(); }, this);
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) return;
    if (pa_threaded_mainloop_start(loop_) < 0) return;
    started_ = true;
    pa_threaded_mainloop_lock(loop_);
    while (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) && pa_context_get_state(context_) != PA_CONTEXT_READY)
      pa_threaded_mainloop_wait(loop_);
    if (pa_context_get_state(context_) == PA_CONTEXT_READY) connect(sink, name, attr, flags);
    pa_threaded_mainloop_unlock(loop_);
  }
  ~LoopPlayback() {
    if (started_) {
      pa_threaded_mainloop_lock(loop_);
      if (stream_) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
      }
      pa_context_disconnect(context_);
      pa_threaded_mainloop_unlock(loop_);
      pa_threaded_mainloop_stop(loop_);
    }
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
  }
  LoopPlayback(const LoopPlayback&) = delete;
  LoopPlayback& operator=(const LoopPlayback&) = delete;

  bool playing() const { return playing_; }
  // The loop (none when it did not start), whose lock keeps the callbacks out while held.
  pa_threaded_mainloop* loop() const { return started_ ? loop_ : nullptr; }
  pa_stream* stream() const { return stream_; }

 private:
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }

  // Under the loop's lock: the playback stream, ready and filled.
  void connect(const char* sink, const char* name, const pa_buffer_attr& attr, pa_stream_flags_t flags) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    stream_ = pa_stream_new(context_, name, &spec, nullptr);
    if (!stream_) return;
    pa_stream_set_state_callback(stream_, [](pa_stream*, void* self) { static_cast<LoopPlayback*>(self)->signal(); }, this);
    pa_stream_set_write_callback(stream_, [](pa_stream* stream, size_t bytes, void* self) {
      auto* playback = static_cast<LoopPlayback*>(self);
      playback->write_(stream, bytes);
      playback->signal();
    }, this);
    if (pa_stream_connect_playback(stream_, sink, &attr, flags, nullptr, nullptr) < 0) return;
    while (PA_STREAM_IS_GOOD(pa_stream_get_state(stream_)) &&
           (pa_stream_get_state(stream_) != PA_STREAM_READY || !filled_()))
      pa_threaded_mainloop_wait(loop_);
    playing_ = pa_stream_get_state(stream_) == PA_STREAM_READY;
  }

  Write write_;
  std::function<bool()> filled_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool started_ = false;
  std::atomic<bool> playing_{false};
};

// Plays a 440 Hz sine tone (two identical channels at 48000 Hz) into a sink until destroyed. The
// tone is made on the stream's own thread as the server asks for it, and the server is kept
// seconds ahead of the playback, so that a starved test process leaves no hole in it: a hole (an
// underrun) is a step in the tone, and where the sink runs at another rate than a stream that
// records it, the server's resampler rings at the step, above the tone's peak. The requests come
// early (every tenth of a second), so the deep queue does not raise the sink's latency with it.
class TonePlayer {
 public:
  TonePlayer(const char* sink, float amplitude = 0.5f)
      : amplitude_(amplitude),
        playback_(sink, "tone", buffer(), PA_STREAM_EARLY_REQUESTS,
                  [this](pa_stream* stream, size_t bytes) { write(stream, bytes); },
                  [this] { return written_ >= kAheadFrames; }) {}
  // The stream is playing, its queue filled.
  bool playing() const { return playback_.playing(); }

  // Holds the player's thread (its main loop's lock) while the guard lives: a starved player.
  class Hold {
   public:
    explicit Hold(pa_threaded_mainloop* loop) : loop_(loop) {
      if (loop_) pa_threaded_mainloop_lock(loop_);
    }
    ~Hold() {
      if (loop_) pa_threaded_mainloop_unlock(loop_);
    }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };
  [[nodiscard]] Hold hold() const { return Hold(playback_.loop()); }

 private:
  static constexpr uint32_t kRate = 48000;
  static constexpr size_t kFrameBytes = 2 * sizeof(float);
  // Well inside what the server's buffer takes (about 10 s).
  static constexpr uint32_t kAheadFrames = kRate * 8;
  static constexpr uint32_t kRequestFrames = kRate / 10;

  static pa_buffer_attr buffer() {
    const uint32_t ahead = kAheadFrames * kFrameBytes;
    return {ahead, ahead, ahead, kRequestFrames * kFrameBytes, uint32_t(-1)};
  }
  // On the loop's thread: the next `bytes` of the tone, continuing its phase.
  void write(pa_stream* stream, size_t bytes) {
    const size_t frames = bytes / kFrameBytes;
    if (frames == 0) return;
    std::vector<float> chunk(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
      const float v = amplitude_ * float(std::sin(2.0 * M_PI * 440.0 * double(written_ + i) / double(kRate)));
      chunk[2 * i] = chunk[2 * i + 1] = v;
    }
    if (pa_stream_write(stream, chunk.data(), frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) == 0) written_ += frames;
  }

  float amplitude_;
  uint64_t written_ = 0;  // frames
  LoopPlayback playback_;  // last: ends before what its callbacks use
};

// Plays interleaved stereo float samples at 48000 Hz into a sink, once. The stream's buffer is
// asked to hold the whole sound, so that a starved test thread cannot leave holes in it; the
// server holds about 10 s at most, though, and a write of more blocks until the rest fits. So
// the constructor writes the first seconds, and a thread of its own the rest as the buffer
// drains, keeping the server seconds ahead of the playback.
class SoundPlayer {
 public:
  SoundPlayer(const char* sink, std::vector<float> samples) : samples_(std::move(samples)) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
    const uint32_t bytes = uint32_t(samples_.size() * sizeof(float));
    pa_buffer_attr attr{bytes, bytes, bytes, uint32_t(-1), uint32_t(-1)};
    int err = 0;
    stream_ = pa_simple_new(nullptr, "ostrel-test", PA_STREAM_PLAYBACK, sink, "sound", &spec, nullptr, &attr, &err);
    if (!stream_) return;
    const size_t first = std::min(samples_.size(), size_t(kFirstSeconds * 48000 * 2));
    written_ = pa_simple_write(stream_, samples_.data(), first * sizeof(float), &err) == 0;
    if (!written_ || first == samples_.size()) return;
    writer_ = std::thread([this, first] {
      int error = 0;
      for (size_t at = first; at < samples_.size() && !stop_.load();) {
        const size_t n = std::min(samples_.size() - at, size_t(kChunk * 2));
        if (pa_simple_write(stream_, samples_.data() + at, n * sizeof(float), &error) < 0) return;
        at += n;
      }
    });
  }
  ~SoundPlayer() {
    stop_ = true;
    if (writer_.joinable()) writer_.join();
    if (stream_) pa_simple_free(stream_);
  }
  SoundPlayer(const SoundPlayer&) = delete;
  SoundPlayer& operator=(const SoundPlayer&) = delete;
  bool playing() const { return written_; }

 private:
  // Well inside what the server's buffer takes, so that the constructor's write never blocks.
  static constexpr double kFirstSeconds = 8.0;
  // The thread's writes: a tenth of a second each, so that the end never waits long for it.
  static constexpr size_t kChunk = 4800;
  std::vector<float> samples_;
  pa_simple* stream_ = nullptr;
  bool written_ = false;
  std::atomic<bool> stop_{false};
  std::thread writer_;
};

// Plays `lead` seconds of silence, then `seconds` of a 1000 Hz tone, then half a second of
// silence, into a sink.
class ToneBurst : public SoundPlayer {
 public:
  ToneBurst(const char* sink, double lead, double seconds) : SoundPlayer(sink, samples(lead, seconds)) {}

 private:
  static std::vector<float> samples(double lead, double seconds) {
    const uint64_t start = uint64_t(lead * 48000), end = start + uint64_t(seconds * 48000), total = end + 24000;
    std::vector<float> out(total * 2, 0.0f);
    for (uint64_t n = start; n < end; ++n) {
      out[2 * n] = out[2 * n + 1] = 0.5f * float(std::sin(2.0 * M_PI * 1000.0 * double(n - start) / 48000.0));
    }
    return out;
  }
};

// Plays interleaved stereo float samples at 48000 Hz into a sink, once, and tells how far the
// sink has played them: the stream's own timing (the sample the sink plays now, its latency
// accounted), interpolated between the server's updates. Something a test shows when the sound
// reaches a known sample so shares the sound's clock. The server is kept a second ahead of the
// playback from the stream's own thread, so that a starved test thread leaves no hole in it.
class ClockedSoundPlayer {
 public:
  ClockedSoundPlayer(const char* sink, std::vector<float> samples)
      : samples_(std::move(samples)),
        playback_(sink, "clocked sound", buffer(),
                  pa_stream_flags_t(PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_AUTO_TIMING_UPDATE),
                  [this](pa_stream* stream, size_t bytes) { write(stream, bytes); }) {}
  bool playing() const { return playback_.playing(); }

  // The time of the sound (seconds from its first sample) the sink plays now; none before the
  // stream has its first timing.
  std::optional<double> position() const {
    if (!playback_.playing()) return std::nullopt;
    pa_threaded_mainloop_lock(playback_.loop());
    pa_usec_t usec = 0;
    const int rc = pa_stream_get_time(playback_.stream(), &usec);
    pa_threaded_mainloop_unlock(playback_.loop());
    if (rc < 0) return std::nullopt;
    return double(usec) / 1e6;
  }

 private:
  static pa_buffer_attr buffer() {
    const uint32_t ahead = uint32_t(48000 * 2 * sizeof(float));
    return {uint32_t(-1), ahead, uint32_t(-1), uint32_t(-1), uint32_t(-1)};
  }
  // On the loop's thread: the next `bytes` of the sound, as far as it goes.
  void write(pa_stream* stream, size_t bytes) {
    const size_t left = (samples_.size() - written_) * sizeof(float);
    const size_t n = std::min(bytes, left) / (2 * sizeof(float)) * (2 * sizeof(float));
    if (n == 0) return;
    if (pa_stream_write(stream, samples_.data() + written_, n, nullptr, 0, PA_SEEK_RELATIVE) == 0) written_ += n / sizeof(float);
  }

  std::vector<float> samples_;
  size_t written_ = 0;
  LoopPlayback playback_;  // last: ends before what its callbacks use
};

// One spinning thread per core until destroyed: the loaded machine of a take.
class BusyLoops {
 public:
  BusyLoops() {
    for (unsigned i = 0; i < std::max(1u, std::thread::hardware_concurrency()); ++i) {
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed)) x = x + 1;
      });
    }
  }
  ~BusyLoops() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

}  // namespace ostrel::capture::testing

#define OSTREL_START_PULSE(var)                                                          \
  auto var = ::ostrel::capture::testing::PulseServer::start();                           \
  if (!var) GTEST_SKIP() << "pulseaudio is not installed (/usr/bin/pulseaudio)";         \
  ASSERT_TRUE(var->running()) << "pulseaudio did not start: " << var->log()
