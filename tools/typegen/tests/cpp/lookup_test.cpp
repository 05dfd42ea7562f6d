// The node lookups generated from the node declarations: by scope, by path of ids, and the
// ids that a scope carries.
#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/gen/lookup.hpp"

namespace ostrel::store {
namespace {

// Two projects that use the same scene id, each with a take holding one clip; media, a
// project source, a segment and a wallpaper in the first; a notification, a capture source
// and a loading session at the top.
Root sample_root() {
  Root root;
  for (const char* pid : {"p1", "p2"}) {
    // operator[] inserts the project on first use. The references taken in this loop are used up
    // within the same turn and p1 is fetched anew afterwards, so none of them has to survive the
    // insertion of another project.
    Project& p = root.projects[pid];
    p.id = pid;
    p.name = std::string("Project ") + pid;
    Scene& scene = p.scenes["s1"];
    scene.id = "s1";
    scene.name = std::string("Scene of ") + pid;
    Take& take = scene.takes["t1"];
    take.id = "t1";
    take.clips["c1"].id = "c1";
    // t2 stays without clips, so a lookup of c1 under it reaches an existing take and must still
    // find nothing.
    scene.takes["t2"].id = "t2";
  }
  // What follows goes into p1 alone; asking for the same ids under p2 therefore has to miss.
  Project& p1 = root.projects["p1"];
  p1.medias["m1"].id = "m1";
  p1.sources["ps1"].id = "ps1";
  p1.wallpapers["w1"].id = "w1";
  p1.scenes["s1"].timeline.segments["g1"].id = "g1";
  p1.render_target.width = 1920;
  root.app.notifications["n1"].id = "n1";
  root.app.sources["src1"].id = "src1";
  root.project_loading_sessions["l1"].id = "l1";
  return root;
}

TEST(FindNode, EveryScopeFindsItsNodeOrNothing) {
  Root root = sample_root();
  // The same tree seen as const: lookups through view take the const form, while root still gives
  // the addresses to compare with.
  const Root& view = root;
  // Present: each returns the node inside this same tree.
  EXPECT_EQ(find_node(view, RootScope{}), &root);
  EXPECT_EQ(find_node(view, AppScope{}), &root.app);
  EXPECT_EQ(find_node(view, ActivityScope{}), &root.app.activity);
  EXPECT_EQ(find_node(view, RecorderScope{}), &root.recorder);
  // The operator[] on the right would insert an id that is missing, so these comparisons mean
  // something only for entries that sample_root has put in.
  EXPECT_EQ(find_node(view, NotificationScope{"n1"}), &root.app.notifications["n1"]);
  EXPECT_EQ(find_node(view, SourceScope{"src1"}), &root.app.sources["src1"]);
  EXPECT_EQ(find_node(view, ProjectLoadingSessionScope{"l1"}), &root.project_loading_sessions["l1"]);
  Project& p1 = root.projects["p1"];
  EXPECT_EQ(find_node(view, ProjectScope{"p1"}), &p1);
  EXPECT_EQ(find_node(view, SceneScope{"p1", "s1"}), &p1.scenes["s1"]);
  EXPECT_EQ(find_node(view, TakeScope{"p1", "s1", "t1"}), &p1.scenes["s1"].takes["t1"]);
  // The scopes do not share one field order: ClipScope ends with the project id, while SceneScope
  // and TakeScope begin with it. All ids are strings, so a swapped pair still compiles and merely
  // finds nothing.
  EXPECT_EQ(find_node(view, ClipScope{"s1", "t1", "c1", "p1"}), &p1.scenes["s1"].takes["t1"].clips["c1"]);
  EXPECT_EQ(find_node(view, MediaScope{"p1", "m1"}), &p1.medias["m1"]);
  EXPECT_EQ(find_node(view, SceneTimelineScope{"p1", "s1"}), &p1.scenes["s1"].timeline);
  EXPECT_EQ(find_node(view, SceneTimelineSegmentScope{"p1", "s1", "g1"}), &p1.scenes["s1"].timeline.segments["g1"]);
  EXPECT_EQ(find_node(view, ProjectSourceScope{"ps1", "p1"}), &p1.sources["ps1"]);
  // The timeline, its background, the playback and the render target are members of the project,
  // not map entries, so they are found whenever the project is.
  EXPECT_EQ(find_node(view, ProjectTimelineScope{"p1"}), &p1.timeline);
  EXPECT_EQ(find_node(view, ProjectBackgroundScope{"p1"}), &p1.timeline.background);
  EXPECT_EQ(find_node(view, PlaybackScope{"p1"}), &p1.playback);
  EXPECT_EQ(find_node(view, RenderTargetScope{"p1"}), &p1.render_target);
  EXPECT_EQ(find_node(view, WallpaperScope{"w1", "p1"}), &p1.wallpapers["w1"]);

  // Missing at one level or another, and exact matching only.
  EXPECT_EQ(find_node(view, NotificationScope{"n2"}), nullptr);
  EXPECT_EQ(find_node(view, ProjectScope{"P1"}), nullptr);
  EXPECT_EQ(find_node(view, ProjectScope{"p1 "}), nullptr);
  EXPECT_EQ(find_node(view, ProjectScope{""}), nullptr);
  // The next four rows break the path of one existing clip at a different level each: project,
  // scene, take and clip. A miss at any level gives null.
  EXPECT_EQ(find_node(view, ClipScope{"s1", "t1", "c1", "p3"}), nullptr);
  EXPECT_EQ(find_node(view, ClipScope{"s2", "t1", "c1", "p1"}), nullptr);
  EXPECT_EQ(find_node(view, ClipScope{"s1", "t2", "c1", "p1"}), nullptr);  // the clip of another take
  EXPECT_EQ(find_node(view, ClipScope{"s1", "t1", "c2", "p1"}), nullptr);
  EXPECT_EQ(find_node(view, MediaScope{"p2", "m1"}), nullptr);  // the media of another project
  // The timeline is a member of the scene, so a missing scene must give null and not an address
  // worked out from it.
  EXPECT_EQ(find_node(view, SceneTimelineScope{"p1", "s2"}), nullptr);
  EXPECT_EQ(find_node(view, ProjectBackgroundScope{"p3"}), nullptr);
  EXPECT_EQ(find_node(view, WallpaperScope{"w1", "p2"}), nullptr);

  // The mutable lookup reaches the same node and lets it change in place.
  static_assert(std::is_same_v<decltype(find_node(root, RenderTargetScope{"p1"})), RenderTarget*>);
  // The constness of the result follows that of the tree passed in, so a const tree cannot be
  // changed through the lookup.
  static_assert(std::is_same_v<decltype(find_node(view, RenderTargetScope{"p1"})), const RenderTarget*>);
  find_node(root, RenderTargetScope{"p1"})->width = 1280;
  EXPECT_EQ(root.projects["p1"].render_target.width, 1280);
  // Both projects hold a clip under these same ids. Only the project id tells them apart, so the
  // clip in p1 has to keep its offset of 0.0.
  find_node(root, ClipScope{"s1", "t1", "c1", "p2"})->start_offset = 2.0;
  EXPECT_EQ(root.projects["p2"].scenes["s1"].takes["t1"].clips["c1"].start_offset, 2.0);
  EXPECT_EQ(root.projects["p1"].scenes["s1"].takes["t1"].clips["c1"].start_offset, 0.0);
  EXPECT_EQ(find_node(root, TakeScope{"p1", "s1", "t3"}), nullptr);
}

TEST(FindNode, WholeScopesAreVisitedAsTheirNode) {
  Root root = sample_root();
  // Here the scope is the variant type and not a concrete scope, so the lookup has to choose the
  // node type at run time.
  struct Row {
    Scope scope;
    bool exists;
  };
  // The rows that miss do so for different reasons: an unknown id of its own (n9), an unknown
  // project (p9), a take without that clip (t2), and a source that only p1 holds (ps1).
  const Row rows[] = {
      {RootScope{}, true},
      {PlayerScope{}, true},
      {NotificationScope{"n1"}, true},
      {NotificationScope{"n9"}, false},
      {ProjectScope{"p2"}, true},
      {TakeScope{"p2", "s1", "t2"}, true},
      {TakeScope{"p9", "s1", "t2"}, false},
      {ClipScope{"s1", "t1", "c1", "p1"}, true},
      {ClipScope{"s1", "t2", "c1", "p1"}, false},
      {ProjectSourceScope{"ps1", "p2"}, false},
      {SceneTimelineSegmentScope{"p1", "s1", "g1"}, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(node_exists(root, row.scope), row.exists) << debug_text(row.scope);
  }

  // The visitor gets the node with its own type.
  std::string seen;
  // The generic lambda is compiled for each node type the visitor may hand it, so the if constexpr
  // is needed: it drops the body for types that are not a Scene. decltype(node) is a reference,
  // and remove_cvref_t strips it before the comparison.
  EXPECT_TRUE(visit_node(root, Scope(SceneScope{"p2", "s1"}), [&](auto& node) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node)>, Scene>) seen = *node.name;
  }));
  EXPECT_EQ(seen, "Scene of p2");
  EXPECT_TRUE(visit_node(root, Scope(PlaybackScope{"p1"}), [](auto& node) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(node)>, Playback>) node.time = 4.0;
  }));
  EXPECT_EQ(root.projects["p1"].playback.time, 4.0);
  bool called = false;
  // m1 belongs to p1, so nothing is found under p2: the visit returns false and the callback does
  // not run. std::as_const selects the const form, hence the const parameter.
  EXPECT_FALSE(visit_node(std::as_const(root), Scope(MediaScope{"p2", "m1"}), [&](const auto&) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(ScopeIds, EachScopeCarriesTheIdsOfItsPath) {
  const Scope clip = ClipScope{"s1", "t1", "c1", "p1"};
  // Asserted before the dereference, since the id functions return null for a scope that carries
  // no such id.
  ASSERT_NE(project_id_of_scope(clip), nullptr);
  EXPECT_EQ(*project_id_of_scope(clip), "p1");
  // The result points into the scope itself and is no copy, so it is good only as long as that
  // scope lives and keeps its variant.
  EXPECT_EQ(project_id_of_scope(clip), &std::get<ClipScope>(clip.value).project_id);
  EXPECT_EQ(*scene_id_of_scope(clip), "s1");
  EXPECT_EQ(*take_id_of_scope(clip), "t1");
  EXPECT_EQ(*clip_id_of_scope(clip), "c1");
  EXPECT_EQ(media_id_of_scope(clip), nullptr);

  // Which variants carry a project id and a scene id.
  int with_project = 0;
  int with_scene = 0;
  // The order matters, because the checks at the end pick entries by index: 7 is the notification,
  // 21 the capture source and 22 the project source.
  std::vector<Scope> all = {
      RootScope{},          AppScope{},           SettingsScope{},          WindowsScope{},
      ActivityScope{},      PermissionsScope{},   RecentProjectsScope{},    NotificationScope{"n"},
      RecorderScope{},      TeleprompterScope{},  CaptureScope{},           PlayerScope{},
      FeedbackReportingScope{}, ProjectLoadingSessionScope{"l"}, ProjectScope{"p"}, SceneScope{"p", "s"},
      TakeScope{"p", "s", "t"}, ClipScope{"s", "t", "c", "p"}, MediaScope{"p", "m"}, SceneTimelineScope{"p", "s"},
      SceneTimelineSegmentScope{"p", "s", "g"}, SourceScope{"x"}, ProjectSourceScope{"ps", "p"},
      ProjectTimelineScope{"p"}, ProjectBackgroundScope{"p"}, PlaybackScope{"p"}, RenderTargetScope{"p"},
      WallpaperScope{"w", "p"},
  };
  // Guards those indices. The list is kept by hand, so a new scope variant has to be added here
  // and to the counts below.
  ASSERT_EQ(all.size(), 28u);
  for (const Scope& s : all) {
    if (const std::string* id = project_id_of_scope(s)) {
      ++with_project;
      // The ids in the list differ by role, such as "p" for the project and "ps" for its source,
      // so returning the wrong field would show here.
      EXPECT_EQ(*id, "p");
    }
    if (const std::string* id = scene_id_of_scope(s)) {
      ++with_scene;
      EXPECT_EQ(*id, "s");
    }
  }
  // Seven from ProjectScope through SceneTimelineSegmentScope and six from ProjectSourceScope to
  // the end make 13. The five with a scene id are the scene, take, clip, scene timeline and
  // segment.
  EXPECT_EQ(with_project, 13);
  EXPECT_EQ(with_scene, 5);
  EXPECT_EQ(*notification_id_of_scope(all[7]), "n");
  EXPECT_EQ(*source_id_of_scope(all[21]), "x");
  EXPECT_EQ(source_id_of_scope(all[22]), nullptr);  // a project source is not a capture source
}

TEST(PathLookups, WalkTheMapsLevelByLevel) {
  Root root = sample_root();
  const Root& view = root;
  Project& p1 = root.projects["p1"];
  Project& p2 = root.projects["p2"];
  // From the root.
  EXPECT_EQ(root_get_project(view, "p2"), &p2);
  EXPECT_EQ(root_get_project(view, "p3"), nullptr);
  EXPECT_EQ(root_get_scene(view, "p1", "s1"), &p1.scenes["s1"]);
  EXPECT_EQ(root_get_scene(view, "p2", "s1"), &p2.scenes["s1"]);  // same scene id, other project
  EXPECT_EQ(*root_get_scene(view, "p2", "s1")->name, "Scene of p2");
  EXPECT_EQ(root_get_take(view, "p1", "s1", "t2"), &p1.scenes["s1"].takes["t2"]);
  // The walk ends at the first level that is missing: there is no p3, so s1 and t1 are not looked
  // up elsewhere.
  EXPECT_EQ(root_get_take(view, "p3", "s1", "t1"), nullptr);
  EXPECT_EQ(root_get_media(view, "p1", "m1"), &p1.medias["m1"]);
  EXPECT_EQ(root_get_media(view, "p2", "m1"), nullptr);
  EXPECT_EQ(root_get_project_source(view, "p1", "ps1"), &p1.sources["ps1"]);
  EXPECT_EQ(root_get_project_source(view, "p1", "ps2"), nullptr);
  // From a project.
  EXPECT_EQ(project_get_scene(p1, "s1"), &p1.scenes["s1"]);
  // The project forms take the same path without the leading project id, so they work on a project
  // held on its own, like the empty one below.
  EXPECT_EQ(project_get_take(p1, "s1", "t1"), &p1.scenes["s1"].takes["t1"]);
  EXPECT_EQ(project_get_clip(p1, "s1", "t1", "c1"), &p1.scenes["s1"].takes["t1"].clips["c1"]);
  EXPECT_EQ(project_get_clip(p1, "s1", "t2", "c1"), nullptr);  // the clip id under another take
  EXPECT_EQ(project_get_clip(p1, "S1", "t1", "c1"), nullptr);
  EXPECT_EQ(project_get_media(p1, "m1"), &p1.medias["m1"]);
  EXPECT_EQ(project_get_media(p1, "m1 "), nullptr);
  const Project empty;
  // The empty project has no entries at all, so an empty id must miss just as a plausible one
  // does.
  for (const std::string id : {"", "s1"}) {
    EXPECT_EQ(project_get_scene(empty, id), nullptr);
    EXPECT_EQ(project_get_take(empty, id, id), nullptr);
    EXPECT_EQ(project_get_clip(empty, id, id, id), nullptr);
  }
  // The mutable forms return the same nodes.
  project_get_take(p2, "s1", "t1")->name = "Take";
  // Written through the project form and read back through the root form, which shows that both
  // reach one node.
  EXPECT_EQ(root_get_take(view, "p2", "s1", "t1")->name, "Take");
  root_get_media(root, "p1", "m1")->hidden_cursor = true;
  EXPECT_EQ(p1.medias["m1"].hidden_cursor, true);
}

}  // namespace
}  // namespace ostrel::store
