/*
 * Checks the signal-processing state of DeepFilterNet at 48 kHz with 960-point frames and a hop of
 * 480, against fixed numbers and hand-worked formulas. A spectrum here has 481 bins, and the band
 * widths divide those bins up both for the features and for the gains. Analysis and synthesis run
 * in pairs on one state, which carries samples from one hop to the next. The feature tests first
 * set the running means to their start values, because each feature call updates them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ostrel/audio_filters/deepfilternet_state.hpp"

namespace ostrel::audio_filters {
namespace {

TEST(DeepFilterNetState, ErbBandWidths) {
  struct Row {
    uint64_t nb_erb;
    std::vector<uint64_t> widths;
  };
  const Row rows[] = {
      {8, {4, 6, 12, 21, 37, 66, 120, 215}},
      {32,
       {2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 5, 5, 7, 7, 8, 10, 12, 13, 15, 18, 20, 24, 28, 31, 37, 42, 50, 56, 67}},
  };
  for (const Row& r : rows) {
    auto w = erb_band_widths(48000, 960, r.nb_erb, 2);
    ASSERT_TRUE(w);
    EXPECT_EQ(*w, r.widths) << r.nb_erb;
    uint64_t sum = 0;
    for (uint64_t v : *w) sum += v;
    // A real 960-point transform has 960 / 2 + 1 = 481 bins, and the bands must cover them without
    // gap or overlap.
    EXPECT_EQ(sum, 481u);
  }
  EXPECT_FALSE(erb_band_widths(48000, 960, 0, 2));
  // 32 bands of at least 40 bins would take 1280 bins, far more than the 481 there are.
  EXPECT_FALSE(erb_band_widths(48000, 960, 32, 40)) << "bands that cannot fit";
}

TEST(DeepFilterNetState, WindowNormAndStartValues) {
  auto s = DfState::create(48000, 960, 480, 4, 2);
  ASSERT_TRUE(s);
  const auto& w = s->window();
  EXPECT_NEAR(w[0], 4.2054917e-6f, 1e-12);
  EXPECT_EQ(w[0], w[959]);
  EXPECT_NEAR(w[240], 0.70892185f, 1e-7);
  EXPECT_EQ(w[479], 1.0f);
  EXPECT_EQ(w[480], 1.0f);
  // The squares of samples one hop apart add up to 1, so a window applied in both analysis and
  // synthesis leaves the overlapped sum at its input level.
  for (size_t i = 0; i < 480; ++i) ASSERT_NEAR(w[i] * w[i] + w[i + 480] * w[i + 480], 1.0f, 1e-6);
  // This is 1 / 960.
  EXPECT_FLOAT_EQ(s->window_norm(), 0.0010416667f);
  s->init_mean_norm_state();
  // The start values run in equal steps from -60 to -90, so four bands are 10 apart.
  EXPECT_EQ(s->mean_norm_state(), (std::vector<float>{-60, -70, -80, -90}));
  s->init_unit_norm_state(4);
  const std::vector<float> unit = s->unit_norm_state();
  // Four bins fall evenly from 0.001 to 0.0001, a step of 0.0003.
  const float expected[] = {0.001f, 0.0007f, 0.0004f, 0.0001f};
  for (size_t k = 0; k < 4; ++k) EXPECT_NEAR(unit[k], expected[k], 1e-9);

  // One sample more is enough to be refused: 481 * 2 = 962, above 960.
  auto bad = DfState::create(48000, 960, 481, 32, 2);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "assertion failed: hop_size * 2 <= fft_size");
}

// Unchanged spectra from analysis to synthesis give the input back one block later.
TEST(DeepFilterNetState, AnalysisThenSynthesisDelaysByOneHop) {
  auto s = DfState::create(48000, 960, 480, 32, 2);
  ASSERT_TRUE(s);
  std::vector<float> in(480 * 6), out(in.size());
  for (size_t i = 0; i < in.size(); ++i)
    in[i] = float(0.5 * std::sin(0.05 * double(i)) + 0.1 * std::cos(0.9 * double(i)));
  std::vector<std::complex<float>> spectrum(481);
  for (size_t at = 0; at < in.size(); at += 480) {
    s->frame_analysis(std::span(in).subspan(at, 480), spectrum);
    s->frame_synthesis(spectrum, std::span(out).subspan(at, 480));
  }
  for (size_t i = 0; i < 480; ++i) ASSERT_NEAR(out[i], 0.0f, 1e-5) << i;
  for (size_t i = 480; i < out.size(); ++i) ASSERT_NEAR(out[i], in[i - 480], 1e-4) << i;
}

TEST(DeepFilterNetState, FeaturesAndBandGains) {
  auto s = DfState::create(48000, 960, 480, 4, 2);
  ASSERT_TRUE(s);
  s->init_mean_norm_state();
  s->init_unit_norm_state(4);
  std::vector<std::complex<float>> silent(481);
  std::vector<float> erb(4);
  s->feat_erb(silent, 0.0f, erb);  // alpha 0: the state becomes the frame itself
  for (float v : s->mean_norm_state()) EXPECT_NEAR(v, -100.0f, 1e-4) << "10 log10(1e-10)";
  // Zero shows that the state is updated before it is subtracted: -100 - (-100) = 0, while the
  // start values would leave a difference.
  for (float v : erb) EXPECT_EQ(v, 0.0f);

  std::vector<std::complex<float>> bins(481, {3.0f, 4.0f});
  std::vector<std::complex<float>> cplx(4);
  s->feat_cplx(std::span(bins).first(4), 0.5f, cplx);
  // The magnitude of 3 + 4i is 5, so the state becomes 0.0005 + 2.5 = 2.5005, and the real part is
  // then 3 / sqrt(2.5005), about 1.897.
  const float state0 = 0.001f * 0.5f + 5.0f * 0.5f;
  EXPECT_NEAR(s->unit_norm_state()[0], state0, 1e-6);
  EXPECT_NEAR(cplx[0].real(), 3.0f / std::sqrt(state0), 1e-5);

  std::vector<std::complex<float>> spectrum(481, {1.0f, -2.0f});
  // Three gains for four bands, so that the last band, which holds bin 480, has none.
  const std::vector<float> gains = {0.0f, 1.0f, 0.5f};
  apply_band_gains(spectrum, gains, s->erb_widths());
  const auto& w = s->erb_widths();
  EXPECT_EQ(spectrum[0], std::complex<float>(0.0f, 0.0f));
  EXPECT_EQ(spectrum[w[0]], std::complex<float>(1.0f, -2.0f));
  EXPECT_EQ(spectrum[w[0] + w[1]], std::complex<float>(0.5f, -1.0f));
  EXPECT_EQ(spectrum[480], std::complex<float>(1.0f, -2.0f)) << "a band without a gain is left alone";
}

}  // namespace
}  // namespace ostrel::audio_filters
