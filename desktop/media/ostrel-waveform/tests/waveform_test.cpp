/*
 * Checks the bucket and byte arithmetic directly, then whole waveforms of generated WAV files. The
 * fixture writes its samples at the waveform's own rate, so sample counts translate directly into
 * points.
 */
#include "ostrel/waveform/waveform.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "../../ostrel-audio-stats/tests/audio_file.hpp"

namespace ostrel::waveform {
namespace {

using media_test::signal;
using media_test::TempDir;
using media_test::write_wav;

TEST(WaveformArithmetic, BucketSizes) {
  // The edge cases choose the shape of the output: 0 puts the whole file in one point, while
  // negative and NaN rates give no points.
  EXPECT_EQ(bucket_size(100), 160u);
  EXPECT_EQ(bucket_size(0), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(bucket_size(-1), 0u);
  EXPECT_EQ(bucket_size(std::nanf("")), 0u);
  EXPECT_EQ(bucket_size(3), 5333u);
}

TEST(WaveformArithmetic, PointBytes) {
  struct Row {
    float low, high;
    uint8_t b_low, b_high;
  };
  // For -0.5 the curve gives 0.5^3 - 1 = -0.875, and 0.125 * 127.5 = 15.9 truncates to 15; +0.5
  // gives 239. A low of 0.5 overshoots to 2.375 and is clamped to 255.
  for (auto r : {Row{0, 0, 127, 127}, Row{-1, 1, 0, 255}, Row{-0.5f, 0.5f, 15, 239}, Row{0.5f, 0.9f, 255, 254}}) {
    auto [lo, hi] = point_bytes(r.low, r.high);
    EXPECT_EQ(lo, r.b_low) << r.low;
    EXPECT_EQ(hi, r.b_high) << r.high;
  }
}

class WaveformFile : public ::testing::Test {
 protected:
  std::vector<uint8_t> waveform_of(const std::vector<float>& values, float pps, bool normalize) {
    auto path = dir_ / "in.wav";
    write_wav(path, values, kWaveformRate);
    auto w = compute_waveform(path, pps, normalize);
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded and an
    // empty vector returned.
    EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().chain());
    return w.value_or(std::vector<uint8_t>{});
  }
  TempDir dir_;
};

TEST_F(WaveformFile, SilenceSquareAndHalfLevels) {
  auto silence = waveform_of(std::vector<float>(16000 * 10, 0.0f), 100, false);
  ASSERT_EQ(silence.size(), 2000u);  // 10 s at 100 points per second
  for (auto b : silence) ASSERT_EQ(b, 127);

  // The square wave has a period of 40 samples, so each 160-sample bucket sees both extremes.
  auto square = waveform_of(signal(16000, [](size_t i) { return (i / 20) % 2 ? 1.0f : -1.0f; }), 100, false);
  ASSERT_EQ(square.size(), 200u);
  for (size_t i = 0; i < square.size(); i += 2) ASSERT_EQ(square[i], 0) << i;
  for (size_t i = 1; i < square.size(); i += 2) ASSERT_EQ(square[i], 255) << i;

  auto half = waveform_of(signal(160, [](size_t i) { return i % 2 ? 0.5f : -0.5f; }), 100, false);
  EXPECT_EQ(half, (std::vector<uint8_t>{15, 239}));
}

TEST_F(WaveformFile, PartialLastPointAndWholeFilePoint) {
  auto values = signal(16000 + 10, [](size_t i) { return i % 2 ? 0.5f : -0.5f; });
  // 16010 samples make 100 full buckets and one of 10, which still gets a point: 101 points, 202
  // bytes.
  EXPECT_EQ(waveform_of(values, 100, false).size(), 202u);
  EXPECT_EQ(waveform_of(values, 0, false), (std::vector<uint8_t>{15, 239}));
  EXPECT_TRUE(waveform_of(values, -5, false).empty());
  EXPECT_TRUE(waveform_of(values, std::nanf(""), false).empty());
}

TEST_F(WaveformFile, NormalisingScalesByThePeak) {
  // Peak 0.25: scaled by 4 to full scale.
  auto quarter = waveform_of(signal(160, [](size_t i) { return i % 2 ? 0.25f : -0.25f; }), 100, true);
  EXPECT_EQ(quarter, (std::vector<uint8_t>{0, 255}));
  // Digital silence is not scaled.
  auto silence = waveform_of(std::vector<float>(320, 0.0f), 100, true);
  EXPECT_EQ(silence, (std::vector<uint8_t>{127, 127, 127, 127}));
}

TEST_F(WaveformFile, MissingFileFailsWithOrWithoutNormalising) {
  // Normalising fails in the peak measurement, the other run when opening the stream; both must
  // report the same message.
  for (bool normalize : {false, true}) {
    auto w = compute_waveform(dir_ / "missing.wav", 100, normalize);
    ASSERT_FALSE(w.has_value());
    EXPECT_EQ(w.error().message, "unable to open decoder");
  }
}

}  // namespace
}  // namespace ostrel::waveform
