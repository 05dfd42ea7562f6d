#pragma once
// The per-channel signal state of the DeepFilterNet denoiser: windowed analysis of N-sample
// frames advancing by H samples into N/2 + 1 complex bins, the encoder's two feature sets (ERB
// band energies in dB and the lowest bins, each normalised by a running mean), per-band gains
// and windowed overlap-add synthesis.
#include <complex>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "ostrel/sample/error.hpp"

namespace ostrel::audio_filters {

// nb_erb band widths in bins, lowest first, adding up to fft_size / 2 + 1; an error when the
// layout cannot be made (no bands, or a last band that would have to shrink below 0).
sample::MediaResult<std::vector<uint64_t>> erb_band_widths(uint64_t sr, uint64_t fft_size, uint64_t nb_erb,
                                                           uint64_t min_nb_erb_freqs);

class DfState {
 public:
  // "assertion failed: hop_size * 2 <= fft_size" when the frames would not overlap-add.
  static sample::MediaResult<DfState> create(uint64_t sr, uint64_t fft_size, uint64_t hop_size, uint64_t nb_erb,
                                             uint64_t min_nb_erb_freqs);

  // -60 dB for the lowest band down to -90 dB for the highest.
  void init_mean_norm_state();
  // 0.001 for bin 0 down to 0.0001 for bin nb_df - 1.
  void init_unit_norm_state(uint64_t nb_df);

  // H samples in; the spectrum of the frame that ends with them out.
  void frame_analysis(std::span<const float> input, std::span<std::complex<float>> output);
  // The next H samples of the overlap-add; `spectrum` is used as scratch.
  void frame_synthesis(std::span<std::complex<float>> spectrum, std::span<float> output);
  void feat_erb(std::span<const std::complex<float>> spectrum, float alpha, std::span<float> output);
  void feat_cplx(std::span<const std::complex<float>> bins, float alpha, std::span<std::complex<float>> output);

  uint64_t n_freqs() const { return n_freqs_; }
  const std::vector<float>& window() const { return window_; }
  float window_norm() const { return window_norm_; }
  const std::vector<uint64_t>& erb_widths() const { return erb_widths_; }
  const std::vector<float>& mean_norm_state() const { return mean_norm_; }
  const std::vector<float>& unit_norm_state() const { return unit_norm_; }

 private:
  struct Transforms;
  uint64_t sr_ = 0, hop_ = 0, fft_ = 0, n_freqs_ = 0;
  std::vector<float> window_;
  float window_norm_ = 0.0f;
  std::vector<uint64_t> erb_widths_;
  std::vector<float> analysis_mem_, synthesis_mem_, mean_norm_, unit_norm_;
  std::vector<float> frame_;
  std::shared_ptr<Transforms> transforms_;  // read-only plans, shared by copies
};

// Every bin of band b times gains[b]; bands without a gain are left alone.
void apply_band_gains(std::span<std::complex<float>> spectrum, std::span<const float> gains,
                      std::span<const uint64_t> erb_widths);

}  // namespace ostrel::audio_filters
