/*
 * Decodes a file to mono and reduces each run of samples to two bytes, its shaped lowest and
 * highest value. Normalising reads the file twice, once for the peak and once for the points.
 */
#include "ostrel/waveform/waveform.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "ostrel/audio_stats/audio_stats.hpp"

namespace ostrel::waveform {

namespace {

// Maps -1..1 onto 0..255 and truncates, so 0 becomes 127.5 and then 127. The clamp must precede
// the cast, which is undefined outside the byte's range.
uint8_t curve_byte(float w) {
  const float v = std::clamp((w + 1.0f) * 127.5f, 0.0f, 255.0f);
  return uint8_t(v);
}

}  // namespace

uint64_t bucket_size(float pps) {
  const float b = float(kWaveformRate) / pps;
  if (std::isnan(b) || b <= 0) return 0;
  // The literal rounds to 2^64 as a float, the first value the cast below cannot hold.
  if (b >= 18446744073709551615.0f) return std::numeric_limits<uint64_t>::max();
  return uint64_t(b);
}

std::pair<uint8_t, uint8_t> point_bytes(float low, float high) {
  const float c_low = std::pow(low + 1.0f, 3.0f) - 1.0f;
  const float c_high = 1.0f - std::pow(1.0f - high, 3.0f);
  return {curve_byte(c_low), curve_byte(c_high)};
}

sample::MediaResult<std::vector<uint8_t>> compute_waveform(const std::filesystem::path& path, float pps,
                                                           bool normalize) {
  float factor = 1.0f;
  if (normalize) {
    auto stats = audio_stats::compute_media_audio_stats(path, kWaveformRate);
    if (!stats) return std::unexpected(stats.error());
    // A silent file keeps factor 1 and avoids dividing by zero.
    if (stats->max_peak > 0) factor = 1.0f / stats->max_peak;
  }
  auto stream = audio_stats::open_mono_stream(path, kWaveformRate);
  if (!stream) return std::unexpected(stream.error());
  const uint64_t bucket = bucket_size(pps);
  constexpr float kMax = std::numeric_limits<float>::max();
  std::vector<uint8_t> out;
  for (;;) {
    float low = kMax, high = -kMax;
    uint64_t count = 0;
    while (count < bucket) {
      auto v = stream->next();
      if (!v) break;
      float x = *v;
      // NaN is left alone because std::max would turn it into -1, a full-scale low.
      if (normalize && !std::isnan(x)) x = std::min(1.0f, std::max(-1.0f, x * factor));
      ++count;
      if (x < low) low = x;
      if (x > high) high = x;
    }
    // Nothing was read: the stream ended on a bucket boundary, or the bucket size is 0.
    if (low == kMax && high == -kMax) break;
    auto [lo, hi] = point_bytes(low, high);
    out.push_back(lo);
    out.push_back(hi);
    if (count < bucket) break;
  }
  return out;
}

}  // namespace ostrel::waveform
