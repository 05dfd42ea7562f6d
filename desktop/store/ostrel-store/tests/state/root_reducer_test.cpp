// The default store and the reducers that the root answers itself.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/patch_builders.hpp"
#include "ostrel/store/reducers.hpp"
#include "slice_test_support.hpp"

namespace ostrel::store {
namespace {

using test::command;

// Handles the command against the root and returns the patches (failing the test on an error).
Patches handle(const Root& root, const GenericCommand& c) {
  Patches patches;
  auto result = root_handle_command(root, c, patches);
  // The message after the check is evaluated on failure alone, so error() is not read from a
  // successful result.
  EXPECT_TRUE(result.has_value()) << result.error().message;
  return patches;
}

// Gives typed access to a patch's content. The returned reference points into the given patch,
// which must outlive its use.
template <class P>
const P& patch_of(const GenericPatch& g) {
  const P* p = g.kind.get_if<P>();
  EXPECT_NE(p, nullptr) << debug_text(g);
  // EXPECT_NE does not stop the test, so a patch of another kind still needs something to return.
  // It is static because the reference outlives this call.
  static const P none{};
  return p ? *p : none;
}

// Larger nodes are compared through their printed text, which pins many defaults at once. A
// changed default, field name or field order in that text has to be repeated here.
TEST(StoreNew, DefaultsOfEveryNode) {
  const Root root = store_new();
  EXPECT_TRUE(root.projects.empty());
  EXPECT_TRUE(root.project_loading_sessions.empty());
  EXPECT_TRUE(root.running_tasks.empty());
  EXPECT_FALSE(root.logs_dialog || root.rename_project_dialog || root.disk_stats || root.changelog_dialog);
  EXPECT_EQ(root.recorder.status.kind(), RecorderStatus::Kind::Initializing);
  EXPECT_FALSE(root.recorder.active_target || root.recorder.active_take || root.recorder.main_preview_source ||
               root.recorder.countdown);
  EXPECT_TRUE(root.capture == Capture{});
  EXPECT_EQ(root.teleprompter.font_size, 16.0);
  EXPECT_EQ(debug_text(root.player),
            "Player { session_id: \"\", time: 0.0, duration: 0.0, playback_speed: 1.0, status: Idle }");
  EXPECT_FALSE(root.windows.recorder_window || root.windows.teleprompter_window);
  EXPECT_EQ(debug_text(root.feedback_reporting), "FeedbackReporting { is_dialog_open: false, draft: None, status: None }");
  EXPECT_EQ(debug_text(root.settings),
            "Settings { loaded: false, show_timeline_diagnostics: false, use_source_timestamps_synchronization: true, "
            "playback_quality: Faster, teleprompter_transparency: None, preferred_video_encoder: HardwareLegacy, "
            "preserve_original_cursor: false, show_screen_capture_overlay: true, enable_preview_snapping: true, "
            "enable_timeline_snapping: true, export_video_resolution_multiplier: None, export_video_fps: None, "
            "mirror_camera_recording: true, audio_output_device_override: None, "
            "enable_retained_native_video_samples: true, show_recorder_source_chips: true, "
            "enable_screen_capture_refresh: true, countdown_sound: Some(Sticks), win32_use_hardware_decoding: true, "
            "disable_windows_native_audio_dsp: false, favorite_layout_presets: [], favorite_captions_presets: [], "
            "transcribe_clips_automatically: false, override_projects_dir: None, "
            "enable_enhance_voice_by_default: true, enable_bluetooth_microphone_sync_adjustment: true, "
            "source_sync_adjustments: [], source_rotations: [], transcription_languages: [], "
            "transcription_model: None }");
}

TEST(StoreNew, ApplicationDefaults) {
  const App app = app_new();
  EXPECT_EQ(app.active_screen.kind(), ActiveScreen::Kind::NewProject);
  EXPECT_EQ(app.recent_projects.status.kind(), RecentProjectsStatus::Kind::Loading);
  EXPECT_EQ(debug_text(app.permissions),
            "Permissions { loaded: false, has_camera_permission: Denied, has_microphone_permission: Denied, "
            "has_accessibility_permission: Denied, has_screen_capture_permission: Denied, "
            "has_system_sound_permission: Denied }");
  EXPECT_TRUE(app.activity == Activity{});
  EXPECT_TRUE(app.sources.empty() && app.notifications.empty() && app.advices.empty() && app.framebuffers.empty());
  EXPECT_FALSE(app.wizard_dialog || app.override_projects_dir_validation_error);

  // Stops the test on a wrong count, because entries 9 and 3 are read by index further down.
  ASSERT_EQ(app.builtin_layout_presets.size(), 12u);
  ASSERT_EQ(app.builtin_captions_presets.size(), 6u);
  // Counts the side layouts that carry a main size. Exactly one does, and the text check below
  // shows it is entry 9, with a fixed ratio of 0.7; a preset inserted before it would shift that
  // index.
  int sized = 0;
  for (const LayoutKind& preset : app.builtin_layout_presets)
    if (const auto* side = preset.get_if<LayoutKind::Side>(); side && side->main_size) ++sized;
  EXPECT_EQ(sized, 1);
  EXPECT_EQ(debug_text(app.builtin_layout_presets[9]),
            "Side { main_source: LayoutSource { content_kind: Some(Screen), layer_index: 0 }, main_size: "
            "Some(Fixed { ratio: 0.7 }), side_source: LayoutSource { content_kind: Some(Camera), layer_index: 0 } }");
  EXPECT_EQ(app.builtin_captions_presets[3].font_families,
            (std::vector<std::string>{"Arial Black", "Arial", "sans-serif"}));

  // Each call builds its own values.
  App other = app_new();
  // Equality is checked before other is changed. Clearing its captions presets must then leave the
  // six in app, which would fail if the two shared one list.
  EXPECT_TRUE(other == app);
  other.builtin_captions_presets.clear();
  EXPECT_EQ(app.builtin_captions_presets.size(), 6u);
}

// These commands are answered at the root: they write a patch with the root scope, and a dialog
// command does so without looking at whether the dialog is open. Removing by id differs, as an
// unknown id writes nothing.
TEST(RootHandleCommand, RootLevelCommandsWriteOneRootPatch) {
  const Root root = test::fixture_root();

  auto logs = handle(root, command(cmd::LogsDialogOpen{std::string("session")}));
  // An ASSERT, so that a missing patch ends the test before the first one is read by index.
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].scope == Scope(RootScope{}));
  EXPECT_EQ(patch_of<RootPatch>(logs[0]).logs_dialog.value().session_id, "session");

  // Closing a dialog that is not open still writes the patch.
  auto closed = handle(root, command(cmd::LogsDialogClose{}));
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(patch_of<RootPatch>(closed[0]).logs_dialog.is_cleared());

  // ProjectClose carries no id of its own; the project to remove is taken from the command's
  // scope.
  auto close = handle(root, command(cmd::ProjectClose{}, ProjectScope{"p"}));
  ASSERT_EQ(close.size(), 1u);
  EXPECT_EQ(patch_of<RootPatch>(close[0]).projects_mremove, std::vector<std::string>{"p"});

  // Closing what is not there writes nothing, and still succeeds.
  EXPECT_TRUE(handle(root, command(cmd::ProjectClose{}, ProjectScope{"gone"})).empty());
  EXPECT_TRUE(handle(root, command(cmd::ProjectLoadingSessionClose{}, ProjectLoadingSessionScope{"gone"})).empty());
  EXPECT_TRUE(handle(root, command(cmd::RunningTaskRemove{"gone"})).empty());

  // Creating a project under an open id replaces the open one when applied.
  Project replacement;
  // The fixture already has a project p open, so applying the patch has to overwrite it and not
  // add a second one.
  replacement.id = "p";
  replacement.name = "Replacement";
  auto create = handle(root, command(cmd::ProjectCreate{replacement}));
  // The root patch, then the application's, which shows the new project.
  ASSERT_EQ(create.size(), 2u);
  EXPECT_EQ(create[0].kind.kind(), PatchKind::Kind::Root);
  EXPECT_EQ(create[1].kind.kind(), PatchKind::Kind::App);
  // Works on a copy, as the fixture root is const, and applies the root patch alone, which is
  // enough to replace the project.
  Root applied = root;
  ASSERT_TRUE(apply_generic_patch(applied, create[0]).has_value());
  EXPECT_EQ(applied.projects.at("p").name, "Replacement");

  // The settings are replaced whole.
  Settings settings = store_new().settings;
  settings.loaded = true;
  // Empties a setting that is filled by default. It must arrive empty, since the patch holds the
  // complete settings and not a list of changes.
  settings.countdown_sound = std::nullopt;
  auto update = handle(root, command(cmd::SettingsUpdate{settings}));
  ASSERT_EQ(update.size(), 1u);
  EXPECT_TRUE(patch_of<RootPatch>(update[0]).settings == settings);
}

// A close command with the wrong scope, or with none given, fails before anything is written and
// before the slices are asked.
TEST(RootHandleCommand, ClosingNeedsAScopeOfItsKind) {
  const Root root = test::fixture_root();
  struct Case {
    GenericCommand command;
    const char* error;
  };
  const Case cases[] = {
      {command(cmd::ProjectClose{}, SceneScope{"p", "s"}), "Expected a project scope"},
      {command(cmd::ProjectClose{}), "Expected a project scope"},
      {command(cmd::ProjectLoadingSessionClose{}, ProjectScope{"p"}), "Expected a project loading session scope"},
  };
  for (const Case& c : cases) {
    Patches patches;
    bool dispatched = false;
    // The dispatcher is a lambda without captures, which can still reach a static variable, so it
    // reports back through this pointer.
    static bool* seen;
    // Set anew for each row, because the static pointer outlives the row while the flag it points
    // to does not.
    seen = &dispatched;
    auto result = root_handle_command(root, c.command, patches, [](const Root&, const GenericCommand&, Patches&) {
      *seen = true;
      return ReduceResult{};
    });
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message, c.error);
    EXPECT_TRUE(patches.empty());
    EXPECT_FALSE(dispatched);
  }
}

TEST(RootHandleCommand, TheRootPatchComesBeforeTheSlicesPatches) {
  const Root root = test::fixture_root();
  Patches patches;
  auto result = root_handle_command(root, command(cmd::DiskStatsUpdate{}), patches,
                                    [](const Root& r, const GenericCommand&, Patches& out) {
                                      static const TeleprompterScope scope;
                                      auto b = teleprompter_patch_builder_new(r.teleprompter, scope);
                                      teleprompter_patch_set_font_size(b, 1.0);
                                      // The builder collects the changes, and the commit is what
                                      // appends the patch to the list.
                                      commit_teleprompter_patch(b, out);
                                      return ReduceResult{};
                                    });
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].kind.kind(), PatchKind::Kind::Root);
  EXPECT_EQ(patches[1].kind.kind(), PatchKind::Kind::Teleprompter);
}

// Without a dispatcher argument the root passes commands on to its slices. The recorder commands
// here are sent without a scope, and the slice still addresses its patch to the recorder.
TEST(RootDispatch, RecorderTeleprompterPlayerAndSessions) {
  const Root root = test::fixture_root();

  auto countdown = handle(root, command(cmd::RecorderCountdownUpdate{std::nullopt}));
  ASSERT_EQ(countdown.size(), 1u);
  EXPECT_TRUE(countdown[0].scope == Scope(RecorderScope{}));
  EXPECT_TRUE(patch_of<RecorderPatch>(countdown[0]).countdown.is_cleared());

  auto status = handle(root, command(cmd::RecorderStatusUpdate{RecorderStatus::Recording{2.5}}));
  ASSERT_EQ(status.size(), 1u);
  EXPECT_EQ(debug_text(patch_of<RecorderPatch>(status[0]).status), "Some(Recording { time: 2.5 })");

  // The font size it already has is written again.
  auto font = handle(root, command(cmd::TeleprompterFontSizeUpdate{16.0}));
  ASSERT_EQ(font.size(), 1u);
  EXPECT_EQ(patch_of<TeleprompterPatch>(font[0]).font_size, 16.0);

  auto player = handle(root, command(cmd::PlayerUpdate{1.0, 8.0, 2.0, PlayerStatus::Playing}));
  ASSERT_EQ(player.size(), 1u);
  // In a patch None means that the field is not written: the update sets time, duration, speed and
  // status and leaves the session id as it is.
  EXPECT_EQ(debug_text(patch_of<PlayerPatch>(player[0])),
            "PlayerPatch { session_id: None, time: Some(1.0), duration: Some(8.0), playback_speed: Some(2.0), "
            "status: Some(Playing) }");

  const ProjectLoadingSessionStatus failed = ProjectLoadingSessionStatus::Error{"no disk"};
  // The session is found through the command's scope. The fixture has ls, while gone matches
  // nothing, so the second call below succeeds with no patches.
  auto session = handle(root, command(cmd::ProjectLoadingSessionStatusUpdate{failed}, ProjectLoadingSessionScope{"ls"}));
  ASSERT_EQ(session.size(), 1u);
  EXPECT_TRUE(session[0].scope == Scope(ProjectLoadingSessionScope{"ls"}));
  EXPECT_TRUE(patch_of<ProjectLoadingSessionPatch>(session[0]).status == failed);
  EXPECT_TRUE(
      handle(root, command(cmd::ProjectLoadingSessionStatusUpdate{failed}, ProjectLoadingSessionScope{"gone"})).empty());
}

}  // namespace
}  // namespace ostrel::store
