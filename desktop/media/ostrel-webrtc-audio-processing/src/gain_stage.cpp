#include "gain_stage.hpp"

#include <algorithm>
#include <cmath>

namespace ostrel::webrtc_audio_processing {

namespace {

constexpr float kFramesPerSecond = 100.0f;
// A frame counts as speech when its level is this far above the noise floor.
constexpr float kSpeechOverNoiseDb = 6.0f;
constexpr float kSpeechMinimumDbfs = -70.0f;
// The noise floor follows a quieter frame at once and a louder one at 5 dB a second.
constexpr float kNoiseRiseDbPerFrame = 0.05f;
constexpr float kNoiseFloorDbfs = -90.0f;
// The speech peak level is a running mean over about 200 ms of speech.
constexpr float kSpeechLevelSmoothing = 0.05f;
constexpr float kLimiterCeiling = 0.99f;
constexpr float kLimiterRelease = 1.005f;  // per frame, about 43 dB a second

float db_to_gain(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

GainController2Stage::GainController2Stage(float fixed_gain_db, AdaptiveGainSettings adaptive)
    : fixed_gain_(db_to_gain(fixed_gain_db)), adaptive_(adaptive) {
  gain_db_ =
      adaptive_.enabled ? std::clamp(adaptive_.initial_gain_db, 0.0f, std::max(0.0f, adaptive_.max_gain_db)) : 0.0f;
  applied_gain_ = db_to_gain(gain_db_);
}

void GainController2Stage::process(std::span<float> frame) {
  if (frame.empty()) return;
  if (fixed_gain_ != 1.0f)
    for (float& x : frame) x *= fixed_gain_;

  if (adaptive_.enabled) {
    double energy = 0.0;
    float peak = 0.0f;
    for (float x : frame) {
      energy += double(x) * x;
      peak = std::max(peak, std::abs(x));
    }
    const float rms_db = std::max(kNoiseFloorDbfs, float(10.0 * std::log10(energy / double(frame.size()) + 1e-20)));
    const float peak_db = std::max(kNoiseFloorDbfs, 20.0f * std::log10(peak + 1e-10f));
    if (!noise_db_ || rms_db < *noise_db_)
      noise_db_ = rms_db;
    else
      noise_db_ = std::min(rms_db, *noise_db_ + kNoiseRiseDbPerFrame);
    if (rms_db > kSpeechMinimumDbfs && rms_db > *noise_db_ + kSpeechOverNoiseDb)
      speech_peak_db_ =
          speech_peak_db_ ? *speech_peak_db_ + kSpeechLevelSmoothing * (peak_db - *speech_peak_db_) : peak_db;
    if (speech_peak_db_) {
      float target = std::clamp(-adaptive_.headroom_db - *speech_peak_db_, 0.0f, std::max(0.0f, adaptive_.max_gain_db));
      target = std::min(target, std::max(0.0f, adaptive_.max_output_noise_level_dbfs - *noise_db_));
      const float step = adaptive_.max_gain_change_db_per_second / kFramesPerSecond;
      gain_db_ = std::clamp(target, gain_db_ - step, gain_db_ + step);
    }
    // The gain moves linearly across the frame from where the last frame left it.
    const float from = applied_gain_, to = db_to_gain(gain_db_);
    const float n = float(frame.size());
    for (size_t i = 0; i < frame.size(); ++i) frame[i] *= from + (to - from) * float(i + 1) / n;
    applied_gain_ = to;
  }

  float peak = 0.0f;
  for (float x : frame) peak = std::max(peak, std::abs(x));
  float limit = std::min(1.0f, limiter_gain_ * kLimiterRelease);
  if (peak * limit > kLimiterCeiling) limit = kLimiterCeiling / peak;
  limiter_gain_ = limit;
  if (limit != 1.0f)
    for (float& x : frame) x *= limit;
}

}  // namespace ostrel::webrtc_audio_processing
