/*
 * Checks the gain formula, the error chain and the debug text on plain values, then runs the whole
 * loader on real files. Those files are synthesized by the ffmpeg command line, which must be on
 * the PATH, into a temporary directory made by each test. Since the tones are known, lengths,
 * peaks and gain factors can be worked out by hand. Log capture shows which stages ran, which the
 * returned samples alone cannot tell.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/transcribe/load_samples.hpp"

namespace ostrel::transcribe {
namespace {

using log::Level;

// Runs the ffmpeg command line to write `out` from a lavfi source graph.
void make_audio(const std::filesystem::path& out, const std::string& source, const std::string& extra = "") {
  // The source graph is quoted because it contains characters the shell would act on, such as '|',
  // '*' and parentheses. The extra options are left unquoted so that they split into separate
  // arguments.
  const std::string command = "ffmpeg -nostdin -loglevel error -y -f lavfi -i \"" + source + "\" " + extra + " '" +
                              out.string() + "'";
  // ASSERT_EQ returns from the enclosing function, so it needs a void helper like this one. It
  // ends only the helper; the calling test goes on.
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// A failed load is recorded as a test failure and yields an empty vector, so callers can go on
// without checking.
std::vector<float> load(const std::filesystem::path& path, uint32_t rate, bool gain, bool enhance) {
  auto got = load_transcription_samples({path, rate, gain, enhance});
  EXPECT_TRUE(got) << (got ? "" : got.error().to_string());
  return got ? *got : std::vector<float>{};
}

// An empty vector has peak 0, so an upper bound on the peak proves something only next to a check
// of the length.
float peak(const std::vector<float>& v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::abs(x));
  return p;
}

TEST(LoudnessGain, TowardsTheTargetWithTheLiftLimited) {
  struct Row {
    const char* rule;
    std::optional<float> lufs;
    float gain;
  };
  const float inf = std::numeric_limits<float>::infinity();
  const Row rows[] = {
      {"no statistics: unchanged", std::nullopt, 1.0f},
      {"NaN loudness: unchanged", std::numeric_limits<float>::quiet_NaN(), 1.0f},
      {"-inf loudness (silence): unchanged", -inf, 1.0f},
      {"+inf loudness: unchanged", inf, 1.0f},
      {"at the target: unchanged", -16.0f, 1.0f},
      {"10 dB below: x3.1623", -26.0f, 3.16227766f},
      {"6 dB above: attenuated", -10.0f, 0.50118723f},
      {"30 dB below: the limit itself", -46.0f, 31.6227766f},
      {"64 dB below: held at +30 dB", -80.0f, 31.6227766f},
  };
  for (const Row& r : rows) {
    std::optional<audio_stats::AudioStats> stats;
    // Only the first field decides the gain; the other values are fillers.
    if (r.lufs) stats = audio_stats::AudioStats{*r.lufs, 0.5f, -10.0f, std::nullopt};
    // The tolerance scales with the expected factor, so small and large gains are held to the same
    // relative precision.
    EXPECT_NEAR(loudness_gain(stats), r.gain, r.gain * 1e-6) << r.rule;
  }
  // Exact equality pins the 32-bit arithmetic: -16 - (-26) is exactly 10, and the same pow
  // expression must come out.
  EXPECT_EQ(loudness_gain(audio_stats::AudioStats{-26.0f, 0, 0, {}}), std::pow(10.0f, 10.0f / 20.0f));
}

TEST(LoudnessGain, MediaErrorsKeepTheirChain) {
  const sample::MediaError e{"outer", {"middle", "inner"}, -2};
  // The number in the media error is not carried over; only the texts are, outermost first.
  EXPECT_EQ(transcribe_error_from(e).chain(), (std::vector<std::string>{"outer", "middle", "inner"}));
  // Without causes the message becomes the whole chain, through the early return.
  EXPECT_EQ(transcribe_error_from(sample::MediaError{"alone", {}, 0}).chain(), std::vector<std::string>{"alone"});
}

TEST(LoudnessGain, StatisticsDebugText) {
  EXPECT_EQ(audio_stats_debug_text({-23.5f, 0.5f, -10.0f, 12.25f}),
            "AudioStats { overall_lufs_db: -23.5, max_peak: 0.5, max_lufs_db: -10.0, snr_db: Some(12.25) }");
  EXPECT_EQ(audio_stats_debug_text({-std::numeric_limits<float>::infinity(), 0.0f, -std::numeric_limits<float>::infinity(),
                                    std::nullopt}),
            "AudioStats { overall_lufs_db: -inf, max_peak: 0.0, max_lufs_db: -inf, snr_db: None }");
}

TEST(LoadTranscriptionSamples, DecodesAnyRateAndLayoutTo16kHzMono) {
  test_support::TempDir dir("ostrel-transcribe-audio");
  // The same tone on both channels mixes to that tone; opposite tones cancel: the result is a mix,
  // not the first channel.
  const auto same = dir / "same.wav";
  // AAC is lossy and works in blocks of 1024 samples, hence the wider limits on length and peak
  // for this file below.
  const auto opposite = dir / "opposite.m4a";
  // In aevalsrc '|' separates the channels, so both sources are stereo.
  make_audio(same, "aevalsrc=0.5*sin(2*PI*440*t)|0.5*sin(2*PI*440*t):s=44100:d=2");
  make_audio(opposite, "aevalsrc=0.5*sin(2*PI*440*t)|-0.5*sin(2*PI*440*t):s=48000:d=2", "-c:a aac -b:a 128k");

  const auto a = load(same, 16000, false, false);
  EXPECT_NEAR(double(a.size()), 32000.0, 16.0);
  // FFmpeg folds each channel in at -3 dB: two equal tones of 0.5 give 0.5 x 2 / sqrt(2).
  EXPECT_NEAR(peak(a), 0.7071f, 0.02f);
  // 440 Hz at 16 kHz: the waveform crosses zero about 880 times a second.
  size_t crossings = 0;
  // Counts neighbouring samples of different sign. Two crossings per period x 440 Hz x 2 s gives
  // the expected 1760.
  for (size_t i = 1; i < a.size(); ++i) crossings += (a[i - 1] < 0) != (a[i] < 0);
  EXPECT_NEAR(double(crossings), 1760.0, 10.0);

  const auto b = load(opposite, 16000, false, false);
  EXPECT_NEAR(double(b.size()), 32000.0, 2048.0);
  EXPECT_LT(peak(b), 0.05f);

  // The output rate follows the request: 2 s at 8000 Hz is 16000 samples.
  const auto c = load(same, 8000, false, false);
  EXPECT_NEAR(double(c.size()), 16000.0, 16.0);
}

TEST(LoadTranscriptionSamples, GainBringsTheFileToTheTargetWithinTheLimit) {
  test_support::TempDir dir("ostrel-transcribe-audio");
  struct Row {
    const char* rule;
    double amplitude;  // of a sine: mean square A^2 / 2
    const char* gain_line;
  };
  // A sine of amplitude 0.0708 reads -26 dB (about x3.16); one of 0.001414 reads -60 dB, whose
  // +44 dB is held at +30 dB. (Quieter than -70 dB nothing passes the loudness gate at all.)
  const Row rows[] = {
      {"quiet speech level: lifted by 10 dB", 0.0708, "Applying gain (3.1"},
      {"very quiet: lifted by 30 dB only", 0.001414, "Applying gain (31.62) to audio samples..."},
      {"loud: brought down", 0.9, "Applying gain (0.25) to audio samples..."},
  };
  // Each row overwrites the same file. For the loud row the mean square is 0.9^2 / 2 = 0.405,
  // about -3.9 dB, so the gain is about -12.1 dB or 0.25.
  for (const Row& r : rows) {
    const auto path = dir / "tone.wav";
    // Float PCM keeps the quietest tone exact enough to compare; 16-bit samples would round an
    // amplitude of 0.001414 to a few dozen steps.
    make_audio(path, "aevalsrc=" + std::to_string(r.amplitude) + "*sin(2*PI*300*t):s=16000:d=2", "-c:a pcm_f32le");
    const auto raw = load(path, 16000, false, false);
    // Measured again here because the log line shows the factor with two decimals only, too coarse
    // for the sample comparison below.
    auto stats = audio_stats::compute_media_audio_stats(path, 16000);
    ASSERT_TRUE(stats) << r.rule;
    const float gain = loudness_gain(*stats);

    log::Capture capture;
    const auto lifted = load(path, 16000, true, false);
    EXPECT_TRUE(capture.contains(Level::Info, r.gain_line)) << r.rule << [&] {
      std::string all;
      for (const auto& rec : capture.records()) all += "\n" + rec.message;
      return all;
    }();
    EXPECT_TRUE(capture.contains(Level::Info, "Audio stats: AudioStats { overall_lufs_db: ")) << r.rule;
    ASSERT_EQ(lifted.size(), raw.size()) << r.rule;
    // Equality is exact because the loader does the same single float multiplication. A step of 97
    // samples lands on varying phases of the tone without checking every value.
    for (size_t i = 0; i < raw.size(); i += 97) ASSERT_EQ(lifted[i], raw[i] * gain) << r.rule << " at " << i;
  }
}

// Digital silence measures -inf, so the factor is 1.0 and the scaling pass is skipped together
// with its log line.
TEST(LoadTranscriptionSamples, SilenceIsNotAmplified) {
  test_support::TempDir dir("ostrel-transcribe-audio");
  const auto path = dir / "silence.wav";
  make_audio(path, "anullsrc=r=16000:cl=mono", "-t 1 -c:a pcm_f32le");
  log::Capture capture;
  const auto got = load(path, 16000, true, false);
  EXPECT_EQ(got.size(), 16000u);
  EXPECT_EQ(peak(got), 0.0f);
  EXPECT_TRUE(capture.contains(Level::Info, "Audio stats: AudioStats { overall_lufs_db: -inf"));
  EXPECT_FALSE(capture.contains(Level::Info, "Applying gain"));
}

TEST(LoadTranscriptionSamples, EnhancementKeepsTheLengthAndNeeds16kHz) {
  test_support::TempDir dir("ostrel-transcribe-audio");
  const auto path = dir / "odd.wav";
  // 100 full 10 ms frames and one frame of a single sample.
  make_audio(path, "aevalsrc=0.3*sin(2*PI*300*t):s=16000:d=2", "-af atrim=end_sample=16001 -c:a pcm_f32le");
  {
    log::Capture capture;
    const auto got = load(path, 16000, true, true);
    EXPECT_EQ(got.size(), 16001u);
    EXPECT_TRUE(capture.contains(Level::Info, "Enhancing audio samples..."));
    // enhance_samples pads the single-sample frame itself, so the processor receives full frames
    // and has no padding to warn about.
    EXPECT_EQ(capture.count(Level::Warn, "zero-padding"), 0u);
    // The processor is destroyed inside the loader, so its cleanup message arrives while the
    // capture is still active.
    EXPECT_TRUE(capture.contains(Level::Debug, "Audio processing cleaned up"));
  }
  {
    log::Capture capture;
    auto wrong = load_transcription_samples({path, 48000, false, true});
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().to_string(), "Only 16kHz sample rate is supported when audio enhancement is enabled");
    // The rate is checked after decoding, so the decoding line is present while the enhancing line
    // is not.
    EXPECT_TRUE(capture.contains(Level::Info, "Decoding audio samples..."));
    EXPECT_FALSE(capture.contains(Level::Info, "Enhancing audio samples..."));
  }
}

// With no samples the frame loop does not run once, yet the processor is still set up and torn
// down, as the two log lines show.
TEST(LoadTranscriptionSamples, EmptyAudioStillRunsTheProcessor) {
  test_support::TempDir dir("ostrel-transcribe-audio");
  const auto path = dir / "empty.wav";
  make_audio(path, "anullsrc=r=16000:cl=mono", "-t 0 -c:a pcm_f32le");
  log::Capture capture;
  auto got = load_transcription_samples({path, 16000, false, true});
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(capture.contains(Level::Info, "WebRTC Audio Processing initialized successfully"));
  EXPECT_TRUE(capture.contains(Level::Debug, "Audio processing cleaned up"));
}

TEST(LoadTranscriptionSamples, FailuresCarryTheirContext) {
  test_support::TempDir dir("ostrel-transcribe-audio");
  const auto missing = dir / "missing.wav";
  // With gain adjustment on, the loudness pass is the first to touch the file, so its context is
  // outermost. With it off, the same missing file fails at the decoder instead.
  auto no_stats = load_transcription_samples({missing, 16000, true, true});
  ASSERT_FALSE(no_stats);
  EXPECT_EQ(no_stats.error().message(), "Failed to calculate audio stats");
  // More than one text means the underlying media error is kept beneath the added context.
  EXPECT_GT(no_stats.error().chain().size(), 1u);
  auto no_decoder = load_transcription_samples({missing, 16000, false, true});
  ASSERT_FALSE(no_decoder);
  EXPECT_EQ(no_decoder.error().message(), "Failed to open decoder");
  EXPECT_GT(no_decoder.error().chain().size(), 1u);
}

}  // namespace
}  // namespace ostrel::transcribe
