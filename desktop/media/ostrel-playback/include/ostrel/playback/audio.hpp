#pragma once
// The two audio stages between a playback session and its sink:
// - `AudioChannel` releases a sample when its media time is due by the session's clock, drops
//   late samples and those of an earlier seek, notices the end of the media and measures how far
//   the audio runs ahead of the clock;
// - `TempoStage` changes the tempo without changing the pitch (FFmpeg's atempo, chained for
//   speeds below 0.5), is reset by a seek (the sink's resampler drops what it holds too) and
//   plays what atempo still holds when the media ends.
// Both are shared by the session task and the sink's output thread (blocking locks), always in
// the order tempo stage, then audio channel. The task never waits in a lock's queue: it takes a
// stage when it is free and lets its loop run on otherwise, so that the output thread never waits
// for the loop (which closes the sink, and joins that thread, when the session is dropped).
#include <asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/audio_sink/filter_graph.hpp"
#include "ostrel/audio_sink/source.hpp"
#include "ostrel/playback/channel.hpp"

namespace ostrel::playback {

struct ClockSnapshot {
  async::TimePoint instant{};
  double time = 0.0;
  double speed = 1.0;
  bool playing = false;
};

inline constexpr double kEarlyLimit = 0.08;
inline constexpr double kLateLimit = 0.01;

class AudioChannel final : public audio_sink::AudioSampleSource {
 public:
  AudioChannel(PlaybackReceiver<AudioPayload> receiver, size_t capacity, async::Clock clock);

  asio::awaitable<bool> needs_samples();
  asio::awaitable<bool> is_ended();
  asio::awaitable<void> set_clock(ClockSnapshot snapshot);
  asio::awaitable<MediaResult<void>> seek(uint32_t generation);
  // Never waits: 0.0 while the lock is busy.
  double sync_delta();

  // On the output thread (blocking lock).
  MediaResult<std::optional<sample::AudioSamplePtr>> next_sample() override;
  // The end of the current generation was reached (blocking lock).
  bool at_end() override;

 private:
  struct State {
    PlaybackReceiver<AudioPayload> receiver;
    ClockSnapshot clock;
    size_t capacity;
    double sync_delta = 0.0;
    uint32_t generation = 0;
    bool ended = false;
  };
  async::Clock clock_;
  async::AsyncMutex<State> state_;
};

// "atempo=1.5"; below 0.5 (and above 100) a chain of factors in atempo's range whose product is
// the tempo: 0.25 → "atempo=0.5,atempo=0.5", 0.3 → "atempo=0.5,atempo=0.6".
std::string tempo_filter_description(float tempo);

class TempoStage final : public audio_sink::AudioSampleSource {
 public:
  explicit TempoStage(audio_sink::AudioSampleSourcePtr source);

  asio::awaitable<void> set_tempo(float tempo);
  // Forgets what the tempo graph holds and tells the sink's resampler to forget its part.
  asio::awaitable<void> reset();
  void set_tempo_blocking(float tempo);
  float tempo_blocking();
  bool has_graph_blocking();

  MediaResult<std::optional<sample::AudioSamplePtr>> next_sample() override;
  uint64_t reset_epoch() const override { return epoch_.load(); }

 private:
  struct State {
    std::optional<audio_sink::AudioFilterGraph> graph;
    bool flushing = false;  // end of input sent; the rest is being read out
    float tempo = 1.0f;
  };
  static void apply_tempo(State& s, float tempo);
  MediaResult<void> push(State& s, const sample::AudioSample& sample);
  audio_sink::AudioSampleSourcePtr source_;
  async::AsyncMutex<State> state_;
  std::atomic<uint64_t> epoch_{0};
};

}  // namespace ostrel::playback
