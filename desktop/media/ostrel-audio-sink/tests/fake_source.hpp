#pragma once
// A scripted sample source for the sink's tests: samples queued by the test, handed out one per
// call; the reset epoch is raised by the test.
#include <atomic>
#include <deque>
#include <mutex>

#include "ostrel/audio_sink/source.hpp"

namespace ostrel::audio_sink::testing {

class QueueSource final : public AudioSampleSource {
 public:
  void push(sample::AudioSamplePtr s) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(s));
  }
  void push_values(std::vector<float> v, uint32_t channels, uint32_t rate) {
    push(std::make_shared<sample::OwnedAudioSample>(std::move(v), time::Time{0, int32_t(rate)}, channels, rate));
  }
  void fail_next(std::string message) {
    std::lock_guard lock(mutex_);
    fail_ = std::move(message);
  }
  void raise_epoch() { ++epoch_; }
  sample::MediaResult<std::optional<sample::AudioSamplePtr>> next_sample() override {
    std::lock_guard lock(mutex_);
    if (!fail_.empty()) return sample::media_fail(std::exchange(fail_, {}));
    if (queue_.empty()) return std::optional<sample::AudioSamplePtr>{};
    auto s = std::move(queue_.front());
    queue_.pop_front();
    return std::optional<sample::AudioSamplePtr>{std::move(s)};
  }
  uint64_t reset_epoch() const override { return epoch_.load(); }

 private:
  std::mutex mutex_;
  std::deque<sample::AudioSamplePtr> queue_;
  std::string fail_;
  std::atomic<uint64_t> epoch_{0};
};

// `frames` frames of `channels` channels; value = frame index × step + channel × 0.001.
inline std::vector<float> ramp(size_t frames, uint32_t channels, float step = 1e-4f, size_t first = 0) {
  std::vector<float> v(frames * channels);
  for (size_t i = 0; i < frames; ++i)
    for (uint32_t c = 0; c < channels; ++c) v[i * channels + c] = float(first + i) * step + float(c) * 0.001f;
  return v;
}

}  // namespace ostrel::audio_sink::testing
