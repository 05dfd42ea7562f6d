#include "ostrel/audio_stats/audio_stats.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "../../ostrel-encode/tests/cut_recording.hpp"
#include "audio_file.hpp"

namespace ostrel::audio_stats {
namespace {

using media_test::signal;
using media_test::sine;
using media_test::TempDir;
using media_test::write_wav;

TEST(AudioStatsArithmetic, BlockLengthsAndFifths) {
  struct Row {
    uint32_t fs;
    uint64_t n;
  };
  for (auto [fs, n] : {Row{2000, 66}, Row{16000, 528}, Row{44100, 1455}, Row{48000, 1584}})
    EXPECT_EQ(block_length(fs), n) << fs;
  struct K {
    uint64_t m, k;
  };
  for (auto [m, k] : {K{2, 1}, K{3, 1}, K{13, 3}, K{100, 20}, K{7, 1}, K{8, 2}}) EXPECT_EQ(fifth_count(m), k) << m;
}

TEST(AudioStatsArithmetic, SnrComparesLoudAndQuietFifths) {
  EXPECT_FALSE(snr_from_blocks({}).has_value());
  EXPECT_FALSE(snr_from_blocks({{1.0, 10}}).has_value());
  // Two blocks: the louder against the quieter, by mean energy per sample.
  auto two = snr_from_blocks({{10.0, 10}, {1000.0, 100}});
  ASSERT_TRUE(two.has_value());
  EXPECT_NEAR(*two, 10.0f, 1e-4f);
  // Silent quiet blocks are floored at 1e-30.
  auto silent = snr_from_blocks({{0.0, 10}, {5.0, 10}});
  ASSERT_TRUE(silent.has_value());
  EXPECT_NEAR(*silent, 10.0 * std::log10(0.5 / 1e-30), 1e-3);
}

TEST(AudioStatsArithmetic, AWeightingIsUnityAtOneKilohertzAndCutsLowFrequencies) {
  for (uint32_t fs : {16000u, 44100u, 48000u}) {
    auto gain = [&](double hz) {
      auto f = AWeightingFilter::design(fs);
      EXPECT_TRUE(f.has_value());
      double e = 0;
      const size_t n = fs * 2;
      for (size_t i = 0; i < n; ++i) {
        const float y = f->process(float(std::sin(2.0 * M_PI * hz * double(i) / fs)));
        if (i >= n / 2) e += double(y) * y;
      }
      return std::sqrt(e / (n / 2) * 2);
    };
    EXPECT_NEAR(gain(1000), 1.0, 0.01) << fs;
    // IEC 61672: -19.1 dB at 100 Hz.
    EXPECT_NEAR(20 * std::log10(gain(100)), -19.1, 0.3) << fs;
  }
}

TEST(AudioStatsArithmetic, RatesBelow2000HzAreAnErrorWithTheFilterCause) {
  auto low = AWeightingFilter::design(1999);
  ASSERT_FALSE(low.has_value());
  EXPECT_EQ(low.error().message, "A-weighting filter unsupported for 1999 Hz (sample rate must be at least 2000 Hz).");
  ASSERT_EQ(low.error().causes.size(), 1u);
  EXPECT_EQ(low.error().causes[0], "AWeightingFilter: Fs=1999 too low to normalize at 1 kHz (needs Fs > 2000).");
  EXPECT_TRUE(AWeightingFilter::design(2000).has_value());
}

class AudioStatsFile : public ::testing::Test {
 protected:
  AudioStats stats_of(const std::vector<float>& values, uint32_t rate = 48000) {
    auto path = dir_ / "in.wav";
    write_wav(path, values, rate);
    auto s = compute_media_audio_stats(path, rate);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().chain());
    return s.value_or(AudioStats{});
  }
  TempDir dir_;
};

TEST_F(AudioStatsFile, FullScaleSineReadsMinusThreeDecibels) {
  auto s = stats_of(signal(48000, sine(1.0f, 1000, 48000)));
  EXPECT_NEAR(s.max_peak, 1.0f, 1e-4f);
  EXPECT_NEAR(s.max_lufs_db, -3.01f, 0.02f);
  EXPECT_NEAR(s.overall_lufs_db, -3.01f, 0.02f);
  ASSERT_TRUE(s.snr_db.has_value());
  EXPECT_NEAR(*s.snr_db, 0.0f, 0.1f);
}

TEST_F(AudioStatsFile, SilentQuietBlocksGiveTheFlooredRatio) {
  // 10 blocks of silence then 10 blocks of a full-scale sine.
  const size_t n = 1584;
  auto tone = sine(1.0f, 1000, 48000);
  auto s = stats_of(signal(20 * n, [&](size_t i) { return i < 10 * n ? 0.0f : tone(i); }));
  ASSERT_TRUE(s.snr_db.has_value());
  EXPECT_NEAR(*s.snr_db, 297.0f, 1.0f);
  // The silent blocks were under the -70 gate: the overall level is the tone's.
  EXPECT_NEAR(s.overall_lufs_db, -3.01f, 0.05f);
}

TEST_F(AudioStatsFile, TheGateFollowsTheRunningLevel) {
  // A full-scale block, then blocks 20 dB quieter: they fall below overall - 10 and do not count.
  const size_t n = 1584;
  auto loud = sine(1.0f, 1000, 48000);
  auto quiet = sine(0.1f, 1000, 48000);
  auto s = stats_of(signal(4 * n, [&](size_t i) { return i < n ? loud(i) : quiet(i); }));
  EXPECT_NEAR(s.overall_lufs_db, -3.01f, 0.1f);
  // The other order: the quiet blocks come first, pass the -70 gate and pull the level down.
  auto r = stats_of(signal(4 * n, [&](size_t i) { return i < 3 * n ? quiet(i) : loud(i); }));
  EXPECT_NEAR(r.overall_lufs_db, 10 * std::log10((3 * 0.005f + 0.5f) / 4), 0.05f);
  EXPECT_NEAR(r.max_lufs_db, -3.01f, 0.1f);
}

TEST_F(AudioStatsFile, ShortAndEmptyFiles) {
  auto shortest = stats_of(signal(100, [](size_t) { return 0.5f; }));
  EXPECT_FLOAT_EQ(shortest.max_peak, 0.5f);
  EXPECT_NEAR(shortest.max_lufs_db, 10 * std::log10(0.25f), 1e-4f);
  EXPECT_FLOAT_EQ(shortest.overall_lufs_db, shortest.max_lufs_db);
  EXPECT_FALSE(shortest.snr_db.has_value());

  // A WAV file whose data chunk is empty: nothing measured.
  auto path = dir_ / "empty.wav";
  media_test::write_empty_float_wav(path, 48000);
  auto measured = compute_media_audio_stats(path, 48000);
  ASSERT_TRUE(measured.has_value()) << measured.error().chain();
  auto empty = *measured;
  EXPECT_TRUE(std::isinf(empty.overall_lufs_db) && empty.overall_lufs_db < 0);
  EXPECT_TRUE(std::isinf(empty.max_lufs_db) && empty.max_lufs_db < 0);
  EXPECT_EQ(empty.max_peak, 0.0f);
  EXPECT_FALSE(empty.snr_db.has_value());
}

TEST_F(AudioStatsFile, UnreadableFileIsUnableToOpenDecoder) {
  auto s = compute_media_audio_stats(dir_ / "missing.wav", 48000);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message, "unable to open decoder");
  EXPECT_FALSE(s.error().causes.empty());
}

// A recording cut in its first fragment: only its audio is opened, and the measurement covers
// the audio before the cut (an error after opening ends it); none of the cuts is fatal.
TEST(CutRecordingAudioStats, MeasuresTheAudioBeforeTheCut) {
  media_test::TempDir dir;
  const auto cuts = media_test::write_cut_recordings(dir.path());
  ASSERT_FALSE(cuts.empty());
  for (const auto& c : cuts) {
    SCOPED_TRACE(c.name);
    auto s = compute_media_audio_stats(c.path, 48000);
    ASSERT_TRUE(s.has_value()) << s.error().chain();
    if (c.name == "late in the first fragment's data") {
      EXPECT_GT(s->max_peak, 0.3f);  // the tone, mixed down to mono
    }
  }
}

}  // namespace
}  // namespace ostrel::audio_stats
