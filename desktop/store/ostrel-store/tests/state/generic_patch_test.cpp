// Applying a patch by its kind and scope: which node it reaches, and when it reaches none.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/json.hpp"
#include "state_fixture.hpp"

namespace ostrel::store {
namespace {

using test::generic;

// One patch and whether it should reach a node. The flag drives both checks: that an inverse is
// returned and that the root differs afterwards.
struct RoutingCase {
  const char* name;
  GenericPatch patch;
  bool applies;
};

// Patches that change one field of their node, so that reaching the node shows in the root.
RecorderPatch recorder_ready() {
  // The value has to differ from the one in the fixture. If they were equal, the patch would apply
  // but the root would compare as unchanged, and the case would fail. The same holds for each
  // helper below.
  RecorderPatch p;
  p.status = RecorderStatus::Ready{};
  return p;
}
SettingsPatch settings_loaded() {
  SettingsPatch p;
  p.loaded = true;
  return p;
}
NotificationPatch notification_closed() {
  NotificationPatch p;
  p.closed = true;
  return p;
}
ProjectPatch project_renamed() {
  ProjectPatch p;
  p.name = "Renamed";
  return p;
}
// Changes the name and leaves the id alone, which lets the later tests use it to probe whether a
// scene can still be found under its key.
ScenePatch scene_renamed() {
  ScenePatch p;
  p.name = std::string("Renamed");
  return p;
}
TakePatch take_ended() {
  TakePatch p;
  p.ended_at = 20.0;
  return p;
}
ClipPatch clip_moved() {
  ClipPatch p;
  p.start_offset = 1.0;
  return p;
}
MediaPatch media_moved() {
  MediaPatch p;
  p.location = std::string("/tmp/m.mov");
  return p;
}
WallpaperPatch wallpaper_path() {
  WallpaperPatch p;
  p.high_res_path = std::string("/tmp/w.png");
  return p;
}
// Targets the segment "seg" in the fixture's scene, so its scope needs three ids: project, scene
// and segment.
SceneTimelineSegmentPatch segment_edited() {
  SceneTimelineSegmentPatch p;
  p.edited = true;
  return p;
}
ProjectSourcePatch source_enabled() {
  ProjectSourcePatch p;
  p.enabled = true;
  return p;
}
SourcePatch app_source_default() {
  SourcePatch p;
  p.is_default = true;
  return p;
}
ProjectLoadingSessionPatch session_failed() {
  ProjectLoadingSessionPatch p;
  p.status = ProjectLoadingSessionStatus::Error{"x"};
  return p;
}
PlaybackPatch playback_time() {
  PlaybackPatch p;
  p.time = 3.0;
  return p;
}
RenderTargetPatch render_width() {
  RenderTargetPatch p;
  p.width = 640;
  return p;
}
// The project timeline exists once per project and needs no id of its own, unlike the scene
// timeline's segments.
ProjectTimelinePatch cursor_size() {
  ProjectTimelinePatch p;
  p.cursor_size_factor = 2.0;
  return p;
}
ProjectBackgroundPatch background() {
  ProjectBackgroundPatch p;
  p.main_kind = BackgroundKind::Media{std::nullopt};
  return p;
}
// Setting the whole map to an empty one is a change: it removes the segments the scene holds.
// Leaving the field unset would keep them.
SceneTimelinePatch timeline_cleared() {
  SceneTimelinePatch p;
  p.segments = std::map<std::string, SceneTimelineSegment>{};
  return p;
}

// Each case is applied, compared and then undone with its own inverse, so it checks the routing
// forward and back.
TEST(ApplyGenericPatch, FindsTheNodeByKindAndScope) {
  // A node that exists once ignores the scope. A keyed node needs a scope that carries the ids on
  // its path, and a deeper scope will do for an ancestor: ClipScope{"s", "x", "y", "p"} names a
  // missing take x, yet a scene patch applies because only p and s matter to it. A shallower scope
  // does not: a take patch with SceneScope{"p", "s"} has no take id. Ids count by their role, so
  // the "p" in SourceScope{"p"} is a source and finds no project.
  const RoutingCase cases[] = {
      {"a node that exists once ignores its scope", generic(recorder_ready(), NotificationScope{"n"}), true},
      {"settings with a project scope", generic(settings_loaded(), ProjectScope{"p"}), true},
      {"a notification needs a notification scope", generic(notification_closed(), AppScope{}), false},
      {"a notification that exists", generic(notification_closed(), NotificationScope{"n"}), true},
      {"a notification that does not exist", generic(notification_closed(), NotificationScope{"x"}), false},
      {"a project patch with a root scope", generic(project_renamed(), RootScope{}), false},
      {"a project patch with a scene scope", generic(project_renamed(), SceneScope{"p", "s"}), true},
      {"a project that is not open", generic(project_renamed(), ProjectScope{"x"}), false},
      {"a scene patch with a clip scope of a missing take", generic(scene_renamed(), ClipScope{"s", "x", "y", "p"}),
       true},
      {"a scene that does not exist", generic(scene_renamed(), SceneScope{"p", "x"}), false},
      {"a scene timeline with a segment scope", generic(timeline_cleared(), SceneTimelineSegmentScope{"p", "s", "x"}),
       true},
      {"a take with its own scope", generic(take_ended(), TakeScope{"p", "s", "t"}), true},
      {"a take with a scene scope", generic(take_ended(), SceneScope{"p", "s"}), false},
      {"a clip that exists", generic(clip_moved(), ClipScope{"s", "t", "c", "p"}), true},
      {"a clip that was removed", generic(clip_moved(), ClipScope{"s", "t", "gone", "p"}), false},
      {"a media with its scope", generic(media_moved(), MediaScope{"p", "m"}), true},
      {"a wallpaper patch with the scope of a media", generic(wallpaper_path(), MediaScope{"p", "m"}), false},
      {"a wallpaper with its scope", generic(wallpaper_path(), WallpaperScope{"w", "p"}), true},
      {"a segment with its scope", generic(segment_edited(), SceneTimelineSegmentScope{"p", "s", "seg"}), true},
      {"a segment with a scene scope", generic(segment_edited(), SceneScope{"p", "s"}), false},
      {"a project source with its scope", generic(source_enabled(), ProjectSourceScope{"ps", "p"}), true},
      {"an application source with its scope", generic(app_source_default(), SourceScope{"src"}), true},
      {"an application source with a project scope", generic(app_source_default(), ProjectScope{"p"}), false},
      {"a session that exists", generic(session_failed(), ProjectLoadingSessionScope{"ls"}), true},
      {"a session that was removed", generic(session_failed(), ProjectLoadingSessionScope{"x"}), false},
      {"playback by any project scope", generic(playback_time(), WallpaperScope{"missing", "p"}), true},
      {"render target by any project scope", generic(render_width(), MediaScope{"p", "missing"}), true},
      {"project timeline by any project scope", generic(cursor_size(), PlaybackScope{"p"}), true},
      {"background by any project scope", generic(background(), RenderTargetScope{"p"}), true},
      {"background without a project id", generic(background(), SourceScope{"p"}), false},
  };
  for (const RoutingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that a patch which failed to undo cannot spoil the next one.
    Root root = test::fixture_root();
    const Root before = root;
    const auto inverse = apply_generic_patch(root, c.patch);
    // An empty optional means that no node was found. It does not mean that the patch changed
    // nothing.
    EXPECT_EQ(inverse.has_value(), c.applies);
    // Guards both directions: a patch that misses its node must leave the whole root alone, and
    // one that reaches it must show.
    EXPECT_EQ(root == before, !c.applies);
    // Without an inverse there is nothing to undo, and the lines below would read an empty
    // optional.
    if (!inverse) continue;
    // The inverse keeps the scope and the kind of the patch, so it can be applied through the same
    // call and finds the same node.
    EXPECT_TRUE(inverse->scope == c.patch.scope);
    EXPECT_EQ(inverse->kind.kind(), c.patch.kind.kind());
    ASSERT_TRUE(apply_generic_patch(root, *inverse).has_value());
    // On a failure the root is printed as JSON, to show which field did not come back.
    EXPECT_TRUE(root == before) << json::to_text(root);
  }
}

// Covers nodes without a key, where the interest is in what the inverse holds rather than in
// finding the node.
TEST(ApplyGenericPatch, SmallNodesOfTheRootAndTheApplication) {
  Root root = test::fixture_root();
  // Gives the patch below something to clear.
  root.windows.recorder_window = WindowState{3, true};

  // A windows patch that sets nothing still gives an inverse, which sets nothing.
  auto nothing = apply_generic_patch(root, generic(WindowsPatch{}, WindowsScope{}));
  // The node was found, so there is an inverse, even though it has no entries.
  ASSERT_TRUE(nothing.has_value());
  EXPECT_FALSE(windows_patch_has_changes(*nothing->kind.get_if<WindowsPatch>()));

  WindowsPatch clear;
  // Assigning nullopt records "clear this field", which is different from not setting it as in the
  // empty patch above.
  clear.recorder_window = std::nullopt;
  auto restore = apply_generic_patch(root, generic(clear, WindowsScope{}));
  ASSERT_TRUE(restore.has_value());
  EXPECT_FALSE(root.windows.recorder_window.has_value());
  // The inverse of a clear is a set with the value that was held before.
  EXPECT_TRUE(restore->kind.get_if<WindowsPatch>()->recorder_window.value() == (WindowState{3, true}));

  TeleprompterPatch bigger;
  // The fixture holds 16, so the patch takes the size from 16 to 20 and its inverse carries 16.
  bigger.font_size = 20.0;
  auto back = apply_generic_patch(root, generic(bigger, TeleprompterScope{}));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->kind.get_if<TeleprompterPatch>()->font_size, 16.0);
  // Applying an inverse returns an inverse in turn. This one carries 20 again, which is how an
  // undo can be redone.
  auto again = apply_generic_patch(root, *back);
  EXPECT_EQ(root.teleprompter.font_size, 16.0);
  EXPECT_EQ(again->kind.get_if<TeleprompterPatch>()->font_size, 20.0);

  // Permissions are patched directly, although they sit inside the application node; no
  // application patch is involved.
  PermissionsPatch granted;
  granted.has_camera_permission = PermissionStatus::Granted;
  ASSERT_TRUE(apply_generic_patch(root, generic(granted, PermissionsScope{})).has_value());
  EXPECT_EQ(root.app.permissions.has_camera_permission, PermissionStatus::Granted);
}

// Nodes are found by their map key, not by their id field. A patch may change the id, and the
// entry does not move in its map.
TEST(ApplyGenericPatch, AnIdFieldChangesButTheKeyStays) {
  Root root = test::fixture_root();
  NotificationPatch rename;
  rename.id = "other";
  auto inverse = apply_generic_patch(root, generic(rename, NotificationScope{"n"}));
  ASSERT_TRUE(inverse.has_value());
  // Asserted first because at() below would throw if the entry had moved to the key "other".
  ASSERT_EQ(root.app.notifications.count("n"), 1u);
  EXPECT_EQ(root.app.notifications.at("n").id, "other");
  EXPECT_EQ(inverse->kind.get_if<NotificationPatch>()->id, "n");

  // The same for a scene, followed by a second patch through the old key. That one would return no
  // inverse if the scene were looked up by its new id.
  ScenePatch scene;
  scene.id = "renamed";
  ASSERT_TRUE(apply_generic_patch(root, generic(scene, SceneScope{"p", "s"})).has_value());
  // The next patch addressed by the old key still finds the scene.
  ASSERT_TRUE(apply_generic_patch(root, generic(scene_renamed(), SceneScope{"p", "s"})).has_value());
  // The second patch sets only the name, so the id from the first one is still there.
  EXPECT_EQ(root.projects.at("p").scenes.at("s").id, "renamed");
}

// A patch can arrive after the removal of its node. It then returns no inverse and leaves the root
// alone; it does not bring the scene back.
TEST(ApplyGenericPatch, APatchAfterItsNodeWasRemovedChangesNothing) {
  Root root = test::fixture_root();
  ProjectPatch remove;
  remove.scenes_mremove = {"s"};
  ASSERT_TRUE(apply_generic_patch(root, generic(remove, ProjectScope{"p"})).has_value());
  // Taken after the removal, so the comparison covers the late patch alone.
  const Root before = root;
  EXPECT_FALSE(apply_generic_patch(root, generic(scene_renamed(), SceneScope{"p", "s"})).has_value());
  EXPECT_TRUE(root == before);
}

}  // namespace
}  // namespace ostrel::store
