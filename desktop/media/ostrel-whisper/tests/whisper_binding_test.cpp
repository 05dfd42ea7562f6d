/*
 * Checks the binding over the whisper engine, from its pure conversions (error texts, UTF-8, log
 * levels, language codes, parameter records) up to real runs on generated weights. The engine
 * tests share one block of model bytes; from it a test builds a context, then a state, then passes
 * samples to that state. Fallible calls return either a value or a WhisperError, so tests assert
 * which one they hold before reading it. Callbacks travel inside a FullParams that is moved into
 * the run, so a test watches a run through variables its callbacks capture by reference, and those
 * must outlive the run.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sys/mman.h>
#include <unistd.h>

#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/whisper/engine_params.hpp"
#include "ostrel/whisper/test_model.hpp"
#include "ostrel/whisper/whisper.hpp"
#include "whisper.h"

namespace ostrel::whisper {
namespace {

using Kind = WhisperError::Kind;

struct ErrorDebugCase {
  WhisperError error;
  std::string text;
};

// An optional field prints as Some(1) or None, so a missing error length cannot be mistaken for a
// number.
TEST(WhisperError, DebugFormsNameTheVariantAndItsFields) {
  const std::vector<ErrorDebugCase> cases = {
      {WhisperError::of(Kind::InitError), "InitError"},
      {WhisperError::of(Kind::NoSamples), "NoSamples"},
      {WhisperError::generic(-6), "GenericError(-6)"},
      {WhisperError::null_byte(3), "NullByteInString { idx: 3 }"},
      {WhisperError::invalid_utf8(1, 2), "InvalidUtf8 { error_len: Some(1), valid_up_to: 2 }"},
      {WhisperError::invalid_utf8(std::nullopt, 0), "InvalidUtf8 { error_len: None, valid_up_to: 0 }"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.debug(), c.text);
}

struct Utf8Case {
  std::string name;
  std::string bytes;
  // Absent means the bytes are valid and must come back unchanged; otherwise this is the whole
  // expected error, positions included.
  std::optional<WhisperError> error;
};

// The second number of an expected error counts the good bytes before the fault: "ab\x80" has 2,
// then 1 bad byte. "a\xE2\x82" ends inside a three-byte character that more input could have
// completed, so it has no error length. ED A0 80 would encode a surrogate; A0 may not follow ED,
// so the fault is the single byte at 0.
TEST(WhisperUtf8, EngineTextsAreCheckedAsUtf8) {
  const std::vector<Utf8Case> cases = {
      {"ascii", " hello", std::nullopt},
      {"two_and_three_byte_sequences", "gr\xC3\xBC\xC3\x9F \xE2\x82\xAC", std::nullopt},
      {"lone_continuation_byte", "ab\x80", WhisperError::invalid_utf8(1, 2)},
      {"truncated_sequence_at_the_end", "a\xE2\x82", WhisperError::invalid_utf8(std::nullopt, 1)},
      {"surrogate_is_invalid", "\xED\xA0\x80", WhisperError::invalid_utf8(1, 0)},
  };
  for (const auto& c : cases) {
    auto got = utf8_text(c.bytes);
    if (c.error) {
      // The fatal check comes first because error() may only be read when there is no value, and
      // the value below only when there is one.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error(), *c.error) << c.name << ": " << got.error().debug();
    } else {
      ASSERT_TRUE(got.has_value()) << c.name;
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

// Levels 1 to 4 become Debug, Info, Warn and Error. A level outside them is not dropped: 5 arrives
// as a warning that carries the number and the trimmed text.
TEST(WhisperLogBridge, LevelsMapToTheProgramsLevels) {
  log::Capture capture;
  whisper_cpp_log_trampoline(1, "debug line\n", nullptr);
  whisper_cpp_log_trampoline(2, "  info line\n", nullptr);
  whisper_cpp_log_trampoline(3, "warn line", nullptr);
  whisper_cpp_log_trampoline(4, "error line\n", nullptr);
  whisper_cpp_log_trampoline(5, "dots\n", nullptr);
  // FF cannot occur in UTF-8. The message is kept and the byte becomes U+FFFD, which is EF BF BD
  // in the expected text.
  whisper_cpp_log_trampoline(2, "bad \xFF byte", nullptr);
  // In front stand U+00A0 and a plain space, behind a plain space, U+3000 and a newline, so
  // trimming has to get through a mix of one-, two- and three-byte characters.
  whisper_cpp_log_trampoline(2, "\xC2\xA0 spaced \xE3\x80\x80\n", nullptr);
  const auto records = capture.records();
  // Fatal, because the lines below index up to record 6.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message, "debug line");
  EXPECT_EQ(records[1].level, log::Level::Info);
  EXPECT_EQ(records[1].message, "info line");
  EXPECT_EQ(records[2].level, log::Level::Warn);
  EXPECT_EQ(records[3].level, log::Level::Error);
  EXPECT_EQ(records[3].message, "error line");
  EXPECT_EQ(records[4].level, log::Level::Warn);
  EXPECT_EQ(records[4].message, "whisper_cpp_log_trampoline: unknown log level 5: message: dots");
  EXPECT_EQ(records[5].message, "bad \xEF\xBF\xBD byte");
  EXPECT_EQ(records[6].message, "spaced");  // Unicode white space trimmed too
  for (const auto& r : records) EXPECT_EQ(r.target, "ostrel_whisper::whisper_sys_log");
}

TEST(WhisperLogBridge, AMissingTextIsOneErrorAndNothingElse) {
  log::Capture capture;
  // The level passed is the one for info, yet the record must be an error: what is reported is the
  // missing text, not a message at its own level.
  whisper_cpp_log_trampoline(2, nullptr, nullptr);
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].message, "whisper_cpp_log_trampoline: text is nullptr");
}

TEST(WhisperLanguage, CodesByIdAndNoneBeyondTheTable) {
  EXPECT_EQ(whisper_language_code(0), "en");
  EXPECT_EQ(whisper_language_code(2), "de");
  // The maximum id is itself valid, so one more is the first id outside the table; -1 tests the
  // other side.
  EXPECT_EQ(whisper_language_code(whisper_lang_max_id() + 1), std::nullopt);
  EXPECT_EQ(whisper_language_code(-1), std::nullopt);
}

// The strategy's arguments must land in the matching part of the engine's record: greedy's in
// best_of, beam search's in beam_size and patience.
TEST(WhisperFullParams, GreedyDefaultsWithTheStrategysValues) {
  FullParams params(SamplingStrategy::greedy(1));
  const auto& raw = params.raw();
  EXPECT_EQ(raw.strategy, WHISPER_SAMPLING_GREEDY);
  EXPECT_EQ(raw.greedy.best_of, 1);
  // The default is capped at 4 and at the hardware's thread count: 2 hardware threads give 2, 16
  // give 4.
  EXPECT_EQ(raw.n_threads, std::min(4, static_cast<int>(std::thread::hardware_concurrency())));
  EXPECT_STREQ(raw.language, "en");
  EXPECT_FALSE(raw.token_timestamps);
  params.set_token_timestamps(true);
  EXPECT_TRUE(params.raw().token_timestamps);

  FullParams beam(SamplingStrategy::beam_search(3, 0.5f));
  EXPECT_EQ(beam.raw().strategy, WHISPER_SAMPLING_BEAM_SEARCH);
  EXPECT_EQ(beam.raw().beam_search.beam_size, 3);
  EXPECT_FLOAT_EQ(beam.raw().beam_search.patience, 0.5f);
}

// The language text belongs to the parameters: replaced and freed with them (the leak check of
// the sanitizer build sees a text that is never freed), and still valid after a move.
TEST(WhisperFullParams, LanguageIsOwnedClearedAndCheckedForNul) {
  FullParams params(SamplingStrategy::greedy(1));
  ASSERT_TRUE(params.set_language("de").has_value());
  EXPECT_STREQ(params.language(), "de");
  ASSERT_TRUE(params.set_language("fr").has_value());
  // The raw record holds a bare pointer to the text, so a move must leave it pointing at text the
  // new object owns. A text this short usually sits inside the std::string object itself and
  // changes address when moved.
  FullParams moved = std::move(params);
  EXPECT_STREQ(moved.language(), "fr");
  EXPECT_STREQ(moved.raw().language, "fr");

  // The length is given because a view made from the bare literal would end at the NUL and hold
  // just "e". The NUL is at index 1, and the refused call leaves "fr" in place.
  auto nul = moved.set_language(std::string_view("e\0n", 3));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error(), WhisperError::null_byte(1));
  EXPECT_STREQ(moved.language(), "fr");

  // Clearing succeeds and leaves a null pointer, not an empty text.
  ASSERT_TRUE(moved.set_language(std::nullopt).has_value());
  EXPECT_EQ(moved.language(), nullptr);
}

// Each parameter record hands its own callables to the engine's hooks.
TEST(WhisperFullParams, HooksReachOnlyTheirOwnRunsCallbacks) {
  // -1 stands for "never called", since 0 is a progress value a run does report.
  int first_progress = -1, second_progress = -1;
  FullParams first(SamplingStrategy::greedy(1));
  FullParams second(SamplingStrategy::greedy(1));
  first.set_progress_callback(std::make_shared<const std::function<void(int)>>([&](int p) { first_progress = p; }));
  first.set_abort_callback(std::make_shared<const std::function<bool()>>([] { return true; }));
  second.set_progress_callback(std::make_shared<const std::function<void(int)>>([&](int p) { second_progress = p; }));
  FullParams third(SamplingStrategy::greedy(1));  // no callbacks at all

  // The callbacks were set before this move, so the user data in the raw record must still lead to
  // them from the new object.
  FullParams moved_first = std::move(first);
  const auto& a = moved_first.raw();
  const auto& b = second.raw();
  // The hook is called the way the engine would call it. Context and state are null, so it has to
  // find its callable through the user data alone.
  a.progress_callback(nullptr, nullptr, 40, a.progress_callback_user_data);
  EXPECT_EQ(first_progress, 40);
  EXPECT_EQ(second_progress, -1);
  EXPECT_TRUE(a.abort_callback(a.abort_callback_user_data));
  // This record has no abort callback, yet its hook can be called and answers false, which lets a
  // run go on.
  EXPECT_FALSE(b.abort_callback(b.abort_callback_user_data));
  b.progress_callback(nullptr, nullptr, 7, b.progress_callback_user_data);
  EXPECT_EQ(second_progress, 7);
  EXPECT_EQ(first_progress, 40);
  EXPECT_FALSE(third.raw().abort_callback(third.raw().abort_callback_user_data));
  third.raw().progress_callback(nullptr, nullptr, 1, third.raw().progress_callback_user_data);

  // Setting a callback again replaces (and releases) the one before.
  auto old_callback = std::make_shared<const std::function<void(int)>>([](int) {});
  // A weak pointer does not keep the callable alive. Once the shared pointer is moved into the
  // parameters they are its sole owner, so expiry proves that the replacement released it.
  std::weak_ptr<const std::function<void(int)>> watch = old_callback;
  second.set_progress_callback(std::move(old_callback));
  second.set_progress_callback(std::make_shared<const std::function<void(int)>>([&](int p) { second_progress = p * 2; }));
  EXPECT_TRUE(watch.expired());
  second.raw().progress_callback(nullptr, nullptr, 5, second.raw().progress_callback_user_data);
  // The new callable doubles its input, so 10 rather than 5 shows which of the two ran.
  EXPECT_EQ(second_progress, 10);
}

struct DtwCase {
  std::string name;
  DtwMode mode;
  bool token_timestamps;
  whisper_alignment_heads_preset preset;
  int n_top;
  // Expected pairs of text layer and head number, in the order given; empty for modes that name no
  // heads.
  std::vector<std::pair<int, int>> heads;
};

TEST(WhisperContextParameters, TheEngineRecordFollowsTheDtwMode) {
  const std::vector<DtwCase> cases = {
      {"none", DtwNone{}, false, WHISPER_AHEADS_NONE, -1, {}},
      {"top_most", DtwTopMost{.n_top = 2}, true, WHISPER_AHEADS_N_TOP_MOST, 2, {}},
      {"custom", DtwCustom{.heads = {{0, 1}, {3, 2}}}, true, WHISPER_AHEADS_CUSTOM, -1, {{0, 1}, {3, 2}}},
      {"model_preset", DtwModelPreset{.preset = 4}, true, WHISPER_AHEADS_TINY, -1, {}},
  };
  for (const auto& c : cases) {
    auto params = WhisperContextParameters::program_defaults();
    params.dtw = c.mode;
    // The engine's record holds just a pointer and a count for the heads, so their storage lives
    // here and has to outlast the record.
    std::vector<whisper_ahead> heads;
    const whisper_context_params out = whisper_engine_context_params(params, heads);
    EXPECT_TRUE(out.use_gpu) << c.name;
    EXPECT_FALSE(out.flash_attn) << c.name;
    EXPECT_EQ(out.gpu_device, 0) << c.name;
    // 128 MiB, that is 128 x 1024 x 1024 bytes, whatever the mode.
    EXPECT_EQ(out.dtw_mem_size, 134217728u) << c.name;
    EXPECT_EQ(out.dtw_token_timestamps, c.token_timestamps) << c.name;
    // A model preset is given as a number and must come out as the engine's enum value: 4 becomes
    // WHISPER_AHEADS_TINY.
    EXPECT_EQ(out.dtw_aheads_preset, c.preset) << c.name;
    // Modes other than top-most leave the count at -1.
    EXPECT_EQ(out.dtw_n_top, c.n_top) << c.name;
    // Fatal, so that the loop never indexes past the heads the record really has.
    ASSERT_EQ(out.dtw_aheads.n_heads, c.heads.size()) << c.name;
    for (size_t i = 0; i < c.heads.size(); ++i) {
      EXPECT_EQ(out.dtw_aheads.heads[i].n_text_layer, c.heads[i].first) << c.name;
      EXPECT_EQ(out.dtw_aheads.heads[i].n_head, c.heads[i].second) << c.name;
    }
  }
}

TEST(WhisperContext, PathWithNulIsRefusedWithItsIndex) {
  // "/tmp/a" takes indexes 0 to 5, so the NUL is at 6 and the whole view is 8 bytes long. Passed
  // on as a C string, the path would silently become "/tmp/a".
  auto ctx = WhisperContext::from_file(std::string_view("/tmp/a\0b", 8), WhisperContextParameters::program_defaults());
  ASSERT_FALSE(ctx.has_value());
  EXPECT_EQ(ctx.error(), WhisperError::null_byte(6));
}

TEST(WhisperContext, MissingFileAndGarbageBufferAreInitErrors) {
  auto missing = WhisperContext::from_file("/nonexistent/model.bin", WhisperContextParameters::program_defaults());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, Kind::InitError);
  // 64 bytes of one repeated value hold no model. The caller gets the same kind of error as for a
  // file that does not exist.
  std::vector<std::byte> garbage(64, std::byte{0x11});
  auto bad = WhisperContext::from_buffer(garbage, WhisperContextParameters::program_defaults());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, Kind::InitError);
}

// The engine on a generated random-weight model.
class WhisperEngine : public testing::Test {
 protected:
  // Runs once for the suite, so the model is generated a single time. Logging is installed before
  // any test loads a model, since one test looks for the engine's own loading message.
  static void SetUpTestSuite() {
    install_whisper_logging();
    model_bytes_ = new std::vector<std::byte>(whisper_test_model_bytes(TestModelDims::small()));
  }
  static void TearDownTestSuite() {
    delete model_bytes_;
    model_bytes_ = nullptr;
  }
  // A 220 Hz sine of amplitude 0.3 at 16000 samples a second, so a length of 16000 * 3 is three
  // seconds of sound.
  static std::vector<float> tone(size_t n) {
    std::vector<float> s(n);
    for (size_t i = 0; i < n; ++i) s[i] = 0.3f * std::sin(2.0 * M_PI * 220.0 * static_cast<double>(i) / 16000.0);
    return s;
  }
  // One engine thread: the engine's threads meet at a barrier after every step of the graph,
  // which on a machine loaded with other tests costs far more than it saves.
  static FullParams one_thread_params() {
    FullParams p(SamplingStrategy::greedy(1));
    p.set_n_threads(1);
    return p;
  }
  // Owned by the suite's set-up and tear-down. Tests share it, so one that wants a damaged model
  // must change a copy.
  static std::vector<std::byte>* model_bytes_;
};
std::vector<std::byte>* WhisperEngine::model_bytes_ = nullptr;

TEST_F(WhisperEngine, LoadsFromAFileAndFromABuffer) {
  // The process id keeps test processes running at the same time from writing over each other's
  // file.
  const auto path = std::filesystem::temp_directory_path() / ("ostrel-whisper-binding-" + std::to_string(getpid()) + ".bin");
  ASSERT_TRUE(write_whisper_test_model(path, TestModelDims::small()));
  auto from_file = WhisperContext::from_file(path.string(), WhisperContextParameters::program_defaults());
  // Removed before the load is asserted, so a failure leaves nothing behind. The state created
  // further down also shows that the context no longer needs the file.
  std::filesystem::remove(path);
  ASSERT_TRUE(from_file.has_value()) << from_file.error().debug();
  auto from_buffer = WhisperContext::from_buffer(*model_bytes_, WhisperContextParameters::program_defaults());
  ASSERT_TRUE(from_buffer.has_value()) << from_buffer.error().debug();
  // 51865 is the smallest vocabulary that the engine counts as multilingual, which is why the next
  // check expects 1.
  EXPECT_EQ(whisper_n_vocab(from_buffer->raw()), 51865);
  EXPECT_EQ(whisper_is_multilingual(from_buffer->raw()), 1);
  auto state = WhisperState::create(*from_file);
  ASSERT_TRUE(state.has_value());
}

// Damaged models, most of them of the valid model's own size (the size is all that is checked of
// a module already on disk), made from the valid model's bytes. Each is refused as the engine
// refuses a model, InitError, from a file and from a buffer, without the engine's loader seeing
// it (its asserts would end the process); the valid model still loads after them.
TEST_F(WhisperEngine, DamagedModelsAreRefusedBeforeTheEngineReadsThem) {
  const std::vector<std::byte>& valid = *model_bytes_;
  // Copies four bytes in the machine's own byte order; memcpy is used because the offset need not
  // be aligned for an int32_t.
  auto put_i32 = [](std::vector<std::byte>& b, size_t at, int32_t v) { std::memcpy(b.data() + at, &v, 4); };
  auto find = [&](std::string_view text) {
    auto* begin = reinterpret_cast<const char*>(valid.data());
    const auto at = std::string_view(begin, valid.size()).find(text);
    // Not fatal, because ASSERT macros return void and this lambda returns a value.
    EXPECT_NE(at, std::string_view::npos) << text;
    return at;
  };
  // Hyper-parameters from byte 4, mel filters at 48, the vocabulary after the 80 x 201 filters; the
  // first tensor (two dimensions) has its 20-byte header before its name.
  constexpr size_t kFtype = 44, kMelFft = 52, kFirstWord = 56 + 80 * 201 * 4 + 4;
  // The 20 bytes are five 32-bit numbers. Going by the rows below, they hold the dimension count
  // at +0, the name's length at +4, the type at +8 and the two sizes from +12 on.
  const size_t first_tensor = find("encoder.positional_embedding") - 20;
  struct Row {
    const char* name;
    // Changes the copy in place and may also shorten it.
    std::function<void(std::vector<std::byte>&)> damage;
    // A part of the checker's message, not all of it, so a row can leave out counts that depend on
    // the model.
    std::string reason;
  };
  // Each row leaves what is checked earlier intact, so that its own fault is the one reported. The
  // first spares the magic in bytes 0 to 3; four FF bytes then read as -1, hence "n_vocab -1".
  // Likewise 0x40000000 is the 1073741824 in the mel filter message.
  const std::vector<Row> rows = {
      {"garbage hyper-parameters", [](auto& b) { std::fill(b.begin() + 4, b.begin() + 48, std::byte{0xFF}); },
       "n_vocab -1 is outside 51864..51866"},
      {"huge hyper-parameters",
       [&](auto& b) {
         // Starts at 8 to keep the vocabulary size at 4 valid, so the next field is the one
         // refused, and stops before the weight type at 44.
         for (size_t at = 8; at < 44; at += 4) put_i32(b, at, 0x7FFFFFFF);
       },
       "n_audio_ctx 2147483647 is outside 1..1500"},
      {"a weight type the engine has none for", [&](auto& b) { put_i32(b, kFtype, 4); }, "unknown weight type 4"},
      {"an unknown quantisation version's type", [&](auto& b) { put_i32(b, kFtype, 1005); }, "unknown weight type 1005"},
      {"a negative weight type", [&](auto& b) { put_i32(b, kFtype, -7); }, "unknown weight type -7"},
      {"a text state unlike the audio state", [&](auto& b) { put_i32(b, 28, 32); }, "n_text_state differs from n_audio_state"},
      {"heads that do not divide the state", [&](auto& b) { put_i32(b, 16, 3); }, "the state does not divide into its heads"},
      {"mel filters past the end", [&](auto& b) { put_i32(b, kMelFft, 0x40000000); }, "mel filters of 80 x 1073741824 do not fit"},
      {"a word longer than the file", [&](auto& b) { put_i32(b, kFirstWord, -16); }, "the vocabulary is cut short"},
      {"a tensor of a hundred dimensions", [&](auto& b) { put_i32(b, first_tensor, 100); }, "a tensor of 100 dimensions"},
      {"a tensor of an unknown type", [&](auto& b) { put_i32(b, first_tensor + 8, 999); },
       "tensor 'encoder.positional_embedding' has the wrong type 999"},
      {"a tensor of another shape", [&](auto& b) { put_i32(b, first_tensor + 12, 65); },
       "tensor 'encoder.positional_embedding' has the wrong shape"},
      {"a tensor name longer than the file", [&](auto& b) { put_i32(b, first_tensor + 4, 0x7FFFFFFF); },
       "a tensor name of 2147483647 bytes"},
      {"the last tensor cut short", [](auto& b) { b.pop_back(); }, "is cut short"},
      {"a tensor missing", [&](auto& b) { b.resize(first_tensor); }, "the model holds 0 of its "},
      {"zeros after the magic", [](auto& b) { std::fill(b.begin() + 4, b.end(), std::byte{0}); }, "n_vocab 0 is outside"},
      {"no magic", [](auto& b) { b[0] = std::byte{'x'}; }, "bad magic"},
      {"just the magic", [](auto& b) { b.resize(4); }, "the hyper-parameters are cut short"},
  };
  test_support::TempDir dir;
  log::Capture capture;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::byte> damaged = valid;
    row.damage(damaged);
    // The checker is called directly for the reason, since the binding's error below carries just
    // the kind.
    auto checked = check_whisper_model(damaged);
    ASSERT_FALSE(checked);
    EXPECT_NE(checked.error().find(row.reason), std::string::npos) << checked.error();
    // Forgets the records of earlier rows, so the two log checks below speak for this row's loads
    // alone.
    capture.clear();
    auto from_buffer = WhisperContext::from_buffer(damaged, WhisperContextParameters::program_defaults());
    ASSERT_FALSE(from_buffer.has_value());
    EXPECT_EQ(from_buffer.error().kind, Kind::InitError);
    const auto path = dir.path() / "model.bin";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before it is loaded. All rows reuse one path, so truncation matters: otherwise a 4-byte
    // model would keep the previous row's tail.
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(damaged.data()), std::streamsize(damaged.size()));
    auto from_file = WhisperContext::from_file(path.string(), WhisperContextParameters::program_defaults());
    ASSERT_FALSE(from_file.has_value());
    EXPECT_EQ(from_file.error().kind, Kind::InitError);
    EXPECT_TRUE(capture.contains(log::Level::Error, "Refusing the whisper model " + path.string() + ": " ));
    // Covers the load from the buffer as well, since both came after the clear.
    EXPECT_EQ(capture.count(log::Level::Info, "loading model"), 0u);  // the engine's loader never ran
  }
  // A folder in the model's place is no model either.
  auto folder = WhisperContext::from_file(dir.path().string(), WhisperContextParameters::program_defaults());
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error().kind, Kind::InitError);
  // The process goes on, and the valid model loads.
  EXPECT_TRUE(check_whisper_model(valid));
  auto loaded = WhisperContext::from_buffer(valid, WhisperContextParameters::program_defaults());
  ASSERT_TRUE(loaded.has_value()) << loaded.error().debug();
}

// A run that starts reports progress, beginning with 0, so a progress callback that was never
// called shows that the engine was not entered.
TEST_F(WhisperEngine, NoSamplesNeverReachesTheEngine) {
  auto ctx = WhisperContext::from_buffer(*model_bytes_, WhisperContextParameters::program_defaults());
  ASSERT_TRUE(ctx.has_value());
  auto state = WhisperState::create(*ctx);
  ASSERT_TRUE(state.has_value());
  bool asked = false;
  FullParams params = one_thread_params();
  params.set_progress_callback(std::make_shared<const std::function<void(int)>>([&](int) { asked = true; }));
  auto run = state->full(std::move(params), {});
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, Kind::NoSamples);
  EXPECT_FALSE(asked);
  EXPECT_EQ(state->pcm_to_mel({}, 1).error().kind, Kind::NoSamples);
  // Real samples are passed here, so the thread count of 0 is the only thing left to refuse.
  EXPECT_EQ(state->pcm_to_mel(tone(1600), 0).error().kind, Kind::InvalidThreadCount);
  // No spectrogram has been computed on this state, yet the error names the thread count, so that
  // is checked first.
  EXPECT_EQ(state->lang_detect(0, 0).error().kind, Kind::InvalidThreadCount);
}

// Samples that end where readable memory ends: the last `n` floats of a page followed by a page
// that cannot be read, so that reading past them faults.
class WhisperGuardedSamples {
 public:
  // The samples must fit in one page: the longest used here, 201 floats, takes 804 bytes.
  explicit WhisperGuardedSamples(size_t n) : page_(static_cast<size_t>(sysconf(_SC_PAGESIZE))) {
    base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    EXPECT_NE(base_, MAP_FAILED);
    // Protects the second page alone; the first stays writable for the samples filled in below.
    EXPECT_EQ(mprotect(static_cast<char*>(base_) + page_, page_, PROT_NONE), 0);
    // Counts back from the page boundary: 10 samples start 40 bytes before it, and the float after
    // the last one is already in the unreadable page.
    data_ = reinterpret_cast<float*>(static_cast<char*>(base_) + page_) - n;
    // Cycles through 0 to 0.6 in steps of 0.1, so that inputs longer than one sample are not pure
    // silence.
    for (size_t i = 0; i < n; ++i) data_[i] = 0.1f * static_cast<float>(i % 7);
    n_ = n;
  }
  ~WhisperGuardedSamples() { munmap(base_, 2 * page_); }
  // The view is valid only while this object lives, as the destructor unmaps both pages.
  std::span<const float> samples() const { return {data_, n_}; }

 private:
  size_t page_;
  void* base_ = nullptr;
  float* data_ = nullptr;
  size_t n_ = 0;
};

// The engine's spectrogram mirrors the 200 samples after the first into its padding, however few
// there are: shorter inputs are run on a padded copy, for the spectrogram, language detection and
// a full run alike, and nothing is read past the caller's samples.
TEST_F(WhisperEngine, AFewSamplesAreRunWithoutReadingPastThem) {
  auto ctx = WhisperContext::from_buffer(*model_bytes_, WhisperContextParameters::program_defaults());
  ASSERT_TRUE(ctx.has_value());
  auto state = WhisperState::create(*ctx);
  ASSERT_TRUE(state.has_value());
  // 201 is the first sample plus the 200 that are mirrored, so it is the shortest input that needs
  // no padded copy; 200 is one short of it.
  for (size_t n : {1u, 10u, 200u, 201u}) {
    const WhisperGuardedSamples guarded(n);
    ASSERT_TRUE(state->pcm_to_mel(guarded.samples(), 1).has_value()) << n;
    // Works on the spectrogram that the line above left in the state, so the order of the two
    // calls matters.
    auto detected = state->lang_detect(0, 1);
    ASSERT_TRUE(detected.has_value()) << n << ": " << detected.error().debug();
    // Ids run from 0 to the maximum, so there is one probability more than the highest id.
    EXPECT_EQ(detected->second.size(), static_cast<size_t>(whisper_lang_max_id() + 1));
  }
  const WhisperGuardedSamples guarded(10);
  FullParams params = one_thread_params();
  ASSERT_TRUE(params.set_language("en").has_value());
  auto run = state->full(std::move(params), guarded.samples());
  EXPECT_TRUE(run.has_value()) << run.error().debug();
}

TEST_F(WhisperEngine, FullRunReportsProgressAndReadsTokensBack) {
  auto ctx = WhisperContext::from_buffer(*model_bytes_, WhisperContextParameters::program_defaults());
  ASSERT_TRUE(ctx.has_value());
  auto state = WhisperState::create(*ctx);
  ASSERT_TRUE(state.has_value());
  // Guards the list while the run may append to it. The reads below need no lock, because full()
  // has returned by then.
  std::mutex m;
  std::vector<int> seen;
  FullParams params = one_thread_params();
  // Asks for the token times that are checked at the end of this test.
  params.set_token_timestamps(true);
  ASSERT_TRUE(params.set_language("en").has_value());
  params.set_progress_callback(std::make_shared<const std::function<void(int)>>([&](int p) {
    std::lock_guard lock(m);
    seen.push_back(p);
  }));
  auto run = state->full(std::move(params), tone(16000 * 3));
  ASSERT_TRUE(run.has_value()) << run.error().debug();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.front(), 0);
  // The last report comes when the run has passed the end of the samples; the engine counts
  // whole 30 s windows, so its percent can pass 100 on a short input.
  EXPECT_GE(seen.back(), 100);
  // The random model's words mean nothing, but they are read back as text with times inside
  // the 3 s that were run (in 10 ms units).
  int tokens = 0;
  // Segments are numbered from 0, and tokens from 0 within each segment; the counter alone runs on
  // across segments.
  for (int s = 0; s < state->n_segments(); ++s) {
    ASSERT_TRUE(state->segment_text(s).has_value());
    for (int t = 0; t < state->n_tokens(s); ++t, ++tokens) {
      auto text = state->token_text(s, t);
      ASSERT_TRUE(text.has_value()) << text.error().debug();
      const auto data = state->token_data(s, t);
      EXPECT_GE(data.t0, 0);
      EXPECT_LE(data.t1, 3000 + 100);
    }
  }
  // Without this the loops could pass by finding nothing to check.
  EXPECT_GT(tokens, 0);
}

// The probe is asked inside the run, from the engine's threads; once it answers true the run
// ends with the engine's failure. The probe counts its calls, so the run is certainly underway
// when it starts answering true.
TEST_F(WhisperEngine, AbortProbeEndsTheRunWithTheEnginesError) {
  auto ctx = WhisperContext::from_buffer(*model_bytes_, WhisperContextParameters::program_defaults());
  ASSERT_TRUE(ctx.has_value());
  auto state = WhisperState::create(*ctx);
  ASSERT_TRUE(state.has_value());
  // Atomic because the probe may be called from more than one engine thread.
  std::atomic<int> asked{0};
  FullParams params = one_thread_params();
  ASSERT_TRUE(params.set_language("en").has_value());
  // The first call answers false and the second true, so the run is let in before it is stopped.
  params.set_abort_callback(std::make_shared<const std::function<bool()>>([&] { return ++asked >= 2; }));
  auto run = state->full(std::move(params), tone(16000 * 5));
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().kind, Kind::GenericError);
  EXPECT_GE(asked.load(), 2);
}

// Two runs on two states of one model at the same time: the first is cancelled from the start,
// the second never is and finishes; neither sees the other's probe.
TEST_F(WhisperEngine, TwoRunsInOneProcessDoNotCancelEachOther) {
  auto ctx = WhisperContext::from_buffer(*model_bytes_, WhisperContextParameters::program_defaults());
  ASSERT_TRUE(ctx.has_value());
  auto a = WhisperState::create(*ctx);
  auto b = WhisperState::create(*ctx);
  ASSERT_TRUE(a.has_value() && b.has_value());

  // The cancelled run waits, inside its own probe, until the other run has asked its probe once:
  // both runs are then certainly in the engine at the same time.
  std::mutex m;
  std::condition_variable cv;
  bool b_running = false;
  // Counted apart from the flag, so that only the first call of this probe has to take the lock.
  std::atomic<int> b_asked{0};
  FullParams pa = one_thread_params();
  ASSERT_TRUE(pa.set_language("en").has_value());
  pa.set_abort_callback(std::make_shared<const std::function<bool()>>([&] {
    std::unique_lock lock(m);
    // The predicate is tested before waiting, so a signal sent earlier is not missed. The time
    // limit lets the test finish even if the other run never asks its probe.
    cv.wait_for(lock, std::chrono::seconds(120), [&] { return b_running; });
    return true;
  }));
  FullParams pb = one_thread_params();
  ASSERT_TRUE(pb.set_language("en").has_value());
  pb.set_abort_callback(std::make_shared<const std::function<bool()>>([&] {
    if (b_asked++ == 0) {
      // The flag is set under the same mutex the waiter holds while testing it, so the wake-up
      // cannot fall between its test and its sleep.
      std::lock_guard lock(m);
      b_running = true;
      cv.notify_all();
    }
    return false;
  }));
  // Each result is written by one thread and read only after both joins, so neither needs a lock.
  std::expected<void, WhisperError> ra, rb;
  std::thread ta([&] { ra = a->full(std::move(pa), tone(16000 * 2)); });
  std::thread tb([&] { rb = b->full(std::move(pb), tone(16000 * 2)); });
  // Both threads are joined before anything is asserted: a fatal assertion returns at once, and
  // destroying a thread that is still joinable ends the process.
  ta.join();
  tb.join();
  ASSERT_FALSE(ra.has_value());
  EXPECT_EQ(ra.error().kind, Kind::GenericError);
  EXPECT_TRUE(rb.has_value()) << rb.error().debug();
  EXPECT_GT(b_asked.load(), 0);
}

TEST_F(WhisperEngine, LanguageDetectionGivesOneProbabilityPerLanguage) {
  auto ctx = WhisperContext::from_buffer(*model_bytes_, WhisperContextParameters::program_defaults());
  ASSERT_TRUE(ctx.has_value());
  auto state = WhisperState::create(*ctx);
  ASSERT_TRUE(state.has_value());
  // Detection takes no samples of its own; it reads the spectrogram this call stores in the state.
  ASSERT_TRUE(state->pcm_to_mel(tone(16000 * 2), 1).has_value());
  auto detected = state->lang_detect(0, 1);
  ASSERT_TRUE(detected.has_value()) << detected.error().debug();
  EXPECT_EQ(detected->second.size(), static_cast<size_t>(whisper_lang_max_id() + 1));
  // The first member of the result is the id of the detected language, the second the list of
  // probabilities.
  EXPECT_GE(detected->first, 0);
  EXPECT_LE(detected->first, whisper_lang_max_id());
}

}  // namespace
}  // namespace ostrel::whisper
