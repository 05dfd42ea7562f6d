/*
 * Checks the timeline edits (split, cut, extend, change durations) as functions from a segment map
 * and a request to a list of changes, and then the step that turns such a list into a store patch.
 * Times in the edits are whole ticks, 10000 to the second, while stored segments hold seconds.
 * Most tests fill a `Board`, run one edit and compare its changes as sorted text lines. The edits
 * leave the map alone, so one board serves a whole table of cases. The last tests cover how the
 * map is built from a project and how changes are applied to it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "ostrel/store/timeline_edits.hpp"
#include "timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace test;
using Kind = SegmentChange::Kind;

// One scene's segments in both forms: the stored segments and the edit map pointing at them.
struct Board {
  Scene scene;
  // Each entry points at its stored segment inside `scene`, so those segments must stay where they
  // are while more are added.
  SceneSegmentMap map;

  Board() { scene.id = "scene"; }
  // A copy's map would still point into the scene of the board it was copied from.
  Board(const Board&) = delete;

  // A video clip on `layer`; `group` ties segments together.
  Board& clip(const std::string& id, Tick start, Tick duration, std::uint32_t layer,
              std::optional<Tick> source_start = 0, std::optional<Tick> source_duration = std::nullopt,
              std::optional<std::string> group = std::nullopt) {
    // Ticks become seconds here: 40000 ticks are stored as 4.0.
    SceneTimelineSegment& stored = add_video(scene, id, start / 1e4, duration / 1e4, VideoContentKind::Screen);
    stored.group = std::move(group);
    // The source times go into the map entry only and are not passed on to the stored clip. A
    // `source_duration` of `nullopt` stands for media of unknown length, which sets no upper bound
    // on growth.
    map[id] = EditSegment{source_start, source_duration, id, &stored, start, duration, layer};
    return *this;
  }
  Board& layout(const std::string& id, Tick start, Tick duration, std::uint32_t layer,
                std::optional<std::string> group = std::nullopt) {
    SceneTimelineSegment& stored = add_layout(scene, id, start / 1e4, duration / 1e4, std::nullopt);
    stored.group = std::move(group);
    // Layouts have no media behind them, so both source times stay absent and `describe` prints
    // "-".
    map[id] = EditSegment{std::nullopt, std::nullopt, id, &stored, start, duration, layer};
    return *this;
  }
};

// "U a 0 40000 20000": kind, id ("+" for a new one), start, duration, source start ("-" when
// absent); sorted, since the order follows the segment map.
std::vector<std::string> describe(const SegmentChanges& changes, const SceneSegmentMap& input) {
  std::vector<std::string> out;
  for (const SegmentChange& change : changes) {
    const EditSegment& s = change.segment;
    const char* kind = change.kind == Kind::Insert ? "I" : change.kind == Kind::Update ? "U" : "R";
    // New ids differ from run to run, so an id the input map lacks is shown as "+".
    const std::string id = input.contains(s.id) ? s.id : "+";
    std::string text = std::string(kind) + " " + id;
    // A removal is identified by its id alone; its times are left out of the text.
    if (change.kind != Kind::Remove)
      text += " " + std::to_string(s.start) + " " + std::to_string(s.duration) + " " +
              (s.source_start ? std::to_string(*s.source_start) : "-");
    out.push_back(text);
  }
  // The order is that of text, not of numbers, and expected lists have to follow it: "I" before
  // "R" before "U", then by id, then digit by digit, so "100000" would come before "40000".
  std::sort(out.begin(), out.end());
  return out;
}

using Lines = std::vector<std::string>;

// Split ---------------------------------------------------------------------------------------

TEST(TimelineSplit, SplitsSegmentsThatHoldThePointStrictly) {
  struct Case {
    const char* name;
    SegmentSelection selection;
    Tick time;
    Lines expected;
  };
  const std::vector<Case> cases = {
      {"clip advances the right piece's source start", {"a"}, 40000,
       {"I + 40000 60000 60000", "U a 0 40000 20000"}},
      {"the segment's start is not inside it", {}, 0, {}},
      {"the segment's end is not inside it", {}, 100000, {}},
      {"effect pieces have no source times", {"fx"}, 40000, {"I + 40000 30000 -", "U fx 10000 30000 -"}},
      {"an empty selection splits every layer",
       {},
       40000,
       {"I + 40000 30000 -", "I + 40000 60000 60000", "U a 0 40000 20000", "U fx 10000 30000 -"}},
      {"an id of another scene does nothing", {"elsewhere"}, 40000, {}},
      {"a split 5 ticks after the start", {"a"}, 5, {"I + 5 99995 20005", "U a 0 5 20000"}},
  };
  // Clip a covers 0-100000 with its media from 20000. Split at 40000, the left piece keeps 40000
  // ticks and the right one starts its media at 20000 + 40000 = 60000. Layout fx covers
  // 10000-70000, so the same point leaves 30000 ticks on either side. Nothing is too short for a
  // split: 5 ticks make a piece of their own, and only the commit applies a minimum length. Clip
  // later never holds a tested time and must never appear.
  Board board;
  board.clip("a", 0, 100000, 1, 20000).layout("fx", 10000, 60000, 2).clip("later", 200000, 1000, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(timeline_split(c.selection, board.map, c.time), board.map), c.expected);
  }
}

TEST(TimelineSplit, RightPieceGetsAFreshIdAndKeepsTheRest) {
  Board board;
  board.clip("a", 0, 100000, 3, 20000, 500000);
  const SegmentChanges changes = timeline_split({}, board.map, 40000);
  ASSERT_EQ(changes.size(), 2u);
  // The shortened original comes first in the list and the new right piece second.
  const EditSegment& right = changes[1].segment;
  EXPECT_EQ(changes[1].kind, Kind::Insert);
  // The id has the text form of a version 4 UUID: 36 characters, with the version digit at index
  // 14.
  EXPECT_EQ(right.id.size(), 36u);
  EXPECT_EQ(right.id[14], '4');
  // The new piece points at the stored segment it was cut from, since it has no stored segment of
  // its own yet.
  EXPECT_EQ(right.segment, board.map.at("a").segment);
  EXPECT_EQ(right.layer, 3u);
  // This is the length of the whole media, not of the piece, so splitting does not reduce it.
  EXPECT_EQ(right.source_duration, 500000);
}

// Cut range -----------------------------------------------------------------------------------

TEST(TimelineCutRange, CutsTrimsSplitsAndCloses) {
  struct Case {
    const char* name;
    SegmentSelection selection;
    // Segments that only touch a bound are outside the range: d ends at 70000 and is left by a cut
    // from there, b starts at 120000 and is left by a cut up to there.
    Tick start, end;
    // When set, the layer closes over the time taken out, empty time included. Cutting c with the
    // range 20000-50000 removes its 10000 ticks and 20000 empty ones, so d moves from 60000 to
    // 30000. A layout is then just shortened, 100000 - 20000 = 80000, where a clip needs two
    // pieces because its media jumps from 30000 to 50000.
    bool collapse;
    Lines expected;
  };
  // Layer 1: clip a 0-100000 (media from 0), clip b 120000-140000. Layer 2: layout l 0-100000.
  // Layer 3: clip c 30000-40000 (inside the range of most cases), clip d 60000-70000.
  const std::vector<Case> cases = {
      {"clip split closes the gap", {"a"}, 30000, 50000, true,
       {"I + 30000 50000 50000", "U a 0 30000 0", "U b 100000 20000 0"}},
      {"clip split without collapse", {"a"}, 30000, 50000, false, {"I + 50000 50000 50000", "U a 0 30000 0"}},
      {"layout shortened when closing", {"l"}, 30000, 50000, true, {"U l 0 80000 -"}},
      {"layout split without collapse", {"l"}, 30000, 50000, false, {"I + 50000 50000 -", "U l 0 30000 -"}},
      {"a range from before zero starts at zero", {"a"}, -5000, 20000, false, {"U a 20000 80000 20000"}},
      {"a segment ending at the range start is left", {"d"}, 70000, 90000, false, {}},
      {"a segment starting at the range end is left", {"b"}, 100000, 120000, false, {}},
      {"a covered segment goes and its layer closes up", {"c"}, 20000, 50000, true,
       {"R c", "U d 30000 10000 0"}},
      {"the end is trimmed", {"a"}, 90000, 110000, false, {"U a 0 90000 0"}},
      {"ids of another scene cut nothing", {"elsewhere"}, 30000, 50000, true, {}},
      {"an empty range cuts nothing", {}, 30000, 30000, true, {}},
  };
  Board board;
  board.clip("a", 0, 100000, 1).clip("b", 120000, 20000, 1).layout("l", 0, 100000, 2);
  board.clip("c", 30000, 10000, 3).clip("d", 60000, 10000, 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = timeline_cut_range(c.selection, board.map, c.start, c.end, c.collapse);
    // An empty range (30000 to 30000) and ids that match nothing also succeed, with an empty list.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(describe(*result, board.map), c.expected);
  }
}

TEST(TimelineCutRange, UnselectedTimeInTheRangeIsNotTakenOut) {
  // Layer 1: selected x 10000-20000, unselected y 25000-35000 (overlapping the range end),
  // unselected z 60000-70000. Range 0-30000: x is removed; y is not cut and the 5000 ticks it
  // holds inside the range stay, so later segments move by -25000; y starts after the range
  // start and moves too.
  Board board;
  board.clip("x", 10000, 10000, 1).clip("y", 25000, 10000, 1).clip("z", 60000, 10000, 1);
  auto result = timeline_cut_range({"x"}, board.map, 0, 30000, true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(describe(*result, board.map), (Lines{"R x", "U y 0 10000 0", "U z 35000 10000 0"}));
}

TEST(TimelineCutRange, GroupMembersMoveWithTheirLayer) {
  // Layer 1 holds the cut; "g" ties after1 to m2 on layer 2 (after the range start) and to m0
  // on layer 2 (before it); removed is in the group too and lies inside the range.
  Board board;
  board.clip("a", 0, 100000, 1, 0, std::nullopt, "g").clip("after1", 150000, 10000, 1, 0, std::nullopt, "g");
  board.clip("m2", 200000, 10000, 2, 0, std::nullopt, "g").clip("m0", 0, 10000, 2, 0, std::nullopt, "g");
  board.clip("removed", 110000, 5000, 1, 0, std::nullopt, "g");
  // Nothing on layer 2 is selected, so m2 moves only through its group: 200000 - 90000 = 110000,
  // by the same amount as after1.
  auto result = timeline_cut_range({"a", "removed"}, board.map, 30000, 120000, true);
  ASSERT_TRUE(result.has_value());
  // Layer 1 loses a's 70000 ticks, removed's 5000 and 15000 ticks of empty time: -90000. The
  // removed member stays removed; m0 starts before the range and stays.
  EXPECT_EQ(describe(*result, board.map), (Lines{"R removed", "U a 0 30000 0",
                                                 "U after1 60000 10000 0", "U m2 110000 10000 0"}));
}

TEST(TimelineCutRange, EmptySelectionCutsAndClosesEveryLayer) {
  Board board;
  board.clip("a", 0, 50000, 1).clip("b", 60000, 10000, 1).layout("l", 0, 100000, 2).clip("c", 80000, 10000, 3);
  // Layer 1 loses a's last 10000 ticks and the 10000 empty ones before b, so b moves from 60000 to
  // 40000. Layer 3 holds only empty time in the range and still closes by 20000, which brings c
  // from 80000 to 60000.
  auto result = timeline_cut_range({}, board.map, 40000, 60000, true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(describe(*result, board.map),
            (Lines{"U a 0 40000 0", "U b 40000 10000 0", "U c 60000 10000 0", "U l 0 80000 -"}));
}

TEST(TimelineRanges, AReversedCutIsRefused) {
  Board board;
  board.clip("a", 0, 100000, 1, 30000, 200000);
  // The refusal must not depend on whether the gap is to be closed.
  for (bool flag : {false, true}) {
    auto cut = timeline_cut_range({}, board.map, 50000, 20000, flag);
    ASSERT_FALSE(cut.has_value());
    EXPECT_NE(cut.error().message.find("end is before its start"), std::string::npos) << cut.error().message;
  }
}

// Extend range ---------------------------------------------------------------------------------

struct ExtendCase {
  const char* name;
  SegmentSelection selection;
  // The amount is `end - start`, negative when the range is reversed. The dragged edge is at
  // `start` for a right edge and at `end` for a left one.
  Tick start, end;
  // `left` picks the edge that is dragged. With `shift`, growth on the right pushes the later
  // segments of the layer along, and growth on the left keeps the segment's start and only moves
  // its source start.
  bool left, shift;
  Lines expected;
};

// The board of the tables below: layer 1: clip r 0-60000 (source 20000 of 100000), clip n
// 80000-90000, clip p 95000-96000; layer 2: clip q 30000-60000 (source 30000, no length known);
// layer 3: layout l 10000-60000.
void add_extend_board(Board& board) {
  // Clip r has 100000 - 20000 - 60000 = 20000 ticks of media left after its end, so a request for
  // 50000 gives it a duration of 80000. With shift, n and p move by the granted 20000, not by the
  // 50000 asked for.
  board.clip("r", 0, 60000, 1, 20000, 100000).clip("n", 80000, 10000, 1).clip("p", 95000, 1000, 1);
  // Clip q can grow to the left by the 30000 ticks of media before its source start, and to the
  // right without a bound. Extended together with r and l, it gets only r's 20000.
  board.clip("q", 30000, 30000, 2, 30000, std::nullopt).layout("l", 10000, 50000, 3);
}

void run_extend_cases(const Board& board, const std::vector<ExtendCase>& cases) {
  for (const ExtendCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = timeline_extend_range(c.selection, board.map, c.start, c.end, c.left, c.shift);
    // A failed assertion returns from this helper only: it ends the table, not the test that
    // called it.
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(describe(*result, board.map), c.expected);
  }
}

TEST(TimelineExtendRange, GrowsSegmentsAtTheDraggedEdge) {
  const std::vector<ExtendCase> cases = {
      {"right edge bounded by the media left", {"r"}, 60000, 110000, false, false, {"U r 0 80000 20000"}},
      {"left edge bounded by the media before", {"q"}, -20000, 30000, true, false, {"U q 0 60000 0"}},
      {"left edge with shift keeps the start", {"q"}, -20000, 30000, true, true, {"U q 30000 60000 0"}},
      {"unknown media length: only the range bounds", {"q"}, 60000, 110000, false, false,
       {"U q 30000 80000 30000"}},
      {"layouts grow by the whole range", {"l"}, 60000, 110000, false, false, {"U l 10000 100000 -"}},
      {"all at the edge share the smallest room",
       {},
       60000,
       110000,
       false,
       false,
       {"U l 10000 70000 -", "U q 30000 50000 30000", "U r 0 80000 20000"}},
      {"right edge with shift ripples its layer", {"r"}, 60000, 110000, false, true,
       {"U n 100000 10000 0", "U p 115000 1000 0", "U r 0 80000 20000"}},
      {"a start in a gap touches nothing", {}, 70000, 80000, false, true, {}},
      {"a selection away from the edge", {"n"}, 60000, 110000, false, true, {}},
      {"a range of length 0 still updates", {"r"}, 60000, 60000, false, true,
       {"U n 80000 10000 0", "U p 95000 1000 0", "U r 0 60000 20000"}},
  };
  Board board;
  add_extend_board(board);
  run_extend_cases(board, cases);
}

TEST(TimelineExtendRange, ShiftCarriesGroupMembersAnywhere) {
  Board board;
  board.layout("a", 0, 10000, 1).clip("b", 20000, 10000, 1, 0, std::nullopt, "g");
  board.clip("early", 0, 5000, 2, 0, std::nullopt, "g").clip("own", 50000, 5000, 3);
  // The amount is 5000. Segment early starts before the dragged edge and on another layer, yet it
  // moves with b because they share a group; this differs from a cut, where a member that starts
  // before the range stays. Segment own has neither the layer nor the group and stays.
  auto result = timeline_extend_range({"a"}, board.map, 10000, 15000, false, true);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(describe(*result, board.map), (Lines{"U a 0 15000 -", "U b 25000 10000 0", "U early 5000 5000 0"}));
}

TEST(TimelineExtendRange, NegativeAmountsShrinkTheSelection) {
  // The board above, and on layer 4 clip over 0-60000, source 50000 of 100000: already 10000
  // ticks past its media.
  const std::vector<ExtendCase> cases = {
      {"a reversed right range shrinks", {"r"}, 60000, 40000, false, false, {"U r 0 40000 20000"}},
      {"a reversed right range with shift pulls the layer earlier", {"r"}, 60000, 40000, false, true,
       {"U n 60000 10000 0", "U p 75000 1000 0", "U r 0 40000 20000"}},
      {"a reversed left range shrinks from the start", {"q"}, 40000, 30000, true, false, {"U q 40000 20000 40000"}},
      {"a reversed left range with shift keeps the start", {"q"}, 40000, 30000, true, true,
       {"U q 30000 20000 40000"}},
      {"a clip past its media shrinks back to it", {"over"}, 60000, 80000, false, false, {"U over 0 50000 50000"}},
      {"a negative room lowers the amount of every selected segment",
       {"over", "r", "l"},
       60000,
       80000,
       false,
       false,
       {"U l 10000 40000 -", "U over 0 50000 50000", "U r 0 50000 20000"}},
      {"a shrink stops at the length of the shortest selected segment", {"r", "q"}, 60000, 0, false, false,
       {"U q 30000 0 30000", "U r 0 30000 20000"}},
      {"a shrink longer than the segment stops at its length", {"p"}, 96000, 10000, false, false,
       {"U p 95000 0 0"}},
  };
  Board board;
  add_extend_board(board);
  // The media left for over is 100000 - 50000 - 60000 = -10000, so even a request to grow by 20000
  // shrinks it to 50000, along with any segments selected with it. In the other direction the
  // shortest segment sets the limit: r and q asked to shrink by 60000 both lose 30000, which
  // leaves q at 0 and r at 30000. Durations thus reach 0 but do not go below it.
  board.clip("over", 0, 60000, 4, 50000, 100000);
  run_extend_cases(board, cases);
}

// Change durations ------------------------------------------------------------------------------

TEST(TimelineChangeDurations, RipplesTheChangesAlongEachLayer) {
  using Durations = std::unordered_map<std::string, Tick>;
  struct Case {
    const char* name;
    // New lengths in ticks by segment id. Unknown ids and unchanged lengths produce no changes.
    Durations durations;
    Lines expected;
  };
  // Layer 1: A 0-50000, B 50000-80000, C 90000-100000, inside 20000-30000 (starts inside A).
  // Layer 2: M 0-10000 (source 30000 of 100000), E 10000-20000 (source 100000 of 100000).
  const std::vector<Case> cases = {
      {"nothing asked", {}, {}},
      {"unknown ids", {{"nope", 5}}, {}},
      {"the present duration", {{"A", 50000}}, {}},
      {"shorter moves later segments earlier", {{"A", 25000}},
       {"U A 0 25000 0", "U B 25000 30000 0", "U C 65000 10000 0"}},
      {"longer moves them later", {{"A", 100000}}, {"U A 0 100000 0", "U B 100000 30000 0", "U C 140000 10000 0"}},
      {"two changes add up", {{"A", 60000}, {"B", 35000}},
       {"U A 0 60000 0", "U B 60000 35000 0", "U C 105000 10000 0"}},
      {"capped by the media left", {{"M", 90000}}, {"U E 70000 10000 100000", "U M 0 70000 30000"}},
      {"no media left gives 0", {{"E", 50000}}, {"U E 10000 0 100000"}},
  };
  Board board;
  // Segments that start at or after the old end of a changed one move by the difference: A going
  // from 50000 to 25000 takes B to 25000 and C to 65000. Segment inside starts before A's end and
  // stays in every case. Differences add up along the layer: A +10000 and B +5000 put C at 105000.
  board.clip("A", 0, 50000, 1).clip("B", 50000, 30000, 1).clip("C", 90000, 10000, 1).layout("inside", 20000, 10000, 1);
  // M has 100000 - 30000 = 70000 ticks of media, so a request for 90000 gives 70000 and E moves by
  // the 60000 really gained. E starts at the very end of its media, so a request to lengthen it
  // yields 0, less than it had.
  board.clip("M", 0, 10000, 2, 30000, 100000).clip("E", 10000, 10000, 2, 100000, 100000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(timeline_change_durations(board.map, c.durations), board.map), c.expected);
  }
}

TEST(TimelineChangeDurations, GroupsMoveAcrossLayersAndUncappedClipsGrow) {
  Board board;
  board.clip("A", 0, 50000, 1, 0, std::nullopt).clip("B", 60000, 10000, 1, 0, std::nullopt, "g");
  board.clip("partner", 0, 10000, 2, 0, std::nullopt, "g").clip("other", 60000, 10000, 3);
  // A has no known media length and grows by the full 30000. Segment partner starts at 0 but
  // follows B by group, while other has no tie to either and stays.
  const SegmentChanges changes = timeline_change_durations(board.map, {{"A", 80000}});
  EXPECT_EQ(describe(changes, board.map), (Lines{"U A 0 80000 0", "U B 90000 10000 0", "U partner 30000 10000 0"}));
}

// Commit ------------------------------------------------------------------------------------------

const SceneTimelinePatch& only_timeline_patch(const Patches& patches) {
  EXPECT_EQ(patches.size(), 1u);
  // The reference points into `patches`, so that list has to outlive it.
  return *patches.at(0).kind.get_if<SceneTimelinePatch>();
}

TEST(CommitSegmentChanges, WritesPatchOperationsByTheRules) {
  Board board;
  board.clip("a", 0, 100000, 1, 0, std::nullopt, "g").clip("b", 200000, 100000, 1, 0, std::nullopt, "g");
  board.layout("fx", 0, 100000, 2).clip("gone", 0, 1000, 3);
  auto& kind = *board.scene.timeline.segments.at("a").kind.get_if<SceneTimelineSegmentKind::VideoClip>();
  // Speed and collapse group are set on the stored segment, not on the map entry: the commit has
  // to reach them through the entry's pointer.
  kind.speed = 2.0;
  kind.collapse_group_id = "cg";
  board.scene.timeline.segments.at("b").kind.get_if<SceneTimelineSegmentKind::VideoClip>()->collapse_group_id = "cg";

  SegmentChanges changes = timeline_split({"a", "b", "fx"}, board.map, 50000);
  // Clip b covers 200000-300000, so the split at 50000 passes it by and it needs a split of its
  // own.
  auto more = timeline_split({"b"}, board.map, 250000);
  changes.insert(changes.end(), more.begin(), more.end());
  EditSegment keep = board.map.at("gone");
  keep.duration = 10;  // exactly 0.001 s stays
  changes.push_back({Kind::Update, keep});
  EditSegment tiny = segment_copy_with_new_id(board.map.at("fx"));
  tiny.duration = 9;  // under 0.001 s: dropped
  changes.push_back({Kind::Insert, tiny});
  EditSegment sped = segment_copy_with_new_id(board.map.at("a"));
  // The edit map holds source time at timeline pace. Committing multiplies it by the speed: 30000
  // ticks are 3.0 s, times 2.0 gives the `clip_start` of 6.0 expected below.
  sped.source_start = 30000;
  changes.push_back({Kind::Insert, sped});

  const SceneTimelineScope scope{"project", "scene"};
  Patches patches;
  // This form takes the creation time as an argument, so `created_at` of new segments can be
  // compared exactly.
  commit_segment_changes(board.scene.timeline, scope, changes, 1234.5, patches);
  const SceneTimelinePatch& patch = only_timeline_patch(patches);
  EXPECT_EQ(patches[0].scope, Scope(Scope::SceneTimeline{"project", "scene"}));
  EXPECT_TRUE(patch.segments_mremove.empty());
  EXPECT_FALSE(patch.segments_minsert.contains(tiny.id));

  // Updates travel in the same insert map as new segments, under their existing id. They keep
  // their group and creation time; only new segments get fresh ones.
  const SceneTimelineSegment& left = patch.segments_minsert.at("a");
  EXPECT_EQ(left.duration, 5.0);
  EXPECT_EQ(left.group, "g");
  EXPECT_EQ(left.created_at, 0.0);
  EXPECT_EQ(patch.segments_minsert.at("gone").duration, 0.001);

  // Right pieces of a and b (both of group "g") share one new group and one new collapse group.
  std::optional<std::string> new_group, new_collapse;
  int clip_inserts = 0;
  for (const auto& [id, segment] : patch.segments_minsert) {
    // What remains are the right pieces of a, b and fx and the sped-up copy.
    if (board.map.contains(id)) continue;
    EXPECT_EQ(segment.id, id);
    EXPECT_EQ(segment.created_at, 1234.5);
    if (segment.kind.is<SceneTimelineSegmentKind::Layout>()) {
      EXPECT_EQ(segment.start, 5.0);
      continue;
    }
    ++clip_inserts;
    const auto* clip = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>();
    ASSERT_NE(clip, nullptr);
    // The first clip met sets the values the others must match, so the order of the map does not
    // matter.
    if (!new_group) new_group = segment.group, new_collapse = clip->collapse_group_id;
    EXPECT_EQ(segment.group, new_group);
    EXPECT_EQ(clip->collapse_group_id, new_collapse);
    if (id == sped.id) {
      EXPECT_EQ(clip->clip_start, 6.0);
    }
  }
  // The count also gives the two checks below their weight: with no clip visited, both values
  // would be empty and still differ from the old ones.
  EXPECT_EQ(clip_inserts, 3);  // the right pieces of a and b, the sped-up copy
  EXPECT_NE(new_group, "g");
  EXPECT_NE(new_collapse, "cg");
}

TEST(CommitSegmentChanges, ShortUpdatesRemoveAndEmptyListsCommitNothing) {
  Board board;
  board.clip("a", 0, 100000, 1);
  EditSegment short_one = board.map.at("a");
  // Nine ticks are 0.0009 s, below the minimum of 0.001 s. An insert that short is dropped, but an
  // update has a stored segment behind it, which therefore has to be removed.
  short_one.duration = 9;
  Patches patches;
  const SceneTimelineScope scope{"project", "scene"};
  ASSERT_TRUE(commit_segment_changes(board.scene.timeline, scope, {}, patches).has_value());
  // An empty list adds no patch at all, rather than an empty one.
  EXPECT_TRUE(patches.empty());
  ASSERT_TRUE(commit_segment_changes(board.scene.timeline, scope, {{Kind::Update, short_one}}, patches).has_value());
  EXPECT_EQ(only_timeline_patch(patches).segments_mremove, std::vector<std::string>{"a"});
  EXPECT_TRUE(only_timeline_patch(patches).segments_minsert.empty());
}

// Working form ------------------------------------------------------------------------------------

TEST(CollectEditSegments, SourceTimesFollowClipSpeedAndLengths) {
  Project project;
  Scene& scene = add_scene(project, "scene", "a");
  auto& with_clip = add_video(scene, "v", 1.0, 2.00005, VideoContentKind::Screen);
  auto& video = *with_clip.kind.get_if<SceneTimelineSegmentKind::VideoClip>();
  // Source times are divided by the speed: 3.0 s at speed 2 become 15000 ticks, and the clip
  // length of 10.0 s set below becomes 50000.
  video.clip_start = 3.0;
  video.speed = 2.0;
  add_clip(scene, "v", "m1");
  scene.takes["take"].clips["clip-v"].duration = 10.0;
  auto& audio = audio_kind(add_audio(scene, "media-only", 0.0, 1.0, AudioContentKind::Microphone));
  audio.speed = -1.0;  // counts as 1
  audio.clip_start = 0.5;
  add_clip(scene, "media-only", "m2");
  // Only the media is given a length here, not the clip, and it serves as the source length: 4.0 s
  // give 40000 ticks.
  project.medias["m2"].duration = 4.0;
  add_audio(scene, "no-clip", 0.0, 1.0, std::nullopt);
  add_layout(scene, "fx", 0.0, 1.0, std::nullopt);

  // Layers come from the resolved timeline, so it is computed after the last segment is added.
  const ResolvedTimeline timeline = resolve_project_timeline(project);
  const SceneSegmentMap map = collect_edit_segments(project, timeline, scene);
  ASSERT_EQ(map.size(), 4u);
  const EditSegment& v = map.at("v");
  EXPECT_EQ(v.start, 10000);
  EXPECT_EQ(v.duration, 20001);  // rounded half away from zero
  EXPECT_EQ(v.source_start, 15000);
  EXPECT_EQ(v.source_duration, 50000);
  // The entry must point at the scene's own segment, not at a copy.
  EXPECT_EQ(v.segment, &scene.timeline.segments.at("v"));
  EXPECT_EQ(v.layer, resolved_segment_layer(timeline, "v"));
  EXPECT_NE(v.layer, 0u);
  EXPECT_EQ(map.at("media-only").source_start, 5000);
  EXPECT_EQ(map.at("media-only").source_duration, 40000);
  EXPECT_EQ(map.at("no-clip").source_duration, std::nullopt);
  EXPECT_EQ(map.at("fx").source_start, std::nullopt);
}

TEST(ApplySegmentUpdates, ReturnsTheMapAfterTheChanges) {
  Board board;
  board.clip("a", 0, 100, 1).clip("b", 200, 100, 1);
  EditSegment moved = board.map.at("a");
  moved.start = 50;
  EditSegment stranger = board.map.at("b");
  // An update whose id the map lacks adds the segment, while a removal of an unknown id is
  // ignored. With b removed, a and stranger are left.
  stranger.id = "stranger";
  const SceneSegmentMap after = apply_segment_updates(
      board.map, {{Kind::Update, moved}, {Kind::Remove, board.map.at("b")}, {Kind::Update, stranger},
                  {Kind::Remove, EditSegment{.id = "missing"}}});
  EXPECT_EQ(after.size(), 2u);
  EXPECT_EQ(after.at("a").start, 50);
  EXPECT_TRUE(after.contains("stranger"));
  EXPECT_EQ(board.map.at("a").start, 0);  // the input is left as it was
}

}  // namespace
}  // namespace ostrel::store
