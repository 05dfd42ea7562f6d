#pragma once
// The DeepFilterNet runner: the three networks (encoder, ERB decoder, DF decoder) prepared for
// streaming one frame per run, the per-channel STFT state, the spectrum histories, and the frame
// step that turns one hop of noisy samples into one hop of enhanced samples (ERB gains from the
// ERB decoder, the deep filter over past frames for the lowest bins from the DF decoder, chosen by
// the encoder's local SNR estimate).
#include <complex>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/audio_filters/deepfilternet_archive.hpp"
#include "ostrel/audio_filters/deepfilternet_state.hpp"
#include "ostrel/dfn_engine/tensor.hpp"
#include "ostrel/sample/error.hpp"

namespace ostrel::audio_filters {

using dfn_engine::Tensor;

// One prepared network with its streaming memory. The engine's plans stand behind it; tests may
// put a scripted network in its place.
class DfNetwork {
 public:
  virtual ~DfNetwork() = default;
  // One frame of each input, in the network's input order; its outputs in its output order.
  virtual sample::MediaResult<std::vector<Tensor>> run(std::span<const Tensor* const> inputs) = 0;
  // A copy with its own memory.
  virtual std::unique_ptr<DfNetwork> clone() const = 0;
};

// None keeps one mask row per channel, Max the largest over channels; every other byte is Mean.
enum class MaskReduction : uint8_t { None = 0, Max = 1, Mean = 2 };

struct DfRuntimeParams {
  uint64_t channels = 1;
  float post_filter_beta = 0.02f;
  float attenuation_limit_db = 100.0f;
  float lsnr_min_db = -10.0f;
  float lsnr_max_erb_db = 30.0f;
  float lsnr_max_df_db = 20.0f;
  uint8_t mask_reduction = 2;
  bool post_filter = false;
};

// One spectrum frame: channels x n_freqs complex bins, row by row.
using DfSpectrum = std::vector<std::complex<float>>;

struct DfModelRunner {
  std::unique_ptr<DfNetwork> encoder, erb_decoder, df_decoder;
  Tensor feat_erb_buf;   // [channels, 1, 1, nb_erb]
  Tensor feat_spec_buf;  // [channels, 1, nb_df, 2]
  std::vector<DfState> df_states;
  DfSpectrum spectrum_buf;
  std::deque<DfSpectrum> spectrum_history_y;  // frames still to be enhanced, oldest first
  std::deque<DfSpectrum> spectrum_history_x;  // recent noisy frames, oldest first
  std::optional<float> attenuation_limit;
  uint64_t lookahead = 0, df_lookahead = 0, conv_lookahead = 0, sr = 0, channels = 1, fft_size = 0,
           hop_size = 0, nb_erb = 0, min_nb_erb_freqs = 0, nb_df = 0, n_freqs = 0, df_order = 0;
  uint64_t idle_frames = 0;
  float post_filter_beta = 0.0f, norm_alpha = 0.0f;
  float lsnr_min_db = 0.0f, lsnr_max_erb_db = 0.0f, lsnr_max_df_db = 0.0f;
  bool post_filter = false;
  MaskReduction mask_reduction = MaskReduction::Mean;
};

// Prepares the three networks of the archive (consumed) with the streaming engine and builds the
// runner. The archive's configuration must also fit the filter: a hop of 480 samples.
sample::MediaResult<DfModelRunner> deepfilternet_model_load(DfModelArchive archive, const DfRuntimeParams& params);

// The same, with the networks given (tests run scripted networks through it).
sample::MediaResult<DfModelRunner> deepfilternet_runner_new(const DfConfig& config, const DfRuntimeParams& params,
                                                            std::unique_ptr<DfNetwork> encoder,
                                                            std::unique_ptr<DfNetwork> erb_decoder,
                                                            std::unique_ptr<DfNetwork> df_decoder);

// Zero frames in the histories, a state per channel, zeroed buffers.
sample::MediaResult<void> init_runner_buffers(DfModelRunner& runner);

// An independent copy: networks with their memory, states, histories and buffers.
DfModelRunner clone_runner(const DfModelRunner& runner);

// One hop: `noisy` and `enhanced` are channels x hop samples, channel by channel. The local SNR
// estimate, -15 for a skipped quiet frame, 35 when the attenuation limit leaves the frame as it is.
sample::MediaResult<float> process_frame(DfModelRunner& runner, std::span<const float> noisy,
                                         std::span<float> enhanced);

// The deep filter: out's lowest nb_df bins of every channel become sum_i X_i[f] W[f, i] over the
// oldest df_order frames of `history`; `coefs` is channels x nb_df x df_order complex.
sample::MediaResult<void> deep_filter(const std::deque<DfSpectrum>& history, std::span<const std::complex<float>> coefs,
                                      uint64_t nb_df, uint64_t df_order, uint64_t n_freqs, DfSpectrum& out);

void apply_post_filter(std::span<const std::complex<float>> noisy, std::span<std::complex<float>> enhanced, float beta);

}  // namespace ostrel::audio_filters
