/*
 * Checks the retiming filter against a fake source: first the pure functions that turn a rate into
 * an atempo chain and a source position, then a RetimerAudioFilter that is read, sought and given
 * new rates. Each test of the filter wraps its own FakeSource, so seeks and samples upstream can
 * be compared with what read() hands out. A read gives an error, a span of output frames, or an
 * empty value at the end of the source. Rates next to one count as exactly one, and the tests pin
 * both sides of that boundary.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "fake_source.hpp"
#include "ostrel/audio_filters/retimer.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {
namespace {

using testing::FakeSource;

TEST(Retimer, TempoFactorsAndChainText) {
  struct Row {
    float rate;
    std::vector<float> factors;
    const char* chain;
  };
  // The factors multiply to the rate and each stays within 0.5 to 2: 5.0 gives 2, then 2, and 1.25
  // is left over. 0.99999994 lies 2^-24 below one and yields no factor, hence anull, while
  // 1.0000001 lies 2^-23 above it and still gets a stage.
  const Row rows[] = {
      {3.0f, {2.0f, 1.5f}, "atempo=2,atempo=1.5"},
      {4.0f, {2.0f, 2.0f}, "atempo=2,atempo=2"},
      {5.0f, {2.0f, 2.0f, 1.25f}, "atempo=2,atempo=2,atempo=1.25"},
      {0.3f, {0.5f, 0.6f}, "atempo=0.5,atempo=0.6"},
      {0.25f, {0.5f, 0.5f}, "atempo=0.5,atempo=0.5"},
      {2.0f, {2.0f}, "atempo=2"},
      {0.5f, {0.5f}, "atempo=0.5"},
      {1.5f, {1.5f}, "atempo=1.5"},
      {1.0000001f, {1.0000001f}, "atempo=1.0000001"},
      {0.99999994f, {}, "anull"},
      {1.0f, {}, "anull"},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(retimer_tempo_factors(r.rate), r.factors) << r.rate;
    EXPECT_EQ(retimer_filter_chain(r.rate), r.chain) << r.rate;
  }
}

TEST(Retimer, SourcePositionOfASeek) {
  struct Row {
    float rate;
    uint64_t position;
    uint64_t source;
  };
  // The product is truncated: 1.5 × 1001 = 1501.5 gives 1501. Truncating 0.99999994 × 7 would give
  // 6, so the 7 shows that this rate counts as one. A product too large for int64 saturates and
  // NaN gives 0; a bare float-to-integer cast would be undefined for both.
  const Row rows[] = {
      {2.0f, 48000, 96000}, {1.5f, 1001, 1501},     {0.5f, 3, 1},
      {1.0f, 12345, 12345}, {0.99999994f, 7, 7},    {1e30f, 1u << 20, uint64_t(INT64_MAX)},
      {0.3f, 10, 3},        {std::nanf(""), 10, 0},
  };
  for (const Row& r : rows) EXPECT_EQ(retimer_source_position(r.rate, r.position), r.source) << r.rate;
}

TEST(Retimer, RatesNearOneAndNotPositive) {
  log::Capture capture;
  auto up = std::make_shared<FakeSource>();
  RetimerAudioFilter retimer(up);
  retimer.set_rate(0.99999994f);
  EXPECT_EQ(retimer.rate(), 1.0f);
  std::vector<float> out(4096);
  auto got = retimer.read(1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{0, 1024})) << "pass-through in 1024-frame blocks";
  EXPECT_EQ(out[1023], testing::ramp_value(1023, 0));

  // Going to 1.5 first makes the fall back to 1.0 visible, as the filter would otherwise be there
  // already. Each bad rate adds one warning, which gives the count of 2.
  for (float bad : {-1.0f, 0.0f}) {
    retimer.set_rate(1.5f);
    retimer.set_rate(bad);
    EXPECT_EQ(retimer.rate(), 1.0f);
  }
  EXPECT_EQ(capture.count(log::Level::Warn, "RetimerAudioFilter rate must be positive, clamping to 1.0"), 2u);
  // From 1.0 a step of exactly 2^-23 changes nothing; from elsewhere it is stored as it is.
  retimer.set_rate(1.0000001f);
  EXPECT_EQ(retimer.rate(), 1.0f);
  retimer.set_rate(1.5f);
  retimer.set_rate(1.0000001f);
  EXPECT_EQ(retimer.rate(), 1.0000001f);
}

TEST(Retimer, SeekMapsToTheSourceAndPositionsCountOutputFrames) {
  auto up = std::make_shared<FakeSource>();
  up->sine_hz = 440.0;
  RetimerAudioFilter retimer(up);
  retimer.set_rate(2.0f);
  // Seek positions are output frames, so the rate has to be set before the seek: 48000 × 2 = 96000
  // upstream.
  ASSERT_TRUE(retimer.seek(48000));
  EXPECT_EQ(up->seeks.back(), 96000u);
  std::vector<float> out(700);
  auto first = retimer.read(1, out);
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(**first, (AudioSpan{48000, 700}));
  // The position advances by the 700 frames delivered, not by the roughly 1400 source frames they
  // stand for.
  auto second = retimer.read(1, out);
  ASSERT_TRUE(second && *second);
  EXPECT_EQ(**second, (AudioSpan{48700, 700}));
}

TEST(Retimer, BufferSizesAndChannelChecks) {
  auto up = std::make_shared<FakeSource>();
  RetimerAudioFilter retimer(up);
  retimer.set_rate(1.5f);
  std::vector<float> odd(1001, 9.0f);
  auto got = retimer.read(2, odd);
  ASSERT_TRUE(got && *got);
  EXPECT_LE((*got)->frames, 500u);
  EXPECT_EQ(odd[1000], 9.0f) << "the sample beyond the last whole frame stays";

  // One sample cannot hold a stereo frame. That has to be an error, because an empty value would
  // read as the end of the stream.
  std::vector<float> one(1);
  auto small = retimer.read(2, one);
  ASSERT_FALSE(small);
  EXPECT_EQ(small.error().message, "Buffer is too small for 2 channel(s)");
  auto none = retimer.read(0, odd);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "RetimerAudioFilter requires at least one channel");
}

TEST(Retimer, ChannelChangeRebuildsWithAWarning) {
  log::Capture capture;
  auto up = std::make_shared<FakeSource>();
  RetimerAudioFilter retimer(up);
  retimer.set_rate(1.5f);
  std::vector<float> mono(1024);
  ASSERT_TRUE(retimer.read(1, mono));  // exactly one sink frame: nothing left over
  std::vector<float> stereo(2048);
  auto got = retimer.read(2, stereo);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(
      capture.count(log::Level::Warn, "RetimerAudioFilter channel layout changed from 1 to 2, rebuilding pipeline"),
      1u);
}

// Retimed audio keeps its pitch and its length is the source's divided by the rate; at the end of
// the source what atempo holds is delivered, then the end of stream.
TEST(Retimer, TempoChangesLengthNotPitch) {
  struct Row {
    float rate;
  };
  for (const Row r : {Row{1.5f}, Row{0.3f}, Row{3.0f}}) {
    auto up = std::make_shared<FakeSource>();
    up->sine_hz = 440.0;
    up->end = 48000 * 2;
    RetimerAudioFilter retimer(up);
    retimer.set_rate(r.rate);
    std::vector<float> all;
    // 777 does not divide the 1024-frame sink block, so reads have to carry leftovers from one
    // block to the next.
    std::vector<float> out(777);
    for (;;) {
      auto got = retimer.read(1, out);
      ASSERT_TRUE(got) << got.error().chain();
      if (!*got) break;
      all.insert(all.end(), out.begin(), out.begin() + long((*got)->frames));
    }
    const double expected = 96000.0 / r.rate;
    // At 1.5 the 96000 source frames become 64000, with a slack of 1280 + 1024 frames.
    EXPECT_NEAR(double(all.size()), expected, expected * 0.02 + 1024) << r.rate;
    // Upward zero crossings over the middle of the output: 440 a second.
    const size_t from = all.size() / 4, to = all.size() * 3 / 4;
    size_t crossings = 0;
    for (size_t i = from + 1; i < to; ++i) crossings += all[i - 1] < 0.0f && all[i] >= 0.0f;
    // At 1.5 the window is about 32000 frames and holds about 293 crossings, which is 440 Hz;
    // plain resampling would raise the tone to 660 Hz and fail.
    const double hz = double(crossings) * 48000.0 / double(to - from);
    EXPECT_NEAR(hz, 440.0, 15.0) << r.rate;
    // The end of the stream is lasting: a further read is again empty and not an error.
    auto after = retimer.read(1, out);
    ASSERT_TRUE(after);
    EXPECT_FALSE(*after);
  }
}

}  // namespace
}  // namespace ostrel::audio_filters
