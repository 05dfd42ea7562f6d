#pragma once
// The audio sample: one block of consecutive interleaved f32 frames with the time of its first
// frame. Samples are immutable and shared by atomic reference count.
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/time/time.hpp"

namespace ostrel::sample {

enum class AudioSampleFormat : uint8_t { F32Interleaved = 0 };

struct AudioChannelLayout {
  enum class Kind : uint8_t { Mono = 0, Stereo = 1, Custom = 2 };
  Kind kind = Kind::Mono;
  uint32_t custom_count = 0;

  static AudioChannelLayout mono() { return {Kind::Mono, 0}; }
  static AudioChannelLayout stereo() { return {Kind::Stereo, 0}; }
  static AudioChannelLayout custom(uint32_t n) { return {Kind::Custom, n}; }
  // 1 → Mono, 2 → Stereo, any other count → Custom.
  static AudioChannelLayout from_count(uint32_t n) {
    return n == 1 ? mono() : n == 2 ? stereo() : custom(n);
  }
  uint32_t count() const { return kind == Kind::Mono ? 1 : kind == Kind::Stereo ? 2 : custom_count; }
  friend bool operator==(const AudioChannelLayout&, const AudioChannelLayout&) = default;
};

class AudioSample {
 public:
  virtual ~AudioSample() = default;
  virtual AudioSampleFormat format() const { return AudioSampleFormat::F32Interleaved; }
  virtual uint32_t sample_rate() const = 0;
  virtual AudioChannelLayout channels() const = 0;
  virtual time::Time time() const = 0;
  virtual uint64_t frame_count() const = 0;
  // frame_count × channel count interleaved values.
  virtual std::span<const float> data() const = 0;
};

using AudioSamplePtr = std::shared_ptr<const AudioSample>;

// A sample owning its values (made by the padder, tests and generators).
class OwnedAudioSample final : public AudioSample {
 public:
  OwnedAudioSample(std::vector<float> values, time::Time time, uint32_t channels, uint32_t sample_rate)
      : values_(std::move(values)), time_(time), channels_(channels), sample_rate_(sample_rate) {}
  uint32_t sample_rate() const override { return sample_rate_; }
  AudioChannelLayout channels() const override { return AudioChannelLayout::from_count(channels_); }
  time::Time time() const override { return time_; }
  uint64_t frame_count() const override { return channels_ == 0 ? 0 : values_.size() / channels_; }
  std::span<const float> data() const override { return values_; }

 private:
  std::vector<float> values_;
  time::Time time_;
  uint32_t channels_;
  uint32_t sample_rate_;
};

// Another sample with a replacement time; everything else is the wrapped sample's.
class RetimedAudioSample final : public AudioSample {
 public:
  RetimedAudioSample(AudioSamplePtr inner, time::Time time) : inner_(std::move(inner)), time_(time) {}
  AudioSampleFormat format() const override { return inner_->format(); }
  uint32_t sample_rate() const override { return inner_->sample_rate(); }
  AudioChannelLayout channels() const override { return inner_->channels(); }
  time::Time time() const override { return time_; }
  uint64_t frame_count() const override { return inner_->frame_count(); }
  std::span<const float> data() const override { return inner_->data(); }

 private:
  AudioSamplePtr inner_;
  time::Time time_;
};

}  // namespace ostrel::sample
