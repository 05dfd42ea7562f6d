#pragma once
// Changes the tempo of a clip's audio without changing its pitch: blocks pulled from upstream go
// through an FFmpeg graph "abuffer" -> "atempo" chain (or "anull") -> "abuffersink" and come out
// in whatever amounts the reader asks for. Output positions are frames of retimed audio: a seek
// to output frame n seeks the source to floor(rate x n).
#include <optional>
#include <string>
#include <vector>

#include "ostrel/audio_filters/buffer.hpp"
#include "ostrel/audio_filters/source.hpp"
#include "ostrel/audio_sink/filter_graph.hpp"

namespace ostrel::audio_filters {

inline constexpr float kRateEpsilon = 1.1920929e-7f;  // 2^-23
inline constexpr size_t kRetimerPullFrames = 1024;

// The atempo factors of `rate`, each in [0.5, 2], whose product is the rate: 3 -> 2, 1.5;
// 0.3 -> 0.5, 0.6; 1 -> none.
std::vector<float> retimer_tempo_factors(float rate);
// "atempo=2,atempo=1.5"; "anull" for a rate within 2^-23 of 1 or no factors.
std::string retimer_filter_chain(float rate);
// The source frame of output frame `position`: floor(rate x position) in double precision,
// saturated at 2^63 - 1 (NaN: 0); the position itself for a rate within 2^-23 of 1.
uint64_t retimer_source_position(float rate, uint64_t position);

class RetimerAudioFilter final : public AudioSource {
 public:
  explicit RetimerAudioFilter(AudioSourcePtr upstream);

  // A rate that is not positive becomes 1.0 (with a warning), one within 2^-23 of 1 exactly 1.0;
  // a changed rate drops the graph and what it held.
  void set_rate(float rate);
  float rate();

  MediaResult<void> seek(uint64_t position) override;
  ReadResult read(size_t channels, std::span<float> buffer) override;

 private:
  struct Pipeline {
    size_t channels = 0;
    uint32_t sample_rate = kGraphSampleRate;
    float rate = 1.0f;
    audio_sink::AudioFilterGraph graph;
    bool flushed = false;
  };
  struct Leftover {
    std::vector<float> samples;
    size_t position = 0;  // frames already handed out
  };
  struct State {
    std::optional<Leftover> leftover;
    std::optional<Pipeline> pipeline;
    uint64_t seek_position = 0;
    uint64_t frames_since_seek = 0;
    float rate = 1.0f;
    bool input_ended = false;
    std::vector<float> input;  // the block of one upstream pull, kept to avoid reallocating
  };
  MediaResult<void> pull_input(State& s, size_t channels);
  static MediaResult<void> flush(Pipeline& p);

  AudioPullBuffer source_;
  Exclusive<State> state_;
};

}  // namespace ostrel::audio_filters
