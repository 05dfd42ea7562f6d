// Every slice reducer's patches undo exactly: applying a command's patches and then their inverses,
// newest first, gives back the store it started from.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "slice_test_support.hpp"

namespace ostrel::store {
namespace {

using test::command;

// The fixture with state in every slice that the commands below change.
Root start_root() {
  Root root = test::fixture_root();
  // Copied before "p" is filled in further down, so "q" has the fixture's plain content. The id
  // must be changed along with the key.
  Project other = root.projects.at("p");
  other.id = "q";
  root.projects.emplace("q", other);
  // With "p" on screen, focusing "q" is a real change, and closing "p" hits the project that is
  // open.
  root.app.active_screen = ActiveScreen::Project{"p"};
  // The same id as in the create command, which therefore replaces an advice. Its inverse has to
  // bring back "Hello" rather than just remove the entry.
  root.app.advices.emplace("tip", Advice{"tip", std::string("Hello"), std::nullopt});
  // The update resizes "f" to 20 by 20 and adds "g", so undoing it takes both an old value
  // restored and a new entry removed.
  root.app.framebuffers.emplace("f", FramebufferMetadata{"f", 10, 10});
  root.app.activity.has_skipped_camera_permissions = true;
  // The recent projects command sends an empty list, so there must be an entry to lose and to get
  // back.
  root.app.recent_projects.projects = {{"r", std::nullopt, "/r", 1.0}};
  root.capture.warnings = {{CaptureWarningCategory::Other{"w"}, std::nullopt}};
  root.capture.ready_sources = {"mic"};
  root.feedback_reporting.draft = FeedbackReportDraft{FeedbackReportKind::Bug, "d", std::nullopt, {"/a"}};
  Project& project = root.projects.at("p");
  // This style, the captions, the source binding, the wallpaper path and the scene name below are
  // set because their commands send nullopt. On an unset field such a command would change nothing
  // and fail the check that the store differs.
  project.timeline.cursor_style = CursorStyle::Mac;
  project.timeline.captions = CaptionsStyle{.text_size = 30.0};
  project.playback.video_metadata = VideoMetadata{};
  project.sources.at("ps").binded_source = "src";
  project.medias.at("m").location = "/m.mp4";
  project.wallpapers.at("w").high_res_path = "/w.jpg";
  root.projects.at("p").scenes.at("s").name = "Intro";
  return root;
}

// Through the project's dispatch when the scope names a project, except for the application's
// own project commands; through the root's dispatch otherwise.
ReduceResult run(const Root& root, const GenericCommand& c, Patches& patches) {
  // Both commands carry a project scope, so this test must come before the scope is looked at, or
  // they would go to the project's dispatch.
  if (c.kind.is<cmd::ProjectClose>() || c.kind.is<cmd::ProjectFocus>())
    return app_handle_command(root.app, root, c, patches);
  // Commands without a scope and those for a notification name no project and fall through to the
  // root.
  if (c.scope)
    if (const std::string* project_id = scope_project_id(*c.scope))
      return project_dispatch_command(root.projects.at(*project_id), root, *project_id, c, patches);
  return root_dispatch_command(root, c, patches);
}

TEST(SliceReducers, PatchesUndoExactly) {
  SourceUpdate camera;
  camera.id = "cam";
  camera.kind = SourceKind::Camera{};
  Notification notification;
  notification.id = "n2";
  // The id of a take the scene already has. Creating it replaces that take, and the undo must
  // return the old one with its clip "c".
  Take take;
  take.id = "t";
  take.name = "Replaced";
  // The smallest script with text in it, built from the inside out: text, paragraph, block.
  TextNode run_text;
  run_text.text = "Hi";
  ParagraphNode paragraph;
  paragraph.content.push_back(InlineNode{run_text});
  RichText script;
  script.content.push_back(BlockNode{paragraph});

  // The scopes do not agree on the order of their fields: SceneScope, TakeScope and MediaScope
  // begin with the project, while ClipScope, ProjectSourceScope and WallpaperScope end with it.
  // Swapped strings still compile, so check the order when adding a row.
  const GenericCommand commands[] = {
      command(cmd::AppActiveScreenUpdate{ActiveScreen::NewProject{}}),
      command(cmd::AppWizardDialogOpen{}),
      command(cmd::AppFramebufferMetadataUpdate{{{"f", 20, 20}, {"g", 1, 1}}}),
      command(cmd::AppOverrideProjectsDirValidationErrorUpdate{"bad"}),
      command(cmd::AdviceCreate{Advice{"tip", std::string("Replaced"), std::nullopt}}),
      command(cmd::AdviceClose{"tip"}),
      command(cmd::NotificationCreate{notification}),
      command(cmd::NotificationDelete{}, NotificationScope{"n"}),
      command(cmd::SourcesUpdate{{camera}, {"src"}, true}),
      command(cmd::ProjectClose{}, ProjectScope{"p"}),
      command(cmd::ProjectFocus{}, ProjectScope{"q"}),
      command(cmd::ProjectLoadingSessionCreate{ProjectLoadingSession{"ls", {}}}),
      command(cmd::AppActivityLatestProjectSourcesConfigsUpdate{"p"}),
      command(cmd::AppActivityLatestBackgroundKindUpdate{BackgroundKind::Gradient{}}),
      command(cmd::AppWizardDialogSkipsReset{}),
      command(cmd::RecentProjectsUpdate{RecentProjectsStatus::Error{"e"}, {}}),
      command(cmd::NotificationUpdate{{.title = "T", .clear_description = true, .clear_progress = true}},
              NotificationScope{"n"}),
      command(cmd::NotificationClose{}, NotificationScope{"n"}),
      command(cmd::CaptureReset{}),
      command(cmd::CaptureWarningsRemove{{CaptureWarningCategory::Other{"w"}, std::nullopt}}),
      command(cmd::CaptureReadySourcesAdd{"cam"}),
      command(cmd::FeedbackReportingDialogOpen{FeedbackReportKind::Idea}),
      command(cmd::FeedbackReportingStatusUpdate{FeedbackReportingStatus::Success{}}),
      command(cmd::FeedbackReportingAttachmentAdd{{"/b", "/a"}}),
      command(cmd::ProjectSceneNameUpdate{std::nullopt}, SceneScope{"p", "s"}),
      command(cmd::ProjectSceneScriptUpdate{script}, SceneScope{"p", "s"}),
      command(cmd::TakeCreate{take, {}}, SceneScope{"p", "s"}),
      command(cmd::TakeDelete{}, ClipScope{"s", "t", "c", "p"}),
      command(cmd::TakeNameUpdate{"New"}, TakeScope{"p", "s", "t"}),
      command(cmd::TakeEndedAtUpdate{5.0}, TakeScope{"p", "s", "t"}),
      command(cmd::ProjectTimelineCursorStyleUpdate{std::nullopt}, ProjectScope{"p"}),
      command(cmd::ProjectTimelineCaptionsUpdate{std::nullopt}, ProjectScope{"p"}),
      command(cmd::ProjectTimelineCursorSizeFactorUpdate{3.0}, ProjectScope{"p"}),
      command(cmd::ProjectTimelineBackgroundMainKindUpdate{BackgroundKind::Wallpaper{"w"}}, ProjectScope{"p"}),
      command(cmd::PlaybackUpdate{1.0, 2.0, 1.5, PlaybackStatus::Paused, std::nullopt}, ProjectScope{"p"}),
      command(cmd::ProjectSourceBindingUpdate{std::nullopt, std::nullopt}, ProjectSourceScope{"ps", "p"}),
      command(cmd::ProjectSourceEnabledUpdate{true}, ProjectSourceScope{"ps", "p"}),
      command(cmd::MediaLocationUpdate{"/n.mp4", "/n.cursor"}, MediaScope{"p", "m"}),
      command(cmd::MediaStatusUpdate{MediaStatus::Error{"broken"}}, MediaScope{"p", "m"}),
      command(cmd::MediaDurationUpdate{4.0}, MediaScope{"p", "m"}),
      command(cmd::ProjectWallpaperHighResPathUpdate{std::nullopt}, WallpaperScope{"w", "p"}),
  };
  // Shared by all commands and never changed, so their order in the table does not matter.
  const Root start = start_root();
  for (const GenericCommand& c : commands) {
    SCOPED_TRACE(debug_text(c));
    Patches patches;
    ASSERT_TRUE(run(start, c, patches));
    // Without patches there is nothing to undo, and the comparison in expect_undone would pass
    // without testing anything.
    ASSERT_FALSE(patches.empty());
    // The command changes the store, and its inverses take the change back.
    EXPECT_FALSE(test::applied(start, patches) == start);
    // A fatal failure inside this helper leaves only the helper, so the loop goes on with the next
    // command.
    test::expect_undone(start, patches);
  }
}

}  // namespace
}  // namespace ostrel::store
