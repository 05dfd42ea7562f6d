#pragma once
// The pitch period of the recurrent-network noise suppressor's recent signal: the 1728-sample
// buffer of high-passed 48 kHz samples is decimated to half rate through a whitening filter,
// searched coarsely at quarter rate and finely at half rate around the two best coarse lags,
// then checked against period doubling, favouring continuity with the previous block. Periods
// are samples at 48000 Hz, 60 to 767.
#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace ostrel::audio_filters {

inline constexpr size_t kPitchBuffer = 1728;
inline constexpr unsigned kPitchMinPeriod = 60;
inline constexpr unsigned kPitchMaxPeriod = 767;

class PitchTracker {
 public:
  PitchTracker();

  // The period of `x` (1728 samples, oldest first); keeps it and its gain for the next block.
  unsigned track(std::span<const float, kPitchBuffer> x);

  unsigned last_period() const { return last_period_; }
  float last_gain() const { return last_gain_; }

 private:
  unsigned last_period_ = 0;
  float last_gain_ = 0.0f;
  std::vector<float> half_;       // 864: the half-rate signal
  std::vector<float> reference_;  // 769: the quarter-rate reference, later the energy table
  std::vector<float> target_;     // 240: the quarter-rate target
  std::vector<float> xcorr_;      // 294: the correlations
};

// c[i] = sum over j < target.size() of target[j] x reference[i + j], for i < c.size(); the
// reference holds target.size() + c.size() - 1 values.
void pitch_cross_correlation(std::span<const float> target, std::span<const float> reference, std::span<float> c);

}  // namespace ostrel::audio_filters
