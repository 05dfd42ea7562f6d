/*
 * Checks how word timings are finalized, with a table of input and expected words, and then the
 * small helpers around errors and options. The table cases all run through one parameterized test
 * body. None of these tests needs a model or a media file.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/transcribe/transcriber.hpp"

namespace ostrel::transcribe {
namespace {

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores.
struct TimingCase {
  std::string name;
  std::vector<TranscriptionToken> input;
  std::vector<TranscriptionToken> expected;
};

TranscriptionToken word(std::string text, double start, double end) {
  TranscriptionToken t;
  t.text = std::move(text);
  t.start = start;
  t.end = end;
  return t;
}

class FinalizeWordTimings : public testing::TestWithParam<TimingCase> {};

TEST_P(FinalizeWordTimings, Table) {
  const auto& c = GetParam();
  auto out = finalize_word_timings(c.input);
  // Stops the test on a size mismatch, since the loop indexes both lists by the same position.
  ASSERT_EQ(out.size(), c.expected.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(out[i].text, c.expected[i].text) << i;
    EXPECT_DOUBLE_EQ(out[i].start, c.expected[i].start) << i;
    EXPECT_DOUBLE_EQ(out[i].end, c.expected[i].end) << i;
  }
}

// Together the cases fix the rule: a start is moved up to the previous word's end, then the end is
// raised to at least 10 ms after the start. For "b" at 1.0..1.5 after a word ending at 2.0 this
// gives 2.0..2.01. The previous end is the adjusted one, so pushes add up along a chain.
INSTANTIATE_TEST_SUITE_P(
    Rules, FinalizeWordTimings,
    testing::Values(
        TimingCase{"empty_list_gives_empty_list", {}, {}},
        TimingCase{"zero_length_word_gets_ten_ms", {word("a", 1.0, 1.0)}, {word("a", 1.0, 1.0 + 0.01)}},
        TimingCase{"overlapped_word_is_pushed_then_given_ten_ms",
                   {word("a", 0.0, 2.0), word("b", 1.0, 1.5)},
                   {word("a", 0.0, 2.0), word("b", 2.0, 2.0 + 0.01)}},
        TimingCase{"touching_words_are_not_overlapping",
                   {word("a", 0.0, 1.0), word("b", 1.0, 2.0)},
                   {word("a", 0.0, 1.0), word("b", 1.0, 2.0)}},
        TimingCase{"overlap_pushes_start_but_keeps_a_later_end",
                   {word("a", 0.0, 1.2), word("b", 1.0, 3.0)},
                   {word("a", 0.0, 1.2), word("b", 1.2, 3.0)}},
        TimingCase{"a_chain_of_pushes_carries_forward",
                   {word("a", 1.0, 1.0), word("b", 1.0, 1.0), word("c", 1.0, 1.0)},
                   {word("a", 1.0, 1.0 + 0.01), word("b", 1.0 + 0.01, 1.0 + 0.01 + 0.01),
                    word("c", 1.0 + 0.01 + 0.01, 1.0 + 0.01 + 0.01 + 0.01)}},
        TimingCase{"a_short_word_gets_ten_ms_even_if_it_then_overlaps_the_next",
                   {word("a", 0.0, 0.005), word("b", 0.006, 0.5)},
                   {word("a", 0.0, 0.01), word("b", 0.01, 0.5)}}),
    [](const auto& info) { return info.param.name; });

// Each context() call adds an outer layer: message() gives the newest, root() the first cause, and
// to_string() joins them from the outside in.
TEST(TranscribeError, ContextsWrapTheCauseOutermostFirst) {
  auto error = TranscribeError("No such file").context("Failed to open decoder").context("Failed to load samples");
  EXPECT_EQ(error.message(), "Failed to load samples");
  EXPECT_EQ(error.root(), "No such file");
  EXPECT_EQ(error.to_string(), "Failed to load samples: Failed to open decoder: No such file");
  EXPECT_EQ(transcription_aborted().to_string(), "Transcription aborted");
  EXPECT_EQ(transcription_aborted().chain().size(), 1u);
}

TEST(TranscribeOptions, AbsentCallbacksAreNotCalledAndGivenOnesAre) {
  TranscribeOptions none;
  EXPECT_FALSE(cancelled(none));
  report_progress(none, 0.5f);  // no callback: nothing happens

  // Starts outside the 0..1 range of progress, so a callback that was not called cannot pass for
  // one that was.
  float seen = -1.0f;
  TranscribeOptions given;
  given.on_progress = make_progress([&](float f) { seen = f; });
  given.is_cancelled = make_cancel_probe([] { return true; });
  report_progress(given, 0.25f);
  EXPECT_FLOAT_EQ(seen, 0.25f);
  EXPECT_TRUE(cancelled(given));
}

}  // namespace
}  // namespace ostrel::transcribe
