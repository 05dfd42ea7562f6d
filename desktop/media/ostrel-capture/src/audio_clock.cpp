#include "ostrel/capture/audio_clock.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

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

  // The rate and the slow correction move the times of later chunks, never this one's: its time
  // was given.
  if (drift_ != 0.0) {
    drift_carry_ += drift_ * double(duration);
    const auto whole = int64_t(drift_carry_);
    offset_ += whole;
    drift_carry_ -= double(whole);
  }
  if (pending_ != 0) {
    const int64_t limit = std::max<int64_t>(duration * (on_line_ ? kLineSlewPpm : kMaxSlewPpm) / 1'000'000, 1);
    const int64_t step = std::clamp(pending_, -limit, limit);
    offset_ += step;
    pending_ -= step;
  }
  if (window_frames_ * 1000 >= uint64_t(rate_) * kWindowMillis) summarise();
  return time;
}

void AudioCaptureClock::fit_reset() { fit_n_ = fit_x_ = fit_y_ = fit_xx_ = fit_xy_ = fit_yy_ = 0; }

void AudioCaptureClock::summarise() {
  auto middle = window_.begin() + std::ptrdiff_t(window_.size() / 2);
  std::nth_element(window_.begin(), middle, window_.end());
  const int64_t median = *middle;
  // The disagreement as it stands after the corrections made so far.
  const int64_t disagreement = median - offset_;
  // The window's middle, in audio seconds from the anchor.
  const double x = double(nominal(count_ - window_frames_ / 2) - anchor_) / 1e9;
  window_.clear();
  window_frames_ = 0;
  const bool first = !summarised_;
  summarised_ = true;
  if (first) {
    // The anchor set right, however far the first reading was off.
    offset_ += disagreement;
    anchor_step_ = disagreement;
    pending_ = 0;
    fit_reset();
  } else if (disagreement > kGapNs || disagreement < -kGapNs) {
    offset_ += disagreement;
    pending_ = 0;
    ++gaps_;
    fit_reset();  // the line's start moved with the gap; the rate stays
    return;
  }
  // The window joins the rate's line when it agrees with the times (the first one does, now).
  const int64_t agreement = first ? 0 : disagreement;
  if (agreement >= -kFitToleranceNs && agreement <= kFitToleranceNs) {
    const double y = double(median) / 1e9;
    if (fit_n_ == 0) fit_x0_ = x, fit_y0_ = y;
    const double dx = x - fit_x0_, dy = y - fit_y0_;
    fit_n_ += 1;
    fit_x_ += dx;
    fit_y_ += dy;
    fit_xx_ += dx * dx;
    fit_xy_ += dx * dy;
    fit_yy_ += dy * dy;
    fit_last_x_ = dx;
  }
  std::optional<int64_t> line;  // the line's disagreement at the current count, when it stands
  if (fit_n_ >= 3 && fit_last_x_ * 1e9 >= double(kMinFitSpanNs)) {
    const double sxx = fit_xx_ - fit_x_ * fit_x_ / fit_n_;
    const double sxy = fit_xy_ - fit_x_ * fit_y_ / fit_n_;
    const double syy = fit_yy_ - fit_y_ * fit_y_ / fit_n_;
    if (sxx > 0) {
      const double slope = sxy / sxx;
      const double residual = std::max(syy - slope * sxy, 0.0) / std::max(fit_n_ - 2, 1.0);
      const double error = std::sqrt(residual / sxx);
      // Only a slope known to within kMaxRateErrorPpm is a rate. The medians of a loaded
      // machine's readings wander by milliseconds for seconds, and a few of them lie on a line
      // (with small residuals) that is no rate at all: the times ran at 500 to 2600 ppm from
      // such fits, and a take's padder cropped.
      const bool precise = error <= kMaxRateErrorPpm * 1e-6;
      if (precise && (drift_ != 0.0 || (std::abs(slope) >= kMinRatePpm * 1e-6 && std::abs(slope) > 3 * error))) {
        drift_ = slope;
        const double now_x = double(nominal(count_) - anchor_) / 1e9 - fit_x0_;
        const double at = fit_y0_ + (fit_y_ / fit_n_) + slope * (now_x - fit_x_ / fit_n_);
        line = int64_t(std::llround(at * 1e9));
      }
    }
  }
  on_line_ = line.has_value();
  if (first) return;
  if (line) {
    const int64_t off_line = *line - offset_;
    pending_ = off_line > kLineDeadBandNs || off_line < -kLineDeadBandNs ? off_line : 0;
  } else if (disagreement > kDeadBandNs || disagreement < -kDeadBandNs) {
    pending_ = disagreement;
  } else {
    pending_ = 0;
  }
}

}  // namespace ostrel::capture
