/*
 * Checks decoding and model loading against small scripted ONNX graphs, whose scores and state
 * effects are chosen frame by frame. The decoding tests pin which token wins, when the decoder
 * moves to the next frame and how emitted tokens become text and times. The loading tests pin how
 * the encoder's parts are joined and which error comes from a bad part, vocabulary or graph.
 * Captured log lines stand in for counters, so the wording and level of those messages are part of
 * what is tested.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "graphs.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/transcribe/parakeet/inference.hpp"
#include "ostrel/transcribe/parakeet/words.hpp"

// The prebuilt ONNX Runtime keeps a few bytes of its own to the end of the process; the leak
// checker of the sanitizer build is told to leave the library's allocations alone.
extern "C" const char* __lsan_default_suppressions() { return "leak:libonnxruntime.so\n"; }

namespace ostrel::transcribe::parakeet {
namespace {

using log::Level;
using testing::kBlank;
using testing::ScriptedFrames;

// One folder of scripted graphs and their vocabulary, loaded.
struct ScriptedModel {
  // Declared before the model, so the folder object is destroyed after it.
  test_support::TempDir dir{"ostrel-parakeet"};
  std::optional<ParakeetModel> model;
  explicit ScriptedModel(const std::string& args = "scripted 10 0",
                         std::string_view vocabulary = testing::kScriptedVocabulary) {
    testing::write_graphs(dir.path(), args);
    testing::write_text(dir / "vocab.txt", vocabulary);
    auto loaded = parakeet_model_load(testing::model_paths(dir.path()));
    // ASSERT can't be used in a constructor, so a failed load leaves the model empty and the tests
    // check for that themselves.
    EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error().debug_text());
    if (loaded) model.emplace(std::move(*loaded));
  }
};

TEST(ParakeetDecoding, GreedyLoopRules) {
  struct Row {
    const char* rule;
    std::string graphs;
    ScriptedFrames frames;
    std::vector<std::string> tokens;
    std::vector<float> timestamps;
    // Expected decoder runs: one for each emitted token and one for each blank that ends a frame.
    size_t decoder_runs;
  };
  std::vector<Row> rows;
  rows.push_back({"only blanks: nothing, one run per frame", "scripted 10 0", ScriptedFrames(5), {}, {}, 5});
  {
    ScriptedFrames f(2);
    // The tie goes to the higher id. The state entries push both tokens down by 1000 after the
    // emission, so a blank ends frame 0: two runs there and one for frame 1 make 3.
    f.score(0, 3, 5).score(0, 7, 5).state(0, 3, -1000).state(0, 7, -1000);
    rows.push_back({"equal top scores on 3 and 7: 7 wins", "scripted 10 0", f, {" b"}, {0.0f}, 3});
  }
  {
    ScriptedFrames f(2);
    // No state entry holds the token back, so it wins again until the limit of ten. The decoder
    // then moves on without waiting for a blank, and frame 1 adds one run: 11.
    f.score(0, 6, 5);
    rows.push_back({"ten emissions at one frame, then the next frame", "scripted 10 0", f,
                    std::vector<std::string>(10, " a"), std::vector<float>(10, 0.0f), 11});
  }
  {
    // Frame 0 is a blank whose state would favour "world"; frame 1 emits "hello"; frame 2 is a blank
    // unless the previous token is "hello" (row 0 of E lifts "."; frame 1's blank score holds it back there).
    ScriptedFrames f(3);
    // One run for frame 0, then two each for frames 1 and 2 (an emission and a blank) make 5. At
    // frame 1 the previous "hello" lifts "." to 3, below the blank's 5, so "." has to wait for
    // frame 2.
    f.state(0, 1, 10).score(1, 0, 6).score(1, kBlank, 5).state(1, 0, -1000).state(2, 5, -1000);
    rows.push_back({"the state and the previous token change only on emission",
                    R"(scripted 10 0 --embed '{"0":{"5":3}}')", f, {" hello", "."}, {0.08f, 0.16f}, 5});
  }
  {
    ScriptedFrames f(3, 10, 5);
    // Index 10 + 2 lies past the ten vocabulary scores. Its 1000 would beat the token's 2 if the
    // two groups were compared together.
    f.score(0, 0, 2).score(0, 10 + 2, 1000).state(0, 0, -1000);
    f.score(1, 1, 2).score(1, 10 + 4, 1000).state(1, 1, -1000);
    rows.push_back({"token-and-duration scores: durations unused, one frame per blank", "scripted 10 5", f,
                    {" hello", " world"}, {0.0f, 0.08f}, 5});
  }
  {
    ScriptedFrames f(26);
    // 26 frames with three emissions take 29 runs. Frame 12 starts at 12 * 0.08 = 0.96 s and frame
    // 25 at 2 s.
    f.score(0, 0, 2).state(0, 0, -1000).score(12, 1, 2).state(12, 1, -1000).score(25, 6, 2).state(25, 6, -1000);
    rows.push_back({"a token's time is its frame's start", "scripted 10 0", f, {" hello", " world", " a"},
                    {0.0f, 12 * 0.08f, 25 * 0.08f}, 29});
  }
  // The preprocessor and encoder are still expected to run once each, as the checks below apply to
  // this row too.
  rows.push_back({"no samples: no frames", "scripted 10 0", ScriptedFrames(0), {}, {}, 0});

  for (const Row& r : rows) {
    ScriptedModel m(r.graphs);
    ASSERT_TRUE(m.model) << r.rule;
    log::Capture capture;
    auto got = parakeet_transcribe_samples(*m.model, r.frames.samples());
    ASSERT_TRUE(got) << r.rule << ": " << got.error().debug_text();
    EXPECT_EQ(got->tokens, r.tokens) << r.rule;
    ASSERT_EQ(got->timestamps.size(), r.timestamps.size()) << r.rule;
    for (size_t i = 0; i < r.timestamps.size(); ++i) EXPECT_FLOAT_EQ(got->timestamps[i], r.timestamps[i]) << r.rule;
    // The decoder logs this line on each run, which makes the count visible without a hook in the
    // model.
    EXPECT_EQ(capture.count(Level::Trace, "Running decoder inference..."), r.decoder_runs) << r.rule;
    EXPECT_EQ(capture.count(Level::Trace, "Running preprocessor inference..."), 1u) << r.rule;
    EXPECT_EQ(capture.count(Level::Trace, "Running encoder inference..."), 1u) << r.rule;
    // A row with duration scores has 10 + 5 = 15 per run, and the split is logged on every decoder
    // run; the other rows must not log it.
    const bool tdt = r.frames.k > 0;
    EXPECT_EQ(capture.count(Level::Trace, "TDT model detected: splitting 15 logits into vocab(10) + duration"),
              tdt ? r.decoder_runs : 0u)
        << r.rule;
    if (r.decoder_runs > 0) {
      EXPECT_TRUE(capture.contains(Level::Trace, tdt ? "Logits shape: [1, 1, 1, 15], vocab_size: 10"
                                                     : "Logits shape: [1, 1, 1, 10], vocab_size: 10"))
          << r.rule;
    }
  }
}

TEST(ParakeetDecoding, TextOfTheEmittedTokens) {
  ScriptedModel m;
  ASSERT_TRUE(m.model);
  // " hello", " ,", " world" at frames 0, 1, 2.
  ScriptedFrames f(3);
  // Each -1000 holds a token back once it has been emitted, so each frame yields it a single time.
  f.score(0, 0, 2).state(0, 0, -1000).score(1, 2, 2).state(1, 2, -1000).score(2, 1, 2).state(2, 1, -1000);
  auto got = parakeet_transcribe_samples(*m.model, f.samples());
  ASSERT_TRUE(got) << got.error().debug_text();
  // The text drops the space before the comma, while the word list keeps the comma as a word of
  // its own, because its token starts with a space.
  EXPECT_EQ(got->text, "hello, world");
  auto words = parakeet_words_from_result(*got);
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[1].text, ",");
}

TEST(ParakeetDecoding, ScoresShorterThanTheVocabularyAreComparedInFull) {
  // Twelve vocabulary entries, ten scores: id 8 (" ") can still win, no TDT split.
  std::string vocabulary(testing::kScriptedVocabulary);
  vocabulary += "extra 11\n";
  ScriptedModel m("scripted 10 0", vocabulary);
  ASSERT_TRUE(m.model);
  // The size follows the highest id: the scripted vocabulary ends at 9, and adding id 11 makes it
  // 12.
  EXPECT_EQ(m.model->vocab_size, 12u);
  ScriptedFrames f(1);
  f.score(0, 8, 4).state(0, 8, -1000);
  log::Capture capture;
  auto got = parakeet_transcribe_samples(*m.model, f.samples());
  ASSERT_TRUE(got) << got.error().debug_text();
  EXPECT_EQ(got->tokens, std::vector<std::string>{" "});
  // The token is kept in the list, but a lone space leaves no text after trimming.
  EXPECT_EQ(got->text, "");
  EXPECT_FALSE(capture.contains(Level::Trace, "TDT model detected"));
}

TEST(ParakeetDecoding, StatesAreShapedFromTheDeclaredInputs) {
  ScriptedModel m;
  ASSERT_TRUE(m.model);
  auto state = parakeet_initial_decoder_state(*m.model);
  ASSERT_TRUE(state) << state.error().debug_text();
  // The declared shape is [1, -1, 10]; the open batch dimension becomes 1.
  EXPECT_EQ(state->state_1.shape, (std::vector<int64_t>{1, 1, 10}));
  EXPECT_EQ(state->state_2.shape, (std::vector<int64_t>{2, 1, 3}));
  // 2 * 1 * 3 = 6 values, all zero before the first step.
  EXPECT_EQ(state->state_2.data, std::vector<float>(6, 0.0f));
  // A step hands on the model's next state: the second state counts up by one.
  std::vector<float> frame(20, 0.0f);
  // The empty argument means that there is no previous token yet.
  auto step = parakeet_decoder_step(*m.model, {}, frame, *state);
  ASSERT_TRUE(step) << step.error().debug_text();
  EXPECT_EQ(step->first.size(), 10u);
  EXPECT_EQ(step->second.state_2.data, std::vector<float>(6, 1.0f));
}

// These graphs load without complaint; the error comes from the first transcription, and it must
// name the input or output concerned.
TEST(ParakeetDecoding, MissingInputsAndOutputsAreNamed) {
  struct Row {
    const char* rule;
    std::string graphs;
    ParakeetError error;
  };
  const Row rows[] = {
      {"a state output missing", "scripted 10 0 --omit-output output_states_2",
       ParakeetError::output_not_found("output_states_2")},
      {"a state input missing", "scripted 10 0 --omit-input input_states_2",
       ParakeetError::input_not_found("input_states_2")},
      {"a state input that is no tensor", "scripted 10 0 --sequence-input input_states_1",
       ParakeetError::tensor_shape("input_states_1")},
  };
  for (const Row& r : rows) {
    ScriptedModel m(r.graphs);
    ASSERT_TRUE(m.model) << r.rule;
    auto got = parakeet_transcribe_samples(*m.model, ScriptedFrames(2).samples());
    ASSERT_FALSE(got) << r.rule;
    EXPECT_EQ(got.error(), r.error) << r.rule << ": " << got.error().debug_text();
  }
  EXPECT_EQ(ParakeetError::output_not_found("outputs").message(), "Model output not found: outputs");
  EXPECT_EQ(ParakeetError::input_not_found("input_states_1").message(), "Model input not found: input_states_1");
  EXPECT_EQ(ParakeetError::tensor_shape("input_states_1").message(), "Failed to get tensor shape for input: input_states_1");
  // A runtime error becomes two links, a general one and the runtime's own message, while the
  // other kinds stay a single link.
  EXPECT_EQ(ParakeetError::ort(2, "bad").to_transcribe_error().chain(), (std::vector<std::string>{"ORT error", "bad"}));
  EXPECT_EQ(ParakeetError::output_not_found("x").to_transcribe_error().chain(),
            std::vector<std::string>{"Model output not found: x"});
}

TEST(ParakeetModelLoad, EncoderPartsAreJoinedInListOrder) {
  test_support::TempDir dir("ostrel-parakeet");
  testing::write_graphs(dir.path(), "scripted 10 0");
  testing::write_text(dir / "vocab.txt", testing::kScriptedVocabulary);
  // The encoder file cut in two: the parts in order are the model, in the other order they are not.
  std::ifstream in(dir / "encoder.onnx", std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Makes sure that each half holds a real share of the model, more than 50,000 bytes, so that
  // neither could pass for the whole.
  ASSERT_GT(bytes.size(), 100000u);
  testing::write_text(dir / "p1.bin", bytes.substr(0, bytes.size() / 2));
  testing::write_text(dir / "p2.bin", bytes.substr(bytes.size() / 2));

  auto paths = testing::model_paths(dir.path());
  paths.parakeet_model_encoder_part_paths = {dir / "p1.bin", dir / "p2.bin"};
  auto joined = join_model_parts(paths.parakeet_model_encoder_part_paths);
  ASSERT_TRUE(joined);
  EXPECT_EQ(std::string(joined->begin(), joined->end()), bytes);
  // Capacity equal to size shows that the buffer was reserved once for the total, with no spare
  // room from growing part by part.
  EXPECT_EQ(joined->capacity(), bytes.size());
  {
    log::Capture capture;
    auto model = parakeet_model_load(paths);
    ASSERT_TRUE(model) << model.error().debug_text();
    ScriptedFrames f(1);
    f.score(0, 1, 2).state(0, 1, -1000);
    auto got = parakeet_transcribe_samples(*model, f.samples());
    ASSERT_TRUE(got) << got.error().debug_text();
    // Shows that the encoder made from the joined bytes really runs, beyond merely loading.
    EXPECT_EQ(got->text, "world");
    EXPECT_TRUE(capture.contains(Level::Debug, "Loaded vocabulary with 10 tokens, blank_idx=9"));
    // The files' inputs are described; the encoder, made from memory, is not.
    EXPECT_TRUE(capture.contains(Level::Debug, "decoder.onnx' input: name=input_states_1, type=Tensor { ty: Float32, "
                                               "dimensions: [1, -1, 10], dimension_symbols: [\"\", \"batch\", \"\"] }"));
    EXPECT_TRUE(capture.contains(Level::Debug, "preprocessor.onnx' input: name=waveforms"));
    EXPECT_FALSE(capture.contains(Level::Debug, "input: name=audio_signal"));
    auto moved = std::move(*model);
    capture.clear();
  }

  // Joining doesn't look at the content, so the wrong order is noticed by the runtime and gives an
  // Ort error. A missing part fails earlier, while reading, and gives an Io error.
  paths.parakeet_model_encoder_part_paths = {dir / "p2.bin", dir / "p1.bin"};
  auto swapped = parakeet_model_load(paths);
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().kind, ParakeetError::Kind::Ort);

  paths.parakeet_model_encoder_part_paths = {dir / "p1.bin", dir / "missing.bin"};
  auto missing = parakeet_model_load(paths);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ParakeetError::Kind::Io);
  EXPECT_EQ(missing.error().io_kind, "not found");
}

TEST(ParakeetModelLoad, DroppingTheModelIsLoggedOnce) {
  log::Capture capture;
  {
    ScriptedModel m;
    ASSERT_TRUE(m.model);
    // The moved-from model is destroyed as well, after this one, and must stay silent; otherwise
    // the count would be 2.
    ParakeetModel other = std::move(*m.model);
  }
  EXPECT_EQ(capture.count(Level::Debug, "Dropping ParakeetModel with 10 vocab tokens"), 1u);
}

TEST(ParakeetModelLoad, VocabularyWithoutBlankFailsAfterTheSessions) {
  test_support::TempDir dir("ostrel-parakeet");
  testing::write_graphs(dir.path(), "scripted 10 0");
  testing::write_text(dir / "vocab.txt", "a 0\nb 1\n");
  log::Capture capture;
  auto got = parakeet_model_load(testing::model_paths(dir.path()));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), ParakeetError::io("invalid data", "Missing <blk> token in vocabulary"));
  // The input description proves that the sessions had been opened before the vocabulary failed.
  // No drop is logged, because no model object came into being.
  EXPECT_TRUE(capture.contains(Level::Debug, "preprocessor.onnx' input: name=waveforms"));
  EXPECT_FALSE(capture.contains(Level::Debug, "Dropping ParakeetModel"));

  // The line does hold <blk>, so the failure comes from the bytes that aren't valid UTF-8 and not
  // from a missing blank.
  testing::write_text(dir / "vocab.txt", "\xFF\xFE <blk> 0\n");
  auto not_text = parakeet_model_load(testing::model_paths(dir.path()));
  ASSERT_FALSE(not_text);
  EXPECT_EQ(not_text.error().kind, ParakeetError::Kind::Io);
  EXPECT_EQ(not_text.error().io_kind, "invalid data");

  testing::write_text(dir / "decoder.onnx", "not a model");
  // The good vocabulary is put back so that the broken decoder file is the one thing left to fail.
  testing::write_text(dir / "vocab.txt", testing::kScriptedVocabulary);
  auto bad = parakeet_model_load(testing::model_paths(dir.path()));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, ParakeetError::Kind::Ort);
  EXPECT_EQ(bad.error().message(), "ORT error");
}

}  // namespace
}  // namespace ostrel::transcribe::parakeet
