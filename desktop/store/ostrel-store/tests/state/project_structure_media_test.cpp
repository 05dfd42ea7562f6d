// Media, clip start offsets, clearing a project's contents, project dialogs and wallpapers.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "project_structure_fixture.hpp"

namespace ostrel::store {
namespace {

using namespace structure_test;

// Neither call changes `root`, because `after` applies the patches to a copy, so the insert and
// the replacement both start from the plain fixture. Comparing the whole medium shows that the
// replacement is not merged with the old one: the fixture's "m-cam" is a 10 s video from "cam"
// that prefers mirroring, and nothing of that may remain.
TEST(MediaCreate, InsertsOrReplaces) {
  const Root root = structure_root();
  Media fresh = media("m-new", MediaTrack::Video, "cam");
  EXPECT_TRUE(after(root, project_command(cmd::MediaCreate{fresh})).medias.at("m-new") == fresh);
  Media replacement = media("m-cam", MediaTrack::Audio, std::nullopt, 3.0);
  EXPECT_TRUE(after(root, project_command(cmd::MediaCreate{replacement})).medias.at("m-cam") == replacement);
}

// An absent field in an update means "leave as it is", not "clear". The two locations of "m-mic"
// are set beforehand so that a status-only update which wrongly wrote the absent fields would
// erase them and fail here.
TEST(MediaBatchUpdate, WritesOnlyTheGivenFields) {
  Project p = fixture_project();
  p.medias.at("m-mic").location = "/old/mic.wav";
  p.medias.at("m-mic").cursor_tracking_location = "/old/mic.cursor";
  const Root root = structure_root(p);
  MediaBatchUpdate status_only{"m-mic", MediaStatus::Recovering{0.5}, std::nullopt, std::nullopt};
  MediaBatchUpdate missing{"m-gone", MediaStatus::Ready{}, "/x", std::nullopt};
  MediaBatchUpdate locations{"m-cam", std::nullopt, "/new/cam.mp4", "/new/cam.cursor"};
  MediaBatchUpdate nothing{"m-scr", std::nullopt, std::nullopt, std::nullopt};
  // Four entries lead to two patches. "m-gone" names no medium and is skipped with a warning
  // without failing the rest, and the entry for "m-scr" carries no field to write.
  const cmd::MediaBatchUpdate batch{{status_only, missing, locations, nothing}};

  // The capture has to exist before the command runs, since the warning about "m-gone" is logged
  // while the batch is being reduced.
  log::Capture logs;
  const Outcome out = reduce(root, project_command(batch));
  ASSERT_TRUE(out.result);
  ASSERT_EQ(out.patches.size(), 2u);
  // Patches follow the order of the batch, not that of the media map, where "m-cam" would come
  // before "m-mic".
  EXPECT_TRUE(out.patches[0].scope == Scope(MediaScope{kProject, "m-mic"}));
  EXPECT_TRUE(out.patches[1].scope == Scope(MediaScope{kProject, "m-cam"}));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Received media batch update, but media was not found m-gone"));

  const Project result = after(root, project_command(batch));
  const Media& mic = result.medias.at("m-mic");
  EXPECT_TRUE(mic.status == MediaStatus(MediaStatus::Recovering{0.5}));
  EXPECT_EQ(mic.location, "/old/mic.wav");
  EXPECT_EQ(mic.cursor_tracking_location, "/old/mic.cursor");
  EXPECT_EQ(result.medias.at("m-cam").location, "/new/cam.mp4");
  EXPECT_EQ(result.medias.at("m-cam").cursor_tracking_location, "/new/cam.cursor");
  // Compared as a whole, because an entry without fields must leave the medium exactly as it was.
  EXPECT_TRUE(result.medias.at("m-scr") == p.medias.at("m-scr"));
}

// The command names a medium, not a clip, so the reducer has to search the takes of the whole
// project. "t-other" in "s3" holds one clip of the same medium and one of another, which shows
// both that the search leaves the first scene and that it filters by medium.
TEST(ClipStartOffsets, EveryClipOfTheMediaInEveryScene) {
  Project p = fixture_project();
  Take other;
  other.id = "t-other";
  other.clips.emplace("o-cam", clip("o-cam", "m-cam"));
  other.clips.emplace("o-mic", clip("o-mic", "m-mic"));
  p.scenes.at("s3").takes.emplace("t-other", other);
  p.scenes.at("s1").takes.at("t1").clips.at("c-cam").start_offset = 1.5;  // already the value: still written
  const Root root = structure_root(p);
  const cmd::ClipStartOffsetUpdateAllForMedia update{1.5, "m-cam"};
  const Outcome out = reduce(root, project_command(update));
  // One patch for "c-cam" in "s1" and one for "o-cam" in "s3". "c-cam" counts although it already
  // holds 1.5, so the number of patches tells how many clips use the medium, not how many values
  // changed.
  ASSERT_EQ(out.patches.size(), 2u);
  EXPECT_TRUE(out.patches[0].scope ==
              Scope(ClipScope{.scene_id = "s1", .take_id = "t1", .clip_id = "c-cam", .project_id = kProject}));
  const Project result = after(root, project_command(update));
  EXPECT_EQ(result.scenes.at("s3").takes.at("t-other").clips.at("o-cam").start_offset, 1.5);
  EXPECT_EQ(result.scenes.at("s3").takes.at("t-other").clips.at("o-mic").start_offset, 0.0);
  // No clip refers to "m-none", so there is nothing to write, and an unknown medium adds no patch.
  EXPECT_TRUE(reduce(root, project_command(cmd::ClipStartOffsetUpdateAllForMedia{2.0, "m-none"})).patches.empty());
}

// Runs the four combinations of the two flags and checks the kind and order of the patches as well
// as the project they lead to. Scenes themselves survive in each case; what goes is their takes
// and timeline segments.
TEST(ContentsDelete, ClearsMediaTakesAndTimelines) {
  const Root root = structure_root();
  struct Case {
    bool medias;
    bool takes;
    // Expected patch kinds in order. With both flags set this is one project patch for the media,
    // then two scene patches each for "s1" and "s2" and one for "s3", six in total.
    std::vector<PatchKind::Kind> patches;
  };
  constexpr auto P = PatchKind::Kind::Project;
  constexpr auto S = PatchKind::Kind::Scene;
  const Case cases[] = {
      // Takes, then timeline, for each scene; "s3" has no take to remove but its timeline is
      // still cleared.
      {true, true, {P, S, S, S, S, S}},
      {true, false, {P}},
      {false, true, {S, S, S, S, S}},
      {false, false, {}},
  };
  for (const Case& c : cases) {
    const Outcome out = reduce(root, project_command(cmd::ProjectContentsDelete{c.medias, c.takes}));
    ASSERT_TRUE(out.result);
    std::vector<PatchKind::Kind> kinds;
    for (const GenericPatch& g : out.patches) kinds.push_back(g.kind.kind());
    EXPECT_EQ(kinds, c.patches) << c.medias << c.takes;
    // Scenes are visited in id order, so the list is the same on every run.
    std::vector<std::string> scenes;
    // A scope without a scene yields null here, so the project patch that clears the media adds no
    // entry: six patches give five scene ids when both flags are set.
    for (const GenericPatch& g : out.patches)
      if (const std::string* id = scope_scene_id(g.scope)) scenes.push_back(*id);
    if (c.takes) {
      EXPECT_EQ(scenes, (std::vector<std::string>{"s1", "s1", "s2", "s2", "s3"}));
    }

    const Project result = after(root, project_command(cmd::ProjectContentsDelete{c.medias, c.takes}));
    const Project& before = root.projects.at(kProject);
    EXPECT_EQ(result.medias.empty(), c.medias);
    EXPECT_EQ(result.scenes.size(), 3u);
    for (const auto& [id, scene] : result.scenes) {
      // The right-hand side allows for "s3", which has no takes and no segments to begin with and
      // so is empty even when the takes are kept.
      EXPECT_EQ(scene.takes.empty(), c.takes || before.scenes.at(id).takes.empty());
      EXPECT_EQ(scene.timeline.segments.empty(), c.takes || before.scenes.at(id).timeline.segments.empty());
      EXPECT_EQ(scene.name, before.scenes.at(id).name);
    }
  }
}

// Table of dialog commands, each run on a project with the dialogs open or on one with them
// closed. The starting project is chosen per row so that the expected end state differs from the
// start wherever the row is about opening or closing.
TEST(ProjectDialogs, EachCommandSetsItsDialog) {
  Project open = fixture_project();
  open.export_video_dialog = ExportVideoDialog{};
  open.export_recordings_dialog = ExportRecordingsDialog{{true}};
  open.take_preview_dialog = TakePreviewDialog{"s1", "t1", "c-cam"};
  open.recovery_dialog = RecoveryDialog{{"m1", "m2"}};
  open.crop_dialog = CropDialog{{TimelineSelection::Segment{"s1", "v-cam"}}};
  Project closed = fixture_project();
  std::map<std::string, Wallpaper> wallpapers{{"w1", Wallpaper{"w1", "/thumb.png", std::nullopt}}};
  const CropDialog crop{{TimelineSelection::Segment{"s2", "v2"}}};

  struct Case {
    const char* name;
    // Held by reference, so `open` and `closed` must outlive the table; `structure_root` takes its
    // project by value and leaves them unchanged for later rows.
    const Project& project;
    CommandKind kind;
    // Looks at the project after the patches. The lambdas that compare with `wallpapers` or `crop`
    // capture them by reference, so these too must live as long as the table.
    std::function<bool(const Project&)> check;
  };
  // Opening the recovery dialog replaces its list, so ["m1", "m2"] becomes ["m3"]. Adding appends
  // without removing duplicates, so "m1" gives ["m1", "m2", "m1"], and adding to a closed dialog
  // opens it with just the new ids.
  const Case cases[] = {
      {"wallpapers replace the map", open, cmd::ProjectWallpapersUpdate{wallpapers},
       [&](const Project& p) { return p.wallpapers == wallpapers; }},
      {"empty wallpapers clear them", open, cmd::ProjectWallpapersUpdate{},
       [](const Project& p) { return p.wallpapers.empty(); }},
      {"export video open", closed, cmd::ProjectExportVideoDialogOpen{},
       [](const Project& p) { return p.export_video_dialog.has_value(); }},
      {"export video close", open, cmd::ProjectExportVideoDialogClose{},
       [](const Project& p) { return !p.export_video_dialog; }},
      {"export recordings update", closed, cmd::ProjectExportRecordingsDialogUpdate{ExportRecordingsDialog{}},
       [](const Project& p) { return p.export_recordings_dialog == ExportRecordingsDialog{{std::nullopt}}; }},
      {"export recordings close", open, cmd::ProjectExportRecordingsDialogClose{},
       [](const Project& p) { return !p.export_recordings_dialog; }},
      {"take preview open", closed, cmd::ProjectTakePreviewDialogOpen{TakePreviewDialog{"s2", "t2", std::nullopt}},
       [](const Project& p) { return p.take_preview_dialog == TakePreviewDialog{"s2", "t2", std::nullopt}; }},
      {"take preview main clip", open, cmd::ProjectTakePreviewDialogMainClipIdUpdate{"c-mic"},
       [](const Project& p) { return p.take_preview_dialog == TakePreviewDialog{"s1", "t1", "c-mic"}; }},
      {"take preview main clip cleared", open, cmd::ProjectTakePreviewDialogMainClipIdUpdate{std::nullopt},
       [](const Project& p) { return p.take_preview_dialog == TakePreviewDialog{"s1", "t1", std::nullopt}; }},
      {"take preview close", open, cmd::ProjectTakePreviewDialogClose{},
       [](const Project& p) { return !p.take_preview_dialog; }},
      {"recovery open", open, cmd::ProjectRecoveryDialogOpen{{"m3"}},
       [](const Project& p) { return p.recovery_dialog == RecoveryDialog{{"m3"}}; }},
      {"recovery add keeps duplicates", open, cmd::ProjectRecoveryDialogMediasAdd{{"m1"}},
       [](const Project& p) { return p.recovery_dialog == RecoveryDialog{{"m1", "m2", "m1"}}; }},
      {"recovery add opens", closed, cmd::ProjectRecoveryDialogMediasAdd{{"m4", "m5"}},
       [](const Project& p) { return p.recovery_dialog == RecoveryDialog{{"m4", "m5"}}; }},
      {"recovery close", open, cmd::ProjectRecoveryDialogClose{}, [](const Project& p) { return !p.recovery_dialog; }},
      {"crop open", closed, cmd::ProjectCropDialogOpen{crop}, [&](const Project& p) { return p.crop_dialog == crop; }},
      {"crop close", open, cmd::ProjectCropDialogClose{}, [](const Project& p) { return !p.crop_dialog; }},
      // Closing a closed dialog still writes the field.
      {"closing a closed dialog", closed, cmd::ProjectExportVideoDialogClose{},
       [](const Project& p) { return !p.export_video_dialog; }},
  };
  for (const Case& c : cases) {
    const Root root = structure_root(c.project);
    const Outcome out = reduce(root, project_command(c.kind));
    ASSERT_TRUE(out.result) << c.name;
    // Exactly one patch also for the row that closes a closed dialog. There the check on the
    // resulting project would pass without any patch, so this count is what proves the write.
    ASSERT_EQ(out.patches.size(), 1u) << c.name;
    EXPECT_EQ(out.patches[0].kind.kind(), PatchKind::Kind::Project) << c.name;
    EXPECT_TRUE(c.check(after(root, project_command(c.kind)))) << c.name;
  }

  // The main clip of a dialog that is not open changes nothing.
  EXPECT_TRUE(reduce(structure_root(closed), project_command(cmd::ProjectTakePreviewDialogMainClipIdUpdate{"c"}))
                  .patches.empty());
}

}  // namespace
}  // namespace ostrel::store
