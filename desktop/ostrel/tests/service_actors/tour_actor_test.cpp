// The tour: its variables from tick to tick, and the actor with scripted rules on the virtual
// clock (creation once per rule, at most one advice at a time, closing, advice no rule knows).
#include <gtest/gtest.h>

#include <atomic>

#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "process/main/runtime/actors/tour/tour_actor.hpp"

namespace ostrel::app::actors::tour {
namespace {

using namespace std::chrono_literals;

// Indexing inserts the scene if it is missing, and the returned reference points into the
// project's own map, so a later add_take on it changes the project in place.
store::Scene& scene_of(store::Project& p, const std::string& id) {
  auto& s = p.scenes[id];
  s.id = id;
  return s;
}
// The take is empty apart from its id, as only its presence counts here. A second call on the same
// scene adds nothing, because the key is fixed.
void add_take(store::Scene& s) { s.takes["t"].id = "t"; }

TEST(TourVariables, FirstSightFixedAndStickyValuesAcrossTicks) {
  const async::TimePoint t0{}, t1 = t0 + 500ms, t2 = t0 + 1s, t3 = t0 + 1500ms;
  store::Root root;
  auto& p = root.projects["p"];
  p.id = "p";
  add_take(scene_of(p, "a"));
  // Scene b carries the only script update time, so the expected age follows from it: at wall time
  // 150.0 it is 150 - 100 = 50 seconds. At 90.0 the difference would be negative, and the variable
  // is expected to have no value.
  scene_of(p, "b").last_script_update = 100.0;
  root.projects["empty"].id = "empty";

  // No previous variables stand for the start of the tour. From here each result is passed as the
  // previous state of the next call, which is how first-sight and sticky values survive between
  // ticks.
  auto start = compute_tour_variables(std::nullopt, root, t0, 150.0);
  EXPECT_TRUE(start.projects.empty());  // projects are first seen on the first tick
  EXPECT_EQ(start.started_at, t0);

  auto first = compute_tour_variables(start, root, t1, 150.0);
  ASSERT_EQ(first.projects.size(), 2u);
  const auto& seen = first.projects.at("p");
  EXPECT_EQ(first.started_at, t0);
  EXPECT_EQ(seen.first_seen_at, t1);
  EXPECT_FALSE(seen.had_no_takes_at_first_sight);
  EXPECT_FALSE(seen.has_had_takes_since_first_sight);  // false at first sight whatever it holds
  EXPECT_FALSE(seen.has_had_takes_in_every_scene);     // scene b has none
  EXPECT_TRUE(seen.had_no_script_at_first_sight);
  EXPECT_EQ(seen.seconds_since_last_script_update, 50.0);
  EXPECT_FALSE(first.projects.at("empty").has_had_takes_in_every_scene);  // no scenes: never

  // Scene a already had its take, so this one completes the set. The take, the tool and the script
  // all change between the same two ticks, and one call has to pick up all three.
  add_take(root.projects["p"].scenes["b"]);
  root.projects["p"].active_tool = store::ActiveProjectTool::Edit;
  root.projects["p"].scenes["b"].script = store::RichText{};
  auto second = compute_tour_variables(first, root, t2, 90.0);  // the clock reads before the update
  const auto& again = second.projects.at("p");
  EXPECT_EQ(again.first_seen_at, t1);
  EXPECT_TRUE(again.has_had_takes_since_first_sight);
  EXPECT_TRUE(again.has_had_takes_in_every_scene);
  EXPECT_TRUE(again.has_used_edit_tool);
  EXPECT_TRUE(again.has_had_script);
  EXPECT_TRUE(again.had_no_script_at_first_sight);  // fixed at first sight
  EXPECT_FALSE(again.seconds_since_last_script_update.has_value());

  // Gone for one tick, then back: seen for the first time again, sticky values start over.
  store::Root without = root;
  // Only the copy loses the project; root keeps its takes and script for the return further down.
  without.projects.erase("p");
  // Moving off the edit tool matters: has_used_edit_tool could now be true on return only if it
  // had leaked from the earlier sighting.
  root.projects["p"].active_tool = store::ActiveProjectTool::Script;
  auto gone = compute_tour_variables(second, without, t3, std::nullopt);
  EXPECT_FALSE(gone.projects.contains("p"));
  // Plain auto copies the project's variables out of the temporary result; a reference would
  // dangle once the statement ends.
  auto back = compute_tour_variables(gone, root, t3 + 500ms, std::nullopt).projects.at("p");
  EXPECT_EQ(back.first_seen_at, t3 + 500ms);
  EXPECT_FALSE(back.has_used_edit_tool);
  // The script set earlier is still in root, so this new first sight finds one and the fixed value
  // comes out the other way round.
  EXPECT_FALSE(back.had_no_script_at_first_sight);
  EXPECT_FALSE(back.has_had_takes_since_first_sight);
}

// Shared between a test and the rule it hands to the actor, so the test can count evaluations and
// request a close while the actor holds the rule. The const rule methods can still count, since
// they change the pointee and not the rule.
struct Counters {
  std::atomic<int> evaluated{0};
  std::atomic<bool> close{false};
};

// Always offers advice when asked, so whether a create command appears depends on the actor alone.
// The advice takes the rule's id, which ties an advice in the store back to its rule.
class GlobalRule final : public AdviceGlobalRule {
 public:
  GlobalRule(std::string id, std::shared_ptr<Counters> c) : id_(std::move(id)), c_(std::move(c)) {}
  std::string id() const override { return id_; }
  std::optional<store::Advice> evaluate(const TourVariables&) const override {
    ++c_->evaluated;
    return store::Advice{id_, "hint", std::nullopt};
  }
  bool should_close(const TourVariables&) const override { return c_->close; }

 private:
  std::string id_;
  std::shared_ptr<Counters> c_;
};

class ProjectRule final : public AdviceProjectRule {
 public:
  explicit ProjectRule(std::shared_ptr<Counters> c) : c_(std::move(c)) {}
  std::string id() const override { return "record-first"; }
  std::optional<store::Advice> evaluate(const std::string&, const ProjectTourVariables&,
                                        const TourVariables&) const override {
    ++c_->evaluated;
    return store::Advice{"record-first", std::nullopt, "record-button"};
  }
  // Closing follows the project's tool use and not the shared close flag, so a test triggers it by
  // editing the store.
  bool should_close(const std::string&, const ProjectTourVariables& p, const TourVariables&) const override {
    return p.has_used_record_tool;
  }

 private:
  std::shared_ptr<Counters> c_;
};

class TourActor : public async::testing::IoTest {
 protected:
  void edit(std::function<void(store::Root&)> change) {
    // The manager and the change are parameters because a coroutine keeps its parameters in its
    // own frame, while captures would stay in the lambda object. The write guard is held until the
    // change has been applied.
    auto job = [](store::StoreManagerHandle m, std::function<void(store::Root&)> e) -> asio::awaitable<void> {
      auto held = co_await m->store->write();
      e(held->root);
    };
    async::testing::run_to_end(io, job(manager, std::move(change)));
  }
  // Drains what is queued without waiting, so each call returns only the commands sent since the
  // previous one.
  std::vector<store::GenericCommand> sent() {
    std::vector<store::GenericCommand> out;
    while (auto c = commands.receiver.try_recv()) out.push_back(std::move(*c));
    return out;
  }
  // Runs the first tick before returning, so store edits meant for that tick must come before this
  // call. Wall time stays fixed at 1000 seconds.
  void start(AdviceRules rules) {
    TourActorOptions options;
    options.clock = clock;
    options.stop = stop;
    options.wall_seconds = [] { return std::optional<double>(1000.0); };
    options.rules = std::move(rules);
    spawn_tour_actor(io.get_executor(), manager, commands.sender, options);
    run();
  }
  void tick() { async::advance_and_run(io, clock, kTourPeriod); }
  void TearDown() override {
    // Cancelling only signals the actor; the run after it lets the actor finish while the
    // fixture's members still exist.
    stop.cancel();
    run();
  }

  store::StoreManagerHandle manager = store::store_manager_new();
  async::Channel<store::GenericCommand> commands{64};
  async::VirtualClock clock;
  async::CancellationToken stop;
  ::ostrel::log::Capture capture;
};

TEST_F(TourActor, AGlobalRuleIsAskedUntilItsAdviceIsCreatedOnceAndClosedWhenItSaysSo) {
  auto first = std::make_shared<Counters>(), second = std::make_shared<Counters>();
  start({{std::make_shared<GlobalRule>("welcome", first), std::make_shared<GlobalRule>("later", second)}, {}});
  auto out = sent();  // the first tick is at once
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind.get_if<store::cmd::AdviceCreate>()->advice.id, "welcome");
  EXPECT_FALSE(out[0].scope.has_value());
  EXPECT_EQ(second->evaluated, 0);  // one global advice per tick

  // Nothing applies the sent commands to the store in this test, so the test writes the advice
  // itself, as it later clears it after the close.
  edit([](store::Root& r) { r.app.advices["welcome"] = store::Advice{"welcome", "hint", std::nullopt}; });
  tick();
  EXPECT_TRUE(sent().empty());  // no creation while a global advice exists, no close asked for
  first->close = true;
  tick();
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind.get_if<store::cmd::AdviceClose>()->id, "welcome");

  edit([](store::Root& r) { r.app.advices.clear(); });
  tick();
  out = sent();
  ASSERT_EQ(out.size(), 1u);  // the next rule; the first one is never asked again
  EXPECT_EQ(out[0].kind.get_if<store::cmd::AdviceCreate>()->advice.id, "later");
  EXPECT_EQ(first->evaluated, 1);
}

TEST_F(TourActor, ProjectAdviceWaitsWhileAnyProjectAdviceExistsAndUnknownAdviceIsReported) {
  edit([](store::Root& r) {
    r.projects["a"].id = "a";
    r.projects["b"].id = "b";
    r.projects["b"].advices["stray"] = store::Advice{"stray", std::nullopt, std::nullopt};
  });
  auto counters = std::make_shared<Counters>();
  start({{}, {std::make_shared<ProjectRule>(counters)}});
  // With the tick inside start this makes three ticks, hence the three warnings below. The stray
  // advice sits in project b, yet it holds back project a as well.
  tick();
  tick();
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(counters->evaluated, 0);
  EXPECT_EQ(capture.count(::ostrel::log::Level::Warn, "Could not find advice project rule for stray"), 3u);

  // Clearing the stray advice unblocks both projects in the same tick. The unknown global advice
  // added here is reported but does not hold back project advice.
  edit([](store::Root& r) {
    r.projects["b"].advices.clear();
    r.app.advices["old"] = store::Advice{"old", std::nullopt, std::nullopt};
  });
  tick();
  auto out = sent();
  ASSERT_EQ(out.size(), 2u);  // one per project
  EXPECT_EQ(out[0].scope, store::Scope(store::ProjectScope{"a"}));
  EXPECT_EQ(out[1].scope, store::Scope(store::ProjectScope{"b"}));
  EXPECT_TRUE(capture.contains(::ostrel::log::Level::Warn, "Could not find advice global rule for old"));

  // Project a now has both the advice and the record tool that closes it. The single command
  // expected also shows that b gets no second creation.
  edit([](store::Root& r) {
    r.projects["a"].advices["record-first"] = store::Advice{"record-first", std::nullopt, "record-button"};
    r.projects["a"].active_tool = store::ActiveProjectTool::Record;
  });
  tick();
  out = sent();
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind.get_if<store::cmd::AdviceClose>()->id, "record-first");
  EXPECT_EQ(out[0].scope, store::Scope(store::ProjectScope{"a"}));
}

TEST_F(TourActor, ACommandThatCannotBeSentIsLoggedAndTheTourGoesOn) {
  auto counters = std::make_shared<Counters>();
  // Assigning over the receiver drops the original one, so the sender given to the actor has
  // nobody at the other end and its first send fails.
  commands.receiver = async::Channel<store::GenericCommand>(1).receiver;  // the command actor is gone
  start({{std::make_shared<GlobalRule>("welcome", counters)}, {}});
  EXPECT_TRUE(capture.contains(::ostrel::log::Level::Error, "Failed to send tour command: "));
  // The unknown advice is a probe: its warning can only come from a tick after the failed send,
  // which proves the loop survived.
  edit([](store::Root& r) { r.app.advices["x"] = store::Advice{"x", std::nullopt, std::nullopt}; });
  tick();
  EXPECT_TRUE(capture.contains(::ostrel::log::Level::Warn, "Could not find advice global rule for x"));
}

}  // namespace
}  // namespace ostrel::app::actors::tour
