// Updating the selected layout and screen-blur segments, and which patches change a project's
// content.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/project_content.hpp"
#include "ostrel/store/selection_updates.hpp"

namespace ostrel::store {
namespace {

// Checks how updates to the selected timeline segments become patches, and which patches count as
// a change of content. The two update functions take a const project and a selection and put one
// timeline patch per affected scene into the caller's list, holding the rewritten segments whole.
// Because whole segments are written, the tests build them with filled-in times, group and order
// and compare more than the kind. The last test needs no project: it asks about each patch kind by
// itself.
SceneTimelineSegment segment(std::string id, SceneTimelineSegmentKind kind) {
  SceneTimelineSegment s;
  s.id = std::move(id);
  s.start = 1.0;
  s.duration = 2.0;
  s.edited = true;
  s.group = "g";
  s.order = 3;
  s.created_at = 99.0;
  s.kind = std::move(kind);
  return s;
}

// Nothing checks that the scene or the segment exists, so tests can also name ones that do not,
// such as scene "x".
TimelineSelection selected(std::string scene, std::string id) {
  return TimelineSelection::Segment{std::move(scene), std::move(id)};
}

// Three scenes "a", "b", "c", each with a layout segment "l", a blur segment "b" without a blur,
// a blur segment "bb" with one, and a video clip segment "v".
Project project_with_segments() {
  Project project;
  for (const char* id : {"a", "b", "c"}) {
    Scene scene;
    scene.id = id;
    auto& segments = scene.timeline.segments;
    // The map key repeats the segment's own id; lookups in these tests go by the key.
    segments.emplace("l", segment("l", SceneTimelineSegmentKind::Layout{}));
    segments.emplace("b", segment("b", SceneTimelineSegmentKind::ScreenBlur{}));
    segments.emplace("bb", segment("bb", SceneTimelineSegmentKind::ScreenBlur{ScreenBlur{0.1, 0.2, 0.3, 0.4,
                                                                                         ScreenBlurKind::Black}}));
    segments.emplace("v", segment("v", SceneTimelineSegmentKind::VideoClip{}));
    project.scenes.emplace(id, scene);
  }
  return project;
}

const SceneTimelineSegment& written(const GenericPatch& patch, const std::string& id) {
  // The patch must be a timeline patch that inserts this id: get_if is dereferenced without a
  // check. The result refers into the patch, so it is valid only while the patch list is left
  // unchanged.
  return patch.kind.get_if<SceneTimelinePatch>()->segments_minsert.at(id);
}

TEST(LayoutForSelection, NothingSelectedWritesNothing) {
  const Project project = project_with_segments();
  Patches patches;
  LayoutUpdate update;
  // A real layout is given, so an empty patch list below comes from the selection and not from an
  // update with nothing in it.
  update.layout_kind = LayoutKind::Custom{};
  update_layout_segments_for_selection(project, "p", {}, update, patches);
  update_layout_segments_for_selection(project, "p", {TimelineSelection::Global{}}, update, patches);
  // A segment named under another scene, and a video clip, are left alone.
  update_layout_segments_for_selection(project, "p", {selected("a", "v"), selected("x", "l")}, update, patches);
  EXPECT_TRUE(patches.empty());
}

TEST(LayoutForSelection, OnePatchPerSceneWithTheRewrittenSegments) {
  const Project project = project_with_segments();
  // Scene "c" has both its layout and its video clip selected. Its patch must still hold one
  // segment, because the clip is skipped.
  const std::vector<TimelineSelection> selection = {selected("a", "l"), selected("b", "l"), selected("c", "l"),
                                                    selected("c", "v")};
  struct Case {
    const char* name;
    LayoutUpdate update;
    // The layout expected in the written segment. Segments "l" start without one, so both a reset
    // and an empty update end with none.
    std::optional<LayoutKind> layout;
  };
  const LayoutKind custom = LayoutKind::Custom{};
  const Case cases[] = {
      {"a new layout", LayoutUpdate{custom, std::nullopt}, custom},
      {"reset wins over a value", LayoutUpdate{custom, true}, std::nullopt},
      {"neither: the old layout, still written", LayoutUpdate{}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patches patches;
    update_layout_segments_for_selection(project, "p", selection, c.update, patches);
    // Stops the test on a wrong count, since the loop below indexes three patches.
    ASSERT_EQ(patches.size(), 3u);
    const char* scenes[] = {"a", "b", "c"};
    for (size_t i = 0; i < 3; ++i) {
      EXPECT_TRUE(patches[i].scope == Scope(SceneTimelineScope{"p", scenes[i]}));
      const auto& p = *patches[i].kind.get_if<SceneTimelinePatch>();
      ASSERT_EQ(p.segments_minsert.size(), 1u);
      // Built by the same helper as the project's segments, so the comparison also demands that
      // start, duration, group, order and the rest survive the rewrite.
      SceneTimelineSegment want = segment("l", SceneTimelineSegmentKind::Layout{c.layout});
      EXPECT_TRUE(written(patches[i], "l") == want) << debug_text(written(patches[i], "l"));
    }
  }
}

TEST(ScreenBlurForSelection, GivenValuesReplaceAndMissingBlursGetDefaults) {
  const Project project = project_with_segments();
  Patches patches;
  // With an empty update, "b" has no blur and receives the default one over the full frame, "bb"
  // is written back as it was, and the layout segment "l" is skipped. That makes two segments in
  // one patch.
  update_screen_blur_segments_for_selection(project, "p", {selected("a", "b"), selected("a", "bb"), selected("a", "l")},
                                            ScreenBlurUpdate{}, patches);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].kind.get_if<SceneTimelinePatch>()->segments_minsert.size(), 2u);
  EXPECT_EQ(debug_text(written(patches[0], "b").kind),
            "ScreenBlur { screen_blur: Some(ScreenBlur { x_ratio: 0.0, y_ratio: 0.0, width_ratio: 1.0, "
            "height_ratio: 1.0, blur_kind: Pixelated }) }");
  EXPECT_TRUE(written(patches[0], "bb") == project.scenes.at("a").timeline.segments.at("bb"));

  // Only two of the five values are given. For "bb" y goes from 0.2 to 0.5 and the kind from Black
  // to Grainy, while x 0.1, width 0.3 and height 0.4 stay; for "b" the other three come from the
  // defaults.
  ScreenBlurUpdate update;
  update.y_ratio = 0.5;
  update.blur_kind = ScreenBlurKind::Grainy;
  // The checks below read patches[0], which must come from the second call.
  patches.clear();
  update_screen_blur_segments_for_selection(project, "p", {selected("b", "b"), selected("b", "bb")}, update, patches);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(debug_text(written(patches[0], "b").kind),
            "ScreenBlur { screen_blur: Some(ScreenBlur { x_ratio: 0.0, y_ratio: 0.5, width_ratio: 1.0, "
            "height_ratio: 1.0, blur_kind: Grainy }) }");
  EXPECT_EQ(debug_text(written(patches[0], "bb").kind),
            "ScreenBlur { screen_blur: Some(ScreenBlur { x_ratio: 0.1, y_ratio: 0.5, width_ratio: 0.3, "
            "height_ratio: 0.4, blur_kind: Grainy }) }");
}

TEST(ProjectContent, OnlyEntriesThatChangeWhatTheProjectIs) {
  // Four fields in one patch, none of which counts as content, so a single wrong one among them
  // would turn the result to true.
  ProjectPatch view;
  view.timeline_selection = std::vector<TimelineSelection>{};
  view.active_scene = std::string("s");
  view.playback = Playback{};
  view.wallpapers_mremove = {"w"};
  ProjectPatch tool;
  tool.active_tool = ActiveProjectTool{};
  ProjectPatch emptied = view;
  // An empty removal list takes nothing out and must not count as a change.
  emptied.scenes_mremove = {};
  MediaPatch stats;
  stats.audio_stats = std::nullopt;
  // Copied from the statistics patch and given a status: one content field is enough to make the
  // whole patch count.
  MediaPatch status = stats;
  status.status = MediaStatus::Ready{};
  ProjectSourcePatch binding;
  binding.binded_source = std::nullopt;
  ScenePatch script_time;
  script_time.last_script_update = 5.0;
  // The answer depends on the patch kind as well: a width written by a render target patch does
  // not count, but a render target set through the project patch does.
  RenderTargetPatch target;
  target.width = 1;
  ProjectPatch render;
  render.render_target = RenderTarget{};
  TakePatch take;
  take.clips_mremove = {"c"};
  SceneTimelineSegmentPatch seg;
  seg.order = 1;

  struct Case {
    const char* name;
    PatchKind kind;
    bool changes;
  };
  const Case cases[] = {
      {"selection, active scene, playback, wallpapers", view, false},
      {"the active tool", tool, true},
      {"an empty operation", emptied, false},
      {"media audio statistics", stats, false},
      {"media status", status, true},
      {"a project source's binding", binding, false},
      {"a scene's script time", script_time, false},
      {"an empty scene patch", ScenePatch{}, false},
      {"a render target patch", target, false},
      {"the render target through the project", render, true},
      {"a take", take, true},
      {"a segment", seg, true},
      {"a root patch", RootPatch{}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(patch_changes_project_content(c.kind), c.changes) << c.name;
}

}  // namespace
}  // namespace ostrel::store
