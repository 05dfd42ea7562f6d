// Control segments over a range: the range writers and the commands that use them.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "project_timeline_fixture.hpp"

namespace ostrel::store {
namespace {

using test::range;
using test::reduce;
using test::sel;

// Start is relative to the scene, but the duration may reach past the scene's end. The scene is
// part of the comparison, so a segment written into the wrong scene is noticed.
struct SceneSpan {
  std::string scene;
  double start;
  double duration;
  friend bool operator==(const SceneSpan&, const SceneSpan&) = default;
};

std::ostream& operator<<(std::ostream& out, const SceneSpan& s) {
  return out << s.scene << " " << s.start << "+" << s.duration;
}

// The segments of a kind, old ones by id, new ones under "new" + a running number in scene,
// start and duration order.
template <class Kind>
std::map<std::string, SceneSpan> spans(const Project& before, const Project& project) {
  // Ids of created segments are not known in advance, so an expected map can name them only by
  // their place. An old id counts as old only within the scene that held it before.
  std::map<std::string, SceneSpan> out;
  int fresh = 0;
  for (const auto& [scene_id, scene] : project.scenes) {
    std::vector<const SceneTimelineSegment*> added;
    for (const auto& [id, segment] : scene.timeline.segments) {
      if (!segment.kind.template is<Kind>()) continue;
      // at() throws for a scene that the earlier project lacks, so this helper suits commands that
      // add no scenes.
      if (before.scenes.at(scene_id).timeline.segments.contains(id))
        out[id] = {scene_id, segment.start, segment.duration};
      else
        added.push_back(&segment);
    }
    // Without sorting, the numbering would follow the generated ids and could not be written down
    // in a test.
    std::sort(added.begin(), added.end(),
              [](auto* a, auto* b) { return std::pair(a->start, a->duration) < std::pair(b->start, b->duration); });
    for (const auto* segment : added)
      out["new" + std::to_string(++fresh)] = {scene_id, segment->start, segment->duration};
  }
  return out;
}

// The ids of the segments that the command created.
std::vector<TimelineSelection> created(const Project& before, const Project& project) {
  // Built as selection entries, so the result can be compared directly with the project's
  // timeline_selection.
  std::vector<TimelineSelection> out;
  for (const auto& [scene_id, scene] : project.scenes)
    for (const auto& [id, segment] : scene.timeline.segments)
      if (!before.scenes.at(scene_id).timeline.segments.contains(id)) out.push_back(sel(scene_id, id));
  return out;
}

using Zoom = SceneTimelineSegmentKind::ScreenZoom;

// On the absolute timeline the zooms lie at 1-3 s ("za"), 3-5 s ("zc") and 12-14 s ("zb"). What a
// range covers is removed, what it cuts is trimmed, and the new segment belongs to the scene where
// the range starts. A range of zero length takes over the span of the segment under it.
TEST(RangeWriters, ZoomsOverARange) {
  Project base = test::timeline_project();
  test::add_segment(base.scenes.at("A"), "zc", 3, 2, Zoom{});  // right after za
  struct Case {
    const char* name;
    TimelineRange range;
    std::map<std::string, SceneSpan> zooms;
  };
  // In the split, "za" keeps its id for 1-1.5 s and the rest, 2.5-3 s, becomes a new segment. For
  // 2 s to 13 s, "za" is cut to 1 s, "zc" disappears, and "zb" keeps its last second, so its start
  // moves from 2 to 3. At 3 s "za" ends and "zc" begins; "za" is the one replaced.
  const Case cases[] = {
      {"inside one: split around the new one",
       range(1.5, 2.5),
       {{"za", {"A", 1, 0.5}},
        {"zb", {"B", 2, 2}},
        {"zc", {"A", 3, 2}},
        {"new1", {"A", 1.5, 1}},
        {"new2", {"A", 2.5, 0.5}}}},
      {"touching ends leave neighbours alone",
       range(5, 12),
       {{"za", {"A", 1, 2}}, {"zb", {"B", 2, 2}}, {"zc", {"A", 3, 2}}, {"new1", {"A", 5, 7}}}},
      {"covering several removes them; the new one runs past its scene", range(0.5, 15), {{"new1", {"A", 0.5, 14.5}}}},
      {"trims of both ends across two scenes",
       range(2, 13),
       {{"za", {"A", 1, 1}}, {"zb", {"B", 3, 1}}, {"new1", {"A", 2, 11}}}},
      {"a point inside one replaces it",
       range(2, 2),
       {{"zb", {"B", 2, 2}}, {"zc", {"A", 3, 2}}, {"new1", {"A", 1, 2}}}},
      {"a point on a boundary replaces the first in list order",
       range(3, 3),
       {{"zb", {"B", 2, 2}}, {"zc", {"A", 3, 2}}, {"new1", {"A", 1, 2}}}},
      {"relative positions",
       TimelineRange{test::in_scene("B", 3), test::in_scene("B", 5), std::nullopt},
       {{"za", {"A", 1, 2}}, {"zb", {"B", 2, 1}}, {"zc", {"A", 3, 2}}, {"new1", {"B", 3, 2}}}},
  };
  const Root root = test::root_with(base);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The factor differs from the 2.0 of "za", which lets the check below tell the new zoom from
    // the right part of a split "za", also a created segment.
    const ScreenZoom settings{1.5, std::nullopt};
    const Project project = test::after(root, cmd::ProjectTimelineScreenZoomCreateForRange{c.range, settings});
    EXPECT_EQ(spans<Zoom>(base, project), c.zooms);
    // The new segment is the selection; the right part of a split is not.
    std::vector<TimelineSelection> selected;
    for (const TimelineSelection& entry : created(base, project)) {
      const auto& named = *entry.get_if<TimelineSelection::Segment>();
      const auto& segment = test::seg(project, named.scene_id, named.segment_id);
      if (segment.kind == SceneTimelineSegmentKind(Zoom{settings})) {
        EXPECT_TRUE(segment.edited);
        EXPECT_EQ(segment.group, std::nullopt);
        EXPECT_GT(segment.created_at, 1.7e9);
        selected.push_back(entry);
      }
    }
    EXPECT_EQ(project.timeline_selection, selected);
    // Needed besides the comparison above: if no created segment had the requested settings, an
    // empty list would equal an empty selection and the case would pass.
    EXPECT_EQ(selected.size(), 1u);
  }
}

// Here the fixture has no "zc", so 2 s to 13 s cuts just "za" and "zb". That gives one trim in
// each scene, then the insert into scene A, and last the selection on the project.
TEST(RangeWriters, PatchOrderTrimsThenInsertThenSelection) {
  const Root root = test::root_with(test::timeline_project());
  auto patches = reduce(root, cmd::ProjectTimelineScreenZoomCreateForRange{range(2, 13), ScreenZoom{}});
  ASSERT_TRUE(patches.has_value());
  ASSERT_EQ(patches->size(), 4u);
  EXPECT_EQ((*patches)[0].scope, Scope(Scope::SceneTimeline{"p", "A"}));
  EXPECT_EQ((*patches)[1].scope, Scope(Scope::SceneTimeline{"p", "B"}));
  EXPECT_EQ((*patches)[2].scope, Scope(Scope::SceneTimeline{"p", "A"}));
  EXPECT_EQ((*patches)[3].scope, Scope(Scope::Project{"p"}));
  // The trim of the old split segment's first part keeps every other field.
  const auto& trim = (*patches)[0].kind.get_if<SceneTimelinePatch>()->segments_minsert.at("za");
  // Starts from the stored "za" and changes only the duration, from 2 s to the 1 s before the
  // range, so a trim that loses the group, the settings or another field fails.
  SceneTimelineSegment expected = test::seg(root.projects.at("p"), "A", "za");
  expected.duration = 1.0;
  EXPECT_EQ(trim, expected);
}

// These cases are logged as errors, yet the command succeeds without patches. Callers therefore
// cannot recognise them by the result, unlike the cases in ErrorsOfTheRange.
TEST(RangeWriters, NothingUnderAPointOrNoSceneAtTheStart) {
  const Root root = test::root_with(test::timeline_project());
  struct Case {
    const char* name;
    CommandKind kind;
    const char* log;
  };
  // Only segments of the command's own kind count: at 1.5 s there is the zoom "za" but no blur. At
  // 8 s all zooms of scene A are over, and "zb" does not begin until 12 s.
  const Case cases[] = {
      {"no zoom at 8 s", cmd::ProjectTimelineScreenZoomCreateForRange{range(8, 8), ScreenZoom{}},
       "No segment found at time: 80000 (8s)"},
      {"no blur at 1.5 s", cmd::ProjectTimelineScreenBlurCreateForRange{range(1.5, 1.5), ScreenBlur{}},
       "No segment found at time: 15000 (1.5s)"},
      {"a range before the timeline", cmd::ProjectTimelineScreenZoomCreateForRange{range(-5, -1), ScreenZoom{}},
       "No scene found in position to update segment: -50000 (-5s)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log::Capture capture;
    auto patches = reduce(root, c.kind);
    ASSERT_TRUE(patches.has_value());
    EXPECT_TRUE(patches->empty());
    EXPECT_TRUE(capture.contains(log::Level::Error, c.log));
  }
}

TEST(RangeWriters, ErrorsOfTheRange) {
  const Root root = test::root_with(test::timeline_project());
  struct Case {
    const char* name;
    TimelineRange range;
    const char* error;
  };
  const Case cases[] = {
      {"a scene that does not exist", TimelineRange{test::in_scene("X", 1), test::at(2), std::nullopt},
       "Scene not found X"},
      {"a reversed range", range(3, 1),
       "Cannot write a segment over the range from 30000 (3s) to 10000 (1s): its end is before its start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The layout command carries no layout and would only clear the range, but it must refuse a
    // bad range with the same message as a command that inserts.
    for (CommandKind kind : {CommandKind(cmd::ProjectTimelineScreenZoomCreateForRange{c.range, ScreenZoom{}}),
                             CommandKind(cmd::ProjectTimelineLayoutUpdateForRange{c.range, std::nullopt, true})}) {
      auto patches = reduce(root, kind);
      ASSERT_FALSE(patches.has_value());
      EXPECT_EQ(patches.error().message, c.error);
    }
  }
}

// The range 3 s to 6 s covers the first 2 s of "la", which runs from 4 s to 10 s, so 6+4 remains
// in each case. Whether a layout is inserted or selected makes no difference to that trim.
TEST(RangeCommands, LayoutSelectionFlagAndClearing) {
  const Project base = test::timeline_project();
  const Root root = test::root_with(base);
  using Layout = SceneTimelineSegmentKind::Layout;
  const LayoutKind screen = test::fullscreen(VideoContentKind::Screen, 0);
  struct Case {
    const char* name;
    std::optional<LayoutKind> layout;
    std::optional<bool> select;
    std::map<std::string, SceneSpan> layouts;
    bool selects;
  };
  const Case cases[] = {
      {"select when absent", screen, std::nullopt, {{"la", {"A", 6, 4}}, {"new1", {"A", 3, 3}}}, true},
      {"not selected when told", screen, false, {{"la", {"A", 6, 4}}, {"new1", {"A", 3, 3}}}, false},
      {"no layout: only cleared", std::nullopt, true, {{"la", {"A", 6, 4}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Project project =
        test::after(root, cmd::ProjectTimelineLayoutUpdateForRange{range(3, 6), c.layout, c.select});
    EXPECT_EQ(spans<Layout>(base, project), c.layouts);
    // The fixture selects nothing, so an empty list means that the selection was left alone. In
    // the clearing case the flag is true, but there is no new segment to select.
    EXPECT_EQ(project.timeline_selection, c.selects ? created(base, project) : std::vector<TimelineSelection>{});
  }
}

TEST(RangeCommands, BlursAreSelectedAndZoomHintsAreNot) {
  const Project base = test::timeline_project();
  const Root root = test::root_with(base);
  const ScreenBlur blur{0.1, 0.2, 0.3, 0.4, ScreenBlurKind::Black};
  const Project blurred = test::after(root, cmd::ProjectTimelineScreenBlurCreateForRange{range(6, 8), blur});
  // The expected map stands in parentheses because the preprocessor would otherwise split it at
  // its commas into several macro arguments.
  EXPECT_EQ((spans<SceneTimelineSegmentKind::ScreenBlur>(base, blurred)),
            (std::map<std::string, SceneSpan>{{"ba", {"A", 5, 1}}, {"new1", {"A", 6, 2}}}));
  EXPECT_EQ(blurred.timeline_selection, created(base, blurred));

  // Without hints the command is a success that changes nothing.
  auto none = reduce(root, cmd::ProjectTimelineScreenZoomApplyHints{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  // Both hints are placed against the timeline before the command: the second does not see
  // the first one's segment.
  const std::vector<ScreenZoomHint> hints = {{ScreenZoom{2.0, std::nullopt}, range(5, 7)},
                                             {ScreenZoom{3.0, std::nullopt}, range(6, 8)}};
  const Project hinted = test::after(root, cmd::ProjectTimelineScreenZoomApplyHints{hints});
  // Written one after the other, the second hint would cut the first to 5+1. Both keep their full
  // 2 s and overlap from 6 s to 7 s.
  EXPECT_EQ((spans<Zoom>(base, hinted)),
            (std::map<std::string, SceneSpan>{
                {"za", {"A", 1, 2}}, {"zb", {"B", 2, 2}}, {"new1", {"A", 5, 2}}, {"new2", {"A", 6, 2}}}));
  EXPECT_EQ(hinted.timeline_selection, base.timeline_selection);

  // The first hint is valid and the second names an unknown scene. The whole command fails, so the
  // caller gets no patch for the first one either.
  auto failing =
      reduce(root, cmd::ProjectTimelineScreenZoomApplyHints{
                       {hints[0], {ScreenZoom{}, TimelineRange{test::in_scene("X", 0), test::at(1), std::nullopt}}}});
  ASSERT_FALSE(failing.has_value());
  EXPECT_EQ(failing.error().message, "Scene not found X");
}

// The request passes through the project reducer as a success without patches, so it changes
// nothing in the project by itself.
TEST(RangeCommands, HintRequestHasNoCase) {
  const Root root = test::root_with(test::timeline_project());
  auto patches = reduce(root, cmd::RequestProjectTimelineScreenZoomHints{range(1, 2)});
  ASSERT_TRUE(patches.has_value());
  EXPECT_TRUE(patches->empty());
}

}  // namespace
}  // namespace ostrel::store
