// Applying node patches: what each kind of entry does to its node, the inverse it records, and
// that the inverse undoes the patch exactly (and the inverse's own inverse redoes it).
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/patches.hpp"

namespace ostrel::store {
namespace {

using Strings = std::vector<std::string>;
using Inserts = std::vector<std::pair<std::uint32_t, std::string>>;
using Indexes = std::vector<std::uint32_t>;

// Applies the patch, checks that it was left as it was, then undoes it with its inverse and
// redoes it with the inverse's inverse, which leaves the node as the patch made it. Returns the
// inverse.
template <class Node, class Patch>
Patch apply_undo_redo(Node& node, const Patch& patch) {
  // Copies, not references, because node is changed in place three times below.
  const Node before = node;
  const Patch copy = patch;
  // The patch is applied once for the caller; the two further applications only test the inverse.
  Patch inverse = apply_patch(node, patch);
  EXPECT_EQ(patch, copy) << "the applier changed the patch";
  const Node after = node;
  // Undoing returns the inverse of the inverse, which has to lead back to the patched state.
  Patch redo = apply_patch(node, inverse);
  EXPECT_TRUE(node == before) << "undo: " << json::to_text(node) << "\nwanted: " << json::to_text(before);
  apply_patch(node, redo);
  EXPECT_TRUE(node == after) << "redo: " << json::to_text(node) << "\nwanted: " << json::to_text(after);
  // Puts the patched state back even when the redo check has failed, so the caller's own
  // expectations still look at the result of the patch.
  node = after;
  return inverse;
}

// One row gives the list, the entries of the patch, the list expected afterwards and the expected
// inverse. An insert is an index with an item; a removal is an index alone.
struct ListCase {
  const char* name;
  Strings initial;
  Inserts linsert;
  Indexes lremove;
  Strings lappend;
  // Unset and empty differ: without a value the list is left to the operations, while an empty
  // list replaces it.
  std::optional<Strings> whole;
  Strings after;
  // What the inverse holds.
  Inserts inverse_linsert;
  // Positions that the patch's own inserts and appends took, which the undo has to remove again.
  Indexes inverse_lremove;
  // Set when the old list is kept as a whole; in these cases the two index lists of the inverse
  // are then empty.
  std::optional<Strings> inverse_whole;
};

// Inserts come first, then removals, then appends, and the whole list last. Each index refers to
// the list as it stands at that step: inserting n at 0 into a, b, c gives n, a, b, c, so removal 2
// takes b and not c. The inverse runs in the same order, which means it first puts removed items
// back and then removes the added ones.
TEST(PatchInverse, ListOperations) {
  // Of two removals in these cases, the later entry takes effect first. {0, 2} on a, b, c, d takes
  // c and then a, leaving b, d; the inverse {0, a}, {2, c} rebuilds it through a, b, d. {1, 1} on
  // a, b, c takes b, then c, so the inverse inserts c at 1 and b at 1. Removals combined with
  // appends, and patches with a whole list, store the old list instead of single steps.
  const ListCase cases[] = {
      {"inserts at 0 push earlier inserts up", {"x"}, {{0, "a"}, {0, "b"}}, {}, {}, {}, {"b", "a", "x"}, {},
       {0, 0}, {}},
      {"an insert at the length appends", {"x"}, {{1, "a"}}, {}, {}, {}, {"x", "a"}, {}, {1}, {}},
      {"a removal records the item at its index", {"a", "b", "c"}, {}, {1}, {}, {}, {"a", "c"}, {{1, "b"}}, {}, {}},
      {"appends record the indexes they took", {"a"}, {}, {}, {"p", "q"}, {}, {"a", "p", "q"}, {}, {1, 2}, {}},
      {"an insert and a removal", {"a", "b", "c"}, {{0, "n"}}, {2}, {}, {}, {"n", "a", "c"}, {{2, "b"}}, {0}, {}},
      {"several removals go back in reverse order", {"a", "b", "c", "d"}, {}, {0, 2}, {}, {}, {"b", "d"},
       {{0, "a"}, {2, "c"}}, {}, {}},
      {"repeated removal indexes", {"a", "b", "c"}, {}, {1, 1}, {}, {}, {"a"}, {{1, "c"}, {1, "b"}}, {}, {}},
      {"inserts with several removals", {"a", "b", "c"}, {{1, "n"}, {4, "m"}}, {0, 3}, {}, {}, {"n", "b", "m"},
       {{0, "a"}, {3, "c"}}, {1, 4}, {}},
      {"inserts and appends", {"a"}, {{0, "n"}}, {}, {"z"}, {}, {"n", "a", "z"}, {}, {0, 2}, {}},
      {"removals and appends undo as the whole old list", {"a", "b", "c"}, {}, {1}, {"z"}, {}, {"a", "c", "z"}, {},
       {}, Strings{"a", "b", "c"}},
      {"the whole list replaces what the operations leave", {"a", "b"}, {}, {}, {"z"}, Strings{"w"}, {"w"}, {}, {},
       Strings{"a", "b"}},
      {"inserts and a whole list", {"a"}, {{0, "n"}}, {}, {}, Strings{"w"}, {"w"}, {}, {}, Strings{"a"}},
      {"a whole list alone", {"a", "b"}, {}, {}, {}, Strings{}, {}, {}, {}, Strings{"a", "b"}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    Capture capture;
    capture.ready_sources = c.initial;
    CapturePatch patch;
    patch.ready_sources_linsert = c.linsert;
    patch.ready_sources_lremove = c.lremove;
    patch.ready_sources_lappend = c.lappend;
    // Assigned in each case; an empty optional leaves the field unset.
    patch.ready_sources = c.whole;
    // Undo and redo are checked inside the helper, so the lines below only compare the result and
    // the form of the inverse.
    const CapturePatch inverse = apply_undo_redo(capture, patch);
    EXPECT_EQ(capture.ready_sources, c.after);
    EXPECT_EQ(inverse.ready_sources_linsert, c.inverse_linsert);
    EXPECT_EQ(inverse.ready_sources_lremove, c.inverse_lremove);
    // No case expects appends in an inverse: items go back at their old index or with the whole
    // list.
    EXPECT_TRUE(inverse.ready_sources_lappend.empty());
    EXPECT_EQ(inverse.ready_sources, c.inverse_whole);
  }
}

// A bad index drops only its own entry. The rest of the patch still applies, and the inverse
// mentions only what was done.
TEST(PatchInverse, ListIndexesOutsideTheListAreSkippedWithAWarning) {
  // Has to exist before the patch is applied, to collect the warnings.
  log::Capture logs;
  Capture capture;
  capture.ready_sources = {"a"};
  CapturePatch patch;
  // The first insert makes the list n, a. Index 5 is then beyond its 2 items, and so is removal 9.
  // The highest index an insert may use is the length itself, which appends.
  patch.ready_sources_linsert = {{0, "n"}, {5, "m"}};
  patch.ready_sources_lremove = {9};
  const CapturePatch inverse = apply_undo_redo(capture, patch);
  EXPECT_EQ(capture.ready_sources, (Strings{"n", "a"}));
  // Only the insert at 0 took place. An entry for the skipped one would make the undo remove
  // something else.
  EXPECT_EQ(inverse.ready_sources_lremove, (Indexes{0}));
  EXPECT_TRUE(inverse.ready_sources_linsert.empty());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Skipped CapturePatch.ready_sources_linsert index 5: outside a list "
                                              "of 2 items"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Skipped CapturePatch.ready_sources_lremove index 9"));
}

// The tests use media to tell two clips with the same id apart.
Clip clip(std::string id, std::string media) {
  Clip c;
  c.id = std::move(id);
  c.media = std::move(media);
  return c;
}

// The map counterpart of the list rows. A whole map without a value leaves the field unset, while
// an empty one clears the map.
struct MapCase {
  const char* name;
  std::map<std::string, Clip> initial;
  std::optional<std::map<std::string, Clip>> whole;
  std::map<std::string, Clip> minsert;
  Strings mremove;
  std::map<std::string, Clip> after;
  std::optional<std::map<std::string, Clip>> inverse_whole;
  std::map<std::string, Clip> inverse_minsert;
  Strings inverse_mremove;
};

// For maps the whole value comes first, then inserts, then removals; for lists the whole value
// comes last. Starting from {a}, the whole map {b}, an insert of a2 and a removal of b give {b},
// then {a2, b}, then {a2}. The inverse is then just the old map {a}, as it covers the operations
// too.
TEST(PatchInverse, MapOperations) {
  // a and a2 share an id and differ in media, so a test can tell whether the old or the new item
  // came back.
  const Clip a = clip("a", "old"), a2 = clip("a", "new"), b = clip("b", "m");
  // For each id the inverse keeps the item held before the patch, not a state in between: a held a
  // that is replaced and then removed is recorded as the old a. A new b that is inserted and
  // removed leaves both an insert and a removal of b. Applied, the inverse inserts b and removes
  // it again, because removals run last, and the map stays empty.
  const MapCase cases[] = {
      {"inserting over a held id records the old item", {{"a", a}}, {}, {{"a", a2}}, {}, {{"a", a2}}, {},
       {{"a", a}}, {}},
      {"inserting a new id records its removal", {}, {}, {{"b", b}}, {}, {{"b", b}}, {}, {}, {"b"}},
      {"removing an absent id records nothing", {{"a", a}}, {}, {}, {"x"}, {{"a", a}}, {}, {}, {}},
      {"an id removed twice is recorded once", {{"a", a}, {"b", b}}, {}, {}, {"a", "a"}, {{"b", b}}, {},
       {{"a", a}}, {}},
      {"a held id inserted and removed comes back with its old item", {{"a", a}}, {}, {{"a", a2}}, {"a"}, {}, {},
       {{"a", a}}, {}},
      {"a new id inserted and removed", {}, {}, {{"b", b}}, {"b"}, {}, {}, {{"b", b}}, {"b"}},
      {"the whole map first, then the operations on it", {{"a", a}}, std::map<std::string, Clip>{{"b", b}},
       {{"a", a2}}, {"b"}, {{"a", a2}}, std::map<std::string, Clip>{{"a", a}}, {}, {}},
      {"a whole map alone", {{"a", a}}, std::map<std::string, Clip>{}, {}, {}, {}, std::map<std::string, Clip>{{"a", a}},
       {}, {}},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.name);
    Take take;
    take.clips = c.initial;
    TakePatch patch;
    patch.clips = c.whole;
    patch.clips_minsert = c.minsert;
    patch.clips_mremove = c.mremove;
    const TakePatch inverse = apply_undo_redo(take, patch);
    EXPECT_EQ(take.clips, c.after);
    EXPECT_EQ(inverse.clips, c.inverse_whole);
    EXPECT_EQ(inverse.clips_minsert, c.inverse_minsert);
    EXPECT_EQ(inverse.clips_mremove, c.inverse_mremove);
  }
}

// An optional field of a patch has three states: unset leaves the node alone, cleared empties the
// field, and a value sets it. The inverse has to keep them apart.
TEST(PatchInverse, SetAndSetOrClearEntries) {
  Take take;
  take.name = "Take 1";
  take.started_at = 3.0;

  // A value equal to the held one still records an inverse that sets it again.
  TakePatch same;
  same.started_at = 3.0;
  TakePatch inverse = apply_undo_redo(take, same);
  EXPECT_EQ(inverse.started_at, 3.0);
  // The inverse counts as a change although applying it alters nothing, since the held value is
  // not compared.
  EXPECT_TRUE(take_patch_has_changes(inverse));

  // Cleared: the inverse sets the old value back.
  TakePatch clear;
  clear.name = std::nullopt;
  inverse = apply_undo_redo(take, clear);
  EXPECT_FALSE(take.name.has_value());
  EXPECT_TRUE(inverse.name.has_value());
  EXPECT_EQ(inverse.name.value(), "Take 1");

  // Cleared while empty: the inverse clears again (set to none, not unset).
  inverse = apply_undo_redo(take, clear);
  // The name was empty before and after. The inverse still says so explicitly, because the patch
  // did touch the field.
  EXPECT_TRUE(inverse.name.is_cleared());
  EXPECT_EQ(debug_text(inverse.name), "Some(None)");

  // Not set: the field stays and the inverse leaves it unset.
  TakePatch other;
  other.id = "t2";
  inverse = apply_undo_redo(take, other);
  // Unset prints as "None", cleared as "Some(None)"; the nesting in the text shows which of the
  // two it is.
  EXPECT_FALSE(inverse.name.is_set());
  EXPECT_EQ(debug_text(inverse.name), "None");
}

// The inverse of an empty patch is empty too, which the change tests report as no changes.
TEST(PatchInverse, EmptyPatchesChangeNothing) {
  Root root;
  // Without some content, a patch that wrongly reset the node to its defaults would go unnoticed.
  root.app.audio_output_devices.push_back(AudioOutputDevice{"d", "Speakers", true});
  const Root before = root;
  const RootPatch root_inverse = apply_root_patch(root, RootPatch{});
  EXPECT_FALSE(root_patch_has_changes(root_inverse));
  const AppPatch app_inverse = apply_app_patch(root.app, AppPatch{});
  EXPECT_FALSE(app_patch_has_changes(app_inverse));
  const SettingsPatch settings_inverse = apply_settings_patch(root.settings, SettingsPatch{});
  EXPECT_FALSE(settings_patch_has_changes(settings_inverse));
  EXPECT_TRUE(root == before);
}

// The change test reads the patch alone and knows nothing of the node. A clear, an empty whole map
// and the removal of an absent id all count.
TEST(PatchInverse, ChangeTestsCountEveryEntry) {
  EXPECT_FALSE(project_patch_has_changes(ProjectPatch{}));
  ProjectPatch cleared;
  cleared.crop_dialog = std::nullopt;
  EXPECT_TRUE(project_patch_has_changes(cleared));
  SceneTimelinePatch remove_absent;
  remove_absent.segments_mremove = {"missing"};
  EXPECT_TRUE(scene_timeline_patch_has_changes(remove_absent));
  SceneTimeline timeline;
  // The timeline holds no "missing", so applying the patch does nothing and the inverse comes out
  // empty, although the patch itself had an entry.
  EXPECT_FALSE(scene_timeline_patch_has_changes(apply_scene_timeline_patch(timeline, remove_absent)));
  ProjectPatch empty_whole;
  empty_whole.wallpapers = std::map<std::string, Wallpaper>{};
  EXPECT_TRUE(project_patch_has_changes(empty_whole));
  ProjectPatch last;
  last.wallpapers_mremove = {"w"};
  EXPECT_TRUE(project_patch_has_changes(last));
}

// Replaced or removed nodes are stored in the inverse with everything below them. The project is
// built with a scene, a take, a clip and a timeline segment, so a level lost on the way back would
// show in the comparison.
TEST(PatchInverse, WholeNodesAndMapItemsComeBackWhole) {
  Root root;
  Project project;
  project.id = "p";
  Scene scene;
  scene.id = "s";
  scene.name = "Intro";
  Take take;
  take.id = "t";
  take.clips.emplace("c", clip("c", "m"));
  scene.takes.emplace("t", take);
  SceneTimelineSegment segment;
  segment.id = "seg";
  // Given a kind with its own values, so that the last part can check that these come back and not
  // just the type of the kind.
  segment.kind = SceneTimelineSegmentKind::ScreenBlur{ScreenBlur{0.1, 0.2, 0.3, 0.4, ScreenBlurKind::Grainy}};
  scene.timeline.segments.emplace("seg", segment);
  project.scenes.emplace("s", scene);
  root.projects.emplace("p", project);
  root.app.audio_output_devices = {{"a", "A", false}, {"b", "B", true}, {"c", "C", false}};

  // A removed project moves into the inverse whole.
  Root removed = root;
  RootPatch remove;
  remove.projects_mremove = {"p"};
  RootPatch inverse = apply_undo_redo(removed, remove);
  // Asserted before at() is used on the same key.
  ASSERT_EQ(inverse.projects_minsert.count("p"), 1u);
  EXPECT_TRUE(inverse.projects_minsert.at("p") == project);

  // The whole application node is replaced and comes back.
  Root replaced = root;
  RootPatch app;
  // A default App has none of the three devices, so they can only return through the inverse.
  app.app = App{};
  inverse = apply_undo_redo(replaced, app);
  ASSERT_TRUE(inverse.app.has_value());
  EXPECT_EQ(inverse.app->audio_output_devices.size(), 3u);

  // Two devices appended onto three: the inverse removes indexes 3 and 4.
  App devices_node = root.app;
  AppPatch devices;
  devices.audio_output_devices_lappend = {{"d", "D", false}, {"e", "E", false}};
  const AppPatch app_inverse = apply_undo_redo(devices_node, devices);
  EXPECT_EQ(app_inverse.audio_output_devices_lremove, (Indexes{3, 4}));

  // A scene's whole timeline, and a segment's whole kind.
  Scene held = root.projects.at("p").scenes.at("s");
  ScenePatch empty_timeline;
  empty_timeline.timeline = SceneTimeline{};
  const ScenePatch scene_inverse = apply_undo_redo(held, empty_timeline);
  ASSERT_TRUE(scene_inverse.timeline.has_value());
  // The new timeline is empty; the one segment counted here is from the old one.
  EXPECT_EQ(scene_inverse.timeline->segments.size(), 1u);

  SceneTimelineSegment seg = segment;
  SceneTimelineSegmentPatch kind;
  kind.kind = SceneTimelineSegmentKind::Layout{};
  const SceneTimelineSegmentPatch seg_inverse = apply_undo_redo(seg, kind);
  EXPECT_TRUE(seg_inverse.kind == segment.kind);
}

// Samples of further node types, one for each sort of entry: a plain set, a clear, appends to a
// list and a whole list.
TEST(PatchInverse, OtherNodesFollowTheSameScheme) {
  Player player;
  player.time = 1.5;
  player.duration = 9.0;
  PlayerPatch time;
  time.time = 4.0;
  const PlayerPatch player_inverse = apply_undo_redo(player, time);
  EXPECT_EQ(player_inverse.time, 1.5);
  // The player held a duration of 9, but the patch did not set it, so the inverse leaves it out.
  EXPECT_FALSE(player_inverse.duration.has_value());

  Recorder recorder;
  recorder.active_target = RecorderTarget{};
  RecorderPatch clear_target;
  clear_target.active_target = std::nullopt;
  const RecorderPatch recorder_inverse = apply_undo_redo(recorder, clear_target);
  EXPECT_FALSE(recorder.active_target.has_value());
  // The target was set before the clear, so the inverse holds it as a value.
  EXPECT_TRUE(recorder_inverse.active_target.has_value());

  Capture capture;
  CapturePatch errors;
  errors.errors_lappend = {CaptureError{}, CaptureError{}};
  const CapturePatch capture_inverse = apply_undo_redo(capture, errors);
  EXPECT_EQ(capture.errors.size(), 2u);
  // The list was empty, so the two appended errors took the indexes 0 and 1.
  EXPECT_EQ(capture_inverse.errors_lremove, (Indexes{0, 1}));

  RecentProjects recent;
  RecentProjectsPatch loaded;
  loaded.status = RecentProjectsStatus::Loaded{};
  loaded.projects = std::vector<RecentProject>{RecentProject{"p", "P", "/tmp/p", 1.0}};
  const RecentProjectsPatch recent_inverse = apply_undo_redo(recent, loaded);
  EXPECT_TRUE(recent_inverse.status.has_value());
  // The list was empty before the patch, so the inverse holds an empty list. An unset field would
  // not compare equal, and would leave the loaded project in place on undo.
  EXPECT_EQ(recent_inverse.projects, std::vector<RecentProject>{});
}

}  // namespace
}  // namespace ostrel::store
