#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ostrel/audio_filters/recurrent_suppressor.hpp"
#include "suppressor_model_bytes.hpp"

namespace ostrel::audio_filters {
namespace {

// A network whose band gains are a constant: sigmoid(127 / 256) in every band.
RecurrentSuppressorModel constant_gain_model() {
  testing::ModelBytes m;
  m.layers[4].bias = 127;
  auto model = parse_suppressor_model(m.bytes());
  EXPECT_TRUE(model);
  return *model;
}

double amplitude_at(const std::vector<float>& x, size_t from, double hz) {
  std::complex<double> s = 0;
  for (size_t i = from; i < x.size(); ++i) s += double(x[i]) * std::polar(1.0, -2 * M_PI * hz * double(i) / 48000.0);
  return 2.0 * std::abs(s) / double(x.size() - from);
}

std::vector<float> run_blocks(SuppressorFrameState& st, const std::vector<float>& in, float* vad = nullptr) {
  std::vector<float> out(in.size());
  for (size_t at = 0; at + kSuppressorFrame <= in.size(); at += kSuppressorFrame) {
    const float p = suppress_frame(st, std::span<const float, kSuppressorFrame>(in.data() + at, kSuppressorFrame),
                                   std::span<float, kSuppressorFrame>(out.data() + at, kSuppressorFrame));
    if (vad) *vad = p;
  }
  return out;
}

TEST(RealTransform, ForwardThenInverseIsTheSignalTimes960) {
  RealTransform t;
  std::array<float, kSuppressorWindow> x{}, back{};
  for (size_t i = 0; i < x.size(); ++i) x[i] = float(std::sin(0.1 * double(i)) + 0.25 * std::cos(0.37 * double(i)));
  auto in = x;
  std::array<std::complex<float>, kSuppressorBins> bins{};
  t.forward(in, bins);
  // Bin 0 is the sum of the samples.
  float sum = 0;
  for (float v : x) sum += v;
  EXPECT_NEAR(bins[0].real(), sum, 1e-3);
  t.inverse(bins, back);
  for (size_t i = 0; i < x.size(); ++i) ASSERT_NEAR(back[i], 960.0f * x[i], 2e-2) << i;
}

TEST(RecurrentSuppressor, SilenceStaysSilentAndTouchesNothing) {
  SuppressorFrameState st(constant_gain_model());
  std::vector<float> zeros(480 * 5, 0.0f);
  float vad = -1;
  const auto out = run_blocks(st, zeros, &vad);
  for (float v : out) ASSERT_EQ(v, 0.0f);
  EXPECT_EQ(vad, 0.0f);
  for (float f : st.analysis.features) EXPECT_EQ(f, 0.0f);
  for (float g : st.last_gains) EXPECT_EQ(g, 0.0f);
  EXPECT_EQ(st.analysis.history_index, 0u);
}

// A steady tone through constant band gains comes out scaled by the gain, one block late; what
// lies above 20 kHz is removed.
TEST(RecurrentSuppressor, ConstantGainsScaleTheToneAndCutAbove20kHz) {
  SuppressorFrameState st(constant_gain_model());
  const float gain = 0.5f + 0.5f * tansig(0.5f * 127.0f / 256.0f);
  std::vector<float> in(480 * 60);
  for (size_t i = 0; i < in.size(); ++i) {
    const double t = double(i) / 48000.0;
    in[i] = float(32767.0 * (0.3 * std::sin(2 * M_PI * 1050 * t) + 0.1 * std::sin(2 * M_PI * 21000 * t)));
  }
  const auto out = run_blocks(st, in);
  const size_t from = 480 * 20;
  EXPECT_NEAR(amplitude_at(out, from, 1050) / (0.3 * 32767.0), gain, 0.1 * gain);
  EXPECT_LT(amplitude_at(out, from, 21000), 0.01 * 0.1 * 32767.0);
  // One block late: 10 ms is 10.5 periods of 1050 Hz, so the output follows the tone of 480
  // samples before and is in opposite phase to the tone now.
  double now = 0, late = 0;
  for (size_t i = from; i < out.size(); ++i) {
    const double t = double(i) / 48000.0;
    now += out[i] * std::sin(2 * M_PI * 1050 * t);
    late += out[i] * std::sin(2 * M_PI * 1050 * (t - 0.01));
  }
  EXPECT_GT(late, 0.0);
  EXPECT_LT(now, 0.0);
  EXPECT_NE(st.analysis.history_index, 0u);
  for (float g : st.last_gains) EXPECT_NEAR(g, gain, 1e-6);
}

}  // namespace
}  // namespace ostrel::audio_filters
