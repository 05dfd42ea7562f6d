// Group-aware selection, the control segments attached to selected clips, and the zoom update
// of selected zoom segments.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/project_timeline.hpp"
#include "project_timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using test::sel;
using List = std::vector<TimelineSelection>;

// Selected segments pull in the missing members of their groups, appended behind the given list,
// which is kept entry for entry. A member counts by scene id and segment id together, so va named
// under B finds no group. Comparing vectors also checks the order of the additions.
TEST(GroupSelection, ExpandAddsEveryMemberOfEverySelectedGroup) {
  Project project = test::timeline_project();
  project.scenes.at("B").timeline.segments.at("zb").group = "g1";  // a member in the other scene
  struct Case {
    const char* name;
    List given;
    List expected;
  };
  // In the fixture va and aa share g1, and vb and ab share another group. In the last row vb is
  // given first, yet va and zb of g1 come before ab: additions go group by group, in an order that
  // does not follow the given list.
  const Case cases[] = {
      {"the audio partner comes after the given entries",
       {sel("A", "va"), sel("A", "vc")},
       {sel("A", "va"), sel("A", "vc"), sel("A", "aa"), sel("B", "zb")}},
      {"groups reach across scenes", {sel("B", "zb")}, {sel("B", "zb"), sel("A", "aa"), sel("A", "va")}},
      {"the right id under another scene selects nothing", {sel("B", "va")}, {sel("B", "va")}},
      {"duplicates of the given list stay", {sel("A", "vc"), sel("A", "vc")}, {sel("A", "vc"), sel("A", "vc")}},
      {"a member already given is not added again",
       {sel("A", "aa"), sel("A", "va"), sel("A", "aa")},
       {sel("A", "aa"), sel("A", "va"), sel("A", "aa"), sel("B", "zb")}},
      {"two groups",
       {sel("B", "vb"), sel("A", "aa")},
       {sel("B", "vb"), sel("A", "aa"), sel("A", "va"), sel("B", "zb"), sel("B", "ab")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand_selection_to_groups(project, c.given), c.expected);
  }
}

// Unlike the expansion, this check looks at one scene. It is true when a group has some but not
// all of its members in that scene selected, so ungrouped segments and an empty selection split
// nothing.
TEST(GroupSelection, SplitsGroupOnlyWhenAGroupIsPartlySelectedInThatScene) {
  Project project = test::timeline_project();
  // Gives g1 a member outside A. With va and aa selected, zb is still missing, and the answer must
  // be false all the same.
  project.scenes.at("B").timeline.segments.at("zb").group = "g1";
  const Scene& a = project.scenes.at("A");
  struct Case {
    const char* name;
    List selection;
    bool splits;
  };
  const Case cases[] = {
      {"one of two grouped clips", {sel("A", "va")}, true},
      {"the whole group of the scene; its member elsewhere does not count", {sel("A", "va"), sel("A", "aa")}, false},
      {"no selected segment has a group", {sel("A", "vc"), sel("A", "la")}, false},
      {"the member named under another scene", {sel("B", "va")}, false},
      {"nothing", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(selection_splits_group(a, c.selection), c.splits);
  }
}

// Control segments ----------------------------------------------------------------------------------

// The fixture with a zoom "zz" (3-6 s) over the screen clip va and the camera clip vc, and a
// camera layout "lx" (0-4 s) over the screen clip va.
Project project_with_controls() {
  Project project = test::timeline_project();
  Scene& a = project.scenes.at("A");
  // The two numbers are start and length, so 3 and 3 cover 3-6 s.
  test::add_segment(a, "zz", 3, 3, SceneTimelineSegmentKind::ScreenZoom{});
  test::add_layout(a, "lx", 0, 4, test::fullscreen(VideoContentKind::Camera, 0));
  return project;
}

// The selected clips decide which kinds of control may join; a control of such a kind then joins
// if it overlaps a matched clip. The blur ba shows the two steps: neither va nor vc alone brings
// it in, but together they do, since va allows blurs and vc supplies the overlap.
TEST(AttachedControls, KindsFollowTheSelectedClips) {
  const Project project = test::timeline_project();
  const ResolvedTimeline timeline = resolve_project_timeline(project);
  struct Case {
    const char* name;
    List selection;
    List expected;
  };
  const TimelineSelection captions = TimelineSelection::Global{TimelineGlobalSelectionKind::Captions};
  // The last row differs from the group functions: va under B still matches the clip by its
  // segment id, and the zoom is added under its real scene A.
  const Case cases[] = {
      {"audio clips only: nothing", {sel("A", "aa"), sel("A", "ac")}, {sel("A", "aa"), sel("A", "ac")}},
      {"a camera clip: its layout, no zoom or blur", {sel("A", "vc")}, {sel("A", "vc"), sel("A", "la")}},
      {"a screen clip: the zoom; the layout only touching it is left",
       {sel("A", "va")},
       {sel("A", "va"), sel("A", "za")}},
      {"screen and camera: any matched clip attaches a candidate",
       {sel("A", "va"), sel("A", "vc")},
       {sel("A", "va"), sel("A", "vc"), sel("A", "la"), sel("A", "za"), sel("A", "ba")}},
      {"a control already selected is not added again",
       {sel("A", "la"), sel("A", "vc")},
       {sel("A", "la"), sel("A", "vc")}},
      {"no Segment entry: unchanged", {captions}, {captions}},
      {"the scene id is not compared", {sel("B", "va")}, {sel("B", "va"), sel("A", "za")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(add_attached_controls_to_selection(timeline, c.selection), c.expected);
  }
}

// The opposite lookup, from one control to the clips it acts on. Overlap in time is not enough,
// the content must suit the control too: zz lies over va and vc but affects just the screen clip
// va.
TEST(AttachedControls, SegmentsAffectedByAControl) {
  const Project project = project_with_controls();
  const ResolvedTimeline timeline = resolve_project_timeline(project);
  struct Case {
    const char* name;
    TimelineSelection control;
    List expected;
  };
  const Case cases[] = {
      {"a zoom over a screen clip and its audio", sel("A", "za"), {sel("A", "va")}},
      {"a zoom over a camera and a screen clip", sel("A", "zz"), {sel("A", "va")}},
      {"a camera layout over a camera clip", sel("A", "la"), {sel("A", "vc")}},
      {"a camera layout over a screen clip", sel("A", "lx"), {}},
      {"a global entry", TimelineSelection::Global{TimelineGlobalSelectionKind::Background}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(segments_affected_by_control(timeline, c.control), c.expected);
  }

  log::Capture capture;
  // va is a clip and not a control, so the lookup fails. That gives an empty list and one log
  // record, not an error.
  EXPECT_TRUE(segments_affected_by_control(timeline, sel("A", "va")).empty());
  ASSERT_EQ(capture.records().size(), 1u);
  // Target and message are compared word for word, including the printed selection entry, so a
  // change to that text must be repeated here.
  EXPECT_EQ(capture.records()[0].target, "ostrel_store::store::project");
  EXPECT_EQ(capture.records()[0].message,
            "Control segment not found, unable to find segments affected by control: Segment { scene_id: \"A\", "
            "segment_id: \"va\" }");
}

// The three added segments cover the same 0-10 s, so time cannot be the reason a clip is left out;
// the content kind decides.
TEST(AttachedControls, ALayoutWithoutAKindOrWithoutMatchingSourcesAffectsNothing) {
  Project project = test::timeline_project();
  Scene& b = project.scenes.at("B");
  test::add_layout(b, "empty", 0, 10, std::nullopt);
  test::add_layout(b, "any", 0, 10, test::fullscreen(std::nullopt, 0));
  test::add_video(b, "plain", 0, 10, std::nullopt);
  const ResolvedTimeline timeline = resolve_project_timeline(project);
  EXPECT_TRUE(segments_affected_by_control(timeline, sel("B", "empty")).empty());
  // A source without a content kind shows only the clip without one.
  EXPECT_EQ(segments_affected_by_control(timeline, sel("B", "any")), List{sel("B", "plain")});
}

// Zoom update for a selection --------------------------------------------------------------------------

TEST(ScreenZoomForSelection, UpdatesTheSelectedZoomsFieldByField) {
  Project project = test::timeline_project();
  const ScreenZoomFocusPoint cursor = ScreenZoomFocusPoint::Cursor{};
  const ScreenZoomFocusPoint spot = ScreenZoomFocusPoint::Position{0.25, 0.75};
  // za gets both settings so that a field kept by an update can be told from one that was reset.
  project.scenes.at("A").timeline.segments.at("za").kind =
      SceneTimelineSegmentKind::ScreenZoom{ScreenZoom{2.0, cursor}};
  const List selection = {sel("A", "za"), sel("B", "zb"), sel("A", "la"), sel("A", "va")};
  struct Case {
    const char* name;
    // In order: the new factor, its reset flag, the new focus point, its reset flag. A false flag
    // works like an absent one, as the row with both values shows.
    ScreenZoomUpdate update;
    ScreenZoom za;  // had zoom 2 at the cursor
    ScreenZoom zb;  // had no settings
  };
  const Case cases[] = {
      {"a zoom factor keeps the focus point",
       {3.0, std::nullopt, std::nullopt, std::nullopt},
       {3.0, cursor},
       {3.0, std::nullopt}},
      {"a reset wins over a value",
       {std::nullopt, std::nullopt, spot, true},
       {2.0, std::nullopt},
       {std::nullopt, std::nullopt}},
      {"both values", {1.5, false, spot, false}, {1.5, spot}, {1.5, spot}},
      {"a reset of the factor",
       {4.0, true, std::nullopt, std::nullopt},
       {std::nullopt, cursor},
       {std::nullopt, std::nullopt}},
      {"nothing: still written", {}, {2.0, cursor}, {std::nullopt, std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patches patches;
    update_screen_zoom_for_selection(project, "p", selection, c.update, patches);
    ASSERT_EQ(patches.size(), 2u);  // scenes A and B, in id order; the layout and the clip are left alone
    EXPECT_EQ(patches[0].scope, Scope(Scope::SceneTimeline{"p", "A"}));
    EXPECT_EQ(patches[1].scope, Scope(Scope::SceneTimeline{"p", "B"}));
    // The patch carries whole segments keyed by id, so it must also bring along what the update
    // leaves alone, such as the start checked below.
    const auto& a = patches[0].kind.get_if<SceneTimelinePatch>()->segments_minsert;
    const auto& b = patches[1].kind.get_if<SceneTimelinePatch>()->segments_minsert;
    ASSERT_EQ(a.size(), 1u);
    ASSERT_EQ(b.size(), 1u);
    EXPECT_EQ(a.at("za").kind, SceneTimelineSegmentKind(SceneTimelineSegmentKind::ScreenZoom{c.za}));
    EXPECT_EQ(b.at("zb").kind, SceneTimelineSegmentKind(SceneTimelineSegmentKind::ScreenZoom{c.zb}));
    EXPECT_EQ(a.at("za").start, 1.0);
  }
  Patches none;
  // No entry names a zoom: la is a layout, ba a blur, and za does not exist under B. The scene id
  // counts here, unlike for attached controls.
  update_screen_zoom_for_selection(project, "p", {sel("A", "la"), sel("A", "ba"), sel("B", "za")}, {3.0}, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace ostrel::store
