// Undo of the structure commands: applying a command's patches and then their inverses, newest
// first, gives back the project as it was.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/store/gen/debug_text.hpp"
#include "project_structure_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace structure_test;

// Wraps one text run in the inline, paragraph and block layers a rich text needs, leaving every
// other field at its default. The scripts below differ only in their words and in the number of
// blocks.
BlockNode paragraph(const std::string& text) {
  TextNode run;
  run.text = text;
  ParagraphNode p;
  p.content.push_back(InlineNode{run});
  return BlockNode{p};
}

// Extends the shared fixture with state that the commands below can alter. The test insists that
// every command really changes the project, so a command that closes, clears or merges something
// needs that thing to be there first.
Project undo_fixture() {
  Project p = fixture_project();
  RichText one;
  one.content = {paragraph("first part"), paragraph("second part")};
  p.scenes.at("s1").script = one;
  RichText two;
  two.content = {paragraph("more")};
  // Gives s2 a selection as well as content, so an undo that brings back the blocks but loses the
  // selection fails the comparison.
  two.selection = Selection{2, 2};
  p.scenes.at("s2").script = two;
  p.playback.time = 1.0;
  // The preview starts out open, so that closing it, or changing its main clip, is a visible
  // change.
  p.take_preview_dialog = TakePreviewDialog{"s1", "t1", std::nullopt};
  p.timeline_selection = {TimelineSelection::Segment{"s1", "lay"}};
  return p;
}

// Each command runs against the same untouched original and never on the result of the one before
// it. The list can therefore be reordered or extended freely, but a new command has to change this
// fixture on its own.
TEST(StructureUndo, InversesRestoreTheProject) {
  const Root original = structure_root(undo_fixture());
  // One video and one audio segment together, handed to audio-only and video-only commands alike,
  // so each of these commands also meets a segment of the other kind.
  const std::vector<TimelineSelection> both = {TimelineSelection::Segment{"s1", "v-cam"},
                                               TimelineSelection::Segment{"s1", "a-mic"}};
  Scene created = scene("s-new", "", "New");
  const std::vector<GenericCommand> commands = {
      project_command(cmd::ProjectSourcesDisableInactive{false, false, true, true}),
      project_command(cmd::ProjectSourceBindingBatchUpdate{{{"cam", "device"}, {"mic", std::nullopt}}}),
      project_command(cmd::ProjectRenderTargetUpdate{{"tiktok", 1080, 1920}}),
      project_command(cmd::ProjectTimelineTakeAddToScene{"s1", "t1", true}, scene_scope("s1")),
      project_command(cmd::ProjectTimelineTakeAddToScene{"s2", "t2", false}, scene_scope("s1")),
      project_command(cmd::ProjectTimelineTakeRemoveFromScene{"s1", "t1"}, scene_scope("s1")),
      project_command(cmd::ProjectTimelineToolUpdate{TimelineTool::Cut}),
      project_command(cmd::ProjectTimelineAudioVolumeUpdate{0.25, both}),
      project_command(cmd::ProjectTimelineAudioNoiseCancellingStrengthUpdate{0.75, both}),
      project_command(cmd::ProjectTimelineAudioNoiseCancellingModeUpdate{NoiseCancellingMode::Speed, both}),
      project_command(cmd::ProjectTimelineAudioVoiceEnhancementUpdate{true, both}),
      project_command(cmd::ProjectTimelineVideoCropUpdate{CropRect{0, 0, 0.5, 0.5}, both}),
      project_command(cmd::ProjectTimelineVideoMirroredUpdate{true, both}),
      project_command(cmd::ProjectTimelinePasteSegments{
          {{0, 1, SceneTimelineSegmentKind::ScreenZoom{}, "g"}, {0.5, 1, video_clip("s1", "t1", "c-cam"), "g"}}}),
      project_command(cmd::ProjectSceneCreate{created, "s1", std::nullopt, false}),
      project_command(cmd::ProjectScenesMove{{"s3", "s1"}, std::nullopt, "s2"}),
      project_command(cmd::ProjectActiveSceneUpdate{}, scene_scope("s3")),
      project_command(cmd::ProjectMoveToEndOfPreviousScene{}, scene_scope("s2")),
      project_command(cmd::ProjectMoveToStartOfNextScene{}, scene_scope("s1")),
      project_command(cmd::ProjectSceneDelete{}, scene_scope("s1")),
      project_command(cmd::ProjectSceneSplit{4}, scene_scope("s1")),
      project_command(cmd::ProjectSceneMergeWithPrevious{}, scene_scope("s2")),
      project_command(
          cmd::TakeCreate{Take{"t9", std::nullopt, 5.0, std::nullopt, {}}, {media("m-9", MediaTrack::Video, "cam")}},
          scene_scope("s3")),
      project_command(cmd::TakeDelete{}, take_scope("s1", "t1")),
      project_command(cmd::TakeMoveToScene{"s2"}, take_scope("s1", "t1")),
      project_command(cmd::TakeMoveToScene{"s1"}, take_scope("s1", "t1")),
      project_command(cmd::MediaCreate{media("m-cam", MediaTrack::Audio, std::nullopt)}),
      project_command(cmd::MediaBatchUpdate{{{"m-cam", MediaStatus::Error{"lost"}, "/a", "/b"}}}),
      project_command(cmd::ClipStartOffsetUpdateAllForMedia{3.0, "m-cam"}),
      project_command(cmd::ProjectContentsDelete{true, true}),
      project_command(cmd::ProjectWallpapersUpdate{{{"w", Wallpaper{"w", "/t", "/h"}}}}),
      project_command(cmd::ProjectExportVideoDialogOpen{}),
      project_command(cmd::ProjectExportRecordingsDialogUpdate{ExportRecordingsDialog{{false}}}),
      project_command(cmd::ProjectTakePreviewDialogClose{}),
      project_command(cmd::ProjectTakePreviewDialogMainClipIdUpdate{"c-cam"}),
      project_command(cmd::ProjectRecoveryDialogMediasAdd{{"m-cam"}}),
      project_command(cmd::ProjectCropDialogOpen{CropDialog{both}}),
  };
  for (const GenericCommand& c : commands) {
    const std::string name(command_kind_name(c.kind));
    Patches patches;
    const auto result = root_handle_command(original, c, patches);
    // The assertion ends the whole test at the first refused command, so later commands in the
    // list are not tried after it.
    ASSERT_TRUE(result.has_value()) << name << ": " << result.error().message;
    ASSERT_FALSE(patches.empty()) << name;
    // The patches go onto a copy, which keeps the original as the reference for both comparisons
    // below.
    Root root = original;
    std::vector<GenericPatch> inverses = apply_all(root, patches);
    // Guards against an empty success: patches that leave the project as it was would pass the
    // undo check without proving anything.
    EXPECT_FALSE(root.projects.at(kProject) == original.projects.at(kProject)) << name << " changed nothing";
    // Inverses are stored in the order the patches were applied, so they are walked backwards. If
    // two patches take a field from 1 to 2 and then to 3, their inverses hold 1 and 2; backwards
    // the field ends at 1, forwards it would end at 2.
    for (auto it = inverses.rbegin(); it != inverses.rend(); ++it) apply_generic_patch(root, *it);
    // Compares the whole root, not just the project, so a patch that leaves a trace elsewhere in
    // the state fails too. The printed text covers the project only.
    EXPECT_TRUE(root == original) << name << "\n" << debug_text(root.projects.at(kProject));
  }
}

}  // namespace
}  // namespace ostrel::store
