#pragma once
// The gain stages WebRTC 0.3 does not have, written for the C-ABI layer: the pre-amplifier (a
// fixed factor in front of the module) and the second gain controller behind it (a fixed digital
// gain, then an adaptive digital gain that brings speech peaks to `headroom_db` below full
// scale, at most `max_gain_db`, never lifting the noise floor above `max_output_noise_level_dbfs`,
// changing by at most `max_gain_change_db_per_second`, then a peak limiter at full scale).
#include <cstddef>
#include <optional>
#include <span>

namespace ostrel::webrtc_audio_processing {

struct AdaptiveGainSettings {
  bool enabled = true;
  float headroom_db = 6.0f;
  float max_gain_db = 50.0f;
  float initial_gain_db = 0.0f;
  float max_gain_change_db_per_second = 15.0f;
  float max_output_noise_level_dbfs = -60.0f;
};

class GainController2Stage {
 public:
  GainController2Stage(float fixed_gain_db, AdaptiveGainSettings adaptive);

  // One 10 ms frame in place.
  void process(std::span<float> frame);

  float adaptive_gain_db() const { return gain_db_; }
  std::optional<float> speech_peak_dbfs() const { return speech_peak_db_; }
  std::optional<float> noise_dbfs() const { return noise_db_; }

 private:
  float fixed_gain_ = 1.0f;
  AdaptiveGainSettings adaptive_;
  float gain_db_ = 0.0f;
  float applied_gain_ = 1.0f;  // linear gain at the end of the last frame
  float limiter_gain_ = 1.0f;
  std::optional<float> speech_peak_db_;
  std::optional<float> noise_db_;
};

}  // namespace ostrel::webrtc_audio_processing
