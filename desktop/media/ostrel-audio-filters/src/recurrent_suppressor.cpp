/*
 * Suppresses noise in a stream, one block at a time. suppress_frame high-passes the block into a
 * history buffer, and analyse takes the spectrum of the newest window and of one a pitch period
 * earlier, reducing both to bands and a feature vector. The network turns the features into band
 * gains, which scale the spectrum after the earlier period has been blended in, and overlap-add
 * returns it to samples. SuppressorFrameState holds the buffers, histories, gains and network
 * state, so each stream needs its own and must deliver its blocks in order.
 */
#include "ostrel/audio_filters/recurrent_suppressor.hpp"

extern "C" {
#include <libavutil/tx.h>
}

#include <algorithm>
#include <cmath>

#include "ostrel/log/fatal.hpp"

namespace ostrel::audio_filters {

namespace {

// Edges count groups of four bins, so the last edge, 100, is bin 400. Bins from there up belong to
// no band.
constexpr std::array<size_t, kSuppressorBands> kBandEdges = {0,  1,  2,  3,  4,  5,  6,  7,  8,  10, 12,
                                                             14, 16, 20, 24, 28, 34, 40, 48, 60, 78, 100};

struct SuppressorTables {
  std::array<float, kSuppressorWindow> window{};
  std::array<float, kSuppressorBands * kSuppressorBands> dct{};
  float window_norm = 0.0f;
};

const SuppressorTables& tables() {
  static const SuppressorTables t = [] {
    SuppressorTables s;
    for (size_t i = 0; i < kSuppressorFrame; ++i) {
      const double q = std::sin(M_PI * (double(i) + 0.5) / double(kSuppressorWindow));
      // The squares of this window at i and at i plus half a window add up to 1. Windowing once
      // before and once after the transform therefore overlaps back to unity gain.
      s.window[i] = float(std::sin(0.5 * M_PI * q * q));
      s.window[kSuppressorWindow - 1 - i] = s.window[i];
    }
    for (size_t n = 0; n < kSuppressorBands; ++n)
      for (size_t k = 0; k < kSuppressorBands; ++k) {
        float v = float(std::cos((double(n) + 0.5) * double(k) * M_PI / double(kSuppressorBands)));
        // Together with the factor 0.3015, the square root of 2/22, this makes the transform
        // orthonormal.
        if (k == 0) v *= 0.70710677f;
        s.dct[n * kSuppressorBands + k] = v;
      }
    float sum = 0.0f;
    for (float w : s.window) sum += w * w;
    s.window_norm = 1.0f / sum;
    return s;
  }();
  return t;
}

using Spectrum = std::array<std::complex<float>, kSuppressorBins>;
using Bands = std::array<float, kSuppressorBands>;

Bands band_correlation(const Spectrum& a, const Spectrum& b) {
  Bands v{};
  for (size_t i = 0; i + 1 < kSuppressorBands; ++i) {
    const size_t s = 4 * (kBandEdges[i + 1] - kBandEdges[i]);
    const size_t start = 4 * kBandEdges[i];
    for (size_t j = 0; j < s; ++j) {
      const std::complex<float> x = a[start + j], y = b[start + j];
      const float p = x.real() * y.real() + x.imag() * y.imag();
      // Each bin is shared between two neighbouring bands. Between edges 8 and 10 there are 8 bins
      // from bin 32, so bin 34 gives 0.75 to the lower band and 0.25 to the upper.
      const float f = float(j) / float(s);
      v[i] += (1.0f - f) * p;
      v[i + 1] += f * p;
    }
  }
  // The outermost bands collect from one side only, so they are doubled to match the others.
  v[0] *= 2.0f;
  v[kSuppressorBands - 1] *= 2.0f;
  return v;
}

std::array<float, kSuppressorBins> interpolate_bands(const Bands& v) {
  // Bins above the last edge keep 0, so whatever is multiplied by the result is muted there.
  std::array<float, kSuppressorBins> g{};
  for (size_t i = 0; i + 1 < kSuppressorBands; ++i) {
    const size_t s = 4 * (kBandEdges[i + 1] - kBandEdges[i]);
    const size_t start = 4 * kBandEdges[i];
    for (size_t j = 0; j < s; ++j) {
      const float f = float(j) / float(s);
      g[start + j] = (1.0f - f) * v[i] + f * v[i + 1];
    }
  }
  return g;
}

Bands dct(const Bands& in) {
  const auto& t = tables().dct;
  Bands out{};
  for (size_t k = 0; k < kSuppressorBands; ++k) {
    float sum = 0.0f;
    for (size_t n = 0; n < kSuppressorBands; ++n) sum += in[n] * t[n * kSuppressorBands + k];
    out[k] = float(double(sum) * 0.30151134457776363);
  }
  return out;
}

void forward_windowed(SuppressorFrameState& st, const float* from, Spectrum& out) {
  SpectralAnalysisState& a = st.analysis;
  const auto& t = tables();
  for (size_t n = 0; n < kSuppressorWindow; ++n) a.transform_buffer[n] = from[n] * t.window[n];
  st.transform.forward(a.transform_buffer, out);
  for (auto& c : out) c *= t.window_norm;
}

// The block analysis; false for a silent block.
bool analyse(SuppressorFrameState& st) {
  SpectralAnalysisState& a = st.analysis;
  forward_windowed(st, a.pitch_buffer.data() + (kPitchBuffer - kSuppressorWindow), a.spectrum);
  a.band_energy = band_correlation(a.spectrum, a.spectrum);
  const unsigned period = a.pitch_tracker.track(a.pitch_buffer);
  // The same window taken one period earlier. It starts at 1728 - 960 - period, which stays inside
  // the buffer for periods up to 768.
  forward_windowed(st, a.pitch_buffer.data() + (kPitchBuffer - kSuppressorWindow - period), a.pitch_spectrum);
  a.pitch_band_energy = band_correlation(a.pitch_spectrum, a.pitch_spectrum);
  a.pitch_correlation = band_correlation(a.spectrum, a.pitch_spectrum);
  for (size_t b = 0; b < kSuppressorBands; ++b)
    a.pitch_correlation[b] /= std::sqrt(0.001f + a.band_energy[b] * a.pitch_band_energy[b]);
  const Bands pc = dct(a.pitch_correlation);
  auto& f = a.features;
  for (size_t i = 0; i < 6; ++i) f[34 + i] = pc[i];
  f[34] -= 1.3f;
  f[35] -= 0.9f;
  f[40] = 0.01f * (float(period) - 300.0f);

  Bands ly{};
  float log_max = -2.0f, follow = -2.0f, energy = 0.0f;
  for (size_t b = 0; b < kSuppressorBands; ++b) {
    float v = std::log10(0.01f + a.band_energy[b]);
    // A band may lie at most 1.5 below its lower neighbour and 7 below the highest so far. After a
    // band at 3, an empty one with log -2 is raised to 1.5.
    v = std::max(log_max - 7.0f, std::max(follow - 1.5f, v));
    ly[b] = v;
    follow = v;
    log_max = std::max(log_max, v);
    energy += a.band_energy[b];
  }
  // This return comes before the cepstral history is touched, so silent blocks leave no trace in
  // it.
  if (energy < 0.04f) {
    f.fill(0.0f);
    return false;
  }
  const Bands cep = dct(ly);
  for (size_t i = 0; i < kSuppressorBands; ++i) f[i] = cep[i];
  f[0] -= 12.0f;
  f[1] -= 4.0f;
  auto& history = a.cepstral_history;
  const size_t at = a.history_index;
  // The history needs the plain coefficients, so they are stored before the first six features are
  // replaced by sums over three blocks.
  for (size_t i = 0; i < kSuppressorBands; ++i) history[at][i] = f[i];
  const auto& c0 = history[at];
  // Adding 7 or 6 modulo 8 steps back one or two blocks in the ring without going negative.
  const auto& c1 = history[(at + 7) % 8];
  const auto& c2 = history[(at + 6) % 8];
  a.history_index = (at + 1) % 8;
  for (size_t i = 0; i < 6; ++i) {
    f[i] = c0[i] + c1[i] + c2[i];
    f[22 + i] = c0[i] - c2[i];
    f[28 + i] = c0[i] - 2.0f * c1[i] + c2[i];
  }
  float variability = 0.0f;
  for (size_t i = 0; i < 8; ++i) {
    // Finds the squared distance from each stored block to its nearest other one. The average over
    // the eight is the variability feature.
    float least = 1e15f;
    for (size_t j = 0; j < 8; ++j) {
      if (j == i) continue;
      float d = 0.0f;
      for (size_t k = 0; k < kSuppressorBands; ++k) {
        const float e = history[i][k] - history[j][k];
        d += e * e;
      }
      least = std::min(least, d);
    }
    variability += least;
  }
  f[41] = variability * 0.125f - 2.1f;
  return true;
}

void pitch_enhance(SpectralAnalysisState& a, const Bands& g) {
  Bands r{};
  for (size_t b = 0; b < kSuppressorBands; ++b) {
    const float exp = a.pitch_correlation[b];
    // The more a band's pitch correlation exceeds its gain, the more of the earlier period is
    // mixed in. With 0.5 against a gain of 0.8, this is 0.09 / 0.481 = 0.187, whose root is 0.43.
    float v = exp > g[b] ? 1.0f : exp * exp * (1.0f - g[b] * g[b]) / (0.001f + g[b] * g[b] * (1.0f - exp * exp));
    // A NaN becomes 0 here, because std::max returns its first argument when the comparison is
    // false.
    v = std::sqrt(std::min(1.0f, std::max(0.0f, v)));
    r[b] = v * std::sqrt(a.band_energy[b] / (1e-8f + a.pitch_band_energy[b]));
  }
  const auto rf = interpolate_bands(r);
  for (size_t k = 0; k < kSuppressorBins; ++k) a.spectrum[k] += rf[k] * a.pitch_spectrum[k];
  const Bands enhanced = band_correlation(a.spectrum, a.spectrum);
  Bands norm{};
  // Adding the earlier period raised the band energies, so each band is scaled back to what it had
  // before.
  for (size_t b = 0; b < kSuppressorBands; ++b) norm[b] = std::sqrt(a.band_energy[b] / (1e-8f + enhanced[b]));
  const auto nf = interpolate_bands(norm);
  for (size_t k = 0; k < kSuppressorBins; ++k) a.spectrum[k] *= nf[k];
}

}  // namespace

struct RealTransform::Impl {
  AVTXContext* forward = nullptr;
  AVTXContext* inverse = nullptr;
  av_tx_fn forward_fn = nullptr;
  av_tx_fn inverse_fn = nullptr;
};

RealTransform::RealTransform() : impl_(new Impl) {
  const float scale = 1.0f;
  // AV_TX_UNALIGNED is needed because the spans passed in carry no alignment guarantee.
  if (av_tx_init(&impl_->forward, &impl_->forward_fn, AV_TX_FLOAT_RDFT, 0, int(kSuppressorWindow), &scale,
                 AV_TX_UNALIGNED) < 0 ||
      av_tx_init(&impl_->inverse, &impl_->inverse_fn, AV_TX_FLOAT_RDFT, 1, int(kSuppressorWindow), &scale,
                 AV_TX_UNALIGNED) < 0)
    ostrel::fatal("the 960-point real transform could not be set up");
}

RealTransform::~RealTransform() {
  av_tx_uninit(&impl_->forward);
  av_tx_uninit(&impl_->inverse);
  delete impl_;
}

void RealTransform::forward(std::span<float, kSuppressorWindow> in,
                            std::span<std::complex<float>, kSuppressorBins> out) {
  impl_->forward_fn(impl_->forward, out.data(), in.data(), sizeof(AVComplexFloat));
}

// The transform uses its input as working space, so callers must not expect `in` to survive.
void RealTransform::inverse(std::span<std::complex<float>, kSuppressorBins> in,
                            std::span<float, kSuppressorWindow> out) {
  impl_->inverse_fn(impl_->inverse, out.data(), in.data(), sizeof(AVComplexFloat));
}

float suppress_frame(SuppressorFrameState& st, std::span<const float, kSuppressorFrame> input,
                     std::span<float, kSuppressorFrame> output) {
  SpectralAnalysisState& a = st.analysis;
  const auto& t = tables();
  // 1-2. The pitch buffer moves on by a block; the block comes in high-passed.
  std::copy(a.pitch_buffer.begin() + kSuppressorFrame, a.pitch_buffer.end(), a.pitch_buffer.begin());
  float* fresh = a.pitch_buffer.data() + (kPitchBuffer - kSuppressorFrame);
  float m0 = a.highpass_memory[0], m1 = a.highpass_memory[1];
  for (size_t i = 0; i < kSuppressorFrame; ++i) {
    const double x = input[i];
    // Second-order high-pass whose two memories carry over between blocks. The input weights 1,
    // -2, 1 sum to zero, which removes any constant offset.
    const double y = x + double(m0);
    m0 = float(y * double(1.99599f) - 2.0 * x + double(m1));
    m1 = float(y * -double(0.996f) + x);
    fresh[i] = float(y);
  }
  a.highpass_memory = {m0, m1};

  float vad = 0.0f;
  // On a silent block the network and last_gains stand still, the spectrum goes to synthesis
  // unscaled and the result is 0.
  if (analyse(st)) {
    Bands g{};
    evaluate_network(st.network, a.features, g, vad);
    // Must precede the gains: it restores the original band energies and would otherwise undo
    // them.
    pitch_enhance(a, g);
    for (size_t b = 0; b < kSuppressorBands; ++b) {
      // A gain can fall by at most 40 percent per block, such as 1.0, 0.6, 0.36, so the ends of
      // sounds fade out.
      const float floor = 0.6f * st.last_gains[b];
      g[b] = std::isnan(g[b]) ? floor : std::max(g[b], floor);
      st.last_gains[b] = g[b];
    }
    const auto gf = interpolate_bands(g);
    for (size_t k = 0; k < kSuppressorBins; ++k) a.spectrum[k] *= gf[k];
  }
  // 9. Synthesis by overlap-add.
  Spectrum bins = a.spectrum;
  st.transform.inverse(bins, a.transform_buffer);
  // The unscaled transform pair multiplies by 960 and the analysis divided by 480, so 0.5 cancels
  // the remaining 2.
  for (size_t n = 0; n < kSuppressorWindow; ++n) a.transform_buffer[n] *= 0.5f * t.window[n];
  // The first half of the window belongs to the previous block, so output runs one block behind
  // input.
  for (size_t i = 0; i < kSuppressorFrame; ++i) output[i] = a.transform_buffer[i] + a.synthesis_memory[i];
  std::copy(a.transform_buffer.begin() + kSuppressorFrame, a.transform_buffer.end(), a.synthesis_memory.begin());
  return vad;
}

}  // namespace ostrel::audio_filters
