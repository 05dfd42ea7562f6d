// The dispatch of a command down the state tree, over reducers that record their calls.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ostrel/store/gen/dispatch.hpp"
#include "state_fixture.hpp"

namespace ostrel::store {
namespace {

// Reducers that record "<node> <ids>" and fail when their node is listed in `fail`. The
// reducers of the nodes that dispatch hand on to the dispatcher, as the store's do.
struct Spy {
  // Static, since the dispatcher calls these reducers without a Spy object. The list therefore
  // outlives a single dispatch and a single test, and has to be cleared before each dispatch whose
  // calls are compared.
  static inline std::vector<std::string> calls;
  // Holds node names without ids, compared whole: "project" fails the call "project p" but not
  // "project_timeline p".
  static inline std::set<std::string> fail;

  // The node name is the text before the first space. "app" has no space, so find gives npos and
  // substr keeps the whole string. The call is stored before the failure is looked up, so a
  // failing reducer still appears, as the last entry of calls.
  static ReduceResult record(std::string call) {
    // Copied out first, because the push below moves from call.
    const std::string node = call.substr(0, call.find(' '));
    calls.push_back(std::move(call));
    if (fail.contains(node)) return reducer_error(node + " failed");
    return {};
  }

  using D = Dispatchers<Spy>;

  // Records itself, then lets the dispatcher run the nodes inside the application. Returning early
  // on an error is what keeps the children of a failing node from running.
  static ReduceResult app_handle_command(const App& app, const Root& root, const GenericCommand& c, Patches& p) {
    if (auto r = record("app"); !r) return r;
    return D::app_dispatch_command(app, root, c, p);
  }
  // A leaf: it records its call and ends there, without going back to the dispatcher.
  static ReduceResult recorder_handle_command(const Recorder&, const GenericCommand&, Patches&) {
    return record("recorder");
  }
  static ReduceResult capture_handle_command(const Capture&, const GenericCommand&, Patches&) {
    return record("capture");
  }
  static ReduceResult teleprompter_handle_command(const Teleprompter&, const GenericCommand&, Patches&) {
    return record("teleprompter");
  }
  static ReduceResult player_handle_command(const Player&, const GenericCommand&, Patches&) { return record("player"); }
  static ReduceResult settings_handle_command(const Settings&, const Root&, const GenericCommand&, Patches&) {
    return record("settings");
  }
  static ReduceResult windows_handle_command(const Windows&, const GenericCommand&, Patches&) {
    return record("windows");
  }
  static ReduceResult feedback_reporting_handle_command(const FeedbackReporting&, const GenericCommand&, Patches&) {
    return record("feedback");
  }
  static ReduceResult project_loading_session_handle_command(const ProjectLoadingSession&, const std::string& id,
                                                             const GenericCommand&, Patches&) {
    return record("session " + id);
  }
  static ReduceResult activity_handle_command(const Activity&, const Root&, const GenericCommand&, Patches&) {
    return record("activity");
  }
  static ReduceResult recent_projects_handle_command(const RecentProjects&, const GenericCommand&, Patches&) {
    return record("recent_projects");
  }
  static ReduceResult notification_handle_command(const Notification&, const std::string& id, const GenericCommand&,
                                                  Patches&) {
    return record("notification " + id);
  }
  // Same shape as the application: the timeline, the playback and the keyed nodes of the project
  // run only after the project's own reducer has succeeded.
  static ReduceResult project_handle_command(const Project& project, const Root& root, const std::string& id,
                                             const GenericCommand& c, Patches& p) {
    if (auto r = record("project " + id); !r) return r;
    return D::project_dispatch_command(project, root, id, c, p);
  }
  static ReduceResult project_timeline_handle_command(const ProjectTimeline&, const std::string& id,
                                                      const GenericCommand&, Patches&) {
    return record("project_timeline " + id);
  }
  static ReduceResult playback_handle_command(const Playback&, const std::string& id, const GenericCommand&, Patches&) {
    return record("playback " + id);
  }
  // Ids are recorded from the outside in, whatever order the scope lists them:
  // ProjectSourceScope{"ps", "p"} shows up as "project_source p/ps".
  static ReduceResult project_source_handle_command(const ProjectSource&, const Root&, const std::string& project_id,
                                                    const std::string& id, const GenericCommand&, Patches&) {
    return record("project_source " + project_id + "/" + id);
  }
  static ReduceResult media_handle_command(const Media&, const std::string& project_id, const std::string& id,
                                           const GenericCommand&, Patches&) {
    return record("media " + project_id + "/" + id);
  }
  // Root stays unnamed because the scene's dispatcher, unlike the project's, does not take it. The
  // takes are reached from here with the scene's id added to the path.
  static ReduceResult scene_handle_command(const Scene& scene, const Root&, const std::string& project_id,
                                           const std::string& id, const GenericCommand& c, Patches& p) {
    if (auto r = record("scene " + project_id + "/" + id); !r) return r;
    return D::scene_dispatch_command(scene, project_id, id, c, p);
  }
  // Hands on below the take too, but Spy has no reducer for a clip, so with a clip scope the
  // take's call is still the last one recorded.
  static ReduceResult take_handle_command(const Take& take, const std::string& project_id, const std::string& scene_id,
                                          const std::string& id, const GenericCommand& c, Patches& p) {
    if (auto r = record("take " + project_id + "/" + scene_id + "/" + id); !r) return r;
    return D::take_dispatch_command(take, project_id, scene_id, id, c, p);
  }
  static ReduceResult wallpaper_handle_command(const Wallpaper&, const std::string& project_id, const std::string& id,
                                               const GenericCommand&, Patches&) {
    return record("wallpaper " + project_id + "/" + id);
  }
};

using Calls = std::vector<std::string>;

// The ten calls expected for each successful dispatch, whatever its scope. The application is
// dispatched with its children before the next node of the root, so inside_app goes between
// "recent_projects" and "recorder": slices({"notification n"}) expects the notification fourth of
// eleven calls.
Calls slices(Calls inside_app = {}) {
  Calls out = {"app", "activity", "recent_projects"};
  out.insert(out.end(), inside_app.begin(), inside_app.end());
  Calls rest = {"recorder", "capture", "teleprompter", "player", "settings", "windows", "feedback"};
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

// Takes the first list by value, so calls can be nested and a shared list such as project stays as
// it was.
Calls plus(Calls a, const Calls& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Runs commands over one fixture root. The recorded calls live in Spy's statics, not in the
// fixture object, so each test has to start by resetting them.
class Dispatch : public ::testing::Test {
 protected:
  // The error test leaves a name in fail; without this reset, a test that runs after it would have
  // its dispatch fail at that node.
  void SetUp() override {
    Spy::calls.clear();
    Spy::fail.clear();
  }

  // Builds a command that carries nothing but the scope and starts at the root. The patches are
  // dropped on return: the tests look at the result and at Spy::calls only.
  ReduceResult run(std::optional<Scope> scope) {
    GenericCommand command;
    command.scope = std::move(scope);
    Patches patches;
    return Dispatchers<Spy>::root_dispatch_command(root, command, patches);
  }

  // Const, so the cases can share one root without affecting each other.
  const Root root = test::fixture_root();
};

TEST_F(Dispatch, ReducersRunInFieldOrderAndTheScopeSelectsTheKeyedNodes) {
  // The timeline and the playback exist once per project, so they run for each scope that names an
  // open project, even one that points at a take or a media.
  const Calls project = {"project p", "project_timeline p", "playback p"};
  struct Case {
    const char* name;
    std::optional<Scope> scope;
    Calls calls;
  };
  // A keyed node runs when the scope carries its id and the state holds that key. A missing key is
  // not an error: the descent ends there and the calls made so far stand. TakeScope{"p", "x", "t"}
  // finds project p but no scene x, so it stops after the project's own three calls, while
  // TakeScope{"p", "s", "x"} gets one level further, to "scene p/s".
  const Case cases[] = {
      {"no scope", std::nullopt, slices()},
      {"a root scope", Scope(RootScope{}), slices()},
      {"a notification", Scope(NotificationScope{"n"}), slices({"notification n"})},
      {"a missing notification", Scope(NotificationScope{"x"}), slices()},
      {"an application source has no reducer", Scope(SourceScope{"src"}), slices()},
      {"a session", Scope(ProjectLoadingSessionScope{"ls"}), plus(slices(), {"session ls"})},
      {"a missing session", Scope(ProjectLoadingSessionScope{"x"}), slices()},
      {"a project", Scope(ProjectScope{"p"}), plus(slices(), project)},
      {"a missing project", Scope(ProjectScope{"x"}), slices()},
      {"a project's playback", Scope(PlaybackScope{"p"}), plus(slices(), project)},
      {"a take of a missing scene", Scope(TakeScope{"p", "x", "t"}), plus(slices(), project)},
      {"a scene", Scope(SceneScope{"p", "s"}), plus(plus(slices(), project), {"scene p/s"})},
      {"a segment reaches its scene", Scope(SceneTimelineSegmentScope{"p", "s", "seg"}),
       plus(plus(slices(), project), {"scene p/s"})},
      {"a take", Scope(TakeScope{"p", "s", "t"}), plus(plus(slices(), project), {"scene p/s", "take p/s/t"})},
      {"a clip reaches its take", Scope(ClipScope{"s", "t", "c", "p"}),
       plus(plus(slices(), project), {"scene p/s", "take p/s/t"})},
      {"a missing take", Scope(TakeScope{"p", "s", "x"}), plus(plus(slices(), project), {"scene p/s"})},
      {"a media", Scope(MediaScope{"p", "m"}), plus(plus(slices(), project), {"media p/m"})},
      {"a project source", Scope(ProjectSourceScope{"ps", "p"}), plus(plus(slices(), project), {"project_source p/ps"})},
      {"a wallpaper", Scope(WallpaperScope{"w", "p"}), plus(plus(slices(), project), {"wallpaper p/w"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once per test, not per case, so the calls of the previous case are dropped here.
    Spy::calls.clear();
    ASSERT_TRUE(run(c.scope).has_value());
    EXPECT_EQ(Spy::calls, c.calls);
  }
}

// An error ends the whole dispatch, not just the failing branch: the failing call is the last one
// recorded.
TEST_F(Dispatch, TheFirstErrorEndsTheDispatch) {
  struct Case {
    const char* failing;
    Scope scope;
    Calls calls;
  };
  // With "app" failing, not even the recorder runs. With "project" failing, the nodes of the root
  // have already run, since projects come after them, but "project_timeline p" is absent. With
  // "scene" failing, the take named by the scope is not reached.
  const Case cases[] = {
      {"app", Scope(ProjectScope{"p"}), {"app"}},
      {"project", Scope(TakeScope{"p", "s", "t"}), plus(slices(), {"project p"})},
      {"scene", Scope(TakeScope{"p", "s", "t"}),
       plus(slices(), {"project p", "project_timeline p", "playback p", "scene p/s"})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing);
    Spy::calls.clear();
    // Assignment replaces the set, so the name of the previous case no longer fails.
    Spy::fail = {c.failing};
    auto result = run(c.scope);
    ASSERT_FALSE(result.has_value());
    // The message comes from record and must reach the root unchanged, also from a scene, whose
    // error passes back through the project.
    EXPECT_EQ(result.error().message, std::string(c.failing) + " failed");
    EXPECT_EQ(Spy::calls, c.calls);
  }
}

// A reducer error displays as its bare message, with no prefix; an error without a message of its
// own has a fixed text.
TEST(StoreError, DisplayText) {
  EXPECT_EQ(store_error_display(StoreError(ReducerError{"Expected a project scope"})), "Expected a project scope");
  EXPECT_EQ(store_error_display(StoreError(PatchSequenceNotContiguous{})), "Patch sequence is not contiguous");
}

}  // namespace
}  // namespace ostrel::store
