#include "ostrel/capture/audio_clock.hpp"

#include <algorithm>
#include <cstddef>

namespace ostrel::capture {

int64_t AudioCaptureClock::nominal(uint64_t count) const {
  return anchor_ + int64_t(__int128(count) * 1'000'000'000 / rate_);
}

int64_t AudioCaptureClock::chunk_time(uint64_t frames, int64_t now_ns, int64_t latency_ns) {
  const int64_t duration = int64_t(__int128(frames) * 1'000'000'000 / rate_);
  // When the server saw this chunk's first frame.
  const int64_t observed = now_ns - std::max<int64_t>(latency_ns, 0) - duration;
  if (!anchored_) {
    anchored_ = true;
    anchor_ = observed;
  }
  const int64_t counted = nominal(count_);
  const int64_t time = counted + offset_;
  // Kept against the frame count alone, so that the corrections made within the window do not
  // blur it.
  window_.push_back(observed - counted);
  window_frames_ += frames;
  count_ += frames;

  // The slow correction moves the times of later chunks, never this one's: its time was given.
  if (pending_ != 0) {
    const int64_t limit = std::max<int64_t>(duration * kMaxSlewPpm / 1'000'000, 1);
    const int64_t step = std::clamp(pending_, -limit, limit);
    offset_ += step;
    pending_ -= step;
  }
  if (window_frames_ * 1000 >= uint64_t(rate_) * kWindowMillis) summarise();
  return time;
}

void AudioCaptureClock::summarise() {
  auto middle = window_.begin() + std::ptrdiff_t(window_.size() / 2);
  std::nth_element(window_.begin(), middle, window_.end());
  // The disagreement as it stands after the corrections made so far.
  const int64_t disagreement = *middle - offset_;
  window_.clear();
  window_frames_ = 0;
  const bool first = !summarised_;
  summarised_ = true;
  if (first && disagreement >= -kAnchorNs && disagreement <= kAnchorNs) {
    offset_ += disagreement;  // the anchor set right, not a gap
    pending_ = 0;
  } else if (disagreement > kGapNs || disagreement < -kGapNs) {
    offset_ += disagreement;
    pending_ = 0;
    ++gaps_;
  } else if (disagreement > kDeadBandNs || disagreement < -kDeadBandNs) {
    pending_ = disagreement;
  } else {
    pending_ = 0;
  }
}

}  // namespace ostrel::capture
