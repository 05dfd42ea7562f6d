// The Parakeet transcriber end to end: espeak-ng speech between silences, the real Silero model,
// and a tiny model that emits a word at each rise of the signal above a level, so that the words
// land where the speech was.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "graphs.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/timeline_ops/intervals/grow_segments.hpp"
#include "ostrel/transcribe/load_samples.hpp"
#include "ostrel/transcribe/parakeet/transcriber.hpp"
#include "ostrel/vad/silero.hpp"

namespace ostrel::transcribe::parakeet {
namespace {

using log::Level;

// Runs the transcriber on speech made on the spot and checks that words come out at the times
// where sentences were spoken. SpokenFile builds the recording with espeak-ng and ffmpeg and
// remembers where the sentences lie; OnsetTranscriber writes the tiny model and loads it together
// with the Silero detector. The tests then cover detection alone, a full run, a cancelled run
// followed by another, two threads on one transcriber, and failures during a run and at
// construction. Both helpers need their outside programs, and a command that does not exit with 0
// fails the test.
void run_command(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Measures a file by loading it at 16 kHz and counting samples. It returns a value, so it cannot
// use ASSERT, and a failed load is recorded as a test failure and gives 0.
double wav_seconds(const std::filesystem::path& path) {
  auto samples = load_transcription_samples({path, 16000, false, false});
  EXPECT_TRUE(samples);
  return samples ? double(samples->size()) / 16000.0 : 0.0;
}

// speech.wav: 1.5 s of silence, one sentence, 3 s of silence, another sentence, 1.5 s of silence.
struct SpokenFile {
  // Has to be declared before path, whose initializer uses it.
  test_support::TempDir dir{"ostrel-parakeet-speech"};
  std::filesystem::path path = dir / "speech.wav";
  std::pair<double, double> first, second;  // where each sentence lies in the file

  // The sentence times follow from the measured lengths, so they stay right if espeak-ng speaks a
  // little faster or slower. If the first sentence lasted 2 s, it would lie at 1.5 to 3.5 and the
  // second would start at 6.5.
  SpokenFile() {
    run_command("espeak-ng -v en -s 150 -w '" + (dir / "a.wav").string() + "' 'Recording the screen is easy.'");
    run_command("espeak-ng -v en -s 150 -w '" + (dir / "b.wav").string() + "' 'The voice stays clear.'");
    const double a = wav_seconds(dir / "a.wav"), b = wav_seconds(dir / "b.wav");
    first = {1.5, 1.5 + a};
    second = {1.5 + a + 3.0, 1.5 + a + 3.0 + b};
    // Inputs 0, 2 and 4 are silence, 1 and 3 the sentences, joined in that order. Each -t stands
    // before its own -i and so limits that input, not the output.
    run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -t 1.5 -i anullsrc=r=22050:cl=mono -i '" +
                (dir / "a.wav").string() + "' -f lavfi -t 3 -i anullsrc=r=22050:cl=mono -i '" + (dir / "b.wav").string() +
                "' -f lavfi -t 1.5 -i anullsrc=r=22050:cl=mono -filter_complex "
                "'[0:a][1:a][2:a][3:a][4:a]concat=n=5:v=0:a=1' -c:a pcm_s16le '" +
                path.string() + "'");
  }
  // The whole span must fit into one sentence widened by slack on both sides. A span that runs
  // from one sentence into the other fails both tests, so words or speech covering the pause are
  // caught.
  bool inside(double start, double end, double slack) const {
    return (start >= first.first - slack && end <= first.second + slack) ||
           (start >= second.first - slack && end <= second.second + slack);
  }
};

TEST(ParakeetSpeech, SileroFindsTheSpokenSentences) {
  SpokenFile file;
  auto samples = load_transcription_samples({file.path, 16000, true, true});
  ASSERT_TRUE(samples) << samples.error().to_string();
  auto vad = vad::silero_vad_new(OSTREL_SILERO_MODEL, kParakeetVadThreshold);
  ASSERT_TRUE(vad) << vad.error().message;
  auto found = vad::silero_vad_detect_speech(*vad, *samples);
  ASSERT_TRUE(found) << found.error().message;
  std::vector<timeline_ops::Interval> detected;
  for (const auto& s : found->segments) detected.push_back({s.start, s.end});
  // The margin is added before the comparison, so the 0.4 s of slack below has to cover it as well
  // as the detector's own inaccuracy.
  const auto speech = timeline_ops::grow_segments(detected, kVadMargin);
  ASSERT_FALSE(speech.empty());
  double in_first = 0, in_second = 0;
  for (const auto& s : speech) {
    const double a = timeline_ops::tick_seconds(s.start), b = timeline_ops::tick_seconds(s.end);
    EXPECT_TRUE(file.inside(a, b, 0.4)) << "speech found at " << a << "-" << b << " outside the sentences";
    // Adds the overlap of the two intervals, or zero if they do not meet. With a sentence from 1.5
    // to 3.5 and speech from 1.4 to 3.0 this is 3.0 - 1.5 = 1.5 s, more than the half of 2 s asked
    // for below.
    in_first += std::max(0.0, std::min(b, file.first.second) - std::max(a, file.first.first));
    in_second += std::max(0.0, std::min(b, file.second.second) - std::max(a, file.second.first));
  }
  EXPECT_GT(in_first, (file.first.second - file.first.first) / 2);
  EXPECT_GT(in_second, (file.second.second - file.second.first) / 2);
}

// If loading fails, the pointer stays null and the failure is recorded, since ASSERT cannot be
// used in a constructor. Tests that use the pointer therefore check it first.
struct OnsetTranscriber {
  test_support::TempDir dir{"ostrel-parakeet-model"};
  std::unique_ptr<ParakeetTranscriber> transcriber;
  OnsetTranscriber() {
    testing::write_graphs(dir.path(), "onset");
    // The marker in front of w makes each emission a word of its own; without it, successive
    // tokens would run together as "ww".
    testing::write_text(dir / "vocab.txt", "\xE2\x96\x81w 0\n<blk> 1\n");
    auto t = parakeet_transcriber_new(paths());
    EXPECT_TRUE(t) << (t ? "" : t.error().to_string());
    if (t) transcriber = std::move(*t);
  }
  // Gives a new set of paths on each call, so a test can break one of them and leave the rest
  // valid.
  ParakeetTranscriberPaths paths() const {
    return {dir / "decoder.onnx", {dir / "encoder.onnx"}, dir / "preprocessor.onnx", dir / "vocab.txt", OSTREL_SILERO_MODEL};
  }
};

TEST(ParakeetTranscriber, WordsLandWhereTheSpeechWas) {
  SpokenFile file;
  OnsetTranscriber t;
  ASSERT_TRUE(t.transcriber);
  std::vector<float> progress;
  TranscribeOptions options;
  options.media_path = file.path;
  options.language = "fr";  // not used by this engine
  options.on_progress = make_progress([&](float p) { progress.push_back(p); });
  log::Capture capture;
  auto words = t.transcriber->transcribe(options);
  ASSERT_TRUE(words) << words.error().to_string();
  EXPECT_EQ(progress, (std::vector<float>{0.0f, 0.1f, 0.2f, 1.0f}));
  EXPECT_TRUE(capture.contains(Level::Info, "Single chunk: total speech duration"));
  ASSERT_GE(words->size(), 2u);
  bool first = false, second = false;
  for (size_t i = 0; i < words->size(); ++i) {
    const auto& w = (*words)[i];
    EXPECT_EQ(w.text, "w");
    EXPECT_TRUE(file.inside(w.start, w.end, 0.4)) << "a word at " << w.start << "-" << w.end;
    // Words last at least 10 ms; the tiny allowance is for rounding in the subtraction.
    EXPECT_GE(w.end - w.start, 0.01 - 1e-12);
    if (i > 0) {
      EXPECT_GE(w.start, (*words)[i - 1].end);
    }
    // Slack is applied on the side facing the pause. The pause lasts 3 s, so one word cannot
    // satisfy both conditions.
    first |= w.start < file.first.second + 0.4;
    second |= w.start > file.second.first - 0.4;
  }
  EXPECT_TRUE(first && second) << "a word in each sentence";

  // The cancellation probe belongs to its run: a run cancelled after detection leaves the next run
  // on the same transcriber alone.
  int asked = 0;
  TranscribeOptions cancelled_run;
  cancelled_run.media_path = file.path;
  // Answers yes at the third question only. A run that went on after that would ask again and be
  // told no, and the count of 3 below would not hold.
  cancelled_run.is_cancelled = make_cancel_probe([&] { return ++asked == 3; });
  auto stopped = t.transcriber->transcribe(cancelled_run);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error(), transcription_aborted());
  EXPECT_EQ(asked, 3);
  TranscribeOptions next_run;
  next_run.media_path = file.path;
  next_run.is_cancelled = make_cancel_probe([] { return false; });
  auto again = t.transcriber->transcribe(next_run);
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_EQ(again->size(), words->size());
  // The same file must give the same words, so anything left over from the cancelled run would
  // show up here.
  for (size_t i = 0; i < words->size(); ++i) EXPECT_DOUBLE_EQ((*again)[i].start, (*words)[i].start);
}

// Two threads share one transcriber: their runs take turns, each with its own callbacks, and
// both find the words.
TEST(ParakeetTranscriber, RunsFromTwoThreadsTakeTurns) {
  SpokenFile file;
  OnsetTranscriber t;
  ASSERT_TRUE(t.transcriber);
  std::mutex m;
  std::vector<std::pair<int, float>> reports;  // (run, progress) in the order they came
  // The run number is captured by value because this function has returned by the time the
  // callback is used. The mutex and the list are captured by reference, which holds because both
  // threads are joined before they go away.
  const auto options = [&](int run) {
    TranscribeOptions o;
    o.media_path = file.path;
    o.on_progress = make_progress([&, run](float p) {
      std::lock_guard lock(m);
      reports.emplace_back(run, p);
    });
    return o;
  };
  std::expected<std::vector<TranscriptionToken>, TranscribeError> a, b;
  // Each thread writes its own result, and the results are read after both joins, so they need no
  // lock.
  std::thread ta([&] { a = t.transcriber->transcribe(options(0)); });
  std::thread tb([&] { b = t.transcriber->transcribe(options(1)); });
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().to_string();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_GE(a->size(), 2u);
  EXPECT_GE(b->size(), 2u);
  ASSERT_EQ(reports.size(), 8u);
  // Counts where the run number differs from the one before. Runs in turn give four reports and
  // then four, one change, whichever thread goes first; mixed runs would give more.
  size_t changes = 0;
  for (size_t i = 1; i < reports.size(); ++i) changes += reports[i].first != reports[i - 1].first;
  EXPECT_EQ(changes, 1u) << "one run's reports, then the other's";
  for (size_t i = 0; i < reports.size(); ++i) EXPECT_FLOAT_EQ(reports[i].second, (std::vector<float>{0.0f, 0.1f, 0.2f, 1.0f})[i % 4]);
}

// The file is missing and the probe says yes, so the error tells which check comes first: the run
// reports 0.0, asks the probe and stops before it tries to load.
TEST(ParakeetTranscriber, FailuresAndCancellationAtTheStart) {
  OnsetTranscriber t;
  ASSERT_TRUE(t.transcriber);
  std::vector<float> progress;
  TranscribeOptions options;
  options.media_path = t.dir / "missing.wav";
  options.on_progress = make_progress([&](float p) { progress.push_back(p); });
  options.is_cancelled = make_cancel_probe([] { return true; });
  log::Capture capture;
  auto stopped = t.transcriber->transcribe(options);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().chain(), std::vector<std::string>{"Transcription aborted"});
  EXPECT_EQ(progress, std::vector<float>{0.0f});
  EXPECT_FALSE(capture.contains(Level::Info, "Loading samples for transcription"));

  // A null probe means the run cannot be cancelled, so the same options now get as far as the
  // missing file.
  options.is_cancelled = nullptr;
  auto missing = t.transcriber->transcribe(options);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Failed to load samples");
  EXPECT_EQ(missing.error().chain().at(1), "Failed to calculate audio stats");

  // Silence only: no words, and progress stops at 0.2.
  const auto quiet = t.dir / "quiet.wav";
  run_command("ffmpeg -nostdin -loglevel error -y -f lavfi -t 2 -i anullsrc=r=16000:cl=mono '" + quiet.string() + "'");
  progress.clear();
  options.media_path = quiet;
  auto nothing = t.transcriber->transcribe(options);
  // Silence is a success with an empty list, not an error.
  ASSERT_TRUE(nothing) << nothing.error().to_string();
  EXPECT_TRUE(nothing->empty());
  EXPECT_EQ(progress, (std::vector<float>{0.0f, 0.1f, 0.2f}));
}

// Breaks one path at a time: the vocabulary, which fails the model, then the detector's file,
// which is reached only after the model has loaded.
TEST(ParakeetTranscriber, ConstructionFailures) {
  OnsetTranscriber t;
  auto paths = t.paths();
  paths.parakeet_model_vocab_path = t.dir / "no-vocab.txt";
  auto no_model = parakeet_transcriber_new(paths);
  ASSERT_FALSE(no_model);
  EXPECT_EQ(no_model.error().chain().at(0), "Failed to initialize Parakeet model");
  EXPECT_EQ(no_model.error().chain().at(1), "I/O error");

  paths = t.paths();
  paths.silero_vad_model_path = t.dir / "no-silero.onnx";
  // The transcriber in t is still alive while this capture exists, so a message about dropping a
  // model can only come from the failed construction below. The two tokens it mentions are w and
  // the blank.
  log::Capture capture;
  auto no_vad = parakeet_transcriber_new(paths);
  ASSERT_FALSE(no_vad);
  EXPECT_EQ(no_vad.error().chain(),
            std::vector<std::string>{"Model path does not exist: " + (t.dir / "no-silero.onnx").string()});
  // The model loaded before the detector failed is released.
  EXPECT_TRUE(capture.contains(Level::Debug, "Dropping ParakeetModel with 2 vocab tokens"));
  EXPECT_TRUE(capture.contains(Level::Info, "Initializing Parakeet transcription processor..."));
}

}  // namespace
}  // namespace ostrel::transcribe::parakeet
