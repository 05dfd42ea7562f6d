#pragma once
// The last node of a clip's chain: scales what its predecessor hands it by the clip's volume
// gain, in place, at whatever chunk size upstream delivers.
#include "ostrel/audio_filters/source.hpp"

namespace ostrel::audio_filters {

class VolumeAudioFilter final : public AudioSource {
 public:
  // Gain 1.0.
  explicit VolumeAudioFilter(AudioSourcePtr upstream);

  // gain = 10^(value / 10) in single precision (the divisor is 10: 10 gives 10.0, -10 gives 0.1).
  void set_gain(float value);
  float gain();

  MediaResult<void> seek(uint64_t position) override;
  ReadResult read(size_t channels, std::span<float> buffer) override;

 private:
  AudioSourcePtr upstream_;
  Exclusive<float> gain_{1.0f};
};

// Whether `gain` leaves samples as they are: 0.999 < gain < 1.001.
bool volume_gain_is_unity(float gain);

}  // namespace ostrel::audio_filters
