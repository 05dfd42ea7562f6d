/*
 * Each source keeps a cursor, the current generation and a flag for the end marker. The start call
 * must come first, because it stores the senders that later calls dereference. A seek places the
 * cursor, takes over the new generation and re-arms the end marker. A buffer request then sends
 * items until one is refused, and the next request resumes from there.
 */
#pragma once
// Scripted playback sources for the session's tests: a video source with frames at given times
// and an audio source of fixed-length samples of a generated signal. Both fill their channels
// when the session asks for data, from the position of the last seek, and send the end marker
// after their last item.
#include <cmath>
#include <mutex>

#include "ostrel/playback/session.hpp"

namespace ostrel::playback::testing {

// Builds a 4 by 1 BGRA frame: 4 pixels of 4 bytes give the 16-byte row, all zero. The time is
// rounded to whole microseconds, so 1.0 / 30 becomes 33333 and does not read back exactly.
inline sample::VideoSamplePtr frame_at(double seconds) {
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back({std::vector<uint8_t>(16, 0), 16});
  return std::make_shared<sample::OwnedVideoSample>(
      4, 1, time::Time{int64_t(std::llround(seconds * 1e6)), 1000000}, sample::VideoPixelFormat::BGRA,
      std::move(planes));
}

class FakeVideoSource final : public PlaybackVideoSource {
 public:
  explicit FakeVideoSource(std::vector<double> times) : times_(std::move(times)) {}
  std::string id() const override { return "video"; }
  asio::awaitable<MediaResult<void>> start_video(PlaybackSender<VideoPayload> samples,
                                                 PlaybackSender<VideoPayload> urgent) override {
    samples_.emplace(std::move(samples));
    urgent_.emplace(std::move(urgent));
    co_return MediaResult<void>{};
  }
  // Needs ascending times. With frames at 0, 1 and 2, a seek to 1.5 selects the frame at 1, and a
  // seek before the first frame selects the first. The 1e-9 tolerance keeps a frame whose time
  // differs from the target only by rounding.
  asio::awaitable<MediaResult<void>> seek(PlaybackSourceKind, double time, uint32_t generation) override {
    generation_ = generation;
    // From the frame shown at `time`: the last one at or before it.
    next_ = 0;
    while (next_ + 1 < times_.size() && times_[next_ + 1] <= time + 1e-9) ++next_;
    end_sent_ = false;
    seeks.push_back(time);
    co_return MediaResult<void>{};
  }
  asio::awaitable<MediaResult<void>> request_buffer(PlaybackSourceKind, double) override {
    while (next_ < times_.size()) {
      auto item = PlaybackItem<VideoPayload>::sample(generation_, VideoPayload{frame_at(times_[next_]), nullptr});
      // A refused send still counts as success for the request. The cursor moves only after an
      // accepted send, so the same frame is built again next time and none is skipped.
      if (!samples_->send(std::move(item))) co_return MediaResult<void>{};
      ++next_;
    }
    // The marker can be refused too; the flag then stays false and the next request retries it.
    // Once accepted, it is not repeated until a seek.
    if (!end_sent_) end_sent_ = samples_->send(PlaybackItem<VideoPayload>::end(generation_)).has_value();
    co_return MediaResult<void>{};
  }
  // Uses the fixed generation 99 whatever the last seek set, and ignores a refused send.
  void send_urgent(double t) { (void)urgent_->send(PlaybackItem<VideoPayload>::sample(99, VideoPayload{frame_at(t), nullptr})); }

  // Requested positions in call order, kept as given and not snapped to a frame time.
  std::vector<double> seeks;

 private:
  std::vector<double> times_;
  size_t next_ = 0;
  uint32_t generation_ = 0;
  bool end_sent_ = false;
  std::optional<PlaybackSender<VideoPayload>> samples_, urgent_;
};

// `count` samples of `frames` frames each at `rate`, values from `signal(frame index)`.
class FakeAudioSource final : public PlaybackAudioSource {
 public:
  FakeAudioSource(size_t count, size_t frames, uint32_t rate, std::function<float(size_t)> signal,
                  uint32_t channels = 1)
      : count_(count), frames_(frames), rate_(rate), channels_(channels), signal_(std::move(signal)) {}
  std::string id() const override { return "audio"; }
  asio::awaitable<MediaResult<void>> start_audio(PlaybackSender<AudioPayload> samples) override {
    samples_.emplace(std::move(samples));
    co_return MediaResult<void>{};
  }
  asio::awaitable<MediaResult<void>> seek(PlaybackSourceKind, double time, uint32_t generation) override {
    std::lock_guard lock(mutex_);
    generation_ = generation;
    // Truncation picks the sample that contains the target: at 48000 Hz with 1024 frames, 0.05 s
    // is frame 2400, so index 2, starting at frame 2048. Negative times go to the start; a
    // position past the last sample leaves just the end marker to send.
    next_ = size_t(std::max(0.0, time) * rate_ / double(frames_));
    end_sent_ = false;
    co_return MediaResult<void>{};
  }
  asio::awaitable<MediaResult<void>> request_buffer(PlaybackSourceKind, double) override {
    std::lock_guard lock(mutex_);
    while (next_ < count_) {
      std::vector<float> v(frames_ * channels_);
      // Channels are interleaved and share one value per frame. The signal gets the absolute frame
      // index, so it runs on without a break across samples and repeats exactly after a seek.
      for (size_t i = 0; i < frames_; ++i)
        for (uint32_t c = 0; c < channels_; ++c) v[i * channels_ + c] = signal_(next_ * frames_ + i);
      // Counting time in frames over the rate keeps sample starts exact, with no rounding between
      // neighbours.
      auto s = std::make_shared<sample::OwnedAudioSample>(std::move(v), time::Time{int64_t(next_ * frames_), int32_t(rate_)},
                                                          channels_, rate_);
      if (!samples_->send(PlaybackItem<AudioPayload>::sample(generation_, std::move(s)))) co_return MediaResult<void>{};
      ++next_;
    }
    if (!end_sent_) end_sent_ = samples_->send(PlaybackItem<AudioPayload>::end(generation_)).has_value();
    co_return MediaResult<void>{};
  }

 private:
  // Guards the cursor, generation and end flag. Neither holder suspends while it is locked.
  std::mutex mutex_;
  size_t count_, frames_;
  uint32_t rate_, channels_;
  // Called with the mutex held, so it must not call back into seek or request_buffer.
  std::function<float(size_t)> signal_;
  size_t next_ = 0;
  uint32_t generation_ = 0;
  bool end_sent_ = false;
  std::optional<PlaybackSender<AudioPayload>> samples_;
};

}  // namespace ostrel::playback::testing
