// The segment edits of the project reducer: trims and untrims, cut range, split and delete, and
// the rules by which their changes are committed.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/timeline_changes.hpp"
#include "project_timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using test::range;
using test::reduce;
using test::sel;

// A segment's place within its own scene, in seconds from the scene's start. Equality is exact,
// without a tolerance, so expected values must be ones the arithmetic reaches precisely.
struct Span {
  double start;
  double duration;
  friend bool operator==(const Span&, const Span&) = default;
};

// Lets GoogleTest print a mismatch as, for example, 4+6 instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Span& s) { return out << s.start << "+" << s.duration; }

// Every segment of one scene by id; segments the command created are keyed
// "new@<start>+<duration>", with a "'" added for each further one of the same span.
std::map<std::string, Span> scene_spans(const Project& before, const Project& project, const std::string& scene) {
  // Keyed by text so that the result can be compared with a literal table, even though the ids of
  // created segments are not known beforehand.
  std::map<std::string, Span> out;
  for (const auto& [id, segment] : project.scenes.at(scene).timeline.segments) {
    std::string key = id;
    // An id missing from the same scene before the command marks a created segment. Its key is
    // built from its span: a tail starting at 2 and lasting 2 becomes new@2+2. If a second one has
    // that span, it becomes new@2+2'. Which of the two gets the mark does not matter, since their
    // spans are equal.
    if (!before.scenes.at(scene).timeline.segments.contains(id)) {
      key = "new@" + timeline_ops::shortest_decimal_text(segment.start) + "+" +
            timeline_ops::shortest_decimal_text(segment.duration);
      while (out.contains(key)) key += "'";
    }
    out[key] = {segment.start, segment.duration};
  }
  return out;
}

// The spans of scene A of the fixture, with some entries replaced or removed.
std::map<std::string, Span> scene_a(std::map<std::string, std::optional<Span>> changes) {
  // Pairs are start and duration, not start and end: vc, ac and la run from 4 to 10, za from 1 to
  // 3 and ba from 5 to 7. The table must match the shared fixture, because each expected result
  // for scene A is built on it.
  std::map<std::string, Span> out = {{"va", {0, 4}}, {"aa", {0, 4}}, {"vc", {4, 6}}, {"ac", {4, 6}},
                                     {"la", {4, 6}}, {"za", {1, 2}}, {"ba", {5, 2}}};
  // An entry with a span replaces the fixture's or adds a new key such as new@2+2; an entry
  // without one removes the segment.
  for (const auto& [id, span] : changes) {
    if (span)
      out[id] = *span;
    else
      out.erase(id);
  }
  return out;
}

// One command with its expected outcome, written as differences from the fixture. An empty map
// does not mean unchecked: it says the scene must come out exactly as it was, which is what a case
// gets when it leaves out the last member.
struct EditCase {
  const char* name;
  CommandKind kind;
  std::map<std::string, std::optional<Span>> a;  // changes to scene A
  std::map<std::string, std::optional<Span>> b;  // changes to scene B
};

// The same scheme for scene B, which starts at 10 s of project time. Its spans count from its own
// start, so vb and ab at 0+10 end at 20 s in the project.
std::map<std::string, Span> scene_b(std::map<std::string, std::optional<Span>> changes) {
  std::map<std::string, Span> out = {{"vb", {0, 10}}, {"ab", {0, 10}}, {"zb", {2, 2}}};
  for (const auto& [id, span] : changes) {
    if (span)
      out[id] = *span;
    else
      out.erase(id);
  }
  return out;
}

// Applies each command to the same starting root, so cases do not build on each other. Both scenes
// are compared every time, which catches an edit that spills into the scene it should leave alone.
// Only spans are compared; clip offsets, groups and other fields are not seen here.
void run_edit_cases(const Project& base, const std::vector<EditCase>& cases) {
  const Root root = test::root_with(base);
  for (const EditCase& c : cases) {
    SCOPED_TRACE(c.name);
    // New segments are recognised against the base project, so the root and the base passed to
    // scene_spans have to describe the same state.
    const Project project = test::after(root, c.kind);
    EXPECT_EQ(scene_spans(base, project, "A"), scene_a(c.a));
    EXPECT_EQ(scene_spans(base, project, "B"), scene_b(c.b));
  }
}

using Trim = cmd::ProjectTimelineClipRightTrim;
using LeftTrim = cmd::ProjectTimelineClipLeftTrim;
using RightUntrim = cmd::ProjectTimelineClipRightUntrim;
using LeftUntrim = cmd::ProjectTimelineClipLeftUntrim;

// Ranges are in project time while the expected spans are relative to the scene. In the last case
// 18 to 20 is 8 to 10 inside scene B, so vb and ab shrink from 0+10 to 0+8.
TEST(TrimCases, CutTheRangeOutOfTheSelectionAndItsControls) {
  // Taking 8 to 10 out of vc leaves 4+4, and la, though not selected, is cut with it while ac
  // stays whole. Taking 0 to 1 out of va leaves 1+3, and it stays there as long as aa of the same
  // group is not selected, even with collapse set. With both selected the gap closes: va and aa
  // move to 0+3, ac from 4 to 3 and za from 1 to 0, while vc, la and ba keep their places.
  run_edit_cases(test::timeline_project(),
                 {
                     {"a camera clip's end takes its layout along",
                      Trim{range(8, 10), {sel("A", "vc")}, std::nullopt},
                      {{"vc", Span{4, 4}}, {"la", Span{4, 4}}}},
                     {"a partly selected group is not collapsed",
                      LeftTrim{range(0, 1), {sel("A", "va")}, true},
                      {{"va", Span{1, 3}}}},
                     // The attached zoom's layer closes the gap as well.
                     {"a whole group collapses its layers",
                      LeftTrim{range(0, 1), {sel("A", "va"), sel("A", "aa")}, true},
                      {{"va", Span{0, 3}}, {"aa", Span{0, 3}}, {"ac", Span{3, 6}}, {"za", Span{0, 2}}}},
                     {"collapse absent counts as true",
                      LeftTrim{range(0, 1), {sel("A", "va"), sel("A", "aa")}, std::nullopt},
                      {{"va", Span{0, 3}}, {"aa", Span{0, 3}}, {"ac", Span{3, 6}}, {"za", Span{0, 2}}}},
                     {"collapse false",
                      LeftTrim{range(0, 1), {sel("A", "va"), sel("A", "aa")}, false},
                      {{"va", Span{1, 3}}, {"aa", Span{1, 3}}}},
                     {"a range in scene B, relative to its start",
                      Trim{range(18, 20), {sel("B", "vb"), sel("B", "ab")}, std::nullopt},
                      {},
                      {{"vb", Span{0, 8}}, {"ab", Span{0, 8}}}},
                 });
}

// Compares the patches themselves rather than the resulting projects, so the two commands must
// agree on how the change is written and not only on its effect.
TEST(TrimCases, RightAndLeftTrimsWithTheSamePayloadWriteTheSamePatches) {
  const Root root = test::root_with(test::timeline_project());
  const std::vector<TimelineSelection> selection = {sel("A", "vc"), sel("A", "ac")};
  auto right = reduce(root, Trim{range(8, 10), selection, std::nullopt});
  auto left = reduce(root, LeftTrim{range(8, 10), selection, std::nullopt});
  ASSERT_TRUE(right.has_value());
  ASSERT_TRUE(left.has_value());
  // Without this, two empty patch lists would count as equal and the test would prove nothing.
  EXPECT_FALSE(right->empty());
  EXPECT_EQ(*right, *left);
}

// Separates two outcomes: a range that meets no scene is accepted and yields no patches, while a
// position naming an unknown scene is refused with an error.
TEST(TrimCases, NoSceneAndBadPositions) {
  const Root root = test::root_with(test::timeline_project());
  const TimelineSelection global = TimelineSelection::Global{TimelineGlobalSelectionKind::Captions};
  // The timeline ends at 20 s, so 25 to 30 lies beyond every scene, and the global selection names
  // no segment that could point to one.
  auto nothing = reduce(root, Trim{range(25, 30), {global}, std::nullopt});
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
  // Only the start is unresolvable; the end at 2 s is valid. One bad end is enough for the command
  // to be refused.
  const TimelineRange missing{test::in_scene("X", 1), test::at(2), std::nullopt};
  for (CommandKind kind :
       {CommandKind(Trim{missing, {sel("A", "va")}, std::nullopt}),
        CommandKind(RightUntrim{missing, {sel("A", "va")}, std::nullopt}),
        CommandKind(LeftUntrim{{test::at(1), test::in_scene("A", 2), std::nullopt}, {}, std::nullopt}),
        CommandKind(cmd::ProjectTimelineCutRange{missing, std::nullopt, std::nullopt})}) {
    SCOPED_TRACE(command_kind_name(kind));
    auto patches = reduce(root, kind);
    // This case is the counterpart: its range mixes an absolute start with an end relative to
    // scene A, and both resolve, so the command must be accepted. The other three use the missing
    // scene and go on to the error check.
    if (kind.is<LeftUntrim>()) {
      EXPECT_TRUE(patches.has_value());
      continue;
    }
    ASSERT_FALSE(patches.has_value());
    EXPECT_EQ(patches.error().message, "Scene not found X");
  }
}

// Untrims ----------------------------------------------------------------------------------------

Project with_room_on_the_left() {
  // Gives the clips of scene B a source offset of 5, so there is material before their left edge
  // for a left untrim to uncover. Scene A keeps the fixture's offsets.
  Project project = test::timeline_project();
  for (auto& [id, segment] : project.scenes.at("B").timeline.segments)
    if (auto* clip = segment.kind.get_if<SceneTimelineSegmentKind::VideoClip>()) clip->clip_start = 5;
  // The loop above reaches video clips only, so the audio clip ab is set by name. It must exist
  // and be an audio clip, since neither the lookup nor the pointer is checked.
  project.scenes.at("B").timeline.segments.at("ab").kind.get_if<SceneTimelineSegmentKind::AudioClip>()->clip_start = 5;
  return project;
}

// The length of the range is the amount added. From 10 to 12 adds 2 s, so vc goes from 4+6 to 4+8
// and la follows, while the unselected ac stays. With no selection, the scene ending at 10 is A,
// and vc, ac and la, which end there, all grow by 1 s. In the last case the selection picks scene
// A although the range starts at 20, and nothing changes in either scene.
TEST(UntrimCases, LengthenTheSelectedEdge) {
  run_edit_cases(with_room_on_the_left(), {
                                              {"a camera clip and its layout, later ones shifted",
                                               RightUntrim{range(10, 12), {sel("A", "vc")}, std::nullopt},
                                               {{"vc", Span{4, 8}}, {"la", Span{4, 8}}}},
                                              {"without a selection, the scene that ends at the range start",
                                               RightUntrim{range(10, 11), {}, std::nullopt},
                                               {{"vc", Span{4, 7}}, {"ac", Span{4, 7}}, {"la", Span{4, 7}}}},
                                              {"the first selected scene even when the range lies elsewhere",
                                               RightUntrim{range(20, 21), {sel("A", "vc")}, std::nullopt},
                                               {}},
                                          });
}

// Scene B is the last scene: it and the timeline end at 20 s, where its clips vb and ab end. Each
// clip has 30 s of media from its start, so 20 s are left after vb and ab, 24 s after vc.
TEST(UntrimCases, AtTheTimelinesEndAsAnywhereElse) {
  // Growth is the range's length, capped by the media left. From 20 to 45 asks for 25 s, but vb
  // has only 20 s left, so it stops at 10+20=30. Dragging vc from 10 to 25 adds 15 s, within its
  // 24 s, and gives 6+15=21. From 20 to 17 counts as minus 3 s and shortens vb to 7. The relative
  // range from 10 to 14 in scene B adds 4 s just as an absolute one would.
  run_edit_cases(test::timeline_project(),
                 {
                     {"the last clip grows by the range", RightUntrim{range(20, 23), {sel("B", "vb")}, std::nullopt},
                      {},
                      {{"vb", Span{0, 13}}}},
                     {"the last clip grows at most by the media left",
                      RightUntrim{range(20, 45), {sel("B", "vb")}, std::nullopt},
                      {},
                      {{"vb", Span{0, 30}}}},
                     {"without a selection, every clip that ends at the timeline's end",
                      RightUntrim{range(20, 22), {}, std::nullopt},
                      {},
                      {{"vb", Span{0, 12}}, {"ab", Span{0, 12}}}},
                     {"a relative range past the end of the last scene",
                      RightUntrim{{test::in_scene("B", 10), test::in_scene("B", 14), std::nullopt},
                                  {sel("B", "vb")},
                                  false},
                      {},
                      {{"vb", Span{0, 14}}}},
                     {"a clip with a scene after it, dragged past the timeline's end",
                      RightUntrim{range(10, 25), {sel("A", "vc")}, std::nullopt},
                      {{"vc", Span{4, 21}}, {"la", Span{4, 21}}}},
                     {"a range that ends before it starts shrinks the clip",
                      RightUntrim{range(20, 17), {sel("B", "vb")}, std::nullopt},
                      {},
                      {{"vb", Span{0, 7}}}},
                 });
}

// Checks how the target scene is found. The selection decides if there is one; otherwise a right
// untrim looks for a scene ending at the range's start, and a left untrim for one starting at the
// range's end.
TEST(UntrimCases, WhichSceneIsEdited) {
  const Root root = test::root_with(with_room_on_the_left());
  // One lookup and its outcome. A null log means that messages are not checked for that case, not
  // that none may appear.
  struct Case {
    const char* name;
    CommandKind kind;
    std::optional<std::string> scene;  // the scene of the one patch; none: no patch
    const char* log;
  };
  // At 10 s scene A ends and scene B starts, so a left untrim ending there belongs to B. No scene
  // starts at 20 and none ends at 0, so those two lookups find nothing. The unknown scene X is
  // reported from the selection, although the range itself lies inside scene A.
  const Case cases[] = {
      {"a left untrim ending at a boundary edits the scene that starts there",
       LeftUntrim{range(9, 10), {}, std::nullopt}, "B", nullptr},
      {"a left untrim ending at the timeline's end finds no scene", LeftUntrim{range(19, 20), {}, std::nullopt},
       std::nullopt, "No scene found in position: Absolute { project_time: 20.0 }"},
      {"a right untrim starting at 0 finds no scene", RightUntrim{range(0, 1), {}, std::nullopt}, std::nullopt,
       "No scene found in position: Absolute { project_time: 0.0 }"},
      {"a right untrim whose selection names a missing scene", RightUntrim{range(4, 5), {sel("X", "vc")}, std::nullopt},
       std::nullopt, "No scene found in selection: X"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Set up before the command so that its messages are recorded, and anew for each case so that
    // a message from an earlier one cannot satisfy a later check.
    log::Capture capture;
    auto patches = reduce(root, c.kind);
    // Finding no scene is not a failure of the command: it succeeds with no patches, and only the
    // log tells of it.
    ASSERT_TRUE(patches.has_value()) << patches.error().message;
    if (c.scene) {
      ASSERT_EQ(patches->size(), 1u);
      // The single patch must be scoped to the timeline of the expected scene, which shows that no
      // neighbouring scene was written along with it.
      EXPECT_EQ((*patches)[0].scope, Scope(Scope::SceneTimeline{"p", *c.scene}));
    } else {
      EXPECT_TRUE(patches->empty());
    }
    if (c.log != nullptr) {
      EXPECT_TRUE(capture.contains(log::Level::Error, c.log)) << c.log;
    }
  }
  // A selection holding only a global entry is refused, unlike an empty one, which falls back to
  // the range.
  const TimelineSelection global = TimelineSelection::Global{TimelineGlobalSelectionKind::Captions};
  auto refused = reduce(root, RightUntrim{range(4, 5), {global}, std::nullopt});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message, "Expected at least one segment selection");
}

// Cut range, split, delete ------------------------------------------------------------------------

using Cut = cmd::ProjectTimelineCutRange;
using Split = cmd::ProjectTimelineSplit;
using Delete = cmd::ProjectTimelineDelete;

// Covers the three commands that can remove or divide segments. When a segment is divided, the
// part before the cut keeps its id and the part after it is a new segment.
TEST(CutSplitDeleteCases, EditTheSelectedSegments) {
  // The stored range and selection serve the first case, whose command carries neither and has to
  // take both from the project.
  Project base = test::timeline_project();
  base.timeline_range = range(1, 2);
  base.timeline_selection = {sel("A", "va")};
  // A segment of zero length, placed at the very point where one of the cases splits scene B. It
  // has to come through every edit in the table unchanged.
  test::add_segment(base.scenes.at("B"), "z0", 5, 0, SceneTimelineSegmentKind::ScreenZoom{});
  std::map<std::string, std::optional<Span>> b_zero = {{"z0", Span{5, 0}}};
  // Adds z0 to each expectation for scene B, as the fixed table in scene_b does not know it.
  // Insert leaves an existing key alone, so a case could still state its own value for z0.
  auto b = [&](std::map<std::string, std::optional<Span>> more) {
    more.insert(b_zero.begin(), b_zero.end());
    return more;
  };
  // Cutting 1 to 2 out of va leaves 0+1 and a tail at 2+2, which collapsing moves to 1+2; za
  // shrinks to 2+1 and moves to 1+1. Unlike a trim, this collapses although aa is not selected.
  // Splitting at 2 with an empty selection divides va, aa and za, the segments that span that
  // point. Deleting va and aa moves ac from 4 to 0, while vc, la and za stay. Deleting vc leaves
  // la in place, whereas a trim of vc takes it along.
  run_edit_cases(
      base, {
                {"cut: the project's range and selection, collapsed even with a partial group",
                 Cut{std::nullopt, std::nullopt, std::nullopt},
                 {{"va", Span{0, 1}}, {"new@1+2", Span{1, 2}}, {"za", Span{1, 1}}},
                 b({})},
                {"cut without collapse",
                 Cut{range(1, 2), std::vector{sel("A", "va")}, false},
                 {{"va", Span{0, 1}}, {"new@2+2", Span{2, 2}}, {"za", Span{2, 1}}},
                 b({})},
                {"split: the selection only",
                 Split{test::at(2), std::vector{sel("A", "va")}},
                 {{"va", Span{0, 2}}, {"new@2+2", Span{2, 2}}},
                 b({})},
                {"split: an empty selection splits every segment there",
                 Split{test::at(2), std::vector<TimelineSelection>{}},
                 {{"va", Span{0, 2}},
                  {"aa", Span{0, 2}},
                  {"za", Span{1, 1}},
                  {"new@2+2", Span{2, 2}},
                  {"new@2+2'", Span{2, 2}},
                  {"new@2+1", Span{2, 1}}},
                 b({})},
                {"split relative to a scene",
                 Split{test::in_scene("B", 5), std::vector{sel("B", "vb")}},
                 {},
                 b({{"vb", Span{0, 5}}, {"new@5+5", Span{5, 5}}})},
                {"delete controls only: cut without collapsing",
                 Delete{{sel("A", "la"), sel("A", "za")}, std::nullopt},
                 {{"la", std::nullopt}, {"za", std::nullopt}},
                 b({})},
                {"delete a whole group: the gap closes",
                 Delete{{sel("A", "va"), sel("A", "aa")}, std::nullopt},
                 {{"va", std::nullopt}, {"aa", std::nullopt}, {"ac", Span{0, 6}}},
                 b({})},
                {"delete without collapsing",
                 Delete{{sel("A", "va"), sel("A", "aa")}, false},
                 {{"va", std::nullopt}, {"aa", std::nullopt}},
                 b({})},
                {"delete part of a group: no collapse", Delete{{sel("A", "aa")}, true}, {{"aa", std::nullopt}}, b({})},
                {"delete in two scenes, each its own span",
                 Delete{{sel("A", "vc"), sel("B", "zb")}, std::nullopt},
                 {{"vc", std::nullopt}},
                 b({{"zb", std::nullopt}})},
            });
}

// Clearing the stored range is part of a cut even if no segment is touched; a command that has no
// range or finds no scene writes nothing at all.
TEST(CutSplitDeleteCases, CutClearsTheRangeAndEarlyEndsAppendNothing) {
  Project base = test::timeline_project();
  base.timeline_range = range(1, 2);
  const Root with_range = test::root_with(base);
  // The range given in the command lies past the end of the timeline at 20 s, so it edits no
  // segment, and the one patch left is the one for the project.
  auto cut = reduce(with_range, Cut{range(30, 40), std::vector<TimelineSelection>{}, std::nullopt});
  ASSERT_TRUE(cut.has_value());
  ASSERT_EQ(cut->size(), 1u);  // no scene listed; still the range is cleared
  EXPECT_TRUE(cut->back().kind.get_if<ProjectPatch>()->timeline_range.is_cleared());
  // Checked on the resulting project this time, with the cut running on the stored range of 1 to 2
  // that it then clears.
  EXPECT_EQ(test::after(with_range, Cut{std::nullopt, std::nullopt, std::nullopt}).timeline_range, std::nullopt);

  // A root with no stored range, so that a cut without one of its own has nothing to fall back on.
  const Root root = test::root_with(test::timeline_project());
  struct Case {
    const char* name;
    CommandKind kind;
    const char* log;
  };
  // At 10 s one scene ends and the next begins, so a split there falls inside neither. An untrim
  // accepts the same boundary, because it looks for a scene's edge.
  const Case cases[] = {
      {"cut without any range", Cut{std::nullopt, std::nullopt, std::nullopt}, nullptr},
      {"split on a scene boundary", Split{test::at(10), std::nullopt},
       "No scene found in position: Absolute { project_time: 10.0 }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto patches = reduce(root, c.kind);
    ASSERT_TRUE(patches.has_value());
    EXPECT_TRUE(patches->empty());
    if (c.log != nullptr) {
      EXPECT_TRUE(capture.contains(log::Level::Error, c.log));
    }
  }
}

// One entry in the selection that cannot be deleted does not stop the rest from being handled.
TEST(CutSplitDeleteCases, DeleteLogsMissingIdsAndKeepsGoing) {
  Project base = test::timeline_project();
  test::add_segment(base.scenes.at("A"), "z0", 5, 0, SceneTimelineSegmentKind::ScreenZoom{});
  const Root root = test::root_with(base);
  // With only a zero-length segment selected, the command succeeds but has no span to cut, so it
  // writes no patches.
  auto zero = reduce(root, Delete{{sel("A", "z0")}, std::nullopt});
  ASSERT_TRUE(zero.has_value());
  EXPECT_TRUE(zero->empty());

  // Started after the first delete, so only messages of the second one can match.
  log::Capture capture;
  // The unknown id comes first on purpose: vc, listed after it, must still be removed. The missing
  // id is logged as a warning, not as the error level used for scenes that are not found.
  const Project project = test::after(root, Delete{{sel("A", "nope"), sel("A", "vc")}, std::nullopt});
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Segment not found: nope"));
  EXPECT_FALSE(project.scenes.at("A").timeline.segments.contains("vc"));
}

// Committing changes ---------------------------------------------------------------------------------

TEST(CommitSegmentChangeRules, SourceOffsetsFollowTheSpeedOfClipsOnly) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A speed set on the clip and the offset that should be written for a source start of 30000.
  struct Case {
    std::optional<double> speed;
    double clip_start;
  };
  // The written offset is the source start divided by 10000 and multiplied by the speed: 30000
  // gives 3.0 at normal speed and 6.0 at speed 2. A speed that is zero, negative, infinite, not a
  // number or absent counts as 1, so each of those gives 3.0.
  const Case cases[] = {{2.0, 6.0}, {0.0, 3.0}, {-1.0, 3.0}, {inf, 3.0}, {nan, 3.0}, {std::nullopt, 3.0}};
  Project project = test::timeline_project();
  Scene& scene = project.scenes.at("A");
  const ResolvedTimeline timeline = resolve_project_timeline(project);
  for (const Case& c : cases) {
    // The value -99 only labels the case without a speed in failure output, as an empty optional
    // has no number to show.
    SCOPED_TRACE(c.speed ? *c.speed : -99);
    // A reference into the scene, so the speed set next is what the map collected afterwards sees.
    // Collecting the map first would carry over the speed of the previous case.
    SceneTimelineSegment& clip = scene.timeline.segments.at("va");
    clip.kind.get_if<SceneTimelineSegmentKind::VideoClip>()->speed = c.speed;
    SceneSegmentMap map = collect_edit_segments(project, timeline, scene);
    EditSegment moved = map.at("va");
    moved.source_start = 30000;
    EditSegment control = map.at("za");
    control.source_start = 30000;  // ignored: a zoom has no clip start
    // Copied from the map's own entry, not from the moved one, and then given the same source
    // start, so that an insert and an update can be compared under the same speed.
    EditSegment copy = segment_copy_with_new_id(map.at("va"));
    copy.source_start = 30000;
    Patches patches;
    // An update of a clip, an update of a control and an insert go in together, with 77.0 as the
    // time to stamp on new segments.
    commit_segment_changes(scene.timeline, SceneTimelineScope{"p", "A"},
                           {{SegmentChange::Kind::Update, moved},
                            {SegmentChange::Kind::Update, control},
                            {SegmentChange::Kind::Insert, copy}},
                           77.0, patches);
    // All three changes end up in one patch for the scene's timeline, not in one patch each.
    ASSERT_EQ(patches.size(), 1u);
    const auto& written = patches[0].kind.get_if<SceneTimelinePatch>()->segments_minsert;
    EXPECT_EQ(written.at("va").kind.get_if<SceneTimelineSegmentKind::VideoClip>()->clip_start, c.clip_start);
    EXPECT_EQ(written.at(copy.id).kind.get_if<SceneTimelineSegmentKind::VideoClip>()->clip_start, c.clip_start);
    // The zoom comes back equal to the stored segment in every field, which shows that its changed
    // source start left no trace.
    EXPECT_EQ(written.at("za"), scene.timeline.segments.at("za"));
    // An update keeps its group and creation time; an insert gets a new group and the time.
    EXPECT_EQ(written.at("va").group, "g1");
    EXPECT_EQ(written.at("va").created_at, clip.created_at);
    EXPECT_NE(written.at(copy.id).group, "g1");
    // Needed beside the check before it, since an absent group would also differ from g1.
    EXPECT_TRUE(written.at(copy.id).group.has_value());
    EXPECT_EQ(written.at(copy.id).created_at, 77.0);
  }
}

}  // namespace
}  // namespace ostrel::store
