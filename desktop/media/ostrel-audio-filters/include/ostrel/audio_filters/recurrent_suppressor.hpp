#pragma once
// The recurrent-network noise suppressor's signal path for 48 kHz mono blocks of 480 samples in
// the 16-bit range: every block is analysed with a 960-sample window into 22 band energies, a
// pitch estimate and 42 features; the network turns the features into band gains; the spectrum
// is enhanced around the pitch harmonics, multiplied by the interpolated gains and overlap-added
// back into samples. The output lags the input by one block.
#include <array>
#include <complex>
#include <cstddef>
#include <span>

#include "ostrel/audio_filters/pitch_tracker.hpp"
#include "ostrel/audio_filters/recurrent_network.hpp"

namespace ostrel::audio_filters {

inline constexpr size_t kSuppressorFrame = 480;
inline constexpr size_t kSuppressorWindow = 960;
inline constexpr size_t kSuppressorBins = 481;

// 960-point real transforms by libavutil: forward unnormalised (481 bins), inverse the
// unnormalised sum over all 960 bins.
class RealTransform {
 public:
  RealTransform();
  ~RealTransform();
  RealTransform(const RealTransform&) = delete;
  RealTransform& operator=(const RealTransform&) = delete;
  void forward(std::span<float, kSuppressorWindow> in, std::span<std::complex<float>, kSuppressorBins> out);
  // Overwrites `in`.
  void inverse(std::span<std::complex<float>, kSuppressorBins> in, std::span<float, kSuppressorWindow> out);

 private:
  struct Impl;
  Impl* impl_;
};

struct SpectralAnalysisState {
  PitchTracker pitch_tracker;
  std::array<std::complex<float>, kSuppressorBins> spectrum{};
  std::array<std::complex<float>, kSuppressorBins> pitch_spectrum{};
  std::array<float, kPitchBuffer> pitch_buffer{};
  std::array<std::array<float, kSuppressorBands>, 8> cepstral_history{};
  size_t history_index = 0;
  std::array<float, 2> highpass_memory{};
  std::array<float, kSuppressorFrame> synthesis_memory{};
  std::array<float, kSuppressorWindow> transform_buffer{};
  std::array<float, kSuppressorBands> band_energy{}, pitch_band_energy{}, pitch_correlation{};
  std::array<float, kSuppressorFeatures> features{};
};

struct SuppressorFrameState {
  explicit SuppressorFrameState(RecurrentSuppressorModel model)
      : network(suppressor_network_state_new(std::move(model))) {}
  SuppressorNetworkState network;
  SpectralAnalysisState analysis;
  std::array<float, kSuppressorBands> last_gains{};
  RealTransform transform;
};

// One block (480 samples in the 16-bit range) in, one out; the voice probability (0 for a
// silent block).
float suppress_frame(SuppressorFrameState& state, std::span<const float, kSuppressorFrame> input,
                     std::span<float, kSuppressorFrame> output);

}  // namespace ostrel::audio_filters
