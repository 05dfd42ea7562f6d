/*
 * Checks the keys made between neighbours and the sorted views of keyed maps. Middles without a
 * suffix are compared with exact strings; keys with a random suffix are checked by order, length
 * and character range. The small item type supplies just the `id` and `seq.value` members that the
 * header's templates read, and a log capture shows which insertions log.
 */
#include <gtest/gtest.h>

#include <random>

#include "ostrel/log/log.hpp"
#include "ostrel/store_core/sequence.hpp"

namespace ostrel::store_core {
namespace {

struct Key {
  std::string value;
};
struct Item {
  std::string id;
  Key seq;
};
using Items = std::map<std::string, Item>;

// The same text serves as map key and as item id, which matters because the views look up and
// break ties by the item's own `id`.
Items items(std::initializer_list<std::pair<const char*, const char*>> id_seq) {
  Items out;
  for (auto [id, seq] : id_seq) out[id] = Item{id, Key{seq}};
  return out;
}

// Lets a table row write nullptr for an absent neighbour. The view refers to the caller's
// characters, here string literals that outlive it.
std::optional<std::string_view> opt(const char* s) {
  return s ? std::optional<std::string_view>(s) : std::nullopt;
}

TEST(Lseq, BetweenVectors) {
  struct Row {
    const char* lower;
    const char* upper;
    const char* middle;
  };
  // With no lower neighbour and "O" above, '!' (0x21) and 'O' (0x4F) are 46 apart, so the middle
  // is 0x21 + 23 = '8'. For "a~" and "b!" the first gap is 1 and the second byte has no room, so
  // both lower bytes are kept and 'O' is added.
  const Row rows[] = {
      {nullptr, nullptr, "O"}, {"O", nullptr, "f"},   {nullptr, "O", "8"},   {"a", "c", "b"},
      {"a", "b", "aO"},        {"ab", "b", "ap"},     {"a~", "b!", "a~O"},   {"a", "a", "aO"},
      {"b", "a", "bO"},        {"~", nullptr, "~O"},  {nullptr, "!", "!O"},  {"a", "a!!", "a!!O"},
  };
  for (const auto& r : rows) {
    auto m = lseq_between(opt(r.lower), opt(r.upper));
    ASSERT_TRUE(m.has_value());
    EXPECT_EQ(*m, r.middle) << (r.lower ? r.lower : "none") << " / " << (r.upper ? r.upper : "none");
  }
}

TEST(Lseq, GeneratedKeysCarryAThreeCharacterSuffix) {
  for (int i = 0; i < 200; ++i) {
    std::string k = lseq_new();
    // One middle character, since nothing bounds the key, plus the three random ones.
    ASSERT_EQ(k.size(), 4u);
    EXPECT_EQ(k[0], 'O');
    for (char c : k.substr(1)) {
      EXPECT_GE(c, '!');
      EXPECT_LE(c, '}');
    }
  }
}

TEST(Lseq, NextWalksTowardsTheTopAndKeepsOrder) {
  std::string key = "O" + lseq_new().substr(1);
  std::vector<std::string> middles;
  std::string previous = key;
  for (int i = 0; i < 8; ++i) {
    auto next = lseq_next(key);
    ASSERT_TRUE(next.has_value());
    EXPECT_EQ(key, *next);
    EXPECT_LT(previous, key);
    // Dropping the three random characters leaves the deterministic part, which can be compared
    // exactly.
    middles.push_back(key.substr(0, key.size() - 3));
    previous = key;
  }
  // Each step covers half of the remaining distance to '~', rounded down: from 'O' the gap 47
  // gives +23 = 'f', then 24 gives +12 = 'r', 12 gives 'x', 6 gives '{', 3 gives '|' and 2 gives
  // '}'.
  const std::vector<std::string> first = {"f", "r", "x", "{", "|", "}"};
  EXPECT_EQ(std::vector<std::string>(middles.begin(), middles.begin() + 6), first);
  // Past '}' the key grows by the random suffix of the key before: at least one character, and
  // more while that suffix runs at '}'; every character but the last is '}'.
  ASSERT_GE(middles[6].size(), 2u);
  // When every character is '}' the search returns npos, the largest size_t, so the comparison
  // holds in that case too.
  EXPECT_GE(middles[6].find_first_not_of('}'), middles[6].size() - 1) << middles[6];
}

TEST(Lseq, RepeatedInsertionBetweenNeighboursStaysStrictlyBetween) {
  // The seed fixes which side is replaced in each round; the key suffixes come from the library's
  // own generator and differ between runs.
  std::mt19937 rng(7);
  std::string lo = lseq_new();
  // Made after `lo` with no upper limit, so the two start in order. Each round then puts the new
  // key in place of one of them, which keeps narrowing the interval.
  std::string hi = *lseq_generate(std::string_view(lo), std::nullopt);
  for (int i = 0; i < 300; ++i) {
    auto mid = lseq_generate(std::string_view(lo), std::string_view(hi));
    ASSERT_TRUE(mid.has_value());
    ASSERT_LT(lo, *mid);
    ASSERT_LT(*mid, hi);
    (rng() & 1 ? lo : hi) = *mid;
  }
}

TEST(Lseq, NonAsciiNeighboursThatGiveInvalidBytesFail) {
  // The midpoint of the first bytes of "\xc3\xa9" and "\xe2\x82\xac" is a lone lead byte.
  auto r = lseq_between(std::string_view("\xc3\xa9"), std::string_view("\xe2\x82\xac"));
  // 0xE2 - 0xC3 is 31, so the first byte is 0xC3 + 15 = 0xD2, and a gap that wide ends the key
  // there without a continuation byte.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Invalid UTF-8 sequence");
}

TEST(SortedViews, OrderBySeqThenIdWithPrefixFirst) {
  auto m = items({{"b", "a"}, {"a", "a"}, {"c", "ab"}, {"d", "A"}, {"e", "a!"}});
  std::vector<std::string> order;
  for (const Item* it : sorted_map_values(m)) order.push_back(it->id);
  // "A" comes before "a" because bytes are compared, not letters. Items a and b share the key "a"
  // and fall back to their ids, and "a!" precedes "ab" because '!' is below 'b'.
  EXPECT_EQ(order, (std::vector<std::string>{"d", "a", "b", "e", "c"}));
}

TEST(SortedViews, Neighbours) {
  auto m = items({{"s1", "a"}, {"s2", "b"}, {"s3", "c"}});
  auto mid = sequence_neighbours(m, "s2");
  // Stops the test before the pointers are followed below. They point into `m`, which must outlive
  // them.
  ASSERT_TRUE(mid.previous && mid.item && mid.next);
  EXPECT_EQ(mid.previous->id, "s1");
  EXPECT_EQ(mid.next->id, "s3");
  auto first = sequence_neighbours(m, "s1");
  EXPECT_EQ(first.previous, nullptr);
  EXPECT_EQ(first.next->id, "s2");
  auto missing = sequence_neighbours(m, "zz");
  EXPECT_EQ(missing.item, nullptr);
  EXPECT_EQ(missing.previous, nullptr);
  // The temporary map is gone after this statement, which does no harm as the result is only
  // compared with null.
  EXPECT_EQ(sequence_neighbours(Items{}, "s1").item, nullptr);
}

TEST(SortedViews, KeyForInsertion) {
  log::Capture capture;
  // With an empty map the unknown id is not looked up, so there is a key and, as the next check
  // shows, no log record.
  EXPECT_EQ(lseq_for_insertion(Items{}, opt("nothing"), std::nullopt)->substr(0, 1), "O");
  EXPECT_TRUE(capture.records().empty());

  auto m = items({{"s1", "b"}, {"s2", "d"}, {"s3", "f"}});
  auto after_last = lseq_for_insertion(m, opt("s3"), std::nullopt);
  ASSERT_TRUE(after_last.has_value());
  EXPECT_GT(*after_last, "f");
  // Between '!' and "b" the gap is 65, so the middle is 0x21 + 32 = 'A', below "b" whatever suffix
  // follows.
  auto before_first = lseq_for_insertion(m, std::nullopt, opt("s1"));
  ASSERT_TRUE(before_first.has_value());
  EXPECT_LT(*before_first, "b");
  // Only the previous id is given; the upper limit "d" is taken from the item that follows s1 in
  // key order.
  auto between = lseq_for_insertion(m, opt("s1"), std::nullopt);
  EXPECT_GT(*between, "b");
  EXPECT_LT(*between, "d");
  EXPECT_TRUE(capture.records().empty());
}

TEST(SortedViews, KeyForInsertionFailsWithTheItemDump) {
  auto m = items({{"s1", "b"}, {"s2", "d"}});
  struct Row {
    const char* previous;
    const char* following;
    const char* previous_text;
    const char* following_text;
  };
  // A previous id that names nothing fails even when the following id is valid.
  for (const auto& r : {Row{"x", "s1", " Previous ID: Some(\"x\")", " Following ID: Some(\"s1\")"},
                        Row{nullptr, nullptr, " Previous ID: None", " Following ID: None"}}) {
    // A new capture for each row keeps the records of one failure out of the next comparison.
    log::Capture capture;
    auto key = lseq_for_insertion(m, opt(r.previous), opt(r.following));
    ASSERT_FALSE(key.has_value());
    EXPECT_EQ(key.error().message, "Unable to generate lseq for sequence");
    std::vector<std::string> lines;
    for (const auto& rec : capture.records()) {
      EXPECT_EQ(rec.level, log::Level::Warn);
      EXPECT_EQ(rec.target, "ostrel_store_core::sequence");
      lines.push_back(rec.message);
    }
    // Comparing the whole list also catches extra or reordered lines. Items are numbered from 0 in
    // key order.
    EXPECT_EQ(lines, (std::vector<std::string>{"Unable to generate lseq for sequence, dumping items information:",
                                               r.previous_text, r.following_text, " Items:", "  - 0: s1",
                                               "  - 1: s2"}));
  }
}

}  // namespace
}  // namespace ostrel::store_core
