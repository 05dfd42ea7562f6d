/*
 * Feeds synthetic signals to the pitch tracker and checks the period it returns, in samples at 48
 * kHz. Harmonic tones must give their true period with a high gain, while silence, noise and tones
 * that are too high must stay within the allowed range. The correlation that the search can build
 * on is compared with a plain double loop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "ostrel/audio_filters/pitch_tracker.hpp"

namespace ostrel::audio_filters {
namespace {

// A voiced signal: ten harmonics of `hz` with falling amplitudes, from sample `from` on, at the
// 16-bit scale the suppressor hands the tracker.
std::array<float, kPitchBuffer> voiced(double hz, size_t from = 0) {
  std::array<float, kPitchBuffer> x{};
  for (size_t i = 0; i < x.size(); ++i) {
    const double t = double(i + from) / 48000.0;
    double v = 0;
    // Harmonic h has amplitude 1 / h and its own phase, so the peaks do not all line up as in a
    // pulse train.
    for (int h = 1; h <= 10; ++h) v += std::sin(2 * M_PI * hz * h * t + 0.3 * h) / h;
    x[i] = float(0.3 * 32767.0 * v);
  }
  return x;
}

TEST(PitchTracker, VoicedSignalsGiveTheirPeriod) {
  struct Row {
    double hz;
  };
  for (const Row r : {Row{80}, Row{100}, Row{120}, Row{150}, Row{200}, Row{250}, Row{300}, Row{400}}) {
    PitchTracker tracker;
    // From 600 samples at 80 Hz down to 120 at 400 Hz, all inside the tracker's range.
    const double period = 48000.0 / r.hz;
    unsigned got = 0;
    // A few consecutive blocks, as the suppressor runs it (480 new samples each).
    for (size_t block = 0; block < 4; ++block) got = tracker.track(voiced(r.hz, block * 480));
    EXPECT_NEAR(double(got), period, 2.0) << r.hz << " Hz";
    EXPECT_GT(tracker.last_gain(), 0.8f) << r.hz << " Hz";
    EXPECT_EQ(tracker.last_period(), got);
  }
}

TEST(PitchTracker, SilenceAndLimits) {
  PitchTracker tracker;
  const std::array<float, kPitchBuffer> zeros{};
  EXPECT_EQ(tracker.track(zeros), 766u);
  EXPECT_EQ(tracker.last_gain(), 0.0f);
  // Whatever comes, the period stays within 60 and 767.
  uint32_t state = 7;
  // The generator starts from a fixed seed, so each run sees the same noise. The upper 24 bits
  // divided by 2^23 give 0 to just under 2, and taking 1 off centres them on zero.
  for (int block = 0; block < 20; ++block) {
    std::array<float, kPitchBuffer> noise{};
    for (float& v : noise) {
      state = state * 1664525u + 1013904223u;
      v = float(state >> 8) / float(1u << 23) - 1.0f;
    }
    const unsigned p = tracker.track(noise);
    ASSERT_GE(p, kPitchMinPeriod);
    ASSERT_LE(p, kPitchMaxPeriod);
  }
  // 700 Hz has a period of about 68.6 samples, but 1000 Hz has 48, below the minimum of 60, so the
  // tracker cannot return it.
  for (double hz : {700.0, 1000.0}) {
    PitchTracker high;
    EXPECT_GE(high.track(voiced(hz)), kPitchMinPeriod) << hz;
  }
}

TEST(PitchTracker, CrossCorrelationMatchesTheSum) {
  for (size_t lags : {1u, 4u, 7u, 147u}) {
    // The last lag still needs 13 reference samples, hence 13 + lags - 1.
    std::vector<float> target(13), reference(13 + lags - 1), c(lags);
    for (size_t i = 0; i < target.size(); ++i) target[i] = float(i % 5) - 2.0f;
    for (size_t i = 0; i < reference.size(); ++i) reference[i] = float((i * 3) % 7) - 3.0f;
    pitch_cross_correlation(target, reference, c);
    for (size_t i = 0; i < lags; ++i) {
      float s = 0;
      for (size_t j = 0; j < target.size(); ++j) s += target[j] * reference[i + j];
      // Exact equality is sound here because the inputs are small whole numbers, whose sums floats
      // hold exactly in whatever order they are added.
      ASSERT_EQ(c[i], s) << lags << " " << i;
    }
  }
}

}  // namespace
}  // namespace ostrel::audio_filters
