// The pure steps of the Parakeet transcriber: vocabulary, text clean-up, word timing, chunk
// planning, concatenation and mapping back, the ad-hoc pass, edge padding, and the whole run
// after speech detection over a scripted model.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <set>

#include "ostrel/log/log.hpp"
#include "ostrel/transcribe/parakeet/inference.hpp"
#include "ostrel/transcribe/parakeet/transcriber.hpp"
#include "ostrel/transcribe/parakeet/words.hpp"

namespace ostrel::transcribe::parakeet {
namespace {

using log::Level;

// Checks the transcriber's steps one by one with tables of inputs and expected results, then runs
// them together through parakeet_transcribe_speech. The builders seg and word take seconds. For
// whole runs, speech_samples writes sample i as i + 1 inside speech and zero elsewhere, and
// ScriptedChunks turns those stretches into words named after their first sample index, so a
// word's name tells which audio the model was given and its times tell where the result was
// placed. RunProbes records progress and cancellation probes, and log::Capture reads back the
// decisions that were logged.
SpeechSegment seg(double start, double end) { return {timeline_ops::ticks(start), timeline_ops::ticks(end)}; }
TranscriptionToken word(std::string text, double start, double end) {
  TranscriptionToken w;
  w.text = std::move(text);
  w.start = start;
  w.end = end;
  return w;
}

// Parses small vocabulary texts and compares the table, indexed by id, and the blank's id. The id
// on a line decides its place in the table, so the order of lines matters only where an id or the
// blank is repeated.
TEST(ParakeetVocabulary, Lines) {
  struct Row {
    const char* rule;
    std::string text;
    std::vector<std::string> vocab;
    int32_t blank;
  };
  // Some literals are split after \x81 because a hex escape takes in all hex digits that follow
  // and would swallow the letters a and b. In the last row "a  0" gives the fields "a", an empty
  // one and "0": the empty id is no number, so the line is skipped, and id 0 stays an empty text
  // because the blank at 1 makes the table two long.
  const Row rows[] = {
      {"marker to space, ids place the texts", "<blk> 2\n\xE2\x96\x81" "a 0\nb 1", {" a", "b", "<blk>"}, 2},
      {"gaps in the ids are empty", "a 0\n<blk> 5\n", {"a", "", "", "", "", "<blk>"}, 5},
      {"CR LF ends a line like LF", "a 0\r\n<blk> 1\r\n", {"a", "<blk>"}, 1},
      {"lines without a space or a number are skipped", "lonely\nx y\nz -1\n<blk> 0\n", {"<blk>"}, 0},
      {"fields after the id are ignored", "a 0 extra fields\n<blk> 1 9\n", {"a", "<blk>"}, 1},
      {"a later line for the same id wins", "a 0\nb 0\n<blk> 1\n", {"b", "<blk>"}, 1},
      {"the later <blk> is the blank", "<blk> 0\n<blk> 1\n", {"<blk>", "<blk>"}, 1},
      {"every marker becomes a space", "a\xE2\x96\x81" "b\xE2\x96\x81 0\n<blk> 1\n", {"a b ", "<blk>"}, 1},
      {"two spaces: an empty id field is skipped", "a  0\n<blk> 1\n", {"", "<blk>"}, 1},
  };
  for (const Row& r : rows) {
    auto got = parse_vocabulary(r.text);
    ASSERT_TRUE(got) << r.rule << ": " << got.error().debug_text();
    EXPECT_EQ(got->vocab, r.vocab) << r.rule;
    EXPECT_EQ(got->blank_idx, r.blank) << r.rule;
  }
  // Without a blank there is no usable vocabulary, so parsing fails; empty input takes the same
  // path and does not give an empty table.
  EXPECT_EQ(parse_vocabulary("a 0\nb 1\n").error(), ParakeetError::io("invalid data", "Missing <blk> token in vocabulary"));
  EXPECT_EQ(parse_vocabulary("").error(), ParakeetError::io("invalid data", "Missing <blk> token in vocabulary"));
  // 99999999999 is a well-formed number that needs more than 32 bits. Unlike the id -1 in the
  // table above, it does not just lose its line: the whole parse fails.
  auto huge = parse_vocabulary("<blk> 0\nx 99999999999\n");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().io_kind, "invalid data");
  // C3 opens a two-byte UTF-8 sequence and 28 cannot continue one. The blank is present, so the
  // failure comes from the bad bytes and not from a missing blank.
  EXPECT_EQ(parse_vocabulary("<blk> 0\n\xC3\x28 1\n").error().io_kind, "invalid data");
}

// The rows fit one rule: a white-space character at the very start goes, one directly before a
// word character becomes a plain space, and any other goes. In " a  b" the first space is at the
// start, the second stands before another space and goes, and the third stands before b and stays.
// In " \tx" only the space is at the start, so the tab survives as a space.
TEST(ParakeetText, CleanUp) {
  struct Row {
    const char* rule;
    std::string joined;
    std::string text;
  };
  const Row rows[] = {
      {"space before punctuation goes", " hello , world", "hello, world"},
      {"a space token between words: one space", " a  b", "a b"},
      {"trailing space goes", " hi ", "hi"},
      {"empty", "", ""},
      {"only spaces", "   ", ""},
      {"tabs and newlines are white space too", "a\t\nb", "a b"},
      {"Unicode space before a word becomes a space", "a\xE2\x80\x83" "b", "a b"},
      {"a no-break space at the start goes", "\xC2\xA0x", "x"},
      {"accented letters are word characters", " \xC3\xA9t\xC3\xA9 \xC3\xBC", "\xC3\xA9t\xC3\xA9 \xC3\xBC"},
      {"digits are word characters", "1 2", "1 2"},
      {"space before a quote goes", "say \"x\"", "say\"x\""},
      {"only the first character is the start", " \tx", " x"},
  };
  for (const Row& r : rows) EXPECT_EQ(clean_transcript_text(r.joined), r.text) << r.rule;
}

// Groups tokens into words: a leading space or marker opens a word, and a word ends where the
// token after it starts. The last token has no successor unless there is a spare time, so it gets
// 50 ms. A lone space gives no start to the next word (b starts at its own 1.0), while a lone
// marker does (y starts at the marker's 0.2).
TEST(ParakeetWords, FromTokensAndTimes) {
  struct Row {
    const char* rule;
    std::vector<std::string> tokens;
    std::vector<float> times;
    std::vector<TranscriptionToken> words;
  };
  const std::string mark = "\xE2\x96\x81";
  // Expected times are written as double(0.08f) and not 0.08, since the token times are floats and
  // the nearest double to 0.08 would fail EXPECT_DOUBLE_EQ. The 0.05f is added in float before
  // widening for the same reason.
  const Row rows[] = {
      {"spaces start words; the last token ends 50 ms after its start",
       {" hello", " wor", "ld", "."},
       {0.0f, 0.08f, 0.16f, 0.24f},
       {word("hello", 0.0, double(0.08f)), word("world.", double(0.08f), double(0.24f + 0.05f))}},
      {"a white-space token splits and lends its start as the end",
       {" a", " ", "b"},
       {0.0f, 0.5f, 1.0f},
       {word("a", 0.0, 0.5), word("b", 1.0, double(1.0f + 0.05f))}},
      {"tokens without times give nothing", {" a", " b"}, {}, {}},
      {"times without tokens give nothing", {}, {0.0f}, {}},
      {"more times than tokens: the next time ends the last token", {" a"}, {0.0f, 0.3f, 0.9f}, {word("a", 0.0, double(0.3f))}},
      {"more tokens than times: the rest is ignored", {" a", " b", " c"}, {0.0f, 0.4f}, {word("a", 0.0, double(0.4f)), word("b", double(0.4f), double(0.4f + 0.05f))}},
      {"the marker starts a word without text", {mark + "x", mark, "y"}, {0.0f, 0.2f, 0.4f},
       {word("x", 0.0, double(0.2f)), word("y", double(0.2f), double(0.4f + 0.05f))}},
      {"a word of markers only is dropped", {mark, mark}, {0.0f, 0.2f}, {}},
      {"a token without a leading space continues the word", {"ab", "cd"}, {0.0f, 0.1f}, {word("abcd", 0.0, double(0.1f + 0.05f))}},
  };
  for (const Row& r : rows) {
    // The text "ignored" shows up in no expected word, which shows that words are built from the
    // tokens and not from the joined text.
    ParakeetTranscriptionResult result{"ignored", r.times, r.tokens};
    const auto got = parakeet_words_from_result(result);
    ASSERT_EQ(got.size(), r.words.size()) << r.rule;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].text, r.words[i].text) << r.rule;
      EXPECT_DOUBLE_EQ(got[i].start, r.words[i].start) << r.rule;
      EXPECT_DOUBLE_EQ(got[i].end, r.words[i].end) << r.rule;
    }
  }
}

// Compares planned chunks, given as first and last sample and start and end in seconds, together
// with the log line that explains each boundary. Samples are at 16 kHz, so a boundary at 130.5 s
// is sample 2088000.
TEST(ParakeetChunks, Planning) {
  struct Row {
    const char* rule;
    std::vector<SpeechSegment> speech;
    std::vector<PlannedChunk> chunks;
    std::vector<std::string> lines;
  };
  // A boundary goes to the middle of a pause, and the search starts 120 s after the chunk's start.
  // In the second row the pauses around 150 s and 200 s both last 2 s, so the earlier wins; the
  // 0.4 s one at 125 s is narrower. The next search starts at 150 + 120 = 270 s, past the pause at
  // 249 s, so the cut is made at 270 s itself. Speech after the last boundary gets no chunk here.
  const Row rows[] = {
      {"the one pause in the window", {seg(0, 130), seg(131, 250)}, {{0, 2088000, 0.0, 130.5}},
       {"Chunk boundary at 130.50s (good gap) with gap 1000ms"}},
      {"the widest pause in the window, the earlier of equals; then a hard boundary",
       {seg(0, 124.8), seg(125.2, 149), seg(151, 199), seg(201, 249), seg(252, 300)},
       {{0, 2400000, 0.0, 150.0}, {2400000, 4320000, 150.0, 270.0}},
       {"Chunk boundary at 150.00s (good gap) with gap 2000ms",
        "Chunk boundary at 270.00s (hard-chunking: no gap in window 270.00s- 300.00s)"}},
      {"a pause of exactly 0.5 s is a best effort", {seg(0, 150), seg(150.5, 260)}, {{0, 2404000, 0.0, 150.25}},
       {"Chunk boundary at 150.25s (best effort gap) with gap 500ms"}},
      {"one long segment: no pause, no chunk", {seg(0, 300)}, {}, {}},
      {"touching segments: no pause, no chunk", {seg(0, 150), seg(150, 300)}, {}, {}},
      {"speech ending within 120 s: no boundary", {seg(0, 50), seg(60, 110)}, {}, {}},
  };
  for (const Row& r : rows) {
    // A fresh capture per row keeps the count below to that row's lines; the count catches
    // boundaries that are logged but not expected.
    log::Capture capture;
    EXPECT_EQ(parakeet_plan_chunks(r.speech), r.chunks) << r.rule;
    EXPECT_EQ(capture.count(Level::Info, "Chunk boundary at"), r.lines.size()) << r.rule;
    for (const auto& line : r.lines) EXPECT_TRUE(capture.contains(Level::Info, line)) << r.rule << ": " << line;
  }
}

// Seconds become a sample index by cutting off the fraction: 0.00006 s is 0.96 of a sample and
// gives 0. Negative and NaN input give 0 and huge input gives the largest index, because a plain
// cast of such a double to an integer is undefined.
TEST(ParakeetChunks, SampleIndices) {
  struct Row {
    double seconds;
    uint64_t index;
  };
  const Row rows[] = {{0.0, 0}, {1.0, 16000}, {0.00006, 0}, {-1.0, 0}, {std::nan(""), 0}, {1e300, UINT64_MAX}};
  for (const Row& r : rows) EXPECT_EQ(sample_index(r.seconds), r.index) << r.seconds;
}

TEST(ParakeetChunks, ConcatenationAndMappingBack) {
  std::vector<float> samples(48000);
  // Each sample holds its own index plus one, so a copied value names its source and zero can only
  // be inserted silence.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = float(i + 1);
  const std::vector<SpeechSegment> original = {seg(0.5, 1.0), seg(2.0, 2.5), seg(2.9, 4.0)};
  const auto c = concat_speech_segments(samples, original);
  // 0.5 s, 1 s of silence, 0.5 s, 1 s, and the part of the last segment inside the buffer (0.1 s), 1 s.
  ASSERT_EQ(c.samples.size(), size_t(8000 + 16000 + 8000 + 16000 + 1600 + 16000));
  // The first piece starts at 0.5 s, index 8000, hence 8001. Its 8000 samples are followed by
  // 16000 of silence, so the second piece begins at 24000 with the value from index 32000, the
  // sample at 2.0 s.
  EXPECT_EQ(c.samples[0], 8001.0f);
  EXPECT_EQ(c.samples[8000], 0.0f);
  EXPECT_EQ(c.samples[24000], 32001.0f);
  EXPECT_EQ(c.retimed_vads, (std::vector<SpeechSegment>{seg(0, 0.5), seg(1.5, 2.0), seg(3.0, 3.1)}));

  struct Row {
    const char* rule;
    double start, end;
    double mapped_start, mapped_end;
  };
  // Mapping adds the distance between a piece's place in the joined audio and in the file, then
  // clamps to the piece. The second piece moved from 2.0 to 1.5, so 1.6 becomes 2.1. In the
  // separator from 0.5 to 1.5, the time 0.9 is 0.4 from the first piece and 0.6 from the second,
  // so it belongs to the first: 0.9 + 0.5 = 1.4, clamped to 1.0.
  const Row rows[] = {
      {"inside the second piece", 1.6, 1.8, 2.1, 2.3},
      {"in the separator, nearer the first piece: clamped to its end", 0.9, 1.0, 1.0, 1.0},
      {"in the separator, nearer the second piece: clamped to its start", 1.3, 1.6, 2.0, 2.1},
      {"at a piece's end belongs to the nearest (not inside)", 0.5, 0.6, 1.0, 1.0},
      {"an end past the piece is clamped", 0.2, 0.9, 0.7, 1.0},
  };
  for (const Row& r : rows) {
    std::vector<TranscriptionToken> words = {word("x", r.start, r.end)};
    ASSERT_TRUE(map_words_back(words, original, c.retimed_vads)) << r.rule;
    EXPECT_NEAR(words[0].start, r.mapped_start, 1e-9) << r.rule;
    EXPECT_NEAR(words[0].end, r.mapped_end, 1e-9) << r.rule;
  }
  // Equally near two pieces: the earlier one.
  const std::vector<SpeechSegment> two = {seg(0, 1), seg(3, 4)};
  auto tie = find_nearest_vad_segment(two, two, timeline_ops::ticks(2.0));
  ASSERT_TRUE(tie);
  EXPECT_EQ(tie->first, seg(0, 1));

  // The two lists are matched by position, so an empty list and lists of different lengths are
  // reported as errors and nothing is looked up.
  EXPECT_EQ(find_nearest_vad_segment({}, {}, 0).error().message(), "retimed_vads is empty, cannot find matching segment");
  EXPECT_EQ(find_nearest_vad_segment(two, std::vector<SpeechSegment>{seg(0, 1)}, 0).error().message(),
            "original_vads and retimed_vads must have the same length. original 2 retimed 1");
}

// Finds speech that got no words and should be given to the model again. Pieces are in ticks of
// 0.1 ms, so 25000 is 2.5 s, and each carries its reason and whether it reaches past the audio the
// model has seen.
TEST(ParakeetAdHoc, PiecesWithoutWords) {
  // An infinite limit means the model has seen all the speech, so no piece counts as unseen and
  // short pieces are dropped.
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    const char* rule;
    std::vector<SpeechSegment> speech;
    std::vector<TranscriptionToken> words;
    double seen_until;
    std::vector<AdHocSegment> pieces;
  };
  using R = AdHocReason;
  // In the merging row the word ends at 2.0, leaving 2.0 to 5.0 as a suffix; the next segment
  // starts 0.2 s later and has no words, so both become 2.0 to 7.0. In the last row the tail from
  // 130.4 to 130.6 lasts just 0.2 s, but it ends past the limit of 130.5 and is therefore kept.
  const Row rows[] = {
      {"no words: every segment, pieces 0.3 s apart merged", {seg(0, 1), seg(1.3, 2.5)}, {}, inf,
       {{0, 25000, R::Total, false}}},
      {"a first word 1.5 s into its segment: a prefix", {seg(0, 5)}, {word("a", 1.5, 4.5)}, inf,
       {{0, 15000, R::Prefix, false}}},
      {"a first word exactly 1 s in: none", {seg(0, 5)}, {word("a", 1.0, 4.5)}, inf, {}},
      {"a later piece merges into a suffix", {seg(0, 5), seg(5.2, 7)}, {word("a", 0.5, 2.0)}, inf,
       {{20000, 70000, R::Suffix, false}}},
      {"a suffix never merges into the piece before it", {seg(0, 2), seg(2.1, 4.5)}, {word("a", 2.1, 2.2)}, inf,
       {{0, 20000, R::Total, false}, {22000, 45000, R::Suffix, false}}},
      {"a piece shorter than 1 s that the model saw is dropped", {seg(0, 0.5), seg(3, 5)}, {word("a", 3, 5)}, inf, {}},
      {"an unseen short utterance is kept", {seg(0, 10), seg(20, 20.5)}, {word("a", 0, 10)}, 15.0,
       {{200000, 205000, R::Total, true}}},
      {"the unseen tail of a segment across the last boundary is kept", {seg(100, 130.6)}, {word("a", 100, 130.4)},
       130.5, {{1304000, 1306000, R::Suffix, true}}},
  };
  for (const Row& r : rows) EXPECT_EQ(parakeet_ad_hoc_segments(r.speech, r.words, r.seen_until), r.pieces) << r.rule;
}

TEST(ParakeetAdHoc, LongPiecesAreSplit) {
  using P = std::vector<std::pair<Tick, Tick>>;
  // A piece of exactly 240 s stays whole. 300 s needs two parts of 150 s, and 481 s needs three.
  // 4810000 ticks do not divide by three, so the parts are 1603333, 1603333 and 1603334 long: they
  // meet without a gap and the last one ends exactly at the piece's end.
  EXPECT_EQ(split_ad_hoc_piece(0, 2400000), (P{{0, 2400000}}));
  EXPECT_EQ(split_ad_hoc_piece(0, 3000000), (P{{0, 1500000}, {1500000, 3000000}}));
  EXPECT_EQ(split_ad_hoc_piece(10, 4810010), (P{{10, 1603343}, {1603343, 3206676}, {3206676, 4810010}}));
}

// Words at the edges of a segment are widened towards that edge. The last word ends at 5.9 in a
// segment that lasts to 6.5, so the 0.3 s limit decides and gives 6.2.
TEST(ParakeetEdges, Padding) {
  std::vector<TranscriptionToken> words = {word("a", 1.1, 1.5), word("b", 1.6, 2.0), word("c", 5.05, 5.9)};
  pad_word_edges(words, std::vector<SpeechSegment>{seg(1.0, 2.1), seg(5.0, 6.5)});
  EXPECT_NEAR(words[0].start, 1.0, 1e-9);   // 0.1 s earlier: its segment's start
  EXPECT_NEAR(words[1].end, 2.1, 1e-9);     // 0.1 s later: its segment's end
  EXPECT_NEAR(words[2].start, 5.0, 1e-9);
  EXPECT_NEAR(words[2].end, 6.2, 1e-9);     // at most 0.3 s later
  // There is 0.1 s free before this word, but another word of the same segment comes first, so its
  // start stays.
  EXPECT_NEAR(words[1].start, 1.6, 1e-9);
}

// A model that gives one word per run of non-zero samples in its buffer, named after the run's
// first value (the test's samples are their own index + 1, silence is zero), lasting the run.
class ScriptedChunks final : public ParakeetChunkModel {
 public:
  // What the model was shown in one call, kept so that tests can check which audio went in and how
  // much of it.
  struct Call {
    std::vector<uint64_t> runs;  // the first sample index of each run
    size_t samples = 0;
  };
  std::vector<Call> calls;
  // Decides whether a run yields no word, given the zero-based number of the call and the run's
  // first sample index. A muted run is still recorded in the call, as audio that was shown but not
  // heard.
  std::function<bool(size_t call, uint64_t first)> mute = [](size_t, uint64_t) { return false; };
  // When set, a call returns this error at once and is not recorded in calls.
  std::optional<TranscribeError> fail;

  // Word times count from the start of the buffer passed in, not of the file, so the code under
  // test has to move them back itself.
  std::expected<std::vector<TranscriptionToken>, TranscribeError> transcribe_words(std::span<const float> s) override {
    if (fail) return std::unexpected(*fail);
    Call call{{}, s.size()};
    std::vector<TranscriptionToken> words;
    for (size_t i = 0; i < s.size(); ++i) {
      // Goes on only at the first sample of a run: the value is not zero and the one before it is
      // zero or absent.
      if (s[i] == 0.0f || (i > 0 && s[i - 1] != 0.0f)) continue;
      // Undoes the + 1 of speech_samples. A float holds whole numbers exactly up to 16777216, and
      // the longest test, 546 s, needs 8736000, so the index comes back exact.
      const auto first = uint64_t(s[i]) - 1;
      size_t end = i;
      while (end < s.size() && s[end] != 0.0f) ++end;
      call.runs.push_back(first);
      if (!mute(calls.size(), first)) words.push_back(word("w" + std::to_string(first), i / 16000.0, end / 16000.0));
    }
    // Recorded after the loop, so that calls.size() is the same call number for every run in the
    // buffer when mute is asked.
    calls.push_back(std::move(call));
    return words;
  }
};

// The speech must end within the given seconds, because the writes below are not checked against
// the buffer's size.
std::vector<float> speech_samples(double seconds, const std::vector<SpeechSegment>& speech) {
  std::vector<float> s(size_t(seconds * 16000), 0.0f);
  for (const auto& g : speech)
    for (uint64_t i = sample_index(timeline_ops::tick_seconds(g.start)); i < sample_index(timeline_ops::tick_seconds(g.end)); ++i)
      s[i] = float(i + 1);
  return s;
}

std::vector<std::string> texts(const std::vector<TranscriptionToken>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// The callbacks hold a pointer to this object, so it must stay in place and outlive the run it is
// used for.
struct RunProbes {
  std::vector<float> progress;
  size_t probes = 0;
  TranscribeOptions options;
  explicit RunProbes(bool cancel = false) {
    options.on_progress = make_progress([this](float p) { progress.push_back(p); });
    // The flag is captured by value, as the constructor's parameter is gone when the probe is
    // called.
    options.is_cancelled = make_cancel_probe([this, cancel] {
      ++probes;
      return cancel;
    });
  }
};

// Two segments of 0.05 s are not an empty list, yet 0.10 s in total is treated as no speech: the
// result is an empty success, the model is not called and no progress is reported.
TEST(ParakeetRun, NoSpeech) {
  ScriptedChunks model;
  RunProbes run;
  log::Capture capture;
  const std::vector<SpeechSegment> speech = {seg(1.0, 1.05), seg(2.0, 2.05)};
  auto got = parakeet_transcribe_speech(speech_samples(3, speech), speech, model, run.options);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(model.calls.empty());
  EXPECT_TRUE(run.progress.empty());
  EXPECT_TRUE(capture.contains(Level::Info, "Total duration 3.00s, active duration 0.10s across 2 VAD segments"));
  EXPECT_TRUE(capture.contains(Level::Warn, "No speech detected in audio, returning empty transcription result"));
}

// 120 s + 120 s meets the limit exactly, and the comparison includes it, so the speech is joined
// and shown to the model once.
TEST(ParakeetRun, ExactlyTheChunkLimitIsOnePass) {
  ScriptedChunks model;
  RunProbes run;
  log::Capture capture;
  const std::vector<SpeechSegment> speech = {seg(1, 121), seg(130, 250)};
  auto got = parakeet_transcribe_speech(speech_samples(251, speech), speech, model, run.options);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(capture.contains(Level::Info, "Single chunk: total speech duration 240.00s <= MAX_CHUNK_DURATION 240.00s"));
  ASSERT_EQ(model.calls.size(), 1u);
  // Each 120 s piece is followed by 1 s of silence, so 242 s reach the model although the file
  // lasts 251 s.
  EXPECT_EQ(model.calls[0].samples, size_t(242 * 16000));
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"w16000", "w2080000"}));
  // Mapped back onto the file's timeline.
  EXPECT_NEAR((*got)[0].start, 1.0, 1e-9);
  EXPECT_NEAR((*got)[0].end, 121.0, 1e-9);
  EXPECT_NEAR((*got)[1].start, 130.0, 1e-9);
  EXPECT_EQ(run.progress, std::vector<float>{1.0f});
  // A single pass does not ask for cancellation; the chunked runs below ask before each chunk.
  EXPECT_EQ(run.probes, 0u);
}

TEST(ParakeetRun, ChunksThenTheSpeechAfterTheLastBoundary) {
  ScriptedChunks model;
  RunProbes run;
  log::Capture capture;
  // One boundary in the 2 s pause at 201 s; after it a long segment and a 0.4 s utterance.
  const std::vector<SpeechSegment> speech = {seg(0, 100), seg(101, 200), seg(202, 300), seg(300.5, 300.9)};
  auto got = parakeet_transcribe_speech(speech_samples(301, speech), speech, model, run.options);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_TRUE(capture.contains(Level::Info, "Chunking enabled: total speech 297.40s exceeds MAX_CHUNK_DURATION 240.00s"));
  EXPECT_TRUE(capture.contains(Level::Info, "Processing chunk: 0..3216000 (start 0.00s - end 201.00s)"));
  EXPECT_TRUE(capture.contains(Level::Warn, "Detected 2 speech segments with no transcription tokens"));
  EXPECT_TRUE(capture.contains(Level::Warn, "- Segment 202.00s to 300.00s (reason=Total)"));
  EXPECT_TRUE(capture.contains(Level::Warn, "- Segment 300.50s to 300.90s (reason=Total)"));
  // The chunk, then the two pieces straight from the samples.
  ASSERT_EQ(model.calls.size(), 3u);
  EXPECT_EQ(model.calls[0].runs, (std::vector<uint64_t>{0, 1616000}));
  // Exactly 98 s: a piece sent on its own has no silence added. The 0.4 s utterance is kept
  // although it is shorter than 1 s, because it lies after the boundary at 201 s and no chunk
  // contained it.
  EXPECT_EQ(model.calls[1].samples, size_t(98 * 16000));
  EXPECT_EQ(model.calls[2].samples, size_t(0.4 * 16000));
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"w0", "w1616000", "w3232000", "w4808000"}));
  EXPECT_NEAR((*got)[3].start, 300.5, 1e-9);
  EXPECT_EQ(run.progress, (std::vector<float>{0.2f, 1.0f}));
  EXPECT_EQ(run.probes, 1u);
}

// 300 s is over the limit, but without a pause no chunk is planned. The segment is then picked up
// as speech without words and cut into halves, whose words must be moved by the start of their
// half.
TEST(ParakeetRun, OneLongSegmentIsTranscribedInParts) {
  ScriptedChunks model;
  RunProbes run;
  const std::vector<SpeechSegment> speech = {seg(0, 300)};
  auto got = parakeet_transcribe_speech(speech_samples(300, speech), speech, model, run.options);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[0].samples, size_t(150 * 16000));
  EXPECT_EQ(model.calls[1].samples, size_t(150 * 16000));
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"w0", "w2400000"}));
  EXPECT_NEAR((*got)[1].start, 150.0, 1e-9);
}

TEST(ParakeetRun, AdHocWordsAreInsertedInTimelineOrder) {
  ScriptedChunks model;
  // The first pass hears nothing in the middle segment.
  model.mute = [](size_t call, uint64_t first) { return call == 0 && first == 5 * 16000; };
  RunProbes run;
  const std::vector<SpeechSegment> speech = {seg(0, 2), seg(5, 7), seg(10, 12)};
  auto got = parakeet_transcribe_speech(speech_samples(13, speech), speech, model, run.options);
  ASSERT_TRUE(got) << got.error().to_string();
  // The word at 5 s is found last but has to stand between the other two.
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"w0", "w80000", "w160000"}));
  ASSERT_EQ(model.calls.size(), 2u);
  EXPECT_EQ(model.calls[1].runs, std::vector<uint64_t>{80000});
}

TEST(ParakeetRun, ChunksInsideALongPauseAreNotShownToTheModel) {
  ScriptedChunks model;
  RunProbes run;
  log::Capture capture;
  // Hard boundaries at 120 s and 375 s fall into the pause from 110 s to 400 s: the chunks from
  // 120 s to 255 s and from 255 s to 375 s hold no speech.
  const std::vector<SpeechSegment> speech = {seg(0, 100), seg(101, 110), seg(400, 545)};
  auto got = parakeet_transcribe_speech(speech_samples(546, speech), speech, model, run.options);
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(capture.count(Level::Info, "Processing chunk:"), 4u);
  // The first and last chunks, then the speech after the last boundary (495 s).
  ASSERT_EQ(model.calls.size(), 3u);
  EXPECT_EQ(model.calls[0].runs, (std::vector<uint64_t>{0, 1616000}));
  EXPECT_EQ(model.calls[1].runs, std::vector<uint64_t>{400 * 16000});
  EXPECT_EQ(model.calls[2].runs, std::vector<uint64_t>{495 * 16000});
  EXPECT_EQ(texts(*got), (std::vector<std::string>{"w0", "w1616000", "w6400000", "w7920000"}));
  // The probe is asked once per chunk, including the two that hold no speech.
  EXPECT_EQ(run.probes, 4u);
}

TEST(ParakeetRun, CancelledBeforeAChunkAndFailuresEndTheRun) {
  // 297 s of speech exceed the limit, which is needed here because a single pass would not ask the
  // probe.
  const std::vector<SpeechSegment> speech = {seg(0, 100), seg(101, 200), seg(202, 300)};
  const auto samples = speech_samples(300, speech);
  {
    ScriptedChunks model;
    RunProbes run(true);
    auto got = parakeet_transcribe_speech(samples, speech, model, run.options);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), transcription_aborted());
    EXPECT_TRUE(model.calls.empty());
  }
  {
    ScriptedChunks model;
    model.fail = TranscribeError("bad").context("Parakeet model transcription failed for chunk");
    RunProbes run;
    auto got = parakeet_transcribe_speech(samples, speech, model, run.options);
    ASSERT_FALSE(got);
    // The model's error must come out unchanged, with no further context around it.
    EXPECT_EQ(got.error(), *model.fail);
  }
}

}  // namespace
}  // namespace ostrel::transcribe::parakeet
