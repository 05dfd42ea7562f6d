/*
 * Checks that the volume filter turns a decibel value into a factor, multiplies the samples it
 * reads from a fake source by it, and otherwise stays out of the way. Seeks and the end of the
 * stream go through as they are, and the filter reports no warm-up.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "fake_source.hpp"
#include "ostrel/audio_filters/volume.hpp"

namespace ostrel::audio_filters {
namespace {

using testing::FakeSource;
using testing::ramp_value;

TEST(VolumeAudioFilter, GainFromValue) {
  struct Row {
    float value;
    float gain;
    bool scaled;
  };
  // The factor is 10^(value / 10), so 10 gives 10 and -10 gives 0.1. Close to one the factor is
  // still reported but not applied: 1.00092 leaves the samples as they came, 1.00115 scales them.
  const Row rows[] = {
      {0.0f, 1.0f, false},  {0.004f, 1.00092f, false}, {0.005f, 1.00115f, true}, {-0.005f, 0.99885f, true},
      {10.0f, 10.0f, true}, {-10.0f, 0.1f, true},      {6.0f, 3.981f, true},     {-60.0f, 0.000001f, true},
  };
  for (const Row& r : rows) {
    auto up = std::make_shared<FakeSource>();
    VolumeAudioFilter volume(up);
    volume.set_gain(r.value);
    EXPECT_NEAR(volume.gain(), r.gain, r.gain * 1e-4) << r.value;
    std::vector<float> out(480);
    auto got = volume.read(1, out);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (AudioSpan{0, 480}));
    for (size_t f = 1; f < 480; ++f) {
      const float expected = r.scaled ? ramp_value(f, 0) * volume.gain() : ramp_value(f, 0);
      ASSERT_EQ(out[f], expected) << r.value << " frame " << f;
    }
  }
}

TEST(VolumeAudioFilter, ShortReadScalesOnlyWhatCameAndNanSpreads) {
  auto up = std::make_shared<FakeSource>();
  up->chunk_frames = 100;
  VolumeAudioFilter volume(up);
  volume.set_gain(-10.0f);
  std::vector<float> out(960, 2.0f);
  auto got = volume.read(2, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->frames, 100u);
  // 100 stereo frames are 200 samples, so index 199 is the last one scaled and index 200 keeps its
  // fill value.
  EXPECT_EQ(out[199], ramp_value(99, 1) * volume.gain());
  EXPECT_EQ(out[200], 2.0f);

  // NaN must not be taken for a factor close to one, which would let the audio through unchanged.
  volume.set_gain(std::nanf(""));
  got = volume.read(1, out);
  ASSERT_TRUE(got && *got);
  for (size_t i = 0; i < 100; ++i) ASSERT_TRUE(std::isnan(out[i]));
  EXPECT_EQ(volume.warm_up_latency(), std::nullopt);
}

TEST(VolumeAudioFilter, SeekAndEndPassThrough) {
  auto up = std::make_shared<FakeSource>();
  up->end = 1000;
  VolumeAudioFilter volume(up);
  ASSERT_TRUE(volume.seek(1000));
  EXPECT_EQ(up->seeks, (std::vector<uint64_t>{1000}));
  std::vector<float> out(480);
  auto got = volume.read(1, out);
  ASSERT_TRUE(got);
  // The end arrives as an empty value in a successful result, not as an error.
  EXPECT_FALSE(*got);
}

}  // namespace
}  // namespace ostrel::audio_filters
