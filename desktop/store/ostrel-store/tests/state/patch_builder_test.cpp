// Patch builders: what each operation records, when the commit appends, and use after commit.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ostrel/store/gen/patch_builders.hpp"
#include "state_fixture.hpp"

namespace ostrel::store {
namespace {

// A scene with one take under the key "held", a builder on it, and the list that commits append
// to. The builder records changes without touching the scene, so a test that wants to see their
// effect applies the patch to a copy.
class SceneBuilder : public ::testing::Test {
 protected:
  // Runs after the member initialisers, so b already exists when the take is added. The removal
  // tests depend on the builder seeing the scene as it is now and not as it was when b was made.
  SceneBuilder() {
    scene.id = "s";
    Take held;
    held.id = "held";
    scene.takes.emplace("held", held);
  }

  // Returns a reference into patches, so nothing may be appended while it is in use. With an empty
  // list at() throws.
  const ScenePatch& only_patch() {
    EXPECT_EQ(patches.size(), 1u);
    return *patches.at(0).kind.get_if<ScenePatch>();
  }

  Scene scene;
  const SceneScope scope{"p", "s"};
  // Members are initialised in the order of their declaration, so scene and scope must stay above
  // this line.
  ScenePatchBuilder b = scene_patch_builder_new(scene, scope);
  std::vector<GenericPatch> patches;
};

TEST_F(SceneBuilder, NothingRecordedAppendsNothing) {
  commit_scene_patch(b, patches);
  EXPECT_TRUE(patches.empty());
}

// The id is checked against the node when the removal is recorded. With nothing recorded, the
// commit has nothing to append.
TEST_F(SceneBuilder, RemovalOfAnIdTheNodeLacksIsDropped) {
  scene_patch_takes_mremove(b, "missing");
  commit_scene_patch(b, patches);
  EXPECT_TRUE(patches.empty());
}

// The builder does not merge repeats. The applier copes with them: the second removal finds
// nothing and adds nothing to the inverse.
TEST_F(SceneBuilder, RemovalOfAHeldIdIsRecordedEachTime) {
  scene_patch_takes_mremove(b, "held");
  scene_patch_takes_mremove(b, "held");
  commit_scene_patch(b, patches);
  EXPECT_EQ(only_patch().takes_mremove, (std::vector<std::string>{"held", "held"}));
}

TEST_F(SceneBuilder, CommitPairsTheKindWithTheScopeOfTheSameName) {
  scene_patch_set_seq(b, LSeq{"a"});
  commit_scene_patch(b, patches);
  ASSERT_EQ(patches.size(), 1u);
  EXPECT_EQ(patches[0].kind.kind(), PatchKind::Kind::Scene);
  EXPECT_TRUE(patches[0].scope == Scope(SceneScope{"p", "s"}));
}

// Setting a field again replaces what was recorded. The clear after "first" counts as the last
// set, so the patch holds a clear and not an unset field.
TEST_F(SceneBuilder, ClearingSetAndLastSetWins) {
  scene_patch_set_name(b, std::string("first"));
  scene_patch_set_name(b, std::nullopt);
  Take one, two;
  one.id = "one";
  two.id = "two";
  // Both inserts use the key "x", so one entry remains and holds the second take. The key is
  // independent of the take's own id.
  scene_patch_takes_minsert(b, "x", one);
  scene_patch_takes_minsert(b, "x", two);
  commit_scene_patch(b, patches);
  const ScenePatch& p = only_patch();
  EXPECT_TRUE(p.name.is_cleared());
  ASSERT_EQ(p.takes_minsert.size(), 1u);
  EXPECT_EQ(p.takes_minsert.at("x").id, "two");
  // Applied, the cleared name empties the scene's name.
  Scene applied = scene;
  // The copy needs a name first, or clearing it would show nothing.
  applied.name = "Intro";
  apply_scene_patch(applied, p);
  EXPECT_FALSE(applied.name.has_value());
}

// The removal is checked against the node only, not against inserts already recorded. The scene
// lacks "new", so the removal is dropped and the insert stays in the patch.
TEST_F(SceneBuilder, InsertThenRemoveOfAnIdTheNodeLacks) {
  Take fresh;
  scene_patch_takes_minsert(b, "new", fresh);
  scene_patch_takes_mremove(b, "new");
  commit_scene_patch(b, patches);
  const ScenePatch& p = only_patch();
  EXPECT_EQ(p.takes_minsert.count("new"), 1u);
  EXPECT_TRUE(p.takes_mremove.empty());
}

// Here the scene holds the id, so both entries are recorded. Inserts are applied before removals:
// "held" is first replaced, then removed.
TEST_F(SceneBuilder, InsertThenRemoveOfAHeldIdLeavesTheNodeWithoutIt) {
  Take replacement;
  replacement.id = "replacement";
  scene_patch_takes_minsert(b, "held", replacement);
  scene_patch_takes_mremove(b, "held");
  commit_scene_patch(b, patches);
  const ScenePatch& p = only_patch();
  EXPECT_EQ(p.takes_minsert.count("held"), 1u);
  EXPECT_EQ(p.takes_mremove, std::vector<std::string>{"held"});
  Scene applied = scene;
  const ScenePatch inverse = apply_scene_patch(applied, p);
  EXPECT_EQ(applied.takes.count("held"), 0u);
  // The inverse brings back the take that was there at the start, not the replacement.
  apply_scene_patch(applied, inverse);
  EXPECT_TRUE(applied == scene);
}

// The builder does not compare a new value with the held one. A set is recorded as such, and the
// commit appends a patch for it.
TEST(PatchBuilder, SetsCountEvenWhenNothingWouldChange) {
  Project project;
  const ProjectScope scope{"p"};
  std::vector<GenericPatch> patches;

  auto same = project_patch_builder_new(project, scope);
  project_patch_set_closing(same, project.closing);
  commit_project_patch(same, patches);

  auto empty_map = project_patch_builder_new(project, scope);
  // An empty map is a value to set, so the field in the patch is present, not unset.
  project_patch_set_wallpapers(empty_map, {});
  commit_project_patch(empty_map, patches);

  ASSERT_EQ(patches.size(), 2u);
  EXPECT_TRUE(patches[1].kind.get_if<ProjectPatch>()->wallpapers.has_value());
}

// The project's change is recorded first, yet its patch comes second: the position in the list is
// decided by the commit.
TEST(PatchBuilder, CommitsAppendInTheirOrder) {
  Root root = test::fixture_root();
  const Project& project = root.projects.at("p");
  const Scene& scene = project.scenes.at("s");
  const SceneScope scene_scope{"p", "s"};
  const ProjectScope project_scope{"p"};
  std::vector<GenericPatch> patches;
  auto sb = scene_patch_builder_new(scene, scene_scope);
  auto pb = project_patch_builder_new(project, project_scope);
  project_patch_set_name(pb, "Renamed");
  scene_patch_set_name(sb, std::string("Intro"));
  commit_scene_patch(sb, patches);
  commit_project_patch(pb, patches);
  ASSERT_EQ(patches.size(), 2u);
  EXPECT_EQ(patches[0].kind.kind(), PatchKind::Kind::Scene);
  EXPECT_EQ(patches[1].kind.kind(), PatchKind::Kind::Project);
}

// Each statement runs in a child process, so patches in this process stays empty. The builder is
// made inside the block to give each case a fresh one. Its first commit has nothing to append and
// still uses the builder up, so both a second commit and a later set end the process with this
// message.
TEST(PatchBuilderDeathTest, UseAfterCommitStops) {
  Teleprompter node;
  const TeleprompterScope scope;
  std::vector<GenericPatch> patches;
  EXPECT_DEATH(
      {
        auto b = teleprompter_patch_builder_new(node, scope);
        commit_teleprompter_patch(b, patches);
        commit_teleprompter_patch(b, patches);
      },
      "patch is None");
  EXPECT_DEATH(
      {
        auto b = teleprompter_patch_builder_new(node, scope);
        commit_teleprompter_patch(b, patches);
        teleprompter_patch_set_font_size(b, 12.0);
      },
      "patch is None");
}

}  // namespace
}  // namespace ostrel::store
