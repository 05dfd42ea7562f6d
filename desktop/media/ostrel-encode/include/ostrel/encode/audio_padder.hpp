#pragma once
// Keeps an audio stream's sample count in step with its sample times: once the accumulated
// drift passes 200 frames, a gap is filled by a linear ramp, or an early sample is shortened at
// its start with a crossfade.
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/error.hpp"

namespace ostrel::encode {

inline constexpr int64_t kPadderThreshold = 200;

class AudioPadder {
 public:
  // One or two samples to encode in place of `sample`.
  sample::MediaResult<std::vector<sample::AudioSamplePtr>> process(sample::AudioSamplePtr sample);
  __int128 drift() const { return drift_; }

 private:
  // Keeps `values_of`'s last frame and `previous`'s time and frame count for the next sample.
  sample::MediaResult<void> remember(const sample::AudioSample& values_of, const sample::AudioSample& previous);

  std::optional<std::vector<float>> last_values_;
  int64_t previous_value_ = 0;
  int32_t previous_timescale_ = 0;
  uint64_t previous_frames_ = 0;
  __int128 drift_ = 0;
};

sample::MediaResult<std::vector<float>> last_sample_values(const sample::AudioSample& sample);

}  // namespace ostrel::encode
