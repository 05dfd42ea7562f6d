#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "ostrel/timeline_ops/intervals.hpp"

namespace ostrel::timeline_ops {
namespace {

using Pairs = std::vector<Interval>;

// An item with an identity, to see which input a piece or an active entry came from.
struct Labelled {
  std::int64_t start = 0;
  std::int64_t end = 0;
  std::string label;
  friend bool operator==(const Labelled&, const Labelled&) = default;
};

// An item that keeps a start and a duration, like a timeline segment.
struct Timed {
  std::int64_t start = 0;
  std::int64_t duration = 0;
  char tag = 0;
  friend bool operator==(const Timed&, const Timed&) = default;
};

}  // namespace

template <>
struct IntervalTraits<Timed> {
  static std::int64_t start(const Timed& t) { return t.start; }
  static std::int64_t end(const Timed& t) { return t.start + t.duration; }
  static Timed with_bounds(const Timed& t, std::int64_t s, std::int64_t e) { return {s, e - s, t.tag}; }
};

namespace {

TEST(GrowSegments, WidensAndMergesTouchingResults) {
  struct Case {
    Pairs input;
    std::int64_t margin;
    Pairs expected;
  };
  const std::vector<Case> cases = {
      {{{5, 10}, {14, 20}}, 2, {{3, 22}}},             // (3,12) and (12,22) touch
      {{{5, 10}, {14, 20}}, 1, {{4, 11}, {13, 21}}},   // stay apart
      {{{1, 4}}, 3, {{0, 7}}},                         // starts never below 0
      {{{14, 20}, {5, 10}, {6, 8}}, 0, {{5, 10}, {14, 20}}},  // unsorted input, contained pair
      {{}, 5, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(grow_segments(c.input, c.margin), c.expected) << c.margin;
}

TEST(Mask, MergesOverlappingAndTouchingItemsInAnyOrder) {
  EXPECT_EQ(mask(Pairs{{30, 40}, {10, 20}, {0, 10}}), (Mask{{0, 20}, {30, 40}}));
  EXPECT_EQ(mask(Pairs{{0, 10}, {2, 5}, {9, 12}}), (Mask{{0, 12}}));
  EXPECT_EQ(mask(Pairs{}), Mask{});
  // Items that keep a duration report start + duration as their end.
  EXPECT_EQ(mask(std::vector<Timed>{{10, 5}, {0, 10}}), (Mask{{0, 15}}));
}

TEST(MaskGapsInRange, ListsTheUncoveredParts) {
  struct Case {
    Mask mask;
    std::int64_t start, end;
    Pairs expected;
  };
  const Mask m = {{0, 20}, {30, 40}};
  const std::vector<Case> cases = {
      {m, 5, 50, {{20, 30}, {40, 50}}},
      {m, 0, 20, {}},
      {m, 15, 35, {{20, 30}}},
      {m, 40, 45, {{40, 45}}},   // a pair ending at the range start leaves no gap
      {m, -10, 0, {{-10, 0}}},   // a pair starting at the range end stops the walk
      {{}, 7, 30, {{7, 30}}},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_gaps_in_range(c.mask, c.start, c.end), c.expected) << c.start << "," << c.end;
}

TEST(SubtractMask, CopiesTheItemForEveryUncoveredPiece) {
  const Labelled item{0, 100, "x"};
  EXPECT_EQ(subtract_mask(item, Mask{{10, 20}, {50, 60}}),
            (std::vector<Labelled>{{0, 10, "x"}, {20, 50, "x"}, {60, 100, "x"}}));
  // The mask is sorted before the walk.
  EXPECT_EQ(subtract_mask(item, Mask{{50, 60}, {10, 20}}),
            (std::vector<Labelled>{{0, 10, "x"}, {20, 50, "x"}, {60, 100, "x"}}));
  EXPECT_EQ(subtract_mask(item, Mask{{-5, 200}}), std::vector<Labelled>{});
  EXPECT_EQ(subtract_mask(item, Mask{}), std::vector<Labelled>{item});
  // A start-and-duration item turns the piece bounds back into a duration.
  EXPECT_EQ(subtract_mask(Timed{0, 100, 't'}, Mask{{0, 30}}), (std::vector<Timed>{{30, 70, 't'}}));
}

TEST(OverlapSegments, KeepsOverlaysWholeAndCutsTheBase) {
  const std::vector<Labelled> base = {{0, 100, "base"}};
  EXPECT_EQ(overlap_segments(base, std::vector<Labelled>{{20, 30, "over"}}),
            (std::vector<Labelled>{{0, 20, "base"}, {20, 30, "over"}, {30, 100, "base"}}));
  // At equal starts the overlay comes first; touching overlays form one covered interval.
  EXPECT_EQ(overlap_segments(std::vector<Labelled>{{0, 10, "a"}, {10, 50, "b"}},
                             std::vector<Labelled>{{10, 20, "o1"}, {20, 30, "o2"}}),
            (std::vector<Labelled>{{0, 10, "a"}, {10, 20, "o1"}, {20, 30, "o2"}, {30, 50, "b"}}));
  // An overlay item reaching past the base is still kept whole.
  EXPECT_EQ(overlap_segments(base, std::vector<Labelled>{{90, 150, "over"}}),
            (std::vector<Labelled>{{0, 90, "base"}, {90, 150, "over"}}));
  EXPECT_EQ(overlap_segments(std::vector<Labelled>{}, base), base);
  EXPECT_EQ(overlap_segments(base, std::vector<Labelled>{}), base);
}

TEST(CheckOverlapRange, ClassifiesAnItemAgainstARange) {
  using K = RangeOverlap::Kind;
  struct Case {
    std::int64_t s, e;
    RangeOverlap expected;
  };
  const std::vector<Case> cases = {
      {0, 10, {K::NoOverlap, 0}},  // ends exactly at the range start
      {20, 30, {K::NoOverlap, 0}}, // starts exactly at the range end
      {10, 20, {K::Full, 0}},
      {12, 18, {K::Full, 0}},
      {5, 25, {K::Middle, 0}},
      {5, 15, {K::End, 5}},
      {5, 20, {K::End, 10}},
      {15, 25, {K::Start, 5}},
      {10, 25, {K::Start, 10}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_overlap_range(c.s, c.e, 10, 20), c.expected) << c.s << "," << c.e;
    EXPECT_EQ(check_overlap_range(Timed{c.s, c.e - c.s, 0}, 10, 20), c.expected) << c.s << "," << c.e;
  }
}

// The labels of each region's active items, with the region's bounds.
std::vector<std::string> describe(const std::vector<ChangeRegion<Labelled>>& regions) {
  std::vector<std::string> out;
  for (const auto& r : regions) {
    std::string text = std::to_string(r.start) + "-" + std::to_string(r.end) + ":";
    for (const Labelled* item : r.active) text += item->label;
    out.push_back(text);
  }
  return out;
}

TEST(OverlapChangeRegions, CutsAtEveryBoundaryAndListsCoveringItems) {
  using Lists = std::vector<std::vector<Labelled>>;
  EXPECT_EQ(describe(overlap_change_regions(Lists{{{0, 10, "a"}}, {{5, 20, "b"}}})),
            (std::vector<std::string>{"0-5:a", "5-10:ab", "10-20:b"}));
  EXPECT_EQ(describe(overlap_change_regions(Lists{{{0, 10, "a"}, {20, 30, "b"}}})),
            (std::vector<std::string>{"0-10:a", "10-20:", "20-30:b"}));
  // Active items follow input order (lists, then items), not start order.
  EXPECT_EQ(describe(overlap_change_regions(Lists{{{5, 10, "late"}}, {{0, 10, "early"}}})),
            (std::vector<std::string>{"0-5:early", "5-10:lateearly"}));
  EXPECT_EQ(describe(overlap_change_regions(Lists{{{3, 3, "point"}}})), std::vector<std::string>{});
  EXPECT_EQ(describe(overlap_change_regions(Lists{})), std::vector<std::string>{});
}

// The sweeping and searching implementations against the definitions, on random small items
// that include empty and reversed ones.
TEST(IntervalOperations, AgreeWithTheirDefinitionsOnRandomItems) {
  std::mt19937_64 random(12345);
  auto value = [&] { return static_cast<std::int64_t>(random() % 40) - 5; };
  for (int round = 0; round < 400; ++round) {
    std::vector<std::vector<Labelled>> lists(1 + random() % 3);
    for (auto& list : lists) {
      const std::size_t n = random() % 6;
      for (std::size_t i = 0; i < n; ++i) {
        std::int64_t s = value(), e = value();
        if (random() % 4 != 0 && e < s) std::swap(s, e);  // mostly regular, some reversed
        list.push_back({s, e, std::string(1, static_cast<char>('a' + list.size()))});
      }
    }

    // overlap_change_regions: every region from the sorted distinct boundaries, with the items
    // that start at or before its start and end at or after its end.
    std::vector<const Labelled*> all;
    std::vector<std::int64_t> bounds;
    for (const auto& list : lists)
      for (const auto& item : list) {
        all.push_back(&item);
        bounds.push_back(item.start);
        bounds.push_back(item.end);
      }
    std::sort(bounds.begin(), bounds.end());
    bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
    const auto regions = overlap_change_regions(lists);
    ASSERT_EQ(regions.size(), bounds.size() < 2 ? 0 : bounds.size() - 1);
    for (std::size_t r = 0; r < regions.size(); ++r) {
      std::vector<const Labelled*> expected;
      for (const Labelled* item : all)
        if (item->start <= bounds[r] && item->end >= bounds[r + 1]) expected.push_back(item);
      EXPECT_EQ(regions[r].start, bounds[r]);
      EXPECT_EQ(regions[r].end, bounds[r + 1]);
      EXPECT_EQ(regions[r].active, expected) << "round " << round << " region " << r;
    }

    // overlap_segments: overlays, then every base item's subtract_mask pieces, stable-sorted.
    const auto& base = lists[0];
    const auto& overlay = lists.back();
    std::vector<Labelled> expected;
    if (base.empty()) {
      expected = overlay;
    } else if (overlay.empty()) {
      expected = base;
    } else {
      expected = overlay;
      const Mask m = mask(overlay);
      for (const auto& item : base) {
        auto pieces = subtract_mask(item, m);
        expected.insert(expected.end(), pieces.begin(), pieces.end());
      }
      std::stable_sort(expected.begin(), expected.end(), [](auto& a, auto& b) { return a.start < b.start; });
    }
    EXPECT_EQ(overlap_segments(base, overlay), expected) << "round " << round;

    // NonOverlappingIntervals: placing items greedily gives the same answers as checking each
    // against every item kept before.
    NonOverlappingIntervals set;
    std::vector<Labelled> kept;
    for (const Labelled* item : all) {
      bool clash = false;
      for (const auto& k : kept) clash = clash || intervals_overlap(item->start, item->end, k.start, k.end);
      ASSERT_EQ(set.overlaps(item->start, item->end), clash) << "round " << round;
      if (!clash) {
        set.insert(item->start, item->end);
        kept.push_back(*item);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::timeline_ops
