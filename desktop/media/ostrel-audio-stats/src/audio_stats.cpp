/*
 * Measures an audio file's levels, peak and signal-to-noise ratio in one pass over its mono
 * samples, cut into blocks of about 33 ms. Each block's raw energy feeds the gated overall level
 * and the loudest-block level, while its A-weighted energy is kept for the ratio, worked out once
 * the stream ends. The filter carries state between samples, so one instance must see them in
 * order.
 */
#include "ostrel/audio_stats/audio_stats.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>
#include <numeric>

namespace ostrel::audio_stats {

namespace {

constexpr double kW1 = 129.42731529303637;
constexpr double kW2 = 676.4015487589464;
constexpr double kW3 = 4636.125122258764;
constexpr double kW4 = 76618.52508695953;

std::complex<double> section_response(const AWeightingFilter::Section& s, std::complex<double> zinv) {
  auto num = s.b[0] + s.b[1] * zinv + s.b[2] * zinv * zinv;
  auto den = s.a[0] + s.a[1] * zinv + s.a[2] * zinv * zinv;
  return num / den;
}

// Transposed direct form II in double precision.
double run_section(AWeightingFilter::Section& s, double in) {
  double out = s.b[0] * in + s.s1;
  // s1 takes the old s2, so s2 must be overwritten last.
  s.s1 = s.b[1] * in - s.a[1] * out + s.s2;
  s.s2 = s.b[2] * in - s.a[2] * out;
  return out;
}

}  // namespace

MediaResult<AWeightingFilter> AWeightingFilter::design(uint32_t fs) {
  // At exactly 2000 Hz the 1 kHz reference sits at Nyquist; the gain floor below keeps it finite.
  if (fs < 2000) {
    return std::unexpected(MediaError{
        fmt::format("A-weighting filter unsupported for {} Hz (sample rate must be at least 2000 Hz).", fs),
        {fmt::format("AWeightingFilter: Fs={} too low to normalize at 1 kHz (needs Fs > 2000).", fs)},
        0});
  }
  const double k = 2.0 * double(fs);
  // Bilinear transform of a real pole at -w rad/s, without prewarping; for positive w the result
  // lies inside the unit circle, which keeps the sections stable.
  auto pole = [k](double w) { return (k - w) / (k + w); };
  const double z1 = pole(kW1), z2 = pole(kW2), z3 = pole(kW3), z4 = pole(kW4);
  AWeightingFilter f;
  f.sections_[0] = {{1, -2, 1}, {1, -2 * z1, z1 * z1}};
  f.sections_[1] = {{1, -2, 1}, {1, -2 * z4, z4 * z4}};
  f.sections_[2] = {{1, 2, 1}, {1, -(z2 + z3), z2 * z3}};
  const double w0 = 6283.185307179586 / double(fs);
  const auto zinv = std::exp(std::complex<double>(0, -w0));
  std::complex<double> h = 1;
  for (const auto& s : f.sections_) h *= section_response(s, zinv);
  const double g = 1.0 / std::max(std::abs(h), 1e-30);
  // The section responses multiply, so scaling one numerator brings the whole cascade to unity at
  // 1 kHz.
  for (auto& b : f.sections_[0].b) b *= g;
  return f;
}

float AWeightingFilter::process(float x) {
  double v = x;
  for (auto& s : sections_) v = float(run_section(s, v));
  return float(v);
}

uint64_t block_length(uint32_t fs) { return uint64_t(float(fs) * 0.033f); }

uint64_t fifth_count(uint64_t blocks) {
  // 13 blocks give 2.6, rounded to 3; 2 blocks give 0.4, rounded to 0 and then raised to 1.
  auto k = uint64_t(std::round(0.2f * float(blocks)));
  return k == 0 ? 1 : std::min<uint64_t>(k, blocks / 2);
}

std::optional<float> snr_from_blocks(const std::vector<std::pair<double, uint64_t>>& blocks) {
  const size_t m = blocks.size();
  if (m < 2) return std::nullopt;
  std::vector<size_t> order(m);
  std::iota(order.begin(), order.end(), size_t{0});
  // Energy per sample, so that a short last block ranks on equal terms with full ones.
  auto key = [&](size_t i) { return blocks[i].first / double(std::max<uint64_t>(blocks[i].second, 1)); };
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return key(a) < key(b); });
  const size_t k = fifth_count(m);
  auto mean_of = [&](size_t from, size_t to) {
    double e = 0;
    uint64_t n = 0;
    for (size_t i = from; i < to; ++i) {
      e += blocks[order[i]].first;
      n += blocks[order[i]].second;
    }
    return std::max(e / double(std::max<uint64_t>(n, 1)), 1e-30);
  };
  const double quiet = mean_of(0, k);
  const double loud = mean_of(m - k, m);
  return float(10.0 * std::log10(loud / quiet));
}

MediaResult<AudioStats> compute_media_audio_stats(const std::filesystem::path& path, uint32_t sample_rate) {
  auto stream = open_mono_stream(path, sample_rate);
  if (!stream) return std::unexpected(stream.error());
  auto filter = AWeightingFilter::design(sample_rate);
  if (!filter) return std::unexpected(filter.error());
  // The filter design has already refused rates under 2000 Hz, so a block holds at least 66
  // samples; with a zero length the loop would stop before reading anything.
  const uint64_t block = block_length(sample_rate);
  constexpr float kNegInf = -std::numeric_limits<float>::infinity();

  float overall = kNegInf;
  float gated_sum = 0;
  uint64_t gated_count = 0;
  float max_peak = 0;
  float max_lufs = kNegInf;
  std::vector<std::pair<double, uint64_t>> blocks;

  for (;;) {
    uint64_t n = 0;
    float peak = 0, raw = 0;
    double weighted = 0;
    while (n < block) {
      auto x = stream->next();
      if (!x) break;
      ++n;
      if (std::abs(*x) > peak) peak = std::abs(*x);
      raw += *x * *x;
      const float y = filter->process(*x);
      weighted += double(y) * double(y);
    }
    // Reached when the stream ends exactly on a block boundary; going on would divide by zero.
    if (n == 0) break;
    blocks.emplace_back(weighted, n);
    const float level = 10.0f * std::log10(std::max(raw / float(n), 1e-20f));
    // The gate follows the blocks accepted so far, so order counts: after a first block at -3 dB
    // it stands at -13, and a block at -23 is left out of the overall level but still enters the
    // maximum and the ratio. Until a block is accepted it is -70.
    const float gate = std::max(overall - 10.0f, -70.0f);
    if (level > gate) {
      gated_sum += raw;
      gated_count += n;
    }
    if (gated_count != 0) overall = 10.0f * std::log10(std::max(gated_sum / float(gated_count), 1e-20f));
    if (peak > max_peak) max_peak = peak;
    if (level > max_lufs) max_lufs = level;
    if (n < block) break;
  }
  return AudioStats{overall, max_peak, max_lufs, snr_from_blocks(blocks)};
}

}  // namespace ostrel::audio_stats
