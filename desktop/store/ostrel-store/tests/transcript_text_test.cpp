/*
 * Checks the text helpers behind transcripts: cutting text at white space, finding characters by
 * index, sharing words among durations, and replacing the spoken words in a range of time. The
 * larger tests loop over tables whose rows hold an input and its expected result, and a failure
 * prints the row's text or name. Timed results are flattened to one string, so a whole
 * transcription is compared at once. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "ostrel/store/transcript_text.hpp"
#include "ostrel/store/unicode_text.hpp"
#include "timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using Shares = std::vector<std::string>;
using test::Token;
using test::transcription_of;

TEST(TranscriptWords, SplitAtEveryUnicodeWhiteSpace) {
  // Tab, line feed, vertical tab, form feed, carriage return, next line, no-break space, ogham
  // space mark, en quad, hair space, line and paragraph separators, narrow no-break space,
  // medium mathematical space, ideographic space.
  const std::string separators[] = {"\t", "\n", "\v", "\f", "\r", "\u0085", "\u00A0", "\u1680", "\u2000",
                                    "\u200A", "\u2028", "\u2029", "\u202F", "\u205F", "\u3000"};
  // The words are views, so they must be compared in the statement that builds the joined string,
  // before that temporary is destroyed. The doubled separator at the end must not add an empty
  // word.
  for (const std::string& sep : separators)
    EXPECT_EQ(split_words("a" + sep + "b," + sep + sep), (std::vector<std::string_view>{"a", "b,"})) << sep.size();
  // Not white space: zero-width space, Mongolian vowel separator, word joiner.
  for (const std::string joined : {"a\u200Bb", "a\u180Eb", "a\u2060b"})
    EXPECT_EQ(split_words(joined).size(), 1u);
  EXPECT_EQ(split_words("  \u3000 "), std::vector<std::string_view>{});
  EXPECT_EQ(trim_white_space("\u00A0 Take 7 \u2029"), "Take 7");
  EXPECT_EQ(trim_white_space(" \t "), "");
  // Ill-formed UTF-8 is kept inside its word.
  EXPECT_EQ(split_words("a\xff b"), (std::vector<std::string_view>{"a\xff", "b"}));
}

TEST(Utf8Characters, CountAndOffsetAgreeWithTheCharacterList) {
  // ASCII, two-, three- and four-byte characters, a combining accent, ill-formed bytes.
  for (std::string text : {std::string(""), std::string("abc"), std::string("e\xCC\x81\xC3\xA9"),
                           std::string("\xE6\x97\xA5\xF0\x9F\x98\x80x"), std::string("a\xff\xC3" "b"),
                           std::string("\xF0\x9F")}) {
    const auto chars = utf8_characters(text);
    EXPECT_EQ(utf8_character_count(text), chars.size()) << text;
    // Runs past the last index on purpose: for "abc", indices 3 and 4 must both give the byte
    // length 3.
    for (std::size_t i = 0; i <= chars.size() + 1; ++i)
      EXPECT_EQ(utf8_character_offset(text, i), i < chars.size() ? chars[i].begin : text.size()) << text << " " << i;
  }
}

TEST(WeightedSplit, SharesWordsInProportionToDurations) {
  struct Case {
    std::string text;
    std::vector<double> durations;
    Shares expected;
  };
  // The expected shares fit whole quotas first, then leftover words by largest fraction. Three
  // words over 0.5, 0.25, 0.25 have quotas 1.5, 0.75, 0.75, so each share gets one; four words
  // over three equal durations have 1.33 each, and the tie gives the extra word to the first.
  // Words are rejoined with single spaces.
  const std::vector<Case> cases = {
      {"a b c d", {1.0, 3.0}, {"a", "b c d"}},
      {"a b c d", {1.0, 1.0, 1.0}, {"a b", "c", "d"}},
      {"  one   two  ", {2.0, 0.0}, {"one two", ""}},
      {"  one   two  ", {0.0}, {"  one   two  "}},  // one share: the text unchanged
      {"", {1.0, 2.0}, {"", ""}},
      {" \u3000 ", {1.0, 2.0, 3.0}, {"", "", ""}},
      {"a b c d e f g", {1.0, 2.0, 4.0}, {"a", "b c", "d e f g"}},
      {"a b c", {0.5, 0.25, 0.25}, {"a", "b", "c"}},
      {"x\u00A0y\u2003z", {1.0, 1.0, 1.0}, {"x", "y", "z"}},
      {"a b c d", {2.0, -1.0}, {"a b c d", ""}},  // a negative duration never reads past the words
      {"a b c", {1.0, std::nan("")}, {"a b c", ""}},  // NaN weights: the first share gets the words
  };
  for (const auto& c : cases) {
    const auto shares = weighted_split(c.text, c.durations);
    // Ends the test on an error, because the dereference below needs a value.
    ASSERT_TRUE(shares.has_value()) << c.text;
    EXPECT_EQ(*shares, c.expected) << c.text;
  }
}

TEST(WeightedSplit, RefusesMissingOrZeroDurations) {
  EXPECT_EQ(weighted_split("a b", {}).error().message, "No durations provided");
  EXPECT_EQ(weighted_split("a b", {0.0, 0.0}).error().message, "Total duration is 0");
  // The sum decides, not the single durations: these cancel to 0, while 2.0 and -1.0 sum to 1.0
  // and are accepted above.
  EXPECT_EQ(weighted_split("a b", {1.0, -1.0}).error().message, "Total duration is 0");
}

// "text start-end" per token, "|" between transcription segments.
std::string describe(const Transcription& t) {
  std::string out;
  for (std::size_t s = 0; s < t.segments.size(); ++s) {
    // Written even before a segment without tokens, so an emptied last segment still shows as a
    // trailing bar.
    if (s > 0) out += " |";
    for (const auto& token : t.segments[s].tokens)
      out += " " + token.text + " " + timeline_ops::shortest_decimal_text(token.start) + "-" +
             timeline_ops::shortest_decimal_text(token.end);
  }
  return out;
}

TEST(ChangeText, ReplacesTheTokensInTheRange) {
  // Token times are in seconds but the ranges below are in ticks, 10000 to the second. No token
  // covers 2.5 to 3.0, the gap between the segments.
  const Transcription spoken =
      transcription_of({{{"zero", 0.0, 1.0}, {"one", 1.0, 1.5}, {"two", 1.5, 2.0}, {"three", 2.0, 2.5}},
                        {{"four", 3.0, 3.5}, {"five", 3.5, 4.0}}});
  struct Case {
    const char* name;
    std::string text;
    timeline_ops::Tick start, end;
    std::string expected;
  };
  // New times come from the replaced tokens, not from the range: 24000 to 45000 overlaps "three",
  // "four" and "five", so the single word runs from 2 to 4. Two words over the three tokens from 1
  // to 2.5 get 0.75 each.
  const std::vector<Case> cases = {
      {"as many words as tokens keep the times", "uno dos tres", 10000, 25000,
       " zero 0-1 uno 1-1.5 dos 1.5-2 tres 2-2.5 | four 3-3.5 five 3.5-4"},
      {"fewer words share the span evenly", "A B", 10000, 25000,
       " zero 0-1 A 1-1.75 B 1.75-2.5 | four 3-3.5 five 3.5-4"},
      {"more words too", "p q r s", 10000, 15000,
       " zero 0-1 p 1-1.125 q 1.125-1.25 r 1.25-1.375 s 1.375-1.5 two 1.5-2 three 2-2.5 | four 3-3.5 five 3.5-4"},
      {"tokens that only touch the range stay", "X", 10000, 15000,
       " zero 0-1 X 1-1.5 two 1.5-2 three 2-2.5 | four 3-3.5 five 3.5-4"},
      {"an empty text removes the tokens", " ", 10001, 14999,
       " zero 0-1 two 1.5-2 three 2-2.5 | four 3-3.5 five 3.5-4"},
      {"across segments the words go into the first", "end start", 24000, 31000,
       " zero 0-1 one 1-1.5 two 1.5-2 end 2-2.5 start 3-3.5 | five 3.5-4"},
      {"a segment left without tokens stays", "all", 24000, 45000, " zero 0-1 one 1-1.5 two 1.5-2 all 2-4 |"},
      {"a later segment only", "all", 29000, 45000, " zero 0-1 one 1-1.5 two 1.5-2 three 2-2.5 | all 3-4"},
  };
  for (const auto& c : cases) {
    const auto changed = change_text(c.text, spoken, c.start, c.end);
    ASSERT_TRUE(changed.has_value()) << c.name;
    EXPECT_EQ(describe(*changed), c.expected) << c.name;
  }
}

TEST(ChangeText, KeepsTheEngineAndFailsWithoutTokensInRange) {
  Transcription spoken = transcription_of({{{"a", 1.0, 2.0}}});
  spoken.engine = "parakeet";
  EXPECT_EQ(change_text("b", spoken, 10000, 20000)->engine, "parakeet");
  // The first two ranges only touch the token's ends at 1.0 and 2.0, which does not count as
  // overlap; the third lies wholly after it.
  for (const auto& [start, end] : {std::pair{0, 10000}, std::pair{20000, 30000}, std::pair{25000, 26000}})
    EXPECT_EQ(change_text("b", spoken, start, end).error().message, "Unable to find transcription injection point")
        << start;
  EXPECT_FALSE(change_text("b", Transcription{}, 0, 100).has_value());
}

}  // namespace
}  // namespace ostrel::store
