// The whisper transcriber on a generated random-weight model and real speech (espeak-ng, and the
// sample recording of the engine's source tree). The model's words mean nothing: these tests
// check loading, the plumbing of progress and cancellation, and where the words land in time.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/timeline_ops/intervals/grow_segments.hpp"
#include "ostrel/transcribe/load_samples.hpp"
#include "ostrel/transcribe/whisper_transcriber.hpp"
#include "ostrel/whisper/test_model.hpp"

// The prebuilt ONNX Runtime (under the Silero detector) keeps a few bytes of its own to the end of
// the process; the leak checker of the sanitizer build is told to leave the library's allocations
// alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace ostrel::transcribe {
namespace {

void whisper_test_run(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Speech at about 2 s and again after 6 s of silence, in a 16 kHz WAV file.
class WhisperTranscriberTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new test_support::TempDir("ostrel-whisper-transcriber");
    const auto speech = (*dir_ / "speech.wav").string();
    whisper_test_run("espeak-ng -v en -s 150 -w '" + speech + "' 'Recording the screen is easy when the voice is clear.'");
    whisper_test_run("ffmpeg -nostdin -loglevel error -y -i '" + speech +
                     "' -filter_complex '[0]aresample=16000,asplit[x][y];[x]adelay=2000,apad=pad_dur=6[a];"
                     "[y]apad=pad_dur=2[b];[a][b]concat=n=2:v=0:a=1' -ac 1 -ar 16000 '" +
                     (*dir_ / "two.wav").string() + "'");
    whisper_test_run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'anullsrc=r=16000:cl=mono' -t 4 '" +
                     (*dir_ / "silence.wav").string() + "'");
    ASSERT_TRUE(whisper::write_whisper_test_model(*dir_ / "model.bin", whisper::TestModelDims::small()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path path(std::string_view name) { return *dir_ / name; }
  static std::unique_ptr<WhisperTranscriber> load() {
    auto t = whisper_model_load({.whisper_model_paths = {path("model.bin")}, .silero_vad_model_path = OSTREL_SILERO_MODEL, .n_threads = 1});
    EXPECT_TRUE(t.has_value()) << t.error().to_string();
    return t ? std::move(*t) : nullptr;
  }
  static test_support::TempDir* dir_;
};
test_support::TempDir* WhisperTranscriberTest::dir_ = nullptr;

TEST_F(WhisperTranscriberTest, LoadsFromJoinedPartsLikeFromTheWholeFile) {
  // The model in two part files, cut in the middle of a tensor.
  std::ifstream in(path("model.bin"), std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
  const size_t cut = bytes.size() / 2 + 3;
  std::ofstream(path("p1.bin"), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
  std::ofstream(path("p2.bin"), std::ios::binary).write(bytes.data() + cut, static_cast<std::streamsize>(bytes.size() - cut));

  log::Capture capture;
  auto joined = whisper_model_load({.whisper_model_paths = {path("p1.bin"), path("p2.bin")},
                                    .silero_vad_model_path = OSTREL_SILERO_MODEL, .n_threads = 1});
  ASSERT_TRUE(joined.has_value()) << joined.error().to_string();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Loading Whisper context from multiple models: [\"" + path("p1.bin").string()));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Initializing Whisper transcription processor..."));

  // In the wrong order the bytes are no model.
  auto swapped = whisper_model_load({.whisper_model_paths = {path("p2.bin"), path("p1.bin")},
                                     .silero_vad_model_path = OSTREL_SILERO_MODEL, .n_threads = 1});
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().to_string(), "InitError");
}

TEST_F(WhisperTranscriberTest, LoadFailuresAreClear) {
  auto none = whisper_model_load({.whisper_model_paths = {}, .silero_vad_model_path = OSTREL_SILERO_MODEL, .n_threads = 1});
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), "at least one model path is required to load a Whisper context");

  auto missing_part = whisper_model_load({.whisper_model_paths = {path("model.bin"), path("nope.bin")},
                                          .silero_vad_model_path = OSTREL_SILERO_MODEL, .n_threads = 1});
  ASSERT_FALSE(missing_part.has_value());
  EXPECT_NE(missing_part.error().to_string().find("nope.bin"), std::string::npos);

  auto missing_model = whisper_model_load({.whisper_model_paths = {path("nope.bin")}, .silero_vad_model_path = OSTREL_SILERO_MODEL, .n_threads = 1});
  ASSERT_FALSE(missing_model.has_value());
  EXPECT_EQ(missing_model.error().to_string(), "InitError");

  // A damaged model of the right size (the ggml magic, then garbage hyper-parameters) fails the
  // load as a model that the engine refuses, from one file and from part files; the process goes
  // on and loads the valid model.
  {
    std::ifstream in(path("model.bin"), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), {});
    std::fill(bytes.begin() + 4, bytes.begin() + 48, static_cast<char>(0xFF));
    std::ofstream(path("damaged.bin"), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    const size_t cut = bytes.size() / 2;
    std::ofstream(path("d1.bin"), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(cut));
    std::ofstream(path("d2.bin"), std::ios::binary).write(bytes.data() + cut, static_cast<std::streamsize>(bytes.size() - cut));
  }
  for (const auto& paths : {std::vector<std::filesystem::path>{path("damaged.bin")},
                            std::vector<std::filesystem::path>{path("d1.bin"), path("d2.bin")}}) {
    auto damaged = whisper_model_load({.whisper_model_paths = paths, .silero_vad_model_path = OSTREL_SILERO_MODEL, .n_threads = 1});
    ASSERT_FALSE(damaged.has_value());
    EXPECT_EQ(damaged.error().to_string(), "InitError");
  }
  auto valid = whisper_model_load({.whisper_model_paths = {path("model.bin")}, .silero_vad_model_path = OSTREL_SILERO_MODEL, .n_threads = 1});
  ASSERT_TRUE(valid.has_value()) << valid.error().to_string();

  auto missing_vad = whisper_model_load({.whisper_model_paths = {path("model.bin")}, .silero_vad_model_path = path("vad.onnx"), .n_threads = 1});
  ASSERT_FALSE(missing_vad.has_value());
  EXPECT_NE(missing_vad.error().to_string().find("Model path does not exist"), std::string::npos);
}

TEST_F(WhisperTranscriberTest, NoSpeechGivesNoWordsAndAWarning) {
  auto t = load();
  ASSERT_TRUE(t);
  log::Capture capture;
  auto words = t->transcribe({.language = "en", .media_path = path("silence.wav")});
  ASSERT_TRUE(words.has_value()) << words.error().to_string();
  EXPECT_TRUE(words->empty());
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Filtered audio is empty, returning empty transcription result"));
}

TEST_F(WhisperTranscriberTest, MediaThatCannotBeLoadedFailsWithItsContext) {
  auto t = load();
  ASSERT_TRUE(t);
  auto words = t->transcribe({.media_path = path("missing.wav")});
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error().message(), "Failed to load samples");
}

TEST_F(WhisperTranscriberTest, CancelledFromTheStartEndsBeforeSpeechDetection) {
  auto t = load();
  ASSERT_TRUE(t);
  TranscribeOptions options{.media_path = path("two.wav")};
  options.is_cancelled = make_cancel_probe([] { return true; });
  auto words = t->transcribe(std::move(options));
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error(), transcription_aborted());
}

TEST_F(WhisperTranscriberTest, LanguageWithNulIsRefused) {
  auto t = load();
  ASSERT_TRUE(t);
  auto words = t->transcribe({.language = std::string("e\0n", 3), .media_path = path("two.wav")});
  ASSERT_FALSE(words.has_value());
  EXPECT_EQ(words.error().to_string(), "NullByteInString { idx: 1 }");
}

// The widened stretches of speech the transcriber finds in a file, found here independently with
// a fresh detector over the same samples.
std::vector<std::pair<double, double>> whisper_test_stretches(const std::filesystem::path& media) {
  auto samples = load_transcription_samples({.media_path = media, .sample_rate = 16000, .adjust_gain = true, .enhance = true});
  EXPECT_TRUE(samples.has_value());
  auto vad = vad::silero_vad_new(OSTREL_SILERO_MODEL, 0.2f);
  EXPECT_TRUE(vad.has_value());
  if (!samples || !vad) return {};
  auto found = vad::silero_vad_detect_speech(*vad, *samples);
  EXPECT_TRUE(found.has_value());
  if (!found) return {};
  std::vector<timeline_ops::Interval> detected;
  for (const auto& s : found->segments) detected.push_back({s.start, s.end});
  std::vector<std::pair<double, double>> out;
  for (const auto& s : timeline_ops::grow_segments(detected, 500)) out.emplace_back(s.start / 10000.0, s.end / 10000.0);
  return out;
}

// A full run: progress from 0 to 1, and the words on the file's timeline in order, none shorter
// than 10 ms. Every token is mapped into a widened stretch of speech, so every word starts inside
// one, unless the final timing pushed it to the end of the word before it.
TEST_F(WhisperTranscriberTest, WordsLandOnTheFilesTimelineWithProgress) {
  const auto stretches = whisper_test_stretches(path("two.wav"));
  ASSERT_EQ(stretches.size(), 2u) << "the two copies of the sentence, 6 s apart";
  auto t = load();
  ASSERT_TRUE(t);
  std::mutex m;
  std::vector<float> progress;
  TranscribeOptions options{.language = std::nullopt, .media_path = path("two.wav")};
  options.on_progress = make_progress([&](float f) {
    std::lock_guard lock(m);
    progress.push_back(f);
  });
  std::optional<log::Capture> capture(std::in_place);
  auto words = t->transcribe(std::move(options));
  ASSERT_TRUE(words.has_value()) << words.error().to_string();
  // No language given: the engine detected one (its own log line, through the bridge).
  EXPECT_TRUE(capture->contains(log::Level::Info, "auto-detected language: "));
  capture.reset();
  ASSERT_FALSE(progress.empty());
  EXPECT_FLOAT_EQ(progress.front(), 0.0f);
  EXPECT_FLOAT_EQ(progress.back(), 1.0f);
  for (float f : progress) {
    EXPECT_GE(f, 0.0f);
    EXPECT_LE(f, 1.0f);
  }
  ASSERT_FALSE(words->empty());
  const auto inside = [&](double at) {
    return std::any_of(stretches.begin(), stretches.end(),
                       [&](const auto& s) { return at >= s.first - 1e-9 && at <= s.second + 1e-9; });
  };
  EXPECT_TRUE(inside(words->front().start)) << words->front().start;
  for (size_t i = 0; i < words->size(); ++i) {
    const auto& w = (*words)[i];
    EXPECT_GE(w.end - w.start, 0.01 - 1e-12);
    EXPECT_EQ(w.text, trim_unicode_whitespace(w.text));
    if (i > 0) {
      EXPECT_GE(w.start, (*words)[i - 1].end);
      EXPECT_TRUE(inside(w.start) || w.start == (*words)[i - 1].end) << i << " at " << w.start;
    }
  }
  // The same transcriber serves a second run with the same state; told the language, the engine
  // detects none.
  capture.emplace();
  auto again = t->transcribe({.language = "de", .media_path = path("two.wav")});
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_FALSE(capture->contains(log::Level::Info, "auto-detected language"));
}

// The probe is asked inside the engine's run: once the run is underway (the probe has been
// asked a few times) it answers true and the run fails with the engine's error.
TEST_F(WhisperTranscriberTest, CancelMidRunEndsWithTheEnginesFailure) {
  auto t = load();
  ASSERT_TRUE(t);
  std::atomic<int> asked{0};
  TranscribeOptions options{.language = "en", .media_path = path("two.wav")};
  // The transcriber's own checkpoint asks once; the engine asks from then on.
  options.is_cancelled = make_cancel_probe([&] { return ++asked > 3; });
  auto words = t->transcribe(std::move(options));
  ASSERT_FALSE(words.has_value());
  EXPECT_TRUE(words.error().to_string().starts_with("GenericError(")) << words.error().to_string();
  EXPECT_GT(asked.load(), 3);
}

// Two transcribers in one process, running at the same time: cancelling one leaves the other.
TEST_F(WhisperTranscriberTest, TwoTranscriptionsDoNotCancelEachOther) {
  auto a = load();
  auto b = load();
  ASSERT_TRUE(a && b);
  std::mutex m;
  std::condition_variable cv;
  bool b_in_engine = false;
  std::atomic<int> a_asked{0}, b_asked{0};
  TranscribeOptions oa{.language = "en", .media_path = path("two.wav")};
  oa.is_cancelled = make_cancel_probe([&] {
    if (a_asked++ == 0) return false;  // the transcriber's own checkpoint
    std::unique_lock lock(m);
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return b_in_engine; });
    return true;
  });
  TranscribeOptions ob{.language = "en", .media_path = path("two.wav")};
  ob.is_cancelled = make_cancel_probe([&] {
    if (b_asked++ == 1) {  // the first question from inside the engine
      std::lock_guard lock(m);
      b_in_engine = true;
      cv.notify_all();
    }
    return false;
  });
  std::expected<std::vector<TranscriptionToken>, TranscribeError> ra, rb;
  std::thread ta([&] { ra = a->transcribe(std::move(oa)); });
  std::thread tb([&] { rb = b->transcribe(std::move(ob)); });
  ta.join();
  tb.join();
  ASSERT_FALSE(ra.has_value());
  EXPECT_TRUE(ra.error().to_string().starts_with("GenericError("));
  EXPECT_TRUE(rb.has_value()) << rb.error().to_string();
}

// Real speech from the engine's source tree, 11 s. The random model ends its window with a run
// of tokens at or past the end of the speech buffer (the engine's times run on to the end of its
// 30 s window): they map to the last stretch, clamped to its end, instead of failing the run; the
// final timing then lines them up 10 ms apart. So words start past the recording, and every word
// that does starts exactly where the word before it ends.
TEST_F(WhisperTranscriberTest, SampleRecordingTokensPastTheEndAreClampedNotFatal) {
  auto t = load();
  ASSERT_TRUE(t);
  auto words = t->transcribe({.language = "en", .media_path = OSTREL_JFK_WAV});
  ASSERT_TRUE(words.has_value()) << words.error().to_string();
  ASSERT_FALSE(words->empty());
  EXPECT_GE(words->front().start, 0.0);
  size_t past_the_end = 0;
  for (size_t i = 1; i < words->size(); ++i) {
    const auto& w = (*words)[i];
    EXPECT_GE(w.start, (*words)[i - 1].end);
    if (w.start > 11.05 + 1e-9) {
      EXPECT_DOUBLE_EQ(w.start, (*words)[i - 1].end) << i;
    }
    past_the_end += w.start >= 11.0;
  }
  EXPECT_GT(past_the_end, 0u) << "the run was to reach the end of the buffer";
}

// Detection looks at the first 30 s only: a short file whole, a long one up to the first decoded
// item that reaches 480000 samples; a file without audio gives none.
TEST_F(WhisperTranscriberTest, LanguageDetectionLooksAtTheFirstThirtySeconds) {
  const auto short_file = path("ten.wav"), long_file = path("long.wav");
  whisper_test_run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'aevalsrc=0.2*sin(2*PI*300*t):s=16000:d=10' '" +
                   short_file.string() + "'");
  whisper_test_run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'aevalsrc=0.2*sin(2*PI*300*t):s=44100:d=45' '" +
                   long_file.string() + "'");
  auto ten = whisper_language_detection_samples(short_file);
  ASSERT_TRUE(ten.has_value()) << ten.error().to_string();
  EXPECT_EQ(ten->size(), 160000u);

  auto first = whisper_language_detection_samples(long_file);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_GE(first->size(), 480000u);
  EXPECT_LT(first->size(), 480000u + 16000u) << "stopped within a decoded item of 30 s";
  // The file's own first samples, neither levelled nor cleaned.
  auto whole = load_transcription_samples({.media_path = long_file, .sample_rate = 16000});
  ASSERT_TRUE(whole.has_value());
  ASSERT_GT(whole->size(), first->size());
  EXPECT_TRUE(std::equal(first->begin(), first->end(), whole->begin()));

  const auto empty = path("empty.wav");
  whisper_test_run("ffmpeg -nostdin -loglevel error -y -f lavfi -i 'anullsrc=r=16000:cl=mono' -t 0 '" + empty.string() + "'");
  auto none = whisper_language_detection_samples(empty);
  ASSERT_TRUE(none.has_value()) << none.error().to_string();
  EXPECT_TRUE(none->empty());
  // A file without audio has no language to detect: a clear failure (the engine is not asked).
  auto detected = whisper_detect_language(empty, path("model.bin"));
  ASSERT_FALSE(detected.has_value());
  EXPECT_EQ(detected.error().to_string(), "NoSamples");
}

TEST_F(WhisperTranscriberTest, LanguageDetectionListsEveryLanguageMostProbableFirst) {
  auto languages = whisper_detect_language(path("two.wav"), path("model.bin"));
  ASSERT_TRUE(languages.has_value()) << languages.error().to_string();
  ASSERT_EQ(languages->size(), static_cast<size_t>(whisper::whisper_lang_max_id() + 1));
  for (size_t i = 1; i < languages->size(); ++i) EXPECT_GE((*languages)[i - 1].second, (*languages)[i].second);
  EXPECT_TRUE(std::any_of(languages->begin(), languages->end(), [](const auto& l) { return l.first == "en"; }));

  auto no_media = whisper_detect_language(path("missing.wav"), path("model.bin"));
  ASSERT_FALSE(no_media.has_value());
  EXPECT_EQ(no_media.error().message(), "Failed to open decoder");
  auto no_model = whisper_detect_language(path("two.wav"), path("nope.bin"));
  ASSERT_FALSE(no_model.has_value());
  EXPECT_EQ(no_model.error().to_string(), "InitError");
}

}  // namespace
}  // namespace ostrel::transcribe
