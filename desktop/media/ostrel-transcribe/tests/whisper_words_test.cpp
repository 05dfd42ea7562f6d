/*
 * Checks the steps around a Whisper run on hand-made data: text pieces joined into words, special
 * tokens recognised, speech stretches cut out and laid end to end, token times mapped from that
 * shortened audio back to the file, and languages assigned to models. The splicing and retiming
 * tests share one buffer helper, so changing its stretches changes the expected numbers in both.
 * Stretches are in 0.1 ms units, while word times and mapped results are in seconds.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/transcribe/models.hpp"
#include "ostrel/transcribe/whisper_transcriber.hpp"

namespace ostrel::transcribe {
namespace {

TranscriptionToken whisper_word(std::string text, double start, double end) {
  TranscriptionToken t;
  t.text = std::move(text);
  t.start = start;
  t.end = end;
  return t;
}

// The pieces keep their leading space, because that space is what marks the start of a new word.
struct MergeCase {
  std::string name;
  std::vector<TranscriptionToken> pieces;
  std::vector<TranscriptionToken> words;  // after trimming
};

// A joined piece moves the word's end to its own end. The gap is measured from the word's current
// end: 1.8 - 1.2 = 0.6 s drops the piece, while 1.75 - 1.25 is 0.5 exactly in binary, so the limit
// itself is tested without rounding noise.
TEST(WhisperMergeTokens, PiecesBecomeTrimmedWords) {
  const std::vector<MergeCase> cases = {
      {"space_starts_a_word_and_pieces_continue_it",
       {whisper_word(" Hel", 1.0, 1.2), whisper_word("lo", 1.2, 1.4), whisper_word(" world", 1.5, 1.9)},
       {whisper_word("Hello", 1.0, 1.4), whisper_word("world", 1.5, 1.9)}},
      {"piece_more_than_half_a_second_after_the_word_is_dropped",
       {whisper_word(" Hel", 1.0, 1.2), whisper_word("lo", 1.8, 2.0)},
       {whisper_word("Hel", 1.0, 1.2)}},
      {"piece_exactly_half_a_second_after_still_joins",
       {whisper_word(" a", 1.0, 1.25), whisper_word("b", 1.75, 2.0)},
       {whisper_word("ab", 1.0, 2.0)}},
      {"first_piece_without_space_starts_a_word", {whisper_word("lo", 0.0, 0.1)}, {whisper_word("lo", 0.0, 0.1)}},
      {"empty_piece_continues_the_last_word",
       {whisper_word(" a", 0.0, 0.1), whisper_word("", 0.1, 0.3)},
       {whisper_word("a", 0.0, 0.3)}},
      {"no_pieces_no_words", {}, {}},
  };
  for (const auto& c : cases) {
    auto words = merge_tokens_into_words(c.pieces);
    // Trimming has to follow merging; done earlier, it would erase the word boundaries.
    for (auto& w : words) w.text = trim_unicode_whitespace(w.text);
    // Fatal on a mismatch, since the loop below indexes both lists by the same i.
    ASSERT_EQ(words.size(), c.words.size()) << c.name;
    for (size_t i = 0; i < words.size(); ++i) {
      EXPECT_EQ(words[i].text, c.words[i].text) << c.name;
      EXPECT_DOUBLE_EQ(words[i].start, c.words[i].start) << c.name;
      EXPECT_DOUBLE_EQ(words[i].end, c.words[i].end) << c.name;
    }
  }
}

// Inner spaces stay and an all-space text becomes empty. Whitespace is matched as whole UTF-8
// sequences, so the multi-byte letters between the two wide spaces must come through intact.
TEST(WhisperMergeTokens, TrimRemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode_whitespace(" \t hello\n"), "hello");
  EXPECT_EQ(trim_unicode_whitespace("\xC2\xA0gr\xC3\xBC\xC3\x9F\xE3\x80\x80"), "gr\xC3\xBC\xC3\x9F");  // NBSP, ideographic space
  EXPECT_EQ(trim_unicode_whitespace("a b"), "a b");
  EXPECT_EQ(trim_unicode_whitespace("   "), "");
}

// Truncated markers and the empty string must give false, so the check cannot assume a minimum
// length.
TEST(WhisperSpecialTokens, TimestampAndBoundaryTokensAreFiltered) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"[_TT_123]", true}, {"[_TT_0]", true},   {"[_BEG_]", true},  {"[_END_]", true},
      {"[_EOT_]", false},  {"[_SOT_]", false},  {"[_BE", false},    {" hello", false},
      {"[_T", false},      {"", false},
  };
  for (const auto& [text, special] : cases) EXPECT_EQ(is_whisper_special_token(text), special) << text;
}

// Speech at 2-3 s and 10-11 s of a 12 s file, widened by 50 ms.
SpeechBuffer whisper_two_stretches() {
  std::vector<float> samples(16000 * 12);
  // Each sample holds its own index, so a value in the buffer tells which file position it came
  // from. Indexes up to 191999 are exact in a float.
  for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
  return build_speech_buffer(samples, {{19500, 30500}, {99500, 110500}});
}

// At 1.6 samples per unit, 19500 becomes sample 31200 and 99500 becomes 159200. Each stretch lasts
// 11000 units, or 17600 samples, so the second begins at buffer index 17600 with no gap.
TEST(WhisperSpeechBuffer, StretchesAreLaidEndToEnd) {
  const auto buffer = whisper_two_stretches();
  ASSERT_EQ(buffer.samples.size(), 35200u);  // 2.2 s
  EXPECT_EQ(buffer.samples.front(), 31200.0f);
  EXPECT_EQ(buffer.samples[17600], 159200.0f);
  ASSERT_EQ(buffer.retimed_vads.size(), 2u);
  EXPECT_EQ(buffer.retimed_vads[0], (vad::SpeechSegment{0, 11000}));
  EXPECT_EQ(buffer.retimed_vads[1], (vad::SpeechSegment{11000, 22000}));
}

// The stretch starts at sample 8000 and would end at 32000, but only 16000 exist. The retimed end
// shrinks with the audio to 5000 units, keeping both in step.
TEST(WhisperSpeechBuffer, StretchesBeyondTheSamplesAreCut) {
  std::vector<float> samples(16000);
  const auto buffer = build_speech_buffer(samples, {{5000, 20000}});
  EXPECT_EQ(buffer.samples.size(), 8000u);
  EXPECT_EQ(buffer.retimed_vads[0], (vad::SpeechSegment{0, 5000}));
}

struct RetimeCase {
  std::string name;
  int64_t t0;  // 10 ms units on the buffer
  int64_t t1;
  double start;
  double end;
};

// The start picks the stretch and the end follows with the same offset. For 120 to 130, 1.2 s lies
// 0.1 s into the second stretch, giving 9.95 + 0.1 = 10.05. An end may overrun its stretch when
// the start lies inside one: 1.3 s maps to 3.25 although the stretch stops at 3.05.
TEST(WhisperRetiming, TokensMapBackOntoTheFile) {
  const auto buffer = whisper_two_stretches();
  const std::vector<RetimeCase> cases = {
      {"inside_the_first_stretch", 50, 60, 1.95 + 0.5, 1.95 + 0.6},
      {"inside_the_second_stretch", 120, 130, 10.05, 10.15},
      {"start_on_a_boundary_belongs_to_the_later_stretch", 110, 115, 9.95, 10.0},
      {"end_past_the_stretch_is_shifted_with_the_start", 100, 130, 1.95 + 1.0, 1.95 + 1.3},
      // Past the end of the buffer: the nearest (last) stretch, clamped to its end.
      {"start_at_the_buffer_end_is_clamped_into_the_last_stretch", 220, 240, 11.05, 11.05},
      {"start_far_past_the_end_is_clamped_too", 3000, 3010, 11.05, 11.05},
  };
  for (const auto& c : cases) {
    // Dividing by 100 turns 10 ms units into seconds, so 50 becomes 0.5 s and then 5000 units.
    auto mapped = map_token_to_file(vad::tenths_of_ms(c.t0 / 100.0), vad::tenths_of_ms(c.t1 / 100.0), buffer);
    ASSERT_TRUE(mapped.has_value()) << c.name << ": " << mapped.error().to_string();
    EXPECT_NEAR(mapped->first, c.start, 1e-9) << c.name;
    EXPECT_NEAR(mapped->second, c.end, 1e-9) << c.name;
  }
}

// 15000 is 5000 units from both stretches, so the earlier wins. 17000 is 7000 from the first but
// 3000 from the second; its end, 21000, lies 1000 units into the second and maps to 20.1 s.
TEST(WhisperRetiming, NearestStretchWinsAndTiesGoToTheEarlierOne) {
  // Stretches with a gap in the buffer between them (zero-length pieces leave none, so the gap
  // is made by hand): retimed 0-1 s and 2-3 s, originally 5-6 s and 20-21 s.
  SpeechBuffer buffer;
  // The samples stay empty, as the mapping is expected to work from the two lists alone.
  buffer.retimed_vads = {{0, 10000}, {20000, 30000}};
  buffer.original_vads = {{50000, 60000}, {200000, 210000}};
  auto tie = map_token_to_file(15000, 16000, buffer);
  ASSERT_TRUE(tie.has_value());
  EXPECT_DOUBLE_EQ(tie->first, 6.0);  // the earlier stretch, clamped to its end
  EXPECT_DOUBLE_EQ(tie->second, 6.0);
  auto later = map_token_to_file(17000, 21000, buffer);
  ASSERT_TRUE(later.has_value());
  EXPECT_DOUBLE_EQ(later->first, 20.0);  // nearer the second stretch: clamped to its start
  EXPECT_DOUBLE_EQ(later->second, 20.1);
}

// The lists are paired by index, so a retimed stretch without an original has no place in the
// file.
TEST(WhisperRetiming, MismatchedListsAreAnError) {
  SpeechBuffer buffer;
  buffer.retimed_vads = {{0, 10}};
  auto mapped = map_token_to_file(0, 1, buffer);
  ASSERT_FALSE(mapped.has_value());
  EXPECT_EQ(mapped.error().to_string(),
            "original_vads and retimed_vads must have the same length. original 0 retimed 1");
}

struct RoutingCase {
  std::vector<std::string> languages;
  std::vector<TranscriptionModel> models;
};

// Codes are matched exactly, and one that matches nothing, even an empty one, goes to Whisper. In
// the second case "de" adds nothing because "en" already brought in Parakeet.
TEST(TranscriptionModels, LanguagesRouteToModelsOnceInFirstNeedOrder) {
  using M = TranscriptionModel;
  const std::vector<RoutingCase> cases = {
      {{}, {}},
      {{"fr", "en", "de", "da"}, {M::Whisper, M::Parakeet, M::WhisperLargeV3Turbo}},
      {{"en", "es"}, {M::Parakeet}},
      {{"da", "da", "fr"}, {M::WhisperLargeV3Turbo, M::Whisper}},
      {{"EN", "eng", ""}, {M::Whisper}},
      {{"da-DK"}, {M::Whisper}},
  };
  for (const auto& c : cases) EXPECT_EQ(transcription_processors_for_languages(c.languages), c.models);
  for (const char* code : {"en", "es", "de", "it", "nl", "pt", "ru", "sv"}) EXPECT_TRUE(is_parakeet_language(code)) << code;
  for (const char* code : {"EN", "eng", "", "da", "fr", "e"}) EXPECT_FALSE(is_parakeet_language(code)) << code;
}

}  // namespace
}  // namespace ostrel::transcribe
