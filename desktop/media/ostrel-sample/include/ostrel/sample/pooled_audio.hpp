#pragma once
// An audio sample whose interleaved f32 values lie in one buffer of a producer pool (the
// captures' packets). The last reference returns the buffer to its pool.
#include <cstdint>
#include <span>

#include "ostrel/sample/audio.hpp"
#include "ostrel/shared_pool/pool.hpp"

namespace ostrel::sample {

class PooledAudioSample : public AudioSample {
 public:
  PooledAudioSample(shared_pool::SharedBuffer buffer, time::Time time, uint64_t frames, uint32_t channels,
                    uint32_t sample_rate)
      : buffer_(std::move(buffer)), time_(time), frames_(frames), channels_(channels), sample_rate_(sample_rate) {}
  uint32_t sample_rate() const override { return sample_rate_; }
  AudioChannelLayout channels() const override { return AudioChannelLayout::from_count(channels_); }
  time::Time time() const override { return time_; }
  uint64_t frame_count() const override { return frames_; }
  // The buffer's bytes read as f32 values: byte length / 4 of them.
  std::span<const float> data() const override {
    const auto bytes = buffer_.data();
    return {reinterpret_cast<const float*>(bytes.data()), bytes.size() / sizeof(float)};
  }

 private:
  shared_pool::SharedBuffer buffer_;
  time::Time time_;
  uint64_t frames_;
  uint32_t channels_;
  uint32_t sample_rate_;
};

}  // namespace ostrel::sample
