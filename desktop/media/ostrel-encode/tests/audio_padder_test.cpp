#include "ostrel/encode/audio_padder.hpp"

#include <gtest/gtest.h>

#include "ostrel/log/log.hpp"

namespace ostrel::encode {
namespace {

// 480 frames of stereo at 48000 Hz whose values count up from `base`, at frame position `at`.
sample::AudioSamplePtr chunk(int64_t at, float base, uint32_t frames = 480) {
  std::vector<float> v(frames * 2);
  for (uint32_t i = 0; i < frames; ++i) v[2 * i] = v[2 * i + 1] = base + float(i);
  return std::make_shared<sample::OwnedAudioSample>(std::move(v), time::Time{at * 1000, 48000000}, 2, 48000);
}

TEST(AudioPadder, ContiguousSamplesPass) {
  AudioPadder p;
  log::Capture logs;
  for (int i = 0; i < 100; ++i) {
    auto s = chunk(i * 480, 0);
    auto out = p.process(s);
    ASSERT_EQ(out->size(), 1u);
    EXPECT_EQ((*out)[0], s);
  }
  EXPECT_EQ(p.drift(), 0);
  EXPECT_EQ(logs.count(log::Level::Warn, "Drift"), 0u);
}

TEST(AudioPadder, GapsAreRampedOnceTheDriftPassesTheThreshold) {
  AudioPadder p;
  log::Capture logs;
  ASSERT_TRUE(p.process(chunk(0, 0)).has_value());
  // 150 frames late: under the threshold.
  EXPECT_EQ(p.process(chunk(480 + 150, 1000))->size(), 1u);
  EXPECT_EQ(p.drift(), 150);
  // 60 more: 210 frames are padded, ramping from the last frame (1479) towards the first (2000).
  auto out = p.process(chunk(960 + 210, 2000));
  ASSERT_EQ(out->size(), 2u);
  const auto& pad = *(*out)[0];
  EXPECT_EQ(pad.frame_count(), 210u);
  EXPECT_EQ(pad.time(), (time::Time{(630000 + 1170000) / 2, 48000000}));
  EXPECT_FLOAT_EQ(pad.data()[0], 1479.0f);
  EXPECT_LT(pad.data()[2 * 209], 2000.0f);
  EXPECT_GT(pad.data()[2 * 209], 1990.0f);
  EXPECT_EQ(p.drift(), 0);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Drift detected in audio stream 210, padding with 210 samples (0.004375s)"));
}

TEST(AudioPadder, EarlySamplesAreCroppedWithACrossfade) {
  AudioPadder p;
  log::Capture logs;
  ASSERT_TRUE(p.process(chunk(0, 0)).has_value());
  ASSERT_TRUE(p.process(chunk(480, 0)).has_value());
  // 480 frames early: half of it (240) goes.
  auto out = p.process(chunk(480, 5000));
  ASSERT_EQ(out->size(), 1u);
  const auto& cropped = *(*out)[0];
  EXPECT_EQ(cropped.frame_count(), 240u);
  EXPECT_EQ(cropped.time(), (time::Time{480000 + 240000, 48000000}));
  EXPECT_FLOAT_EQ(cropped.data()[0], 5000.0f);  // weight 0 on the kept frame: the removed frame 0
  EXPECT_EQ(p.drift(), -240);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Drift detected in audio stream -480, cropping with 240 samples (0.005s)"));
  // A one-frame sample during the negative drift passes and reports 0 samples.
  auto one = p.process(chunk(960, 0, 1));
  EXPECT_EQ((*one)[0]->frame_count(), 1u);
  EXPECT_TRUE(logs.contains(log::Level::Warn, "cropping with 0 samples"));
}

TEST(AudioPadder, RefusesSamplesThatCannotBeMeasured) {
  AudioPadder p;
  auto empty = std::make_shared<sample::OwnedAudioSample>(std::vector<float>{}, time::Time{0, 1000}, 2, 48000);
  EXPECT_EQ(p.process(empty).error().message, "audio sample has no samples, can't get last sample values");
  auto zero = std::make_shared<sample::OwnedAudioSample>(std::vector<float>(2), time::Time{0, 0}, 2, 48000);
  EXPECT_FALSE(p.process(zero).has_value());
}

}  // namespace
}  // namespace ostrel::encode
