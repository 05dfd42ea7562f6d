/*
 * Turns successive hops of real audio into windowed spectra and back by overlap-add, and derives
 * normalised features from those spectra. The analysis and synthesis memories carry samples from
 * one hop to the next, so the hops of a stream must come in order, and both directions use frame_
 * as scratch space. The feature methods also advance running means, which the two init methods
 * size and seed. Until that is done, feat_erb gives plain decibels and feat_cplx gives the bins
 * unchanged.
 */
#include "ostrel/audio_filters/deepfilternet_state.hpp"

extern "C" {
#include <libavutil/tx.h>
}

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

namespace ostrel::audio_filters {

namespace {

float erb_of(float f) { return 9.265f * std::log(1.0f + f / 228.84552f); }
float hz_of_erb(float e) { return 228.84552f * (std::exp(e / 9.265f) - 1.0f); }

}  // namespace

// The transform plans. libavutil's transform functions keep scratch space in their context, so a
// plan is run under its lock when copies of a state share it.
struct DfState::Transforms {
  AVTXContext* forward = nullptr;
  AVTXContext* inverse = nullptr;
  av_tx_fn forward_fn = nullptr;
  av_tx_fn inverse_fn = nullptr;
  std::mutex mutex;
  // av_tx_uninit does nothing for a context that is still null, so this also cleans up after a
  // create that failed between the two plans.
  ~Transforms() {
    av_tx_uninit(&forward);
    av_tx_uninit(&inverse);
  }
};

// Splits the bins into bands of equal width on the ERB scale, each rounded to whole bins. A band
// below the minimum is widened, and the bins it borrowed are carried as a negative amount into the
// next one. With 50 Hz bins (48000 / 960), 32 bands and a minimum of 2, the first edges fall at
// bins 1, 2 and 3. This makes n 1, 0 and -1, so three bands of 2 are stored and carry ends at -3.
sample::MediaResult<std::vector<uint64_t>> erb_band_widths(uint64_t sr, uint64_t fft_size, uint64_t nb_erb,
                                                           uint64_t min_nb_erb_freqs) {
  if (nb_erb == 0 || fft_size == 0 || sr == 0)
    return sample::media_fail("the ERB layout needs bands, a rate and a transform");
  const float bin_hz = float(sr) / float(fft_size);
  const float low = erb_of(0.0f);
  const float high = erb_of(float(sr / 2));
  const float step = (high - low) / float(nb_erb);
  int32_t prev = 0, carry = 0;
  std::vector<uint64_t> widths;
  widths.reserve(nb_erb);
  for (uint64_t i = 1; i <= nb_erb; ++i) {
    const float v = std::round(hz_of_erb(float(i) * step + low) / bin_hz);
    const int32_t top = v <= 0.0f ? 0 : v >= 2147483647.0f ? std::numeric_limits<int32_t>::max() : int32_t(v);
    const int32_t n = top - prev + carry;
    if (n < int32_t(min_nb_erb_freqs)) {
      widths.push_back(min_nb_erb_freqs);
      carry = n - int32_t(min_nb_erb_freqs);
    } else {
      widths.push_back(uint64_t(n));
      carry = 0;
    }
    prev = top;
  }
  // The edges count up to bin N/2, but a real spectrum has N/2 + 1 bins, so the last band takes
  // the extra one.
  widths.back() += 1;
  uint64_t sum = 0;
  for (uint64_t w : widths) sum += w;
  const uint64_t want = fft_size / 2 + 1;
  // Borrowed bins still owed after the last band make the sum too large, and the last band pays
  // them back. It may shrink to zero width, which feat_erb skips. On success the widths add up to
  // exactly N/2 + 1.
  if (sum > want) {
    if (sum - want > widths.back()) return sample::media_fail("the ERB bands do not fit the transform's bins");
    widths.back() -= sum - want;
  } else {
    widths.back() += want - sum;
  }
  return widths;
}

sample::MediaResult<DfState> DfState::create(uint64_t sr, uint64_t fft_size, uint64_t hop_size, uint64_t nb_erb,
                                             uint64_t min_nb_erb_freqs) {
  // A hop of at most half the transform makes the memories at least one hop long, which the shifts
  // in frame_analysis and frame_synthesis rely on.
  if (hop_size * 2 > fft_size || hop_size == 0 || fft_size % 2 != 0)
    return sample::media_fail("assertion failed: hop_size * 2 <= fft_size");
  auto widths = erb_band_widths(sr, fft_size, nb_erb, min_nb_erb_freqs);
  if (!widths) return std::unexpected(widths.error());
  DfState s;
  s.sr_ = sr;
  s.hop_ = hop_size;
  s.fft_ = fft_size;
  s.n_freqs_ = fft_size / 2 + 1;
  s.erb_widths_ = std::move(*widths);
  const uint64_t m = fft_size - hop_size;
  s.analysis_mem_.assign(m, 0.0f);
  s.synthesis_mem_.assign(m, 0.0f);
  s.frame_.assign(fft_size, 0.0f);
  s.window_.resize(fft_size);
  // The squares of two window values half a transform apart add up to 1. Because the window is
  // applied in both analysis and synthesis, overlapping frames at a hop of N/2 sum back to the
  // original level.
  for (uint64_t i = 0; i < fft_size; ++i) {
    const double q = std::sin(0.5 * M_PI * (double(i) + 0.5) / double(fft_size / 2));
    s.window_[i] = float(std::sin(0.5 * M_PI * q * q));
  }
  // This equals 2 * hop / N^2. For N = 960 and a hop of 480 it is 1/960, which cancels the gain of
  // N that an unscaled forward and inverse pair adds.
  s.window_norm_ = 1.0f / (float(fft_size * fft_size) / float(2 * hop_size));
  s.transforms_ = std::make_shared<Transforms>();
  const float scale = 1.0f;
  Transforms& t = *s.transforms_;
  // The caller's spans and the vectors promise no particular alignment, so the plans must be made
  // with AV_TX_UNALIGNED.
  if (av_tx_init(&t.forward, &t.forward_fn, AV_TX_FLOAT_RDFT, 0, int(fft_size), &scale, AV_TX_UNALIGNED) < 0 ||
      av_tx_init(&t.inverse, &t.inverse_fn, AV_TX_FLOAT_RDFT, 1, int(fft_size), &scale, AV_TX_UNALIGNED) < 0)
    return sample::media_fail(fmt::format("no real transform of length {}", fft_size));
  return s;
}

// Seeds the band means on a straight line from -60 dB in the first band to -90 dB in the last.
void DfState::init_mean_norm_state() {
  const size_t n = erb_widths_.size();
  mean_norm_.resize(n);
  for (size_t b = 0; b < n; ++b) mean_norm_[b] = -60.0f - float(b) * (30.0f / float(n - 1));
}

void DfState::init_unit_norm_state(uint64_t nb_df) {
  unit_norm_.resize(nb_df);
  const float step = (0.001f - 0.0001f) / float(nb_df - 1);
  for (uint64_t k = 0; k < nb_df; ++k) unit_norm_[k] = 0.001f - float(k) * step;
}

// Needs at least one hop of input and room for n_freqs_ bins. The frame is the remembered samples
// followed by the new hop.
void DfState::frame_analysis(std::span<const float> input, std::span<std::complex<float>> output) {
  const size_t m = analysis_mem_.size(), h = hop_;
  for (size_t i = 0; i < m; ++i) frame_[i] = analysis_mem_[i] * window_[i];
  for (size_t j = 0; j < h; ++j) frame_[m + j] = input[j] * window_[m + j];
  // Drops the oldest hop to make room for the new one. When the memory is exactly one hop long,
  // the next copy replaces all of it.
  if (m > h) std::copy(analysis_mem_.begin() + long(h), analysis_mem_.end(), analysis_mem_.begin());
  std::copy(input.begin(), input.begin() + long(h), analysis_mem_.end() - long(h));
  {
    std::lock_guard lock(transforms_->mutex);
    transforms_->forward_fn(transforms_->forward, output.data(), frame_.data(), sizeof(AVComplexFloat));
  }
  for (auto& c : output.first(n_freqs_)) c *= window_norm_;
}

// The spectrum is working space here: besides the two edits below, the inverse transform may
// overwrite it, so callers must not read it afterwards.
void DfState::frame_synthesis(std::span<std::complex<float>> spectrum, std::span<float> output) {
  // The imaginary parts of bin 0 and bin N/2 carry nothing in a real signal.
  spectrum[0].imag(0.0f);
  spectrum[n_freqs_ - 1].imag(0.0f);
  {
    std::lock_guard lock(transforms_->mutex);
    transforms_->inverse_fn(transforms_->inverse, frame_.data(), spectrum.data(), sizeof(AVComplexFloat));
  }
  const size_t m = synthesis_mem_.size(), h = hop_;
  for (size_t n = 0; n < fft_; ++n) frame_[n] *= window_[n];
  for (size_t j = 0; j < h; ++j) output[j] = frame_[j] + synthesis_mem_[j];
  if (m > h) std::copy(synthesis_mem_.begin() + long(h), synthesis_mem_.end(), synthesis_mem_.begin());
  for (size_t i = 0; i + h < m; ++i) synthesis_mem_[i] += frame_[h + i];
  // No earlier frame reached these last samples, so they are assigned; adding would mix in
  // leftovers of the shift.
  for (size_t i = 0; i < h; ++i) synthesis_mem_[m - h + i] = frame_[m + i];
}

void DfState::feat_erb(std::span<const std::complex<float>> spectrum, float alpha, std::span<float> output) {
  std::fill(output.begin(), output.end(), 0.0f);
  size_t bin = 0;
  const size_t bands = std::min(erb_widths_.size(), output.size());
  for (size_t b = 0; b < bands; ++b) {
    const uint64_t w = erb_widths_[b];
    if (w == 0) continue;
    const float inv = 1.0f / float(w);
    for (uint64_t k = 0; k < w; ++k, ++bin) {
      const std::complex<float> x = spectrum[bin];
      output[b] += (x.imag() * x.imag() + x.real() * x.real()) * inv;
    }
  }
  // The small offset keeps silence finite, at -100 dB.
  for (float& v : output) v = 10.0f * std::log10(v + 1e-10f);
  for (size_t b = 0; b < std::min(mean_norm_.size(), output.size()); ++b) {
    // The mean moves before it is subtracted. With a mean of -60, alpha 0.99 and a band at 0 dB,
    // it becomes -59.4 and the feature is 59.4 / 40 = 1.485.
    mean_norm_[b] = mean_norm_[b] * alpha + output[b] * (1.0f - alpha);
    output[b] = (output[b] - mean_norm_[b]) / 40.0f;
  }
}

void DfState::feat_cplx(std::span<const std::complex<float>> bins, float alpha, std::span<std::complex<float>> output) {
  std::copy(bins.begin(), bins.begin() + long(std::min(bins.size(), output.size())), output.begin());
  for (size_t k = 0; k < std::min(output.size(), unit_norm_.size()); ++k) {
    // Tracks the mean magnitude of the bin, not its power, and the bin is then divided by the root
    // of that mean. The phase is unchanged.
    unit_norm_[k] = unit_norm_[k] * alpha + std::hypot(bins[k].real(), bins[k].imag()) * (1.0f - alpha);
    output[k] /= std::sqrt(unit_norm_[k]);
  }
}

void apply_band_gains(std::span<std::complex<float>> spectrum, std::span<const float> gains,
                      std::span<const uint64_t> erb_widths) {
  size_t bin = 0;
  for (size_t b = 0; b < erb_widths.size(); ++b) {
    // The bin index advances even for bands without a gain, whose bins keep their value.
    for (uint64_t k = 0; k < erb_widths[b]; ++k, ++bin)
      if (b < gains.size()) spectrum[bin] *= gains[b];
  }
}

}  // namespace ostrel::audio_filters
