// The scene and take reducers, reached through the project's dispatch as a command addressed to
// a scene, a take or a clip.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "slice_test_support.hpp"

namespace ostrel::store {
namespace {

using test::command;

// Sends commands addressed to a scene, a take or a clip through the project dispatch for project
// "p" and checks the patches that come back. The table test starts each row from a new fixture
// root, applies the patches and compares the whole project with a copy edited by hand, so a write
// to the wrong place fails as well. Two further tests cover what the table cannot: a script update
// that stamps the current time, and a delete whose scope names no take.
ReduceResult dispatch(const Root& root, const GenericCommand& c, Patches& patches) {
  return project_dispatch_command(root.projects.at("p"), root, "p", c, patches);
}

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Builds one paragraph holding one text run. Two calls with the same text give equal documents,
// which the script test relies on when it compares with ==.
RichText script(const char* text) {
  TextNode run;
  run.text = text;
  ParagraphNode paragraph;
  paragraph.content.push_back(InlineNode{run});
  RichText document;
  document.content.push_back(BlockNode{paragraph});
  return document;
}

TEST(SceneAndTakeReducers, EachCommandWritesItsNode) {
  Take replacement;
  // The same id as the fixture's take, so creating it must replace that entry, while "t2" below is
  // a new key and must be added beside it.
  replacement.id = "t";
  replacement.name = "Replaced";
  replacement.started_at = 99.0;
  Take added;
  added.id = "t2";
  added.ended_at = 3.0;

  struct Case {
    const char* name;
    GenericCommand command;
    std::function<void(Project&)> change;  // null: no patch
    const char* scope;
  };
  // A patch carries the scope of the node it writes, not that of the command. Creating or deleting
  // a take changes the scene's map, so those rows expect the scene scope even when a take or a
  // clip was addressed; renaming writes the take itself.
  const char* scene_scope = "Scene(SceneScope { project_id: \"p\", scene_id: \"s\" })";
  const char* take_scope = "Take(TakeScope { project_id: \"p\", scene_id: \"s\", take_id: \"t\" })";
  const Case cases[] = {
      {"scene name", command(cmd::ProjectSceneNameUpdate{"Intro"}, SceneScope{"p", "s"}),
       [](Project& p) { p.scenes.at("s").name = "Intro"; }, scene_scope},
      {"scene name cleared", command(cmd::ProjectSceneNameUpdate{std::nullopt}, SceneScope{"p", "s"}),
       [](Project& p) { p.scenes.at("s").name.reset(); }, scene_scope},
      {"take created", command(cmd::TakeCreate{added, {}}, SceneScope{"p", "s"}),
       [&](Project& p) { p.scenes.at("s").takes.emplace("t2", added); }, scene_scope},
      {"take created over one of its id", command(cmd::TakeCreate{replacement, {}}, SceneScope{"p", "s"}),
       [&](Project& p) { p.scenes.at("s").takes.at("t") = replacement; }, scene_scope},
      {"take deleted", command(cmd::TakeDelete{}, TakeScope{"p", "s", "t"}),
       [](Project& p) { p.scenes.at("s").takes.clear(); }, scene_scope},
      {"take of a clip deleted", command(cmd::TakeDelete{}, ClipScope{"s", "t", "c", "p"}),
       [](Project& p) { p.scenes.at("s").takes.clear(); }, scene_scope},
      {"deleting a take that the scene does not hold", command(cmd::TakeDelete{}, TakeScope{"p", "s", "x"}), nullptr,
       nullptr},
      {"take name", command(cmd::TakeNameUpdate{"Best"}, TakeScope{"p", "s", "t"}),
       [](Project& p) { p.scenes.at("s").takes.at("t").name = "Best"; }, take_scope},
      {"take name through a clip", command(cmd::TakeNameUpdate{"Best"}, ClipScope{"s", "t", "c", "p"}),
       [](Project& p) { p.scenes.at("s").takes.at("t").name = "Best"; }, take_scope},
      {"take name of a missing take", command(cmd::TakeNameUpdate{"Best"}, TakeScope{"p", "s", "x"}), nullptr,
       nullptr},
      {"take name with a scene scope", command(cmd::TakeNameUpdate{"Best"}, SceneScope{"p", "s"}), nullptr, nullptr},
      {"take end", command(cmd::TakeEndedAtUpdate{12.5}, TakeScope{"p", "s", "t"}),
       [](Project& p) { p.scenes.at("s").takes.at("t").ended_at = 12.5; }, take_scope},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Root root = test::fixture_root();
    // A name unlike "Best" and "Replaced", so the rows that rename or replace the take have a
    // visible change to make.
    root.projects.at("p").scenes.at("s").takes.at("t").name = "First";
    Patches patches;
    // Success is required for the rows without a patch too: a take that is not in the scene is
    // ignored, not reported as an error.
    ASSERT_TRUE(dispatch(root, c.command, patches));
    if (!c.change) {
      EXPECT_TRUE(patches.empty()) << debug_text(patches);
      continue;
    }
    ASSERT_EQ(patches.size(), 1u);
    EXPECT_EQ(debug_text(patches[0].scope), c.scope);
    Project expected = root.projects.at("p");
    c.change(expected);
    EXPECT_EQ(debug_text(test::applied(root, patches).projects.at("p")), debug_text(expected));
  }
}

TEST(SceneAndTakeReducers, ScriptUpdateStampsTheTime) {
  Root root = test::fixture_root();
  Scene& scene = root.projects.at("p").scenes.at("s");
  scene.script = script("Hello");
  // One second after the epoch, far from any current time, so a stamp that was left alone falls
  // below the lower bound.
  scene.last_script_update = 1.0;
  // The same script again: written, with a new stamp.
  const double before = now_seconds();
  Patches patches;
  ASSERT_TRUE(dispatch(root, command(cmd::ProjectSceneScriptUpdate{script("Hello")}, SceneScope{"p", "s"}), patches));
  const double after = now_seconds();
  ASSERT_EQ(patches.size(), 1u);
  const Scene updated = test::applied(root, patches).projects.at("p").scenes.at("s");
  EXPECT_TRUE(updated.script == script("Hello"));
  ASSERT_TRUE(updated.last_script_update.has_value());
  // Allow for the rounding of the two ways of counting seconds.
  EXPECT_GE(*updated.last_script_update, before - 1e-6);
  EXPECT_LE(*updated.last_script_update, after + 1e-6);
}

// A scene scope and a segment scope carry no take id, which is an error. This differs from a take
// id the scene does not hold, which succeeds without a patch.
TEST(SceneAndTakeReducers, TakeDeleteNeedsATakeInItsScope) {
  const Root root = test::fixture_root();
  for (const Scope& scope : {Scope(SceneScope{"p", "s"}), Scope(SceneTimelineSegmentScope{"p", "s", "seg"})}) {
    Patches patches;
    auto result = dispatch(root, command(cmd::TakeDelete{}, scope), patches);
    ASSERT_FALSE(result.has_value()) << debug_text(scope);
    EXPECT_EQ(result.error().message, "No take id in scope");
    EXPECT_TRUE(patches.empty());
  }
}

}  // namespace
}  // namespace ostrel::store
