/*
 * Checks speech detection on two levels: the segment arithmetic against a scripted model, and the
 * real Silero model against synthesised speech. The scripted model stands behind the same
 * interface that detect_speech calls, so window count, padding, threshold and error handling can
 * be pinned exactly. Times are compared in tenths of a millisecond, and a window of 480 samples at
 * 16 kHz is 300 of them. The tests on the real model allow margins instead of exact bounds, and
 * reuse one detector for speech and then silence.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <vector>

#include "ostrel/audio_stats/audio_stats.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/vad/silero.hpp"

// The prebuilt ONNX Runtime keeps a few bytes of its own to the end of the process; the leak
// checker of the sanitizer build is told to leave the library's allocations alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace ostrel::vad {
namespace {

TEST(SpeechSegments, TenthsOfMilliseconds) {
  struct Row {
    double seconds;
    int64_t tenths;
  };
  // Rounding goes to the nearest unit: 1.23456 s is 12345.6 tenths and becomes 12346, with the
  // negative mirrored. NaN gives 0, and values beyond int64_t saturate at its limits instead of
  // overflowing.
  const Row rows[] = {
      {0.0, 0},
      {0.06, 600},
      {0.15, 1500},
      {1.23456, 12346},
      {-1.23456, -12346},
      {std::nan(""), 0},
      {1e300, std::numeric_limits<int64_t>::max()},
      {-1e300, std::numeric_limits<int64_t>::min()},
  };
  for (const Row& r : rows) EXPECT_EQ(tenths_of_ms(r.seconds), r.tenths) << r.seconds;
}

// Hands out scripted probabilities and keeps the windows it was given.
class ScriptedModel final : public SpeechModel {
 public:
  explicit ScriptedModel(std::vector<float> p) : probabilities(std::move(p)) {}
  std::vector<float> probabilities;
  std::vector<std::vector<float>> windows;
  // Zero-based index of the call that fails; unset means that no call does.
  std::optional<size_t> fail_at;
  // The number of windows kept so far is the index of the current call, so the failure test has to
  // come before the window is stored. A failed call stores nothing. The at() throws if the
  // detector asks for more windows than were scripted, which fails the test instead of reading
  // past the end.
  std::expected<float, VadError> run(std::span<const float, kVadWindow> window) override {
    if (fail_at && windows.size() == *fail_at) return std::unexpected(VadError{"run failed"});
    windows.emplace_back(window.begin(), window.end());
    return probabilities.at(windows.size() - 1);
  }
};

TEST(SpeechSegments, WindowsAndSegments) {
  struct Row {
    const char* rule;
    size_t samples;
    std::vector<float> probabilities;
    float threshold;
    std::vector<SpeechSegment> segments;
    double duration;
  };
  // Segment bounds are window indices times 300: windows 2 to 4 start at 2 * 300 = 600 and end at
  // 5 * 300 = 1500. The duration comes from the sample count and not from whole windows, so 1000
  // samples last 0.0625 s although three windows are run.
  const Row rows[] = {
      {"no samples: nothing", 0, {}, 0.5f, {}, 0.0},
      {"1000 samples: three windows", 1000, {0, 0, 0}, 0.5f, {}, 0.0625},
      {"speech in windows 2 to 4", 480 * 7, {0, 0, .9f, .9f, .9f, 0, 0}, 0.5f, {{600, 1500}}, 0.21},
      {"speech in the last window stays open to the end", 480 * 3, {0, 0, .9f}, 0.5f, {{600, 900}}, 0.09},
      {"a probability equal to the threshold is silence", 480 * 2, {.5f, .2f}, 0.5f, {}, 0.06},
      {"a one-window gap splits", 480 * 3, {.9f, 0, .9f}, 0.5f, {{0, 300}, {600, 900}}, 0.09},
      {"a low threshold", 480 * 2, {.06f, .04f}, 0.05f, {{0, 300}}, 0.06},
  };
  for (const Row& r : rows) {
    std::vector<float> samples(r.samples);
    // A ramp from 0.001 to 0.48 that restarts with each window. The scripted answers do not depend
    // on it.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i % 480 + 1) / 1000.0f;
    ScriptedModel model(r.probabilities);
    auto found = detect_speech(model, r.threshold, samples);
    ASSERT_TRUE(found) << r.rule;
    EXPECT_EQ(found->segments, r.segments) << r.rule;
    EXPECT_DOUBLE_EQ(found->duration, r.duration) << r.rule;
    // One model call per window: neither a skipped partial window nor an extra empty one would
    // pass.
    EXPECT_EQ(model.windows.size(), r.probabilities.size()) << r.rule;
  }
  // The last window of 1000 samples holds 40 of them and zeros.
  std::vector<float> samples(1000, 0.25f);
  ScriptedModel model({0, 0, 0});
  ASSERT_TRUE(detect_speech(model, 0.5f, samples));
  // Two full windows take 960 samples, so indices 0 to 39 of the third are audio and 40 to 479 are
  // padding.
  EXPECT_EQ(model.windows[2][39], 0.25f);
  EXPECT_EQ(model.windows[2][40], 0.0f);
  EXPECT_EQ(model.windows[2][479], 0.0f);

  ScriptedModel failing({.9f, .9f, .9f});
  // The first window succeeds as speech and the second call fails. The segment already begun must
  // not come back as a partial result, and the model's message must arrive unchanged.
  failing.fail_at = 1;
  auto failed = detect_speech(failing, 0.5f, samples);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "run failed");
}

TEST(SileroVad, MissingAndDamagedModels) {
  auto missing = silero_vad_new("/nonexistent/silero_vad.onnx", 0.5f);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Model path does not exist: /nonexistent/silero_vad.onnx");
  test_support::TempDir dir("ostrel-vad");
  const auto bad = dir.path() / "silero_vad.onnx";
  // The temporary stream closes at the end of this statement, so the bytes are on disk before the
  // loader opens the file.
  std::ofstream(bad) << "not a model";
  auto damaged = silero_vad_new(bad, 0.5f);
  ASSERT_FALSE(damaged);
  // The wording is left open here; the caller just has to receive some text.
  EXPECT_FALSE(damaged.error().message.empty());
}

// Speech spoken by espeak-ng, decoded to 16 kHz mono, between a second of silence on each side.
TEST(SileroVad, FindsSpeechWhereItWasSpoken) {
  test_support::TempDir dir("ostrel-vad");
  const auto wav = dir.path() / "speech.wav";
  // The shell runs this line, hence the single quotes around the path and the sentence. A nonzero
  // exit, for instance when espeak-ng is not installed, stops the test below.
  const std::string command =
      "espeak-ng -v en -s 150 -w '" + wav.string() + "' 'Recording the screen is easy when the voice is clear.'";
  ASSERT_EQ(std::system(command.c_str()), 0) << command;
  auto stream = audio_stats::open_mono_stream(wav, kVadSampleRate);
  ASSERT_TRUE(stream) << stream.error().chain();
  std::vector<float> speech;
  while (auto v = stream->next()) speech.push_back(*v);
  // More than one second must have been decoded, so that the coverage check further down has a
  // real stretch to measure.
  ASSERT_GT(speech.size(), size_t(kVadSampleRate));

  std::vector<float> samples(kVadSampleRate, 0.0f);
  samples.insert(samples.end(), speech.begin(), speech.end());
  samples.resize(samples.size() + kVadSampleRate, 0.0f);

  auto vad = silero_vad_new(OSTREL_SILERO_MODEL, 0.5f);
  ASSERT_TRUE(vad) << vad.error().message;
  auto found = silero_vad_detect_speech(*vad, samples);
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_DOUBLE_EQ(found->duration, double(samples.size()) / kVadSampleRate);
  ASSERT_FALSE(found->segments.empty());

  const int64_t speech_start = 10000;  // 1 s
  // The speech is shifted by the leading second: 48000 decoded samples would end at 1 + 3 = 4 s,
  // which is 40000.
  const int64_t speech_end = tenths_of_ms(1.0 + double(speech.size()) / kVadSampleRate);
  int64_t covered = 0;
  for (const SpeechSegment& s : found->segments) {
    // The margins are 100 ms before the speech and 300 ms after it, since the model need not
    // switch exactly at the edges.
    EXPECT_GE(s.start, speech_start - 1000) << "speech found in the leading silence";
    EXPECT_LE(s.end, speech_end + 3000) << "speech found in the trailing silence";
    EXPECT_LT(s.start, s.end);
    // Each segment is cut to the spoken stretch before it is added. With speech from 10000 to
    // 40000, a segment from 9500 to 20000 adds 10000, not 10500.
    covered += std::min(s.end, speech_end) - std::max(s.start, speech_start);
  }
  EXPECT_GT(covered, (speech_end - speech_start) / 2) << "most of the spoken stretch is speech";

  // Silence alone: no speech, with the state the speech left behind.
  std::vector<float> silence(kVadSampleRate * 2, 0.0f);
  auto quiet = silero_vad_detect_speech(*vad, silence);
  ASSERT_TRUE(quiet) << quiet.error().message;
  EXPECT_TRUE(quiet->segments.empty());
}

}  // namespace
}  // namespace ostrel::vad
