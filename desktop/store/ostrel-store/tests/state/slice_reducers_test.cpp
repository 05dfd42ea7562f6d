// The reducers of the activity, recent projects, one notification, the capture slice and the
// feedback-reporting slice.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "ostrel/log/log.hpp"
#include "slice_test_support.hpp"

namespace ostrel::store {
namespace {

using test::command;

// Tests each reducer by handing it a state and a command and comparing the effect of its patches
// with a change written out by hand. Most tests are a table: a row pairs a command with a lambda
// that edits a copy of the starting slice, and a loop runs the reducer, requires exactly one patch
// in the slice's scope, applies it to a copy of the root and compares the debug texts. Rows do not
// build on each other, because the patched root is thrown away. A reducer also reports success for
// commands it leaves alone, so an empty patch list is what shows that nothing was written.
ProjectSource project_source(std::string id, std::string seq, SourceKind kind, std::vector<std::string> affinities) {
  ProjectSource source;
  source.id = std::move(id);
  source.seq = LSeq{std::move(seq)};
  source.kind = kind;
  source.preferred_source_affinities = std::move(affinities);
  return source;
}

TEST(ActivityReducer, EachCommandWritesItsFields) {
  const BackgroundKind solid = BackgroundKind::Solid{RgbColor{1, 2, 3}};
  const BackgroundKind gradient = BackgroundKind::Gradient{RgbColor{1, 1, 1}, RgbColor{9, 9, 9}};
  const BackgroundKind wallpaper = BackgroundKind::Wallpaper{"w"};
  const BackgroundKind media = BackgroundKind::Media{std::nullopt};

  // The root stays unchanged through the loop below: test::applied takes it by value, so every row
  // starts from the state set up here.
  Root root = test::fixture_root();
  // Keys order the sources otherwise than their ids.
  Project& project = root.projects.at("p");
  // The fixture's source "ps" has to go, or it would turn up as a fourth entry in the configs
  // expected for "p".
  project.sources.clear();
  // The expected order is b, c, a. The key "f" of b and c comes before the "m" of a, and b and c,
  // which share a key, follow their ids. Ordering by id alone would put the camera first and fail
  // the row.
  project.sources.emplace("a", project_source("a", "m", SourceKind::Camera{}, {"cam", "Front"}));
  project.sources.emplace("b", project_source("b", "f", SourceKind::Screen{true}, {"Editor"}));
  project.sources.emplace("c", project_source("c", "f", SourceKind::SystemSound{}, {}));
  // A project without sources must empty the stored list rather than leave the old one in place.
  Project empty;
  empty.id = "empty";
  root.projects.emplace("empty", empty);
  // Every flag set, and an older solid background, so that each change shows.
  Activity& start = root.app.activity;
  // The reset row expects only the camera and system sound flags to fall back to false, so both
  // have to be true here. This flag is true as well and must survive that reset.
  start.has_clicked_get_started = true;
  start.has_skipped_camera_permissions = true;
  start.has_skipped_system_sound_permissions = true;
  // The tooltip flag starts false, unlike its neighbours, because its command sets it to true and
  // the row would otherwise prove nothing.
  start.has_closed_cursor_hidden_in_preview_tooltip = false;
  // Black differs from the {1, 2, 3} that the solid row writes. In the gradient, wallpaper and
  // media rows it must stay as the latest solid background while latest_background_kind moves on,
  // which shows that each kind is remembered in its own field.
  start.latest_solid_background_kind = BackgroundKind::Solid{RgbColor{0, 0, 0}};
  start.latest_background_kind = start.latest_solid_background_kind;
  // An entry that neither project has, so a list that was merged or left alone differs from one
  // that was replaced.
  start.latest_project_sources_configs = {{SourceKind::Microphone{}, {"old"}}};

  struct Case {
    CommandKind kind;
    // Edits a copy of the whole starting activity, so a field that the command should not touch is
    // compared too.
    std::function<void(Activity&)> change;
  };
  const Case cases[] = {
      {cmd::AppActivityLatestProjectSourcesConfigsUpdate{"p"},
       [](Activity& a) {
         // An entry carries only a source's kind, with its payload such as Screen{true}, and its
         // preferred affinities in their order. The id and the ordering key are not part of it.
         a.latest_project_sources_configs = {{SourceKind::Screen{true}, {"Editor"}},
                                             {SourceKind::SystemSound{}, {}},
                                             {SourceKind::Camera{}, {"cam", "Front"}}};
       }},
      {cmd::AppActivityLatestProjectSourcesConfigsUpdate{"empty"},
       [](Activity& a) { a.latest_project_sources_configs.clear(); }},
      {cmd::AppActivityLatestBackgroundKindUpdate{solid},
       [&](Activity& a) { a.latest_solid_background_kind = a.latest_background_kind = solid; }},
      {cmd::AppActivityLatestBackgroundKindUpdate{gradient},
       [&](Activity& a) { a.latest_gradient_background_kind = a.latest_background_kind = gradient; }},
      {cmd::AppActivityLatestBackgroundKindUpdate{wallpaper},
       [&](Activity& a) { a.latest_wallpaper_background_kind = a.latest_background_kind = wallpaper; }},
      {cmd::AppActivityLatestBackgroundKindUpdate{media},
       [&](Activity& a) { a.latest_media_background_kind = a.latest_background_kind = media; }},
      {cmd::AppActivityCursorHiddenInPreviewTooltipClose{},
       [](Activity& a) { a.has_closed_cursor_hidden_in_preview_tooltip = true; }},
      // Flags that are set already are written again.
      {cmd::AppWizardDialogGetStartedClicked{}, [](Activity&) {}},
      {cmd::AppWizardDialogCameraSkip{}, [](Activity&) {}},
      {cmd::AppWizardDialogScreenSkip{}, [](Activity& a) { a.has_skipped_screen_recording_permissions = true; }},
      {cmd::AppWizardDialogMicrophoneSkip{}, [](Activity& a) { a.has_skipped_microphone_permissions = true; }},
      {cmd::AppWizardDialogAccessibilitySkip{}, [](Activity& a) { a.has_skipped_accessibility_permissions = true; }},
      {cmd::AppWizardDialogSystemSoundSkip{}, [](Activity&) {}},
      {cmd::AppWizardDialogSkipsReset{},
       [](Activity& a) { a.has_skipped_camera_permissions = a.has_skipped_system_sound_permissions = false; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.kind));
    Patches patches;
    ASSERT_TRUE(activity_handle_command(root.app.activity, root, command(c.kind), patches));
    // Fatal, since patches[0] is read next. It also holds for rows with an empty lambda: writing a
    // flag that is already set still gives one patch, so this reducer does not filter out writes
    // without effect.
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_TRUE(patches[0].scope == Scope(ActivityScope{}));
    Activity expected = root.app.activity;
    c.change(expected);
    EXPECT_EQ(debug_text(test::applied(root, patches).app.activity), debug_text(expected));
  }
}

TEST(ActivityReducer, AMissingProjectIsLoggedAndSkipped) {
  const Root root = test::fixture_root();
  // Has to exist before the reducer runs in order to catch its log record.
  log::Capture logs;
  Patches patches;
  // The missing project is not an error to the caller: the result is still a success, and only the
  // log tells of it.
  ASSERT_TRUE(activity_handle_command(root.app.activity, root,
                                      command(cmd::AppActivityLatestProjectSourcesConfigsUpdate{"gone"}), patches));
  EXPECT_TRUE(patches.empty());
  const auto records = logs.records();
  // Stops the test before records[0] is read from an empty list, and rules out a second record for
  // the same command.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Error);
  EXPECT_EQ(records[0].target, "ostrel_store::store::app::activity");
  EXPECT_EQ(records[0].message, "Project not found in root for latest project sources configs update");

  // Other kinds append nothing; "app.activity.update" is the application's.
  for (const CommandKind& kind : {CommandKind(cmd::AppActivityUpdate{}), CommandKind(cmd::AppWizardDialogOpen{})}) {
    // The same patch list is passed on from the call above without being cleared. That works only
    // because every call here must leave it empty.
    ASSERT_TRUE(activity_handle_command(root.app.activity, root, command(kind), patches));
    EXPECT_TRUE(patches.empty()) << debug_text(kind);
  }
}

TEST(RecentProjectsReducer, ListAndStatusReplacedWhole) {
  Root root = test::fixture_root();
  // This entry is in neither list sent below. The full update must drop it, while the status
  // update must keep it, since its lambda changes the status alone.
  root.app.recent_projects.projects = {{"old", std::nullopt, "/old", 1.0}};
  const std::vector<RecentProject> listed = {{"r1", "One", "/one", 10.0}, {"r2", std::nullopt, "/two", 5.0}};
  struct Case {
    CommandKind kind;
    // The refresh request has no lambda: it is accepted but writes nothing to the slice.
    std::function<void(RecentProjects&)> change;  // null: no patch
  };
  const Case cases[] = {
      {cmd::RecentProjectsUpdate{RecentProjectsStatus::Loaded{}, listed},
       [&](RecentProjects& r) {
         // Status and list arrive in one command and must come out as one patch, not one for each
         // field.
         r.status = RecentProjectsStatus::Loaded{};
         r.projects = listed;
       }},
      {cmd::RecentProjectsStatusUpdate{RecentProjectsStatus::Error{"disk gone: /x"}},
       [](RecentProjects& r) { r.status = RecentProjectsStatus::Error{"disk gone: /x"}; }},
      {cmd::RecentProjectsProjectsUpdate{{}}, [](RecentProjects& r) { r.projects.clear(); }},
      {cmd::RequestRecentProjectsRefresh{}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(debug_text(c.kind));
    Patches patches;
    ASSERT_TRUE(recent_projects_handle_command(root.app.recent_projects, command(c.kind), patches));
    // An empty std::function tests as false. Such a row has to end here, because calling it would
    // throw and there is no patches[0] to look at.
    if (!c.change) {
      EXPECT_TRUE(patches.empty());
      continue;
    }
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_TRUE(patches[0].scope == Scope(RecentProjectsScope{}));
    RecentProjects expected = root.app.recent_projects;
    c.change(expected);
    EXPECT_EQ(debug_text(test::applied(root, patches).app.recent_projects), debug_text(expected));
  }
}

// Through the application reducer, which hands a notification scope to the notification.
TEST(NotificationReducer, CloseAndUpdate) {
  Root root = test::fixture_root();
  // A reference into root, so the assignments below set the state that every row starts from.
  Notification& start = root.app.notifications.at("n");
  // The description and progress need values, or the rows that clear them would expect no visible
  // change.
  start.description = "Saving";
  start.progress = 0.25;
  start.foreground = true;
  // Closed from the start, so the close row expects an unchanged notification and yet one patch,
  // and the flags row can show that an update reopens it.
  start.closed = true;

  NotificationAction open{"Open", std::nullopt, std::nullopt, std::nullopt, true};
  struct Case {
    const char* name;
    CommandKind kind;
    std::function<void(Notification&)> change;  // null: no patch
  };
  // A field left out of the update keeps its value: the title row must not touch the description,
  // the progress or the flags. When a value and its clear flag come together the value wins, so
  // progress 0.5 with clear_progress gives 0.5 and not an empty progress.
  const Case cases[] = {
      {"close, also when closed", cmd::NotificationClose{}, [](Notification&) {}},
      {"title and kind", cmd::NotificationUpdate{{.title = "Done", .kind = NotificationKind::Success}},
       [](Notification& n) {
         n.title = "Done";
         n.kind = NotificationKind::Success;
       }},
      {"description wins over its clear flag",
       cmd::NotificationUpdate{{.description = "Again", .clear_description = true}},
       [](Notification& n) { n.description = "Again"; }},
      {"description cleared", cmd::NotificationUpdate{{.clear_description = true}},
       [](Notification& n) { n.description.reset(); }},
      {"progress cleared", cmd::NotificationUpdate{{.clear_progress = true}},
       [](Notification& n) { n.progress.reset(); }},
      {"progress wins over its clear flag", cmd::NotificationUpdate{{.progress = 0.5, .clear_progress = true}},
       [](Notification& n) { n.progress = 0.5; }},
      {"flags", cmd::NotificationUpdate{{.foreground = false, .closeable = true, .closed = false}},
       [](Notification& n) {
         // False is a value to write here, not the same as a field left out. The clear flags
         // differ: false asks for nothing, which is why the empty update below gives no patch.
         n.foreground = false;
         n.closeable = true;
         n.closed = false;
       }},
      {"actions", cmd::NotificationUpdate{{.actions = std::vector<NotificationAction>{open}}},
       [&](Notification& n) { n.actions = {open}; }},
      {"an empty update", cmd::NotificationUpdate{{.clear_description = false, .clear_progress = false}}, nullptr},
      {"another kind", cmd::NotificationCreate{}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Patches patches;
    // Every row is sent with the scope of "n", also the create command, so that the notification's
    // reducer gets the chance to answer it.
    ASSERT_TRUE(app_handle_command(root.app, root, command(c.kind, NotificationScope{"n"}), patches));
    // The usual check for an empty list would be too strict here, because the application may
    // answer the command itself. Only a patch of the notification kind counts as a failure.
    if (!c.change) {
      // "notification.create" writes its application patch, nothing of the notification's.
      for (const GenericPatch& patch : patches) EXPECT_NE(patch.kind.kind(), PatchKind::Kind::Notification);
      continue;
    }
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_TRUE(patches[0].scope == Scope(NotificationScope{"n"}));
    Notification expected = root.app.notifications.at("n");
    c.change(expected);
    EXPECT_EQ(debug_text(test::applied(root, patches).app.notifications.at("n")), debug_text(expected));
  }

  // A notification that is not there is not reached.
  Patches patches;
  // The fixture has no "x". The command still succeeds and leaves no patch, so closing a
  // notification that is already gone does no harm.
  ASSERT_TRUE(app_handle_command(root.app, root, command(cmd::NotificationClose{}, NotificationScope{"x"}), patches));
  EXPECT_TRUE(patches.empty());
}

// The source is part of what makes two errors equal: Disconnected from "cam" and Disconnected
// without a source are two entries.
CaptureError error(CaptureErrorCategory category, std::optional<std::string> source = std::nullopt) {
  return CaptureError{std::move(category), std::move(source)};
}

// Warnings are compared in the same way, so "slow disk" without a source does not keep out "slow
// disk" from "cam".
CaptureWarning warning(CaptureWarningCategory category, std::optional<std::string> source = std::nullopt) {
  return CaptureWarning{std::move(category), std::move(source)};
}

TEST(CaptureReducer, ListsChangeWholeAndWithoutDuplicates) {
  const CaptureWarning resized = warning(CaptureWarningCategory::WindowSizeChangedWhileRecording{}, "screen");
  const CaptureWarning other = warning(CaptureWarningCategory::Other{"slow disk"});
  Capture start;
  start.ready_sources = {"mic"};
  start.errors = {error(CaptureErrorCategory::Disconnected{}, "cam"), error(CaptureErrorCategory::Other{"boom"})};
  // Holds resized twice, which the add command would not produce, as it refuses repeats. Removing
  // it must take out both copies and leave only other, where erasing the first match would leave
  // one behind.
  start.warnings = {resized, other, resized};
  // The last row but one sends exactly this list again and still expects a patch. A list that is
  // replaced is written without comparing, while the add commands compare first.
  start.sync_adjustments = {{"mic", 40, CaptureSyncAdjustmentReason::Bluetooth}};

  struct Case {
    const char* name;
    // Each row brings its own starting capture, because the reset is tried on a filled and on an
    // empty one. Both give a patch.
    Capture capture;
    CommandKind kind;
    std::function<void(Capture&)> change;  // null: no patch
  };
  const Case cases[] = {
      {"reset", start, cmd::CaptureReset{}, [](Capture& c) { c = Capture{}; }},
      {"reset of an empty capture", Capture{}, cmd::CaptureReset{}, [](Capture&) {}},
      {"an error already there", start, cmd::CaptureErrorsAdd{error(CaptureErrorCategory::Disconnected{}, "cam")},
       nullptr},
      {"the same category without a source is another error", start,
       cmd::CaptureErrorsAdd{error(CaptureErrorCategory::Disconnected{})},
       [](Capture& c) { c.errors.push_back(error(CaptureErrorCategory::Disconnected{})); }},
      {"an other error with the same message", start, cmd::CaptureErrorsAdd{error(CaptureErrorCategory::Other{"boom"})},
       nullptr},
      {"an other error with another message", start, cmd::CaptureErrorsAdd{error(CaptureErrorCategory::Other{"bang"})},
       [](Capture& c) { c.errors.push_back(error(CaptureErrorCategory::Other{"bang"})); }},
      {"a warning already there", start, cmd::CaptureWarningsAdd{other}, nullptr},
      {"a new warning", start, cmd::CaptureWarningsAdd{warning(CaptureWarningCategory::Other{"slow disk"}, "cam")},
       [](Capture& c) { c.warnings.push_back(warning(CaptureWarningCategory::Other{"slow disk"}, "cam")); }},
      {"removing a warning held twice", start, cmd::CaptureWarningsRemove{resized},
       [&](Capture& c) { c.warnings = {other}; }},
      {"removing a warning that is not there", start,
       cmd::CaptureWarningsRemove{warning(CaptureWarningCategory::WindowSizeChangedWhileRecording{})}, nullptr},
      {"a ready source already there", start, cmd::CaptureReadySourcesAdd{"mic"}, nullptr},
      {"a new ready source", start, cmd::CaptureReadySourcesAdd{"cam"},
       [](Capture& c) { c.ready_sources.push_back("cam"); }},
      {"sync adjustments emptied", start, cmd::CaptureSyncAdjustmentsUpdate{{}},
       [](Capture& c) { c.sync_adjustments.clear(); }},
      {"sync adjustments written again", start,
       cmd::CaptureSyncAdjustmentsUpdate{{{"mic", 40, CaptureSyncAdjustmentReason::Bluetooth}}}, [](Capture&) {}},
      {"a restart request is not served here", start, cmd::RequestCaptureRestart{}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh root for each row, with only the capture swapped in.
    Root root = test::fixture_root();
    root.capture = c.capture;
    Patches patches;
    ASSERT_TRUE(capture_handle_command(root.capture, command(c.kind), patches));
    // No patch is the expected answer for adding what is there, for removing what is not there,
    // and for the restart request.
    if (!c.change) {
      EXPECT_TRUE(patches.empty());
      continue;
    }
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_TRUE(patches[0].scope == Scope(CaptureScope{}));
    Capture expected = root.capture;
    c.change(expected);
    EXPECT_EQ(debug_text(test::applied(root, patches).capture), debug_text(expected));
  }
}

TEST(FeedbackReportingReducer, TheDraftAndTheStatus) {
  // Two paths more than the ten a draft can hold, so the cut is visible: "/f1" to "/f10" stay,
  // "/f11" and "/f12" are dropped.
  std::vector<std::string> twelve;
  for (int i = 1; i <= 12; ++i) twelve.push_back("/f" + std::to_string(i));
  const std::vector<std::string> first_ten(twelve.begin(), twelve.begin() + 10);
  const FeedbackReportDraft bug{FeedbackReportKind::Bug, "It crashed", "me@example.org", {"/a", "/b"}};
  FeedbackReporting open_bug;
  open_bug.is_dialog_open = true;
  // Every field of the draft is filled, so a command that rebuilds the draft instead of changing
  // one field would lose something the comparison sees.
  open_bug.draft = bug;
  // A status other than none, so that clearing it shows, and so that draft and dialog commands are
  // seen to leave it alone.
  open_bug.status = FeedbackReportingStatus::Failure{"offline"};
  FeedbackReporting full;
  // Already holds ten paths. Adding "/new" must leave these ten as they are, not push out an older
  // one, and still gives a patch.
  full.draft = FeedbackReportDraft{std::nullopt, std::nullopt, std::nullopt, first_ten};

  struct Case {
    const char* name;
    FeedbackReporting start;
    CommandKind kind;
    // Never null in this table: each command here gives one patch, even closing a dialog that is
    // closed. Lambdas that write through f.draft-> belong only to rows starting from open_bug,
    // where a draft exists.
    std::function<void(FeedbackReporting&)> change;
  };
  const Case cases[] = {
      {"open without a kind keeps the rest of the draft", open_bug, cmd::FeedbackReportingDialogOpen{std::nullopt},
       [](FeedbackReporting& f) { f.draft->kind.reset(); }},
      {"open with a kind and no draft",
       {},
       cmd::FeedbackReportingDialogOpen{FeedbackReportKind::Idea},
       [](FeedbackReporting& f) {
         f.is_dialog_open = true;
         // With no draft to change, the command creates one that holds the kind and nothing else.
         f.draft = FeedbackReportDraft{FeedbackReportKind::Idea, std::nullopt, std::nullopt, {}};
       }},
      {"close keeps the draft", open_bug, cmd::FeedbackReportingDialogClose{},
       [](FeedbackReporting& f) { f.is_dialog_open = false; }},
      {"close when closed", {}, cmd::FeedbackReportingDialogClose{}, [](FeedbackReporting&) {}},
      {"draft discarded", open_bug, cmd::FeedbackReportingDraftUpdate{std::nullopt},
       [](FeedbackReporting& f) { f.draft.reset(); }},
      {"draft replaced", open_bug, cmd::FeedbackReportingDraftUpdate{FeedbackReportDraft{}},
       [](FeedbackReporting& f) { f.draft = FeedbackReportDraft{}; }},
      {"kind", open_bug, cmd::FeedbackReportingDraftKindUpdate{FeedbackReportKind::UrgentBug},
       [](FeedbackReporting& f) { f.draft->kind = FeedbackReportKind::UrgentBug; }},
      {"empty description", open_bug, cmd::FeedbackReportingDraftDescriptionUpdate{""},
       [](FeedbackReporting& f) { f.draft->description = ""; }},
      {"email without a draft",
       {},
       cmd::FeedbackReportingDraftEmailUpdate{"a@b.c"},
       [](FeedbackReporting& f) {
         // Editing a single field also creates the draft when there is none, so the dialog need
         // not be opened first.
         f.draft = FeedbackReportDraft{std::nullopt, std::nullopt, "a@b.c", {}};
       }},
      {"pending keeps the draft", open_bug, cmd::FeedbackReportingStatusUpdate{FeedbackReportingStatus::Pending{0.5}},
       [](FeedbackReporting& f) { f.status = FeedbackReportingStatus::Pending{0.5}; }},
      {"success discards the draft", open_bug, cmd::FeedbackReportingStatusUpdate{FeedbackReportingStatus::Success{}},
       [](FeedbackReporting& f) {
         f.status = FeedbackReportingStatus::Success{};
         // Only success throws the draft away. Pending, or taking the status back to none, keeps
         // what was written.
         f.draft.reset();
       }},
      {"no status keeps the draft", open_bug, cmd::FeedbackReportingStatusUpdate{std::nullopt},
       [](FeedbackReporting& f) { f.status.reset(); }},
      {"attachments: repeats and attached paths once", open_bug,
       cmd::FeedbackReportingAttachmentAdd{{"/c", "/a", "/c"}},
       [](FeedbackReporting& f) {
         // "/c" is new and is added at the end, "/a" is attached already, and the second "/c"
         // repeats the first: from "/a", "/b" and the three paths sent, three remain, in the order
         // of first appearance.
         f.draft->attachment_paths = {"/a", "/b", "/c"};
       }},
      {"attachments: the first ten of twelve",
       {},
       cmd::FeedbackReportingAttachmentAdd{twelve},
       [&](FeedbackReporting& f) {
         f.draft = FeedbackReportDraft{std::nullopt, std::nullopt, std::nullopt, first_ten};
       }},
      {"attachments: one more than ten is cut off", full, cmd::FeedbackReportingAttachmentAdd{{"/new"}},
       [](FeedbackReporting&) {}},
      {"attachments removed, also ones not attached", open_bug, cmd::FeedbackReportingAttachmentRemove{{"/a", "/x"}},
       [](FeedbackReporting& f) { f.draft->attachment_paths = {"/b"}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root = test::fixture_root();
    // Replaces the whole slice, so nothing of the fixture's own feedback state enters the
    // comparison.
    root.feedback_reporting = c.start;
    Patches patches;
    ASSERT_TRUE(feedback_reporting_handle_command(root.feedback_reporting, command(c.kind), patches));
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_TRUE(patches[0].scope == Scope(FeedbackReportingScope{}));
    FeedbackReporting expected = root.feedback_reporting;
    c.change(expected);
    EXPECT_EQ(debug_text(test::applied(root, patches).feedback_reporting), debug_text(expected));
  }

  // The requests are the actors' business.
  const Root root = test::fixture_root();
  for (const CommandKind& kind :
       {CommandKind(cmd::RequestFeedbackReportingSend{}), CommandKind(cmd::RequestFeedbackReportingAttachmentAdd{})}) {
    Patches patches;
    // Both requests are accepted without a patch. The slice changes only through the update
    // commands in the table above.
    ASSERT_TRUE(feedback_reporting_handle_command(root.feedback_reporting, command(kind), patches));
    EXPECT_TRUE(patches.empty()) << debug_text(kind);
  }
}

}  // namespace
}  // namespace ostrel::store
