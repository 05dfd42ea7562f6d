/*
 * Measures, in frames, how far each sample starts from the end of the one before it, and adds the
 * differences up in drift_. process() then passes the sample on, puts a ramp before it or shortens
 * it, and remember() stores what the next call compares with. One padder therefore serves one
 * stream, with its samples given in order.
 */
#include "ostrel/encode/audio_padder.hpp"

#include <charconv>
#include <string>

#include "ostrel/log/log.hpp"

namespace ostrel::encode {

namespace {

constexpr std::string_view kAudioPadderTarget = "ostrel_encode::shared::audio_padder";
using i128 = __int128;

// Multiplies before dividing to keep precision; 128 bits hold the product of any 32-bit rate and
// 64-bit value. At 48000 Hz, value 90090 in 1/90000 s is frame 48048.
i128 position(int64_t value, int32_t timescale, uint32_t rate) { return i128(rate) * value / timescale; }

std::string i128_text(i128 v) {
  if (v == 0) return "0";
  const bool negative = v < 0;
  // Negating the lowest value directly would overflow, so 1 is added first and given back
  // unsigned: -201 becomes 200, then 201.
  unsigned __int128 u = negative ? (unsigned __int128)(-(v + 1)) + 1 : (unsigned __int128)v;
  std::string s;
  while (u) {
    s.insert(s.begin(), char('0' + int(u % 10)));
    u /= 10;
  }
  return negative ? "-" + s : s;
}

std::string float_text(float f) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, f);
  return std::string(buf, r.ptr);
}

}  // namespace

sample::MediaResult<std::vector<float>> last_sample_values(const sample::AudioSample& s) {
  const uint64_t n = s.frame_count();
  if (n == 0) return sample::media_fail("audio sample has no samples, can't get last sample values");
  const uint32_t c = s.channels().count();
  const auto data = s.data();
  // Frames are interleaved: with 3 frames of 2 channels this copies elements 4 and 5.
  return std::vector<float>(data.begin() + (n - 1) * c, data.begin() + n * c);
}

sample::MediaResult<std::vector<sample::AudioSamplePtr>> AudioPadder::process(sample::AudioSamplePtr s) {
  const auto t = s->time();
  const uint32_t r = s->sample_rate();
  const uint64_t n = s->frame_count();
  const uint32_t c = s->channels().count();
  // Zero timescale, rate or channels would leave the positions undefined.
  if (t.timescale == 0 || r == 0 || c == 0) {
    return sample::media_fail("audio sample has a zero timescale, sample rate or channel count");
  }
  // The first sample has nothing to be compared with and passes unchanged. An empty one fails in
  // remember().
  if (!last_values_) {
    if (auto kept = remember(*s, *s); !kept) return std::unexpected(kept.error());
    return std::vector<sample::AudioSamplePtr>{std::move(s)};
  }
  const i128 pos = position(t.value, t.timescale, r);
  const i128 expected = position(previous_value_, previous_timescale_, r) + i128(previous_frames_);
  // A 480-frame sample at frame 0 followed by one at frame 700 adds 220. Smaller differences stay
  // in the sum, so 150 and then 100 also cross the threshold.
  drift_ += pos - expected;

  if (drift_ > kPadderThreshold) {
    if (n == 0) return sample::media_fail("audio sample has no samples, can't get first sample values");
    const auto data = s->data();
    const i128 p = drift_;
    std::vector<float> values(size_t(p) * c);
    for (i128 i = 0; i < p; ++i) {
      // Runs from 0 to just under 1: the ramp starts on the last frame heard and stops one step
      // short of the sample's first. A channel the previous sample lacked starts from silence.
      const float frac = float(i) / float(p);
      for (uint32_t k = 0; k < c; ++k) {
        const float last = k < last_values_->size() ? (*last_values_)[k] : 0.0f;
        values[size_t(i) * c + k] = last + (data[k] - last) * frac;
      }
    }
    auto pad = std::make_shared<sample::OwnedAudioSample>(
        std::move(values), time::Time{(previous_value_ + t.value) / 2, t.timescale}, c, r);
    log::warn(kAudioPadderTarget, "Drift detected in audio stream {}, padding with {} samples ({}s)", i128_text(drift_),
              i128_text(p), float_text(float(p) / float(r)));
    if (auto kept = remember(*s, *s); !kept) return std::unexpected(kept.error());
    drift_ = 0;
    return std::vector<sample::AudioSamplePtr>{std::move(pad), std::move(s)};
  }

  if (drift_ < -kPadderThreshold) {
    const i128 half = i128(n / 2);
    // At most half of the sample goes; the rest of the drift waits for the next one. With drift
    // -300 and 480 frames, 240 are cut and -60 remains.
    const i128 m = std::min(half, -drift_);
    log::warn(kAudioPadderTarget, "Drift detected in audio stream {}, cropping with {} samples ({}s)",
              i128_text(drift_), i128_text(m), float_text(float(m) / float(r)));
    sample::AudioSamplePtr result = s;
    if (m > 0) {
      const auto data = s->data();
      const size_t mm = size_t(m);
      std::vector<float> values(data.begin() + mm * c, data.begin() + n * c);
      // As m is at most half of n, this equals m: the result opens on the sample's original first
      // frame and fades into the frames after the cut, so the join with the previous sample does
      // not jump.
      const size_t k = std::min<size_t>(n - mm, mm);
      for (size_t i = 0; i < k; ++i) {
        const float w = float(i) / float(k);
        for (uint32_t j = 0; j < c; ++j) {
          values[i * c + j] = values[i * c + j] * w + data[(mm - k + i) * c + j] * (1.0f - w);
        }
      }
      // ⌈m × timescale / r⌉.
      const i128 num = m * i128(t.timescale);
      // Rounded up, so the new start is not earlier than the audio kept: 100 frames at 44100 Hz in
      // 1/48000 s are 108.8 ticks, hence 109.
      const i128 shift = (num + r - 1) / r;
      result = std::make_shared<sample::OwnedAudioSample>(std::move(values),
                                                          time::Time{int64_t(t.value + shift), t.timescale}, c, r);
    }
    // Time and length come from the uncut sample, whose end the cut did not move; adding m to the
    // drift below is what accounts for the cut.
    if (auto kept = remember(*result, *s); !kept) return std::unexpected(kept.error());
    drift_ += m;
    return std::vector<sample::AudioSamplePtr>{std::move(result)};
  }

  if (auto kept = remember(*s, *s); !kept) return std::unexpected(kept.error());
  return std::vector<sample::AudioSamplePtr>{std::move(s)};
}

sample::MediaResult<void> AudioPadder::remember(const sample::AudioSample& values_of,
                                                const sample::AudioSample& previous) {
  // Done before any field changes, so an empty sample leaves the previous state whole.
  auto last = last_sample_values(values_of);
  if (!last) return std::unexpected(last.error());
  last_values_ = std::move(*last);
  previous_value_ = previous.time().value;
  previous_timescale_ = previous.time().timescale;
  previous_frames_ = previous.frame_count();
  return {};
}

}  // namespace ostrel::encode
