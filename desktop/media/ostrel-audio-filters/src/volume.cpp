/*
 * Multiplies the samples pulled from an upstream source by a guarded linear gain, and skips the
 * work when that gain is within about 0.001 of one.
 */
#include "ostrel/audio_filters/volume.hpp"

#include <cmath>

namespace ostrel::audio_filters {

VolumeAudioFilter::VolumeAudioFilter(AudioSourcePtr upstream) : upstream_(std::move(upstream)) {}

bool volume_gain_is_unity(float gain) { return gain > 0.999f && gain < 1.001f; }

void VolumeAudioFilter::set_gain(float value) { *gain_.enter() = std::pow(10.0f, value / 10.0f); }

float VolumeAudioFilter::gain() { return *gain_.enter(); }

MediaResult<void> VolumeAudioFilter::seek(uint64_t position) { return upstream_->seek(position); }

ReadResult VolumeAudioFilter::read(size_t channels, std::span<float> buffer) {
  auto got = upstream_->read(channels, buffer);
  if (!got || !*got) return got;
  // Copied once per block, after the upstream call, so the guard is not held while upstream works.
  const float gain = *gain_.enter();
  if (!volume_gain_is_unity(gain)) {
    const size_t n = std::min(buffer.size(), (*got)->frames * channels);
    for (size_t i = 0; i < n; ++i) buffer[i] *= gain;
  }
  return got;
}

}  // namespace ostrel::audio_filters
