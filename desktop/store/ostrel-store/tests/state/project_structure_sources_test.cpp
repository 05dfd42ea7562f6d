// Project sources, source bindings and the render target.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "project_structure_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace structure_test;

// Reads the final state rather than a patch, so sources that were already off are included.
std::set<std::string> disabled_ids(const Project& p) {
  std::set<std::string> out;
  for (const auto& [id, source] : p.sources)
    if (!source.enabled) out.insert(id);
  return out;
}

// The patch must hold only the sources that change, while the resulting project must have those
// and the ones that were off before. Both are checked, because a patch that rewrote every source
// could still lead to the right final state.
TEST(DisableInactiveSources, SwitchesOffUnavailableKinds) {
  const Root root = structure_root();
  struct Case {
    const char* name;
    cmd::ProjectSourcesDisableInactive flags;
    std::set<std::string> newly_disabled;
  };
  // The flags are positional. The second stands for microphones and the third for screens, which
  // covers displays and windows alike; the first and fourth cover the camera and the system sound.
  const Case cases[] = {
      {"everything available", {true, true, true, true}, {}},
      // The microphone that is already off is left out of the patch.
      {"no microphone", {true, false, true, true}, {"mic"}},
      {"no screen: displays and windows", {true, true, false, true}, {"scr", "win"}},
      {"no camera, no system sound", {false, true, true, false}, {"cam", "sys"}},
  };
  for (const Case& c : cases) {
    const Outcome out = reduce(root, project_command(c.flags));
    ASSERT_TRUE(out.result) << c.name;
    // When nothing needs switching off there must be no patch at all, not an empty one. The rest
    // of the loop body needs a first patch and a first id, so it is skipped.
    if (c.newly_disabled.empty()) {
      EXPECT_TRUE(out.patches.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(out.patches.size(), 1u) << c.name;
    const auto& patch = *out.patches[0].kind.get_if<ProjectPatch>();
    std::set<std::string> inserted;
    for (const auto& [id, source] : patch.sources_minsert) inserted.insert(id);
    EXPECT_EQ(inserted, c.newly_disabled) << c.name;
    // "mic-off" is disabled in the fixture, so it belongs to the final state in each case although
    // no patch mentions it.
    std::set<std::string> expected = c.newly_disabled;
    expected.insert("mic-off");
    const Project p = after(root, project_command(c.flags));
    EXPECT_EQ(disabled_ids(p), expected) << c.name;
    // Nothing but `enabled` changes.
    ProjectSource restored = p.sources.at(*c.newly_disabled.begin());
    // Undoing the one expected change must give back the original source, so a field lost while
    // rewriting it would show up here.
    restored.enabled = true;
    EXPECT_TRUE(restored == root.projects.at(kProject).sources.at(*c.newly_disabled.begin())) << c.name;
  }
}

// An unknown source costs a warning and is passed over; the bindings after it are still applied,
// one patch per source found.
TEST(SourceBindingBatch, BindsEachFoundSourceInOrder) {
  const Root root = structure_root();
  log::Capture logs;
  cmd::ProjectSourceBindingBatchUpdate batch;
  // The unknown id sits in the middle to prove that processing goes on after it. A binding of none
  // releases the source.
  batch.bindings = {{"cam", "device-1"}, {"gone", "device-2"}, {"mic", std::nullopt}};
  const Outcome out = reduce(root, project_command(batch));
  ASSERT_TRUE(out.result);
  ASSERT_EQ(out.patches.size(), 2u);
  EXPECT_TRUE(out.patches[0].scope == Scope(ProjectSourceScope{.project_source_id = "cam", .project_id = kProject}));
  EXPECT_TRUE(out.patches[1].scope == Scope(ProjectSourceScope{.project_source_id = "mic", .project_id = kProject}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Received source batch update, but project source was not found gone"));

  Root bound = root;
  // Gives the microphone a device first, so that the binding of none has something to clear.
  bound.projects.at(kProject).sources.at("mic").binded_source = "old-device";
  apply_all(bound, reduce(bound, project_command(batch)).patches);
  EXPECT_EQ(bound.projects.at(kProject).sources.at("cam").binded_source, "device-1");
  EXPECT_EQ(bound.projects.at(kProject).sources.at("mic").binded_source, std::nullopt);

  cmd::ProjectSourceBindingBatchUpdate empty;
  EXPECT_TRUE(reduce(root, project_command(empty)).patches.empty());
}

// The boxes of the custom layout "lay" after a render target change.
std::vector<CustomLayoutSource> layout_boxes(const Project& p) {
  // Expects "lay" to hold a custom layout, as neither pointer is checked. The boxes are returned
  // by value, so they outlive the project passed in.
  const auto& layout = *p.scenes.at("s1").timeline.segments.at("lay").kind.get_if<SceneTimelineSegmentKind::Layout>();
  return layout.layout_kind->get_if<LayoutKind::Custom>()->sources;
}

// A locked box keeps its width ratio and gets a new height ratio. From 1920x1080 to 1080x1920, a
// box of 0.5 by 0.5 measures 960x540 before; its new width is 540, so its height becomes 540 * 540
// / 960 = 303.75, and 303.75 / 1920 = 0.158203125.
TEST(RenderTargetUpdate, LockedBoxesKeepTheirPixelShape) {
  struct Case {
    const char* name;
    RenderTarget current;
    RenderTarget target;
    bool first_box_locked;
    size_t patches;  // the project patch, then one timeline patch per scene with a locked box
    // Compared exactly, which works because 0.158203125 is 81/512 and has an exact binary form.
    double first_height_ratio;
  };
  const Case cases[] = {
      {"landscape to portrait", {"youtube", 1920, 1080}, {"tiktok", 1080, 1920}, true, 2, 0.158203125},
      {"no locked box", {"youtube", 1920, 1080}, {"tiktok", 1080, 1920}, false, 1, 0.5},
      // A locked box is rewritten even when its ratio comes out the same.
      {"same size, other template", {"youtube", 1920, 1080}, {"custom", 1920, 1080}, true, 2, 0.5},
      // Without a previous canvas there is no shape to keep.
      {"previous canvas without area", {"youtube", 0, 1080}, {"youtube", 1920, 1080}, true, 1, 0.5},
  };
  for (const Case& c : cases) {
    Project p = fixture_project();
    p.render_target = c.current;
    auto& boxes = p.scenes.at("s1").timeline.segments.at("lay").kind.get_if<SceneTimelineSegmentKind::Layout>()
                      ->layout_kind->get_if<LayoutKind::Custom>()->sources;
    // Only the first box varies. The second stays unlocked, so it shows that free boxes are left
    // alone even when their neighbour is rewritten.
    boxes[0].lock_aspect_ratio = c.first_box_locked;
    const Root root = structure_root(p);

    const Outcome out = reduce(root, project_command(cmd::ProjectRenderTargetUpdate{c.target}));
    ASSERT_TRUE(out.result) << c.name;
    ASSERT_EQ(out.patches.size(), c.patches) << c.name;
    // The project patch comes first in each case, also when no box needs a new ratio.
    EXPECT_EQ(out.patches[0].kind.kind(), PatchKind::Kind::Project) << c.name;
    if (c.patches == 2) {
      EXPECT_TRUE(out.patches[1].scope == Scope(SceneTimelineScope{.project_id = kProject, .scene_id = "s1"}));
    }

    const Project changed = after(root, project_command(cmd::ProjectRenderTargetUpdate{c.target}));
    EXPECT_TRUE(changed.render_target == c.target) << c.name;
    const std::vector<CustomLayoutSource> result = layout_boxes(changed);
    EXPECT_EQ(result[0].width_ratio, 0.5) << c.name;
    EXPECT_EQ(result[0].height_ratio, c.first_height_ratio) << c.name;
    // The free box and every other field of the segment stay.
    EXPECT_TRUE(result[1] == layout_box(0.25, 0.25, false)) << c.name;
    SceneTimelineSegment lay = changed.scenes.at("s1").timeline.segments.at("lay");
    // With the old kind put back, whatever still differs is a change outside the layout, such as
    // the start or the duration.
    lay.kind = root.projects.at(kProject).scenes.at("s1").timeline.segments.at("lay").kind;
    EXPECT_TRUE(lay == root.projects.at(kProject).scenes.at("s1").timeline.segments.at("lay")) << c.name;
  }
}

// The root keeps the fixture's own render target, and the message shows which one that is: 960 /
// 0.5 = 1920 by 540 / 0.5 = 1080. The expected text includes the formatting of the numbers.
TEST(RenderTargetUpdate, LogsTheRecomputedBox) {
  const Root root = structure_root();
  log::Capture logs;
  ASSERT_TRUE(reduce(root, project_command(cmd::ProjectRenderTargetUpdate{{"tiktok", 1080, 1920}})).result);
  EXPECT_TRUE(logs.contains(log::Level::Info,
                            "Updating custom layout source to preserve aspect ratio - Previous: width_ratio=0.5, "
                            "height_ratio=0.5, width=960, height=540, aspect_ratio=1.7777777777777777 | New: "
                            "width_ratio=0.5, height_ratio=0.158203125, width=540, height=303.75"));
}

TEST(RenderTargetUpdate, RefusesACanvasWithoutArea) {
  const Root root = structure_root();
  // Covers a zero in either dimension and a negative width, which the message must repeat with its
  // sign.
  for (RenderTarget target : {RenderTarget{"x", 0, 1080}, RenderTarget{"x", 1920, 0}, RenderTarget{"x", -4, 100}}) {
    const Outcome out = reduce(root, project_command(cmd::ProjectRenderTargetUpdate{target}));
    EXPECT_EQ(error_of(out), "Invalid render target size " + std::to_string(target.width) + "x" +
                                 std::to_string(target.height) + ": width and height must be positive");
  }
}

TEST(RenderTargetUpdate, DegenerateBoxKeepsItsRatio) {
  // A locked box without width has no aspect ratio: its height ratio is kept, not made NaN.
  Project p = fixture_project();
  // Width 0.0 times the canvas width is 0, so working out the aspect ratio would mean a division
  // by zero.
  p.scenes.at("s1").timeline.segments.at("lay") =
      segment("lay", 1, 5, custom_layout({layout_box(0.0, 0.5, true), layout_box(0.25, 0.25, false)}));
  // The canvas turns from landscape to portrait, so a box with a usable shape would get a new
  // height ratio here.
  const Project changed = after(structure_root(p), project_command(cmd::ProjectRenderTargetUpdate{{"t", 1080, 1920}}));
  EXPECT_EQ(layout_boxes(changed)[0].height_ratio, 0.5);
}

}  // namespace
}  // namespace ostrel::store
