/*
 * Checks how loudness statistics become a processor configuration, and how the filter node applies
 * that processing to the audio it pulls from a fake source. The configuration tests need no audio;
 * the node tests build a node through make(), which leaves it off until set_enabled(true). A node
 * that is on alters mono blocks and adds their samples to processed(), and the warm-up latency is
 * derived from that count. Stereo blocks, and blocks read while the node is off, leave the count
 * alone.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "fake_source.hpp"
#include "ostrel/audio_filters/voice_enhancement.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {
namespace {

using testing::FakeSource;
using testing::ramp_value;
using webrtc_audio_processing::VoiceEnhancementLevel;

// Sets just the loudness and the signal-to-noise ratio; the other statistics keep their defaults.
audio_stats::AudioStats stats_of(float lufs, std::optional<float> snr) {
  audio_stats::AudioStats s;
  s.overall_lufs_db = lufs;
  s.snr_db = snr;
  return s;
}

TEST(VoiceEnhancementConfig, FromStatistics) {
  struct Row {
    float lufs;
    std::optional<float> snr;
    float gain_db;
    bool suppress;
    VoiceEnhancementLevel level;
  };
  // The gain lifts the loudness to -18 and is held within ±40 dB: -23 needs 5, while -60 would
  // need 42 and gets 40. The suppression level follows the noise that remains after the gain, -23
  // - 30 + 5 = -48 in the first row: at -38 it is VeryHigh, at -53 Moderate, at -58 Low, and at
  // -63 suppression is off. Without a ratio there is no noise level, so suppression stays off.
  const Row rows[] = {
      {-23.0f, 30.0f, 5.0f, true, VoiceEnhancementLevel::High},
      {-23.0f, 20.0f, 5.0f, true, VoiceEnhancementLevel::VeryHigh},
      {-23.0f, 35.0f, 5.0f, true, VoiceEnhancementLevel::Moderate},
      {-23.0f, 40.0f, 5.0f, true, VoiceEnhancementLevel::Low},
      {-23.0f, 45.0f, 5.0f, false, VoiceEnhancementLevel::Low},
      {-10.0f, std::nullopt, -8.0f, false, VoiceEnhancementLevel::Low},
      {-60.0f, std::nullopt, 40.0f, false, VoiceEnhancementLevel::Low},
      {30.0f, std::nullopt, -40.0f, false, VoiceEnhancementLevel::Low},
  };
  for (const Row& r : rows) {
    const AudioProcessorConfig c = voice_enhancement_config(stats_of(r.lufs, r.snr));
    EXPECT_FLOAT_EQ(c.fixed_gain_db, r.gain_db) << r.lufs;
    EXPECT_EQ(c.noise_suppression, r.suppress) << r.lufs << " " << r.snr.value_or(-1);
    EXPECT_EQ(c.noise_suppression_level, r.level) << r.lufs << " " << r.snr.value_or(-1);
    EXPECT_FALSE(c.echo_cancellation);
    EXPECT_TRUE(c.high_pass_filter && c.gain_controller2);
    EXPECT_FALSE(c.gain_controller1 || c.pre_amplifier || c.input_volume_controller || c.high_pass_full_band);
    EXPECT_EQ(c.sample_rate, 48000u);
    EXPECT_EQ(c.target_level_dbfs, -3);
    EXPECT_EQ(c.compression_gain_db, 9);
  }
  // A negative gain becomes the factor in front of WebRTC: about 0.398 for -8 dB.
  EXPECT_NEAR(
      webrtc_audio_processing::apm_flat_config(voice_enhancement_config(stats_of(-10.0f, {}))).pre_process_gain_factor,
      0.398f, 1e-3);

  // Without statistics the gain is 0 and echo cancellation is on, unlike in every row above.
  const AudioProcessorConfig none = voice_enhancement_config(std::nullopt);
  EXPECT_EQ(none.fixed_gain_db, 0.0f);
  EXPECT_TRUE(none.echo_cancellation && none.noise_suppression);
  EXPECT_EQ(none.noise_suppression_level, VoiceEnhancementLevel::Low);

  // A NaN loudness passes through the gain limits unchanged, and suppression ends up off although
  // a ratio is given.
  const AudioProcessorConfig nan = voice_enhancement_config(stats_of(std::nanf(""), 30.0f));
  EXPECT_TRUE(std::isnan(nan.fixed_gain_db));
  EXPECT_FALSE(nan.noise_suppression);
}

TEST(VoiceEnhancementConfig, LogLine) {
  log::Capture capture;
  (void)voice_enhancement_config(stats_of(-23.0f, 30.0f));
  (void)voice_enhancement_config(stats_of(-10.0f, std::nullopt));
  (void)voice_enhancement_config(std::nullopt);
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "Voice enhancement: original_lufs_db=-23.00, gain_db=5.00, snr_db=30, "
                               "noise_level_db=-48, noise_suppression_enabled=true, noise_suppression_level=High"));
  EXPECT_TRUE(capture.contains(log::Level::Info,
                               "Voice enhancement: original_lufs_db=-10.00, gain_db=-8.00, snr_db=none, "
                               "noise_level_db=none, noise_suppression_enabled=false, noise_suppression_level=Low"));
  // Three calls but two lines: the call without statistics logs nothing.
  EXPECT_EQ(capture.count(log::Level::Info, "Voice enhancement:"), 2u);
}

// These statistics give a gain of 5 dB and High suppression, so a node that is switched on has
// something to change.
std::shared_ptr<VoiceEnhancementAudioFilter> make(const std::shared_ptr<FakeSource>& up) {
  auto node = VoiceEnhancementAudioFilter::create(up, stats_of(-23.0f, 30.0f));
  EXPECT_TRUE(node);
  return *node;
}

TEST(VoiceEnhancementAudioFilter, OffPassesThroughInBlocks) {
  auto up = std::make_shared<FakeSource>();
  // Neither the 1000-frame source chunks nor the 4096-sample buffer sets the block size: each read
  // still returns 480 frames, and the next one continues without a gap.
  up->chunk_frames = 1000;
  auto node = make(up);
  std::vector<float> out(4096);
  for (uint64_t i = 0; i < 3; ++i) {
    auto got = node->read(1, out);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (AudioSpan{i * 480, 480}));
    for (size_t f = 0; f < 480; ++f) ASSERT_EQ(out[f], ramp_value(i * 480 + f, 0));
  }
  EXPECT_EQ(node->processed(), 0u);
  EXPECT_EQ(node->warm_up_latency(), std::nullopt);
}

TEST(VoiceEnhancementAudioFilter, OnProcessesMonoAndSkipsStereo) {
  log::Capture capture;
  auto up = std::make_shared<FakeSource>();
  up->sine_hz = 300.0;
  // Ten full blocks of 480 frames and a short one of 100.
  up->end = 4800 + 100;
  auto node = make(up);
  node->set_enabled(true);
  std::vector<float> out(480);
  size_t changed = 0;
  for (uint64_t i = 0; i < 10; ++i) {
    auto got = node->read(1, out);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (AudioSpan{i * 480, 480}));
    for (size_t f = 0; f < 480; ++f) changed += out[f] != up->value(i * 480 + f, 0);
  }
  // Samples are counted, not each required to differ, since a processed value may happen to equal
  // its input; 4000 of the 4800 is enough.
  EXPECT_GT(changed, 4000u) << "the processor changed the audio";
  // The short last block: 100 values processed and written back, the rest left alone.
  std::fill(out.begin(), out.end(), 7.0f);
  auto last = node->read(1, out);
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(**last, (AudioSpan{4800, 100}));
  EXPECT_EQ(out[100], 7.0f);
  EXPECT_EQ(node->processed(), 4900u);

  // The source is at its end after 4900 frames, so the stereo read needs a seek first.
  ASSERT_TRUE(node->seek(0));
  std::vector<float> stereo(960);
  auto got = node->read(2, stereo);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->frames, 480u);
  EXPECT_EQ(stereo[1], up->value(0, 1));
  // The count has not moved, so the stereo block went round the processor.
  EXPECT_EQ(node->processed(), 4900u);
  EXPECT_EQ(capture.count(log::Level::Warn,
                          "VoiceEnhancementAudioFilter only supports mono audio, skipping voice enhancement"),
            1u);
}

TEST(VoiceEnhancementAudioFilter, WarmUpCountsProcessedSamples) {
  auto up = std::make_shared<FakeSource>();
  // The warm-up of 3000 ms is 144000 samples at 48 per millisecond, and this source ends 47 short
  // of it. The remainder is under a millisecond and is reported as 0 ms, which is still distinct
  // from the nullopt of a finished warm-up.
  up->end = 143953;
  auto node = make(up);
  EXPECT_EQ(node->warm_up_latency(), std::nullopt) << "off: no warm-up";
  node->set_enabled(true);
  EXPECT_EQ(node->warm_up_latency(), std::chrono::milliseconds(3000));
  std::vector<float> out(480);
  ASSERT_TRUE(node->read(1, out));
  // One block of 480 samples is 10 ms.
  EXPECT_EQ(node->warm_up_latency(), std::chrono::milliseconds(2990));
  for (;;) {
    auto got = node->read(1, out);
    ASSERT_TRUE(got);
    if (!*got) break;
  }
  EXPECT_EQ(node->processed(), 143953u);
  EXPECT_EQ(node->warm_up_latency(), std::chrono::milliseconds(0));
  // A seek does not restart the warm-up.
  ASSERT_TRUE(node->seek(0));
  ASSERT_TRUE(node->read(1, out));
  // 143953 + 480 = 144433 samples are past the 144000, which holds only if the count survived the
  // seek.
  EXPECT_EQ(node->warm_up_latency(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::audio_filters
