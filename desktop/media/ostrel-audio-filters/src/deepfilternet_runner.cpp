/*
 * Runs a neural noise suppressor one hop at a time. Loading checks the configuration, prepares
 * three networks for streaming and fills a DfModelRunner with transform states and spectrum
 * histories. process_frame analyses a hop, feeds its features to the encoder and lets the
 * encoder's lsnr value decide which of the two decoders run. Band gains and a filter across
 * several frames then shape a spectrum from the histories, which is synthesised back into samples.
 * The runner carries state from call to call, so the hops of a stream must come in order and a
 * second stream needs a runner of its own, such as a copy from clone_runner.
 */
#include "ostrel/audio_filters/deepfilternet_runner.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>

#include "ostrel/dfn_engine/engine.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {

namespace {

constexpr std::string_view kRunnerTarget = "ostrel_audio_filter_noise_cancelling::deepfilternet";

using dfn_engine::Dim;
using sample::media_fail;
using sample::MediaResult;

// A network of the engine: the shared plan and this stream's memory.
class EngineNetwork final : public DfNetwork {
 public:
  explicit EngineNetwork(std::shared_ptr<const dfn_engine::Plan> plan) : state_(std::move(plan)) {}
  MediaResult<std::vector<Tensor>> run(std::span<const Tensor* const> inputs) override { return state_.run(inputs); }
  // Lets clone_runner give another stream its own state without reading and preparing the model
  // again.
  std::unique_ptr<DfNetwork> clone() const override { return std::make_unique<EngineNetwork>(*this); }

 private:
  dfn_engine::StreamState state_;
};

enum class DfNet { Encoder, ErbDecoder, DfDecoder };

// Shape text for the log: one channel, one feature, a symbolic frame axis and 32 bands give
// "1,1,S,32,F32".
std::string dfn_shape_list(const std::vector<Dim>& s) {
  std::string out;
  for (const Dim& d : s) out += (d.symbol ? std::string("S") : std::to_string(d.value)) + ",";
  return out + "F32";
}

// Each step works on the result of the one before: input shapes, selection, typing, streaming,
// mask reduction, optimisation, plan. The channel count and the mask reduction become part of the
// plan, so changing either means preparing the networks again.
MediaResult<std::unique_ptr<DfNetwork>> dfn_prepare(std::vector<uint8_t>& bytes, DfNet which, const DfConfig& c,
                                                    const DfRuntimeParams& p) {
  auto m = dfn_engine::Model::read(bytes);
  if (!m) return std::unexpected(m.error());
  const char* start = which == DfNet::Encoder      ? "Start init encoder."
                      : which == DfNet::ErbDecoder ? "Start init ERB decoder."
                                                   : "Start init DF decoder.";
  log::trace(kRunnerTarget, "{}", start);
  const int64_t ch = int64_t(p.channels), erb = int64_t(c.nb_erb), df = int64_t(c.nb_df), cc = int64_t(c.conv_ch);
  const Dim S = Dim::frames();
  const auto d = dfn_engine::dim;
  // With 32 bands and 64 convolution channels this is 32 * 64 / 4 = 512 values per frame.
  const int64_t emb = erb * cc / 4;
  std::vector<std::pair<std::string, std::vector<Dim>>> facts;
  std::vector<std::string> outputs;
  switch (which) {
    case DfNet::Encoder:
      facts = {{"feat_erb", {d(ch), d(1), S, d(erb)}}, {"feat_spec", {d(ch), d(2), S, d(df)}}};
      // process_frame picks these by position: 0 to 3 are e0 to e3, 4 is emb, 5 is c0 and 6 is
      // lsnr. A new order here needs new indexes there.
      outputs = {"e0", "e1", "e2", "e3", "emb", "c0", "lsnr"};
      log::trace(kRunnerTarget, "Encoder input: \n feat_erb  [{}]\n feat_spec [{}]", dfn_shape_list(facts[0].second),
                 dfn_shape_list(facts[1].second));
      break;
    case DfNet::ErbDecoder:
      // This is the order in which process_frame passes the tensors. No outputs are named for this
      // network, so it keeps its own, and the first of them is taken as the mask below.
      facts = {{"emb", {d(ch), S, d(emb)}},
               {"e3", {d(ch), d(cc), S, d(erb / 4)}},
               {"e2", {d(ch), d(cc), S, d(erb / 4)}},
               {"e1", {d(ch), d(cc), S, d(erb / 2)}},
               {"e0", {d(ch), d(cc), S, d(erb)}}};
      log::trace(kRunnerTarget, "ERB decoder input: \n emb [{}]\n e3  [{}]\n e2  [{}]\n e1  [{}]\n e0  [{}]",
                 dfn_shape_list(facts[0].second), dfn_shape_list(facts[1].second), dfn_shape_list(facts[2].second),
                 dfn_shape_list(facts[3].second), dfn_shape_list(facts[4].second));
      break;
    case DfNet::DfDecoder:
      facts = {{"emb", {d(ch), S, d(emb)}}, {"c0", {d(ch), d(cc), S, d(df)}}};
      outputs = {"coefs"};
      break;
  }
  std::vector<std::string> names;
  for (size_t k = 0; k < facts.size(); ++k) {
    // Shapes are set by index while select_inputs goes by name, so the order of facts has to fit
    // the model's own inputs as well as the arrays handed to run().
    if (auto r = m->set_input_fact(k, facts[k].second); !r) return std::unexpected(r.error());
    names.push_back(facts[k].first);
  }
  if (auto r = m->select_inputs(names); !r) return std::unexpected(r.error());
  if (!outputs.empty())
    if (auto r = m->select_outputs(outputs); !r) return std::unexpected(r.error());
  if (auto r = m->into_typed(); !r) return std::unexpected(r.error());
  if (which == DfNet::Encoder) log::debug(kRunnerTarget, "Init encoder");
  if (which == DfNet::DfDecoder) log::debug(kRunnerTarget, "Init DF decoder");
  if (auto r = m->into_streaming(); !r) return std::unexpected(r.error());
  if (which == DfNet::ErbDecoder) {
    log::debug(kRunnerTarget, "Init ERB decoder");
    const auto outs = m->outputs();
    if (outs.empty()) return media_fail("the ERB decoder has no output");
    const std::string mask = outs[0];
    std::string selected = mask;
    const auto reduction = MaskReduction(p.mask_reduction);
    // Either reduction works along axis 0, the channels, and leaves one row of gains for all of
    // them. process_frame recognises this by the row count and gives every channel row 0.
    if (reduction == MaskReduction::Max) {
      if (auto r = m->add_reduce("reduce_mask_max", dfn_engine::Reduction::Max, mask, {0}); !r)
        return std::unexpected(r.error());
      selected = "reduce_mask_max";
    } else if (reduction != MaskReduction::None) {
      // The mean is built as a sum times a constant: gains of 0.4 and 0.8 from two channels add up
      // to 1.2, and 1.2 * 1/2 = 0.6.
      if (auto r = m->add_reduce("reduce_mask_sum", dfn_engine::Reduction::Sum, mask, {0}); !r)
        return std::unexpected(r.error());
      Tensor inv = Tensor::zeros({1, 1, 1, 1});
      inv.f[0] = 1.0f / float(p.channels);
      if (auto r = m->add_const("ch", inv); !r) return std::unexpected(r.error());
      if (auto r = m->add_mul("reduce_mask_div_ch", "reduce_mask_sum", "ch"); !r) return std::unexpected(r.error());
      selected = "reduce_mask_div_ch";
    }
    if (auto r = m->set_outputs({selected}); !r) return std::unexpected(r.error());
  }
  if (auto r = m->optimize(); !r) return std::unexpected(r.error());
  auto plan = m->into_plan();
  if (!plan) return std::unexpected(plan.error());
  return std::unique_ptr<DfNetwork>(std::make_unique<EngineNetwork>(std::move(*plan)));
}

// Reads the rate, sizes and band counts from the runner, so those fields must be filled in before
// the call. The start values of both normalisations are set here, once for each state, and not
// again for each frame.
MediaResult<DfState> dfn_new_state(const DfModelRunner& r) {
  auto s = DfState::create(r.sr, r.fft_size, r.hop_size, r.nb_erb, r.min_nb_erb_freqs);
  if (!s) return std::unexpected(s.error());
  s->init_mean_norm_state();
  s->init_unit_norm_state(r.nb_df);
  return s;
}

}  // namespace

// Takes networks that are ready to run and becomes their owner, so a runner can be built around
// any DfNetwork and not just the engine's. The configuration is copied field by field before the
// first DfState is made, because dfn_new_state reads it from the runner.
MediaResult<DfModelRunner> deepfilternet_runner_new(const DfConfig& c, const DfRuntimeParams& p,
                                                    std::unique_ptr<DfNetwork> encoder,
                                                    std::unique_ptr<DfNetwork> erb_decoder,
                                                    std::unique_ptr<DfNetwork> df_decoder) {
  if (p.channels == 0) return media_fail("the networks need at least one channel");
  DfModelRunner r;
  r.encoder = std::move(encoder);
  r.erb_decoder = std::move(erb_decoder);
  r.df_decoder = std::move(df_decoder);
  r.attenuation_limit = df_attenuation_limit(p.attenuation_limit_db);
  r.lookahead = c.lookahead;
  log::debug(kRunnerTarget, "Running with model type {} lookahead {}", c.model, r.lookahead);
  r.df_lookahead = c.df_lookahead;
  r.conv_lookahead = c.conv_lookahead;
  r.sr = c.sr;
  r.channels = p.channels;
  r.fft_size = c.fft_size;
  r.hop_size = c.hop_size;
  r.nb_erb = c.nb_erb;
  r.min_nb_erb_freqs = c.min_nb_erb_freqs;
  r.nb_df = c.nb_df;
  r.n_freqs = c.n_freqs;
  r.df_order = c.df_order;
  r.post_filter_beta = p.post_filter_beta;
  r.norm_alpha = c.norm_alpha;
  r.lsnr_min_db = p.lsnr_min_db;
  r.lsnr_max_erb_db = p.lsnr_max_erb_db;
  r.lsnr_max_df_db = p.lsnr_max_df_db;
  r.post_filter = p.post_filter;
  r.mask_reduction = p.mask_reduction == 0 ? MaskReduction::None
                     : p.mask_reduction == 1 ? MaskReduction::Max
                                             : MaskReduction::Mean;
  auto first = dfn_new_state(r);
  if (!first) return std::unexpected(first.error());
  // One state is made here; init_runner_buffers adds the others up to the channel count.
  r.df_states.push_back(std::move(*first));
  if (auto b = init_runner_buffers(r); !b) return std::unexpected(b.error());
  return r;
}

MediaResult<DfModelRunner> deepfilternet_model_load(DfModelArchive archive, const DfRuntimeParams& params) {
  // The configuration is checked before any network is prepared, so a wrong archive costs little.
  auto config = df_config_from(archive.config);
  if (!config) return std::unexpected(config.error());
  if (config->hop_size != 480)
    return media_fail(fmt::format("the model's hop_size is {}; the filter runs hops of 480 samples", config->hop_size));
  // Tested here as well as in deepfilternet_runner_new, so that no network is prepared in vain.
  if (params.channels == 0) return media_fail("the networks need at least one channel");
  auto enc = dfn_prepare(archive.enc, DfNet::Encoder, *config, params);
  if (!enc) return std::unexpected(enc.error().wrap("Could not prepare the encoder"));
  // Swapping with an empty vector gives the memory back at once, where clear() would keep the
  // capacity. The raw bytes of one network are thus gone before the next is prepared.
  std::vector<uint8_t>().swap(archive.enc);
  auto erb = dfn_prepare(archive.erb_dec, DfNet::ErbDecoder, *config, params);
  if (!erb) return std::unexpected(erb.error().wrap("Could not prepare the ERB decoder"));
  std::vector<uint8_t>().swap(archive.erb_dec);
  auto df = dfn_prepare(archive.df_dec, DfNet::DfDecoder, *config, params);
  if (!df) return std::unexpected(df.error().wrap("Could not prepare the DF decoder"));
  std::vector<uint8_t>().swap(archive.df_dec);
  return deepfilternet_runner_new(*config, params, std::move(*enc), std::move(*erb), std::move(*df));
}

// Both histories start out full of zero frames, so process_frame can use fixed positions from its
// first call. With df_order 5 and both look-aheads 2, history y holds 5 + 2 = 7 frames and history
// x holds 5. States that already exist are kept and only missing ones are added, so a repeated
// call clears the histories but does not restart the states.
MediaResult<void> init_runner_buffers(DfModelRunner& r) {
  const size_t frame = size_t(r.channels * r.n_freqs);
  r.spectrum_history_y.assign(size_t(r.df_order + r.conv_lookahead), DfSpectrum(frame));
  r.spectrum_history_x.assign(size_t(std::max(r.df_order, r.lookahead)), DfSpectrum(frame));
  while (r.df_states.size() < r.channels) {
    auto s = dfn_new_state(r);
    if (!s) return std::unexpected(s.error());
    r.df_states.push_back(std::move(*s));
  }
  r.spectrum_buf.assign(frame, {});
  r.feat_erb_buf = Tensor::zeros({int64_t(r.channels), 1, 1, int64_t(r.nb_erb)});
  r.feat_spec_buf = Tensor::zeros({int64_t(r.channels), 1, int64_t(r.nb_df), 2});
  return {};
}

// Copies field by field, because the networks sit behind owning pointers and have to go through
// clone(). A field added to DfModelRunner must be added here too, or the copy keeps its default
// value. The histories, states and idle count come along, so the copy continues from the same
// point in the signal instead of starting afresh.
DfModelRunner clone_runner(const DfModelRunner& r) {
  DfModelRunner c;
  c.encoder = r.encoder ? r.encoder->clone() : nullptr;
  c.erb_decoder = r.erb_decoder ? r.erb_decoder->clone() : nullptr;
  c.df_decoder = r.df_decoder ? r.df_decoder->clone() : nullptr;
  c.feat_erb_buf = r.feat_erb_buf;
  c.feat_spec_buf = r.feat_spec_buf;
  c.df_states = r.df_states;
  c.spectrum_buf = r.spectrum_buf;
  c.spectrum_history_y = r.spectrum_history_y;
  c.spectrum_history_x = r.spectrum_history_x;
  c.attenuation_limit = r.attenuation_limit;
  c.lookahead = r.lookahead;
  c.df_lookahead = r.df_lookahead;
  c.conv_lookahead = r.conv_lookahead;
  c.sr = r.sr;
  c.channels = r.channels;
  c.fft_size = r.fft_size;
  c.hop_size = r.hop_size;
  c.nb_erb = r.nb_erb;
  c.min_nb_erb_freqs = r.min_nb_erb_freqs;
  c.nb_df = r.nb_df;
  c.n_freqs = r.n_freqs;
  c.df_order = r.df_order;
  c.idle_frames = r.idle_frames;
  c.post_filter_beta = r.post_filter_beta;
  c.norm_alpha = r.norm_alpha;
  c.lsnr_min_db = r.lsnr_min_db;
  c.lsnr_max_erb_db = r.lsnr_max_erb_db;
  c.lsnr_max_df_db = r.lsnr_max_df_db;
  c.post_filter = r.post_filter;
  c.mask_reduction = r.mask_reduction;
  return c;
}

// Replaces the lowest nb_df bins of each channel in out by a weighted sum of the same bin over the
// first df_order frames of the history, oldest first. Higher bins of out are left as they came,
// which lets process_frame keep its masked values there. Frames are expected to be of equal size,
// as init_runner_buffers makes them; a history shorter than df_order just adds fewer terms.
MediaResult<void> deep_filter(const std::deque<DfSpectrum>& history, std::span<const std::complex<float>> coefs,
                              uint64_t nb_df, uint64_t df_order, uint64_t n_freqs, DfSpectrum& out) {
  if (history.empty()) return media_fail("the deep filter needs frames");
  const size_t ch = history.back().size() / size_t(n_freqs);
  if (coefs.size() != ch * nb_df * df_order || out.size() != ch * n_freqs || nb_df > n_freqs)
    return media_fail("the deep filter's coefficients do not match the spectrum");
  // The sums below add onto out, so the bins to be filtered must start at zero.
  for (size_t c = 0; c < ch; ++c) std::fill_n(out.begin() + long(c * n_freqs), nb_df, std::complex<float>{});
  size_t i = 0;
  for (auto it = history.begin(); it != history.end() && i < df_order; ++it, ++i) {
    const DfSpectrum& x = *it;
    for (size_t c = 0; c < ch; ++c)
      for (size_t f = 0; f < nb_df; ++f) {
        const std::complex<float> a = x[c * n_freqs + f];
        // Coefficients are ordered by channel, bin and then frame: for channel 0, bin 3 and frame
        // 2 with df_order 5 the index is 3 * 5 + 2 = 17.
        const std::complex<float> w = coefs[(c * nb_df + f) * df_order + i];
        std::complex<float>& o = out[c * n_freqs + f];
        o = {o.real() + (a.real() * w.real() - a.imag() * w.imag()), o.imag() + (a.real() * w.imag() + a.imag() * w.real())};
      }
  }
  return {};
}

// Pushes down further the bins that were already reduced a lot and spares the others. With g the
// ratio of enhanced to noisy magnitude, the factor comes to (1 + beta) / (1 + beta / sin(g * pi /
// 2)^2). For beta 0.02 that is 1 at g = 1, about 0.98 at g = 0.5 and about 0.56 at g = 0.1.
void apply_post_filter(std::span<const std::complex<float>> noisy, std::span<std::complex<float>> enhanced,
                       float beta) {
  // Works on whole groups of four values; with 481 bins the first 480 are filtered and the last
  // one keeps its value.
  const size_t groups = std::min(noisy.size() / 4, enhanced.size() / 4);
  const float half_pi = std::numbers::pi_v<float> * 0.5f;
  for (size_t k = 0; k < groups * 4; ++k) {
    const std::complex<float> x = noisy[k];
    std::complex<float>& e = enhanced[k];
    float g = std::hypot(e.real(), e.imag()) / (std::hypot(x.real(), x.imag()) + 1e-12f);
    g = std::isnan(g) ? 1.0f : std::min(g, 1.0f);
    // Without this floor a bin enhanced to zero would give g_sin = 0 and a division of 0 by 0.
    g = std::max(g, 1e-12f);
    const float g_sin = g * std::sin(g * half_pi);
    const float q = g / g_sin;
    const float pf = ((1.0f + beta) * g / (1.0f + beta * q * q)) / g;
    e = {e.real() * pf, e.imag() * pf};
  }
}

// Samples are laid out channel after channel, one hop each, not interleaved. The result is the
// encoder's lsnr, or a fixed value on the two paths that skip the encoder: -15 for a silenced
// frame and 35 for a pass-through. The numbered steps depend on their order, since the histories
// must hold the new frame before anything is picked from them.
MediaResult<float> process_frame(DfModelRunner& r, std::span<const float> noisy, std::span<float> enhanced) {
  const size_t ch = size_t(r.channels), hop = size_t(r.hop_size), nf = size_t(r.n_freqs);
  if (noisy.size() != ch * hop || enhanced.size() != ch * hop)
    return media_fail(fmt::format("a frame holds {} samples, not {}", ch * hop, noisy.size()));
  // 1. Quiet frames.
  float e = 0.0f, mx = 0.0f;
  for (float v : noisy) {
    e += v * v;
    mx = std::max(mx, std::abs(v));
  }
  const float ms = e / float(ch * hop);
  // For samples within -1 and 1, a mean square of 1e-7 lies 70 dB below full scale.
  if (ms < 1e-7f) {
    // The count goes up here and once more in step 12 if the frame gets no mask, while a mask sets
    // it back to 0. Quiet frames without a mask after a count of 0 leave it at 2, 4 and 6, and the
    // fourth raises it to 7 and is silenced. That exit comes before the analysis, so histories and
    // networks stay as they are meanwhile.
    ++r.idle_frames;
    if (r.idle_frames > 5) {
      std::fill(enhanced.begin(), enhanced.end(), 0.0f);
      return -15.0f;
    }
  } else {
    r.idle_frames = 0;
  }
  // 2.
  if (mx > 0.9999f && log::enabled(log::Level::Warn))
    log::warn(kRunnerTarget, "Possible clipping detected ({:.3f}).", mx);
  // 3-5. Analysis into both histories; the oldest frames' storage is reused.
  DfSpectrum old_y, old_x;
  // One frame leaves each history for the one that is pushed below, so the lengths stay constant
  // and the fixed positions used later remain valid.
  if (!r.spectrum_history_y.empty()) {
    old_y = std::move(r.spectrum_history_y.front());
    r.spectrum_history_y.pop_front();
  }
  if (!r.spectrum_history_x.empty()) {
    old_x = std::move(r.spectrum_history_x.front());
    r.spectrum_history_x.pop_front();
  }
  for (size_t c = 0; c < ch; ++c)
    r.df_states[c].frame_analysis(noisy.subspan(c * hop, hop), std::span(r.spectrum_buf).subspan(c * nf, nf));
  old_y.assign(r.spectrum_buf.begin(), r.spectrum_buf.end());
  old_x.assign(r.spectrum_buf.begin(), r.spectrum_buf.end());
  r.spectrum_history_y.push_back(std::move(old_y));
  r.spectrum_history_x.push_back(std::move(old_x));
  // 6.
  if (r.attenuation_limit && *r.attenuation_limit == 1.0f) {
    // The exact comparison works because df_attenuation_limit returns the literal 1 for this case.
    // The copy is the current hop itself, so this path has no look-ahead delay.
    std::copy(noisy.begin(), noisy.end(), enhanced.begin());
    return 35.0f;
  }
  // 7. Features.
  const size_t erb = size_t(r.nb_erb), df = size_t(r.nb_df);
  if (df > nf) return media_fail("nb_df is larger than the spectrum");
  std::vector<std::complex<float>> cplx(df);
  for (size_t c = 0; c < ch; ++c) {
    const auto row = std::span<const std::complex<float>>(r.spectrum_buf).subspan(c * nf, nf);
    r.df_states[c].feat_erb(row, r.norm_alpha, std::span(r.feat_erb_buf.f).subspan(c * erb, erb));
    r.df_states[c].feat_cplx(row.first(df), r.norm_alpha, cplx);
    for (size_t k = 0; k < df; ++k) {
      r.feat_spec_buf.f[(c * df + k) * 2] = cplx[k].real();
      r.feat_spec_buf.f[(c * df + k) * 2 + 1] = cplx[k].imag();
    }
  }
  // 8. Encoder, with the complex features as [channels, 2, 1, nb_df].
  Tensor spec = Tensor::zeros({int64_t(ch), 2, 1, int64_t(df)});
  for (size_t c = 0; c < ch; ++c)
    for (size_t k = 0; k < df; ++k) {
      // The pairs of real and imaginary values are split into two planes. With nb_df 96, bin 5 of
      // channel 0 moves from positions 10 and 11 to positions 5 and 96 + 5 = 101.
      spec.f[(c * 2) * df + k] = r.feat_spec_buf.f[(c * df + k) * 2];
      spec.f[(c * 2 + 1) * df + k] = r.feat_spec_buf.f[(c * df + k) * 2 + 1];
    }
  const Tensor* enc_in[] = {&r.feat_erb_buf, &spec};
  auto enc = r.encoder->run(enc_in);
  if (!enc) return std::unexpected(enc.error());
  if (enc->size() != 7) return media_fail(fmt::format("the encoder gave {} outputs, not 7", enc->size()));
  auto& eo = *enc;
  if (eo[6].f.size() != 1) return media_fail("the encoder's lsnr is not a single value");
  const float lsnr = eo[6].f[0];
  // 9. Stages.
  const bool stage1 = !(lsnr < r.lsnr_min_db) && !(r.lsnr_max_erb_db < lsnr);
  // For limits of -10, 30 and 20 dB as an example, an lsnr of 10 runs both stages, 25 runs the
  // mask alone, 35 runs neither and -12 takes the zero mask below. Values equal to a limit still
  // count as inside, and so does NaN, because the tests are negated.
  const bool stage2 = stage1 && !(lsnr > r.lsnr_max_df_db);
  log::trace(kRunnerTarget, "Enhancing frame with lsnr {:5.1f} dB. Applying stage 1: {} and stage 2: {}.", lsnr, stage1,
             stage2);
  // 10. Mask.
  std::optional<std::vector<float>> mask;
  size_t mask_rows = 0;
  if (stage1) {
    const Tensor* dec_in[] = {&eo[4], &eo[3], &eo[2], &eo[1], &eo[0]};
    // A decoder runs only on frames that need it; on the others its stream state stays as the last
    // run left it.
    auto m = r.erb_decoder->run(dec_in);
    if (!m) return std::unexpected(m.error());
    if (m->size() != 1) return media_fail("the ERB decoder gave more than one output");
    const Tensor& mt = (*m)[0];
    if (mt.rank() != 4 || mt.shape[1] != 1 || mt.shape[2] != 1 || mt.shape[3] != int64_t(erb))
      return media_fail(fmt::format("the ERB mask has shape {}, not [rows, 1, 1, {}]", dfn_engine::shape_text(mt), erb));
    mask_rows = size_t(mt.shape[0]);
    mask = mt.f;
  } else if (lsnr < r.lsnr_min_db) {
    // Below the lower limit no decoder is asked: gains of zero silence every band, and what can
    // still be heard comes from the attenuation limit's share of the noisy frame.
    mask_rows = ch;
    mask = std::vector<float>(ch * erb, 0.0f);
  }
  // 11. Coefficients.
  std::vector<std::complex<float>> coefs;
  if (stage2) {
    const Tensor* dec_in[] = {&eo[4], &eo[5]};
    auto cf = r.df_decoder->run(dec_in);
    if (!cf) return std::unexpected(cf.error());
    if (cf->size() != 1) return media_fail("the DF decoder gave more than one output");
    const Tensor& ct = (*cf)[0];
    // Two floats for each coefficient: one channel, 96 bins and df_order 5 need 96 * 5 * 2 = 960
    // values.
    const size_t want = size_t(r.spectrum_buf.size() / nf) * df * size_t(r.df_order) * 2;
    if (ct.f.size() != want)
      return media_fail(fmt::format("the DF coefficients have shape {}, which does not fit [{}, {}, {}, 2]",
                                    dfn_engine::shape_text(ct), ch, df, r.df_order));
    coefs.resize(want / 2);
    for (size_t k = 0; k < coefs.size(); ++k) coefs[k] = {ct.f[2 * k], ct.f[2 * k + 1]};
  }
  // 12. The frame being enhanced now.
  DfSpectrum& current = r.spectrum_history_y[size_t(r.df_order - 1)];
  // The gains change the frame inside history y itself. Each analysed hop moves the history on by
  // one, so a frame stands at this position for a single call and cannot be scaled twice. With
  // df_order 5 and conv_lookahead 2 it is index 4 of 7, two hops behind the newest.
  if (mask) {
    for (size_t c = 0; c < ch; ++c) {
      const size_t row = mask_rows < ch ? 0 : c;
      // The widths can come from the first state for all channels, because every state is created
      // with the same band layout.
      apply_band_gains(std::span(current).subspan(c * nf, nf), std::span<const float>(*mask).subspan(row * erb, erb),
                       r.df_states[0].erb_widths());
    }
    r.idle_frames = 0;
  } else {
    ++r.idle_frames;
  }
  // 13-14.
  r.spectrum_buf = current;
  // Only the low bins are replaced; those from nb_df up keep the masked values just copied. The
  // filter reads history x, which never receives gains, so it works on the noisy spectra. With
  // df_order 5 and look-aheads of 2 it spans the reference frame, two older and two newer ones.
  if (stage2)
    if (auto d = deep_filter(r.spectrum_history_x, coefs, r.nb_df, r.df_order, r.n_freqs, r.spectrum_buf); !d)
      return std::unexpected(d.error());
  // 15. The noisy frame as old as the one enhanced.
  const DfSpectrum& reference =
      r.spectrum_history_x[size_t(std::max(r.lookahead, r.df_order) - r.lookahead - 1)];
  // 16-17.
  if (stage1 && r.post_filter) apply_post_filter(reference, r.spectrum_buf, r.post_filter_beta);
  // Blends noisy signal back in so that no bin falls further than the limit: with a share of 0.1,
  // a bin enhanced to 0 comes out at a tenth of its noisy value, 20 dB down.
  if (r.attenuation_limit) {
    const float lim = *r.attenuation_limit;
    for (size_t k = 0; k < r.spectrum_buf.size(); ++k) {
      const auto en = r.spectrum_buf[k], no = reference[k];
      r.spectrum_buf[k] = {en.real() * (1.0f - lim) + no.real() * lim, en.imag() * (1.0f - lim) + no.imag() * lim};
    }
  }
  // 18. Synthesis.
  std::vector<std::complex<float>> row(nf);
  // Each channel is synthesised by the same state that analysed it.
  for (size_t c = 0; c < ch; ++c) {
    std::copy_n(r.spectrum_buf.begin() + long(c * nf), nf, row.begin());
    r.df_states[c].frame_synthesis(row, enhanced.subspan(c * hop, hop));
  }
  return lsnr;
}

}  // namespace ostrel::audio_filters
