/*
 * Checks how the Resampler turns queued samples into device-rate output, with a QueueSource
 * standing in for the real source. The reads count single values, not frames, and output becomes
 * available in blocks of 1024 frames, which explains the sizes used here. The tests follow what is
 * held between reads, the channel matrices, rate conversion, source resets and errors.
 */
#include "ostrel/audio_sink/resampler.hpp"

#include <gtest/gtest.h>

#include "fake_source.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_sink {
namespace {

using testing::QueueSource;
using testing::ramp;

TEST(Resampler, EmptySourceBuildsNothing) {
  auto src = std::make_shared<QueueSource>();
  Resampler r(48000, 2, src);
  std::vector<float> out(960, 5.0f);
  auto n = r.read(out);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 0u);
  EXPECT_FALSE(r.built());
  EXPECT_EQ(out[0], 5.0f);  // untouched
}

TEST(Resampler, MonoToStereoComesInBlocksAndKeepsThePendingIndex) {
  auto src = std::make_shared<QueueSource>();
  Resampler r(48000, 2, src);
  src->push_values(ramp(1000, 1), 1, 48000);
  std::vector<float> out(960);
  // The read yields nothing, yet the 1000 frames are kept: together with the next 1048 they make
  // 2048 frames, exactly two blocks.
  EXPECT_EQ(*r.read(out), 0u);  // 1000 frames: no full 1024-frame block yet
  EXPECT_TRUE(r.built());
  src->push_values(ramp(1048, 1, 1e-4f, 1000), 1, 48000);
  ASSERT_EQ(*r.read(out), 960u);
  // swresample's default rematrixing puts mono on both channels at -3 dB.
  const float g = float(M_SQRT1_2);
  EXPECT_NEAR(out[0], 0.0f, 1e-6f);
  EXPECT_NEAR(out[2], 1e-4f * g, 1e-6f);
  EXPECT_NEAR(out[3], 1e-4f * g, 1e-6f);
  ASSERT_EQ(*r.read(out), 960u);
  EXPECT_NEAR(out[0], 480 * 1e-4f * g, 1e-6f);  // the pending block goes on at value 960
  std::vector<float> rest(4096);
  // Two reads took 1920 of the first block's 2048 values, so 128 remain, and the second block adds
  // 2048: 2176 in all.
  EXPECT_EQ(*r.read(rest), 2048u - 960 * 2 + 2048u);
}

TEST(Resampler, StereoToSixChannelsUsesTheMatrix) {
  log::Capture logs;
  EXPECT_EQ(resampler_matrix(2, 6), (std::vector<double>{1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
  // The row stride stays 2 even for mono input, so eight outputs need 16 coefficients, and index 2
  // begins the second output's row.
  EXPECT_EQ(resampler_matrix(1, 8).size(), 16u);
  EXPECT_EQ(resampler_matrix(1, 8)[2], 1.0);
  EXPECT_TRUE(resampler_matrix(2, 2).empty());
  auto src = std::make_shared<QueueSource>();
  Resampler r(48000, 6, src);
  src->push_values(ramp(1024, 2), 2, 48000);
  std::vector<float> out(6 * 1024);
  ASSERT_EQ(*r.read(out), out.size());
  for (size_t f = 0; f < 1024; ++f) {
    EXPECT_NEAR(out[f * 6 + 0], float(f) * 1e-4f, 1e-5f);
    EXPECT_NEAR(out[f * 6 + 1], float(f) * 1e-4f + 0.001f, 1e-5f);
    for (int c = 2; c < 6; ++c) ASSERT_EQ(out[f * 6 + c], 0.0f) << f;
  }
  EXPECT_TRUE(logs.contains(log::Level::Info,
                            "Large channel layout detected (6 channels), using custom resampler matrix: [1, 0, 0, 1, 0, "
                            "0, 0, 0, 0, 0, 0, 0] (stride: 2)"));
}

TEST(Resampler, ConvertsRatesAndRefusesALaterFormat) {
  auto src = std::make_shared<QueueSource>();
  Resampler r(48000, 1, src);
  src->push_values(std::vector<float>(44100, 0.5f), 1, 44100);
  EXPECT_EQ(r.output_capacity(441), 441);  // unbuilt
  std::vector<float> out(48000);
  auto n = r.read(out);
  ASSERT_TRUE(n.has_value()) << n.error().chain();
  // The 48000-value buffer cannot hold 47 blocks (48128), so together with the next check only 46
  // blocks, or 47104 values, can pass.
  EXPECT_GE(*n, 46 * 1024u);  // one second at 48 kHz less swresample's delay and the last partial block
  EXPECT_EQ(*n % 1024, 0u);
  EXPECT_NEAR(out[*n / 2], 0.5f, 1e-3f);
  // 441 input frames become 480 at 48 kHz, plus 10 frames of headroom.
  EXPECT_EQ(r.output_capacity(441), int(48000.0 / 44100 * 441 + 10));
  src->push_values(std::vector<float>(1024, 0.5f), 1, 22050);
  auto bad = r.read(out);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message, "unable to resample audio");
  // The refusal does not stick: samples in the first format are accepted again afterwards.
  src->push_values(std::vector<float>(44100, 0.5f), 1, 44100);
  EXPECT_TRUE(r.read(out).has_value());
}

TEST(Resampler, ASourceResetDropsWhatIsHeld) {
  auto src = std::make_shared<QueueSource>();
  Resampler r(48000, 1, src);
  src->push_values(std::vector<float>(1500, 0.9f), 1, 48000);
  std::vector<float> out(512);
  ASSERT_EQ(*r.read(out), 512u);  // 512 of the first block read, 512 pending, 476 in the graph
  src->raise_epoch();
  // Exactly one block of new frames. Had the 476 older frames stayed in the graph, the next block
  // would begin with 0.9.
  src->push_values(std::vector<float>(1024, -0.3f), 1, 48000);
  std::vector<float> next(1024);
  ASSERT_EQ(*r.read(next), 1024u);
  for (float v : next) ASSERT_EQ(v, -0.3f);  // nothing from before the reset
}

// The source's message must arrive unchanged, not wrapped in the resampler's own error text.
TEST(Resampler, SourceErrorsPassThrough) {
  auto src = std::make_shared<QueueSource>();
  Resampler r(48000, 1, src);
  src->fail_next("channel disconnected");
  std::vector<float> out(16);
  auto n = r.read(out);
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message, "channel disconnected");
}

}  // namespace
}  // namespace ostrel::audio_sink
