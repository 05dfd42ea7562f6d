// The scoped worker executor with fake workers on a virtual clock: candidate order, worker
// reuse by scope, poisonous kinds, max_concurrency, class limits, holds, cancellation, the idle
// clean-up at exactly 1 s, and worker creation that fails or never ends (the back-off).
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/executor/scoped_worker.hpp"
#include "ostrel/task/payload.hpp"
#include "support.hpp"

namespace executor_test {

// Arguments whose tags are {"scope": scope}.
struct ScopeArgs {
  static constexpr std::string_view kTypeName = "ScopeArgs";
  std::string scope;
  ostrel::task::TaskTags tags() const { return {{"scope", scope}}; }
};

}  // namespace executor_test

template <>
struct ostrel::task::RecordFields<executor_test::ScopeArgs> {
  static constexpr std::string_view name = "ScopeArgs";
  static constexpr auto fields = std::tuple{field("scope", &executor_test::ScopeArgs::scope)};
};

namespace executor_test {
namespace {

using namespace ostrel::task;
using namespace std::chrono_literals;
namespace async = ostrel::async;
using ostrel::task::testing::Outcome;
using ostrel::task::testing::start;

class FakeWorker final : public ScopedWorker {
 public:
  FakeWorker(TaskTags scope, async::Clock clock, size_t number)
      : scope(std::move(scope)), clock(std::move(clock)), number(number), last(this->clock.now()) {}

  std::string describe() const override { return "[Fake " + std::to_string(number) + "]"; }
  bool scope_matches(const TaskRequest& request) const override { return request.args->tags() == scope; }
  asio::awaitable<bool> is_busy() override { co_return !running.empty(); }
  asio::awaitable<bool> is_healthy() override { co_return healthy; }
  asio::awaitable<std::vector<SharedTaskRequest>> running_requests() override { co_return running; }
  asio::awaitable<async::TimePoint> last_active() override { co_return last; }
  asio::awaitable<TaskOutcome> run(SharedTaskRequest request) override {
    running.push_back(request);
    auto [tx, rx] = async::Oneshot<TaskOutcome>();
    pending.emplace(request->id, std::move(tx));
    auto out = co_await rx.recv();
    std::erase(running, request);
    last = clock.now();
    if (!out) co_return std::unexpected(TaskError::crashed());
    co_return std::move(*out);
  }
  asio::awaitable<std::expected<void, Error>> cancel_request(TaskRequestId id) override {
    cancels.push_back(id);
    co_return std::expected<void, Error>{};
  }

  void finish(TaskRequestId id, TaskOutcome outcome = std::unexpected(TaskError::other("done"))) {
    auto node = pending.extract(id);
    ASSERT_FALSE(node.empty()) << "request " << id << " is not running here";
    (void)node.mapped().send(std::move(outcome));
  }

  TaskTags scope;
  async::Clock clock;
  size_t number;
  bool healthy = true;
  async::TimePoint last;
  std::vector<SharedTaskRequest> running;
  std::map<TaskRequestId, async::OneshotSender<TaskOutcome>> pending;
  std::vector<TaskRequestId> cancels;
};

class FakeFactory final : public ScopedWorkerFactory {
 public:
  explicit FakeFactory(async::Clock clock) : clock(std::move(clock)) {}

  asio::awaitable<std::expected<std::shared_ptr<ScopedWorker>, Error>> create_worker(SharedTaskRequest request) override {
    ++attempts;
    attempts_at[request->id].push_back(clock.now());
    if (fail_next) {
      fail_next = false;
      co_return std::unexpected(Error::msg("no process"));
    }
    if (hang || request->args->tags() == hang_scope) {
      async::CancellationToken never;
      co_await never.cancelled();
    }
    auto worker = std::make_shared<FakeWorker>(request->args->tags(), clock, created.size());
    created.push_back(worker);
    co_return std::shared_ptr<ScopedWorker>(worker);
  }

  async::Clock clock;
  int attempts = 0;
  bool fail_next = false;
  bool hang = false;
  // Creations for requests with these tags never end either.
  std::optional<TaskTags> hang_scope;
  // When each creation began, by request.
  std::map<TaskRequestId, std::vector<async::TimePoint>> attempts_at;
  // Weak: the executor alone decides how long a worker lives.
  std::vector<std::weak_ptr<FakeWorker>> created;
};

class AcceptAll final : public TaskRequestFilter {
 public:
  bool accepts(const TaskRequest&) const override { return true; }
};

struct Shape {
  std::string scope;
  TaskPriority priority = TaskPriority::Normal;
  std::string kind = "kind";
  TaskProfile profile = TaskProfile::CPUBound;
  bool poisonous = false;
  std::optional<size_t> max_concurrency;
};

class ScopedWorkerTest : public ::testing::Test {
 protected:
  void SetUp() override { make({}); }
  void TearDown() override {
    executor.reset();
    ready();
  }

  void make(ScopedWorkerExecutorConstraints constraints) {
    executor = scoped_worker_new(io.get_executor(), factory, std::make_shared<AcceptAll>(), constraints,
                                 ScopedWorkerOptions{clock, 5s});
    ready();
  }

  SharedTaskRequest request(const Shape& shape) {
    auto r = std::make_shared<TaskRequest>();
    r->id = ++next_id;
    r->kind = shape.kind;
    r->args = make_task_args(ScopeArgs{shape.scope});
    r->priority = shape.priority;
    r->profile = shape.profile;
    r->poisonous = shape.poisonous;
    r->max_concurrency = shape.max_concurrency;
    return r;
  }

  std::shared_ptr<Outcome<TaskOutcome>> submit(const SharedTaskRequest& r, bool run = true) {
    auto out = start(io, executor->execute(r));
    if (run) ready();
    return out;
  }

  void ready() { async::run_ready(io); }
  void advance(async::Duration d) { async::advance_and_run(io, clock, d); }
  void advance_to(async::TimePoint t) { advance(std::max(t - clock.now(), async::Duration::zero())); }

  // The live worker that runs `r`, or null.
  std::shared_ptr<FakeWorker> runner_of(const SharedTaskRequest& r) {
    for (auto& weak : factory->created)
      if (auto w = weak.lock())
        for (auto& running : w->running)
          if (running->id == r->id) return w;
    return nullptr;
  }
  std::shared_ptr<FakeWorker> worker(size_t i) { return factory->created.at(i).lock(); }

  asio::io_context io;
  async::VirtualClock clock;
  std::shared_ptr<FakeFactory> factory = std::make_shared<FakeFactory>(clock);
  std::shared_ptr<ScopedWorkerExecutor> executor;
  TaskRequestId next_id = 0;
};

TEST_F(ScopedWorkerTest, TheMostUrgentQueuedRequestStartsFirst) {
  auto background = request({"s", TaskPriority::Background});
  auto critical = request({"s", TaskPriority::Critical});
  submit(background, false);
  submit(critical, false);
  ready();
  ASSERT_EQ(factory->created.size(), 2u);
  ASSERT_EQ(worker(0)->running.size(), 1u);
  EXPECT_EQ(worker(0)->running[0], critical);
  EXPECT_EQ(runner_of(background), worker(1));
  worker(0)->finish(critical->id);
  worker(1)->finish(background->id);
  ready();
}

// Requests start by the priority that orders the queue, most urgent first, and in submission
// order within a priority, also after raise_priority moved some of them.
TEST_F(ScopedWorkerTest, CandidatesStartInPriorityThenSubmissionOrder) {
  EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->hold(TaskPriority::Critical, 1s)));
  const TaskPriority pattern[] = {TaskPriority::Background, TaskPriority::Normal, TaskPriority::Low,
                                  TaskPriority::Critical,   TaskPriority::Normal, TaskPriority::High,
                                  TaskPriority::Background, TaskPriority::Low,    TaskPriority::Normal};
  struct Queued {
    SharedTaskRequest request;
    TaskPriority order;
  };
  std::vector<Queued> queued;
  for (size_t i = 0; i < 27; ++i) {
    const TaskPriority p = pattern[i % std::size(pattern)];
    queued.push_back({request({.scope = std::to_string(i), .priority = p, .profile = TaskProfile::IOBound}), p});
    submit(queued.back().request);
  }
  for (size_t i : {0u, 8u, 20u}) {
    EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->raise_priority(queued[i].request->id, TaskPriority::High)));
    queued[i].order = std::min(queued[i].order, TaskPriority::High);
  }
  EXPECT_EQ(factory->attempts, 0);
  advance(30s);
  std::stable_sort(queued.begin(), queued.end(),
                   [](const Queued& a, const Queued& b) { return more_urgent(a.order, b.order); });
  ASSERT_EQ(factory->created.size(), queued.size());
  for (size_t i = 0; i < queued.size(); ++i) {
    auto w = worker(i);
    ASSERT_NE(w, nullptr);
    ASSERT_EQ(w->running.size(), 1u);
    EXPECT_EQ(w->running[0], queued[i].request) << "start " << i;
    w->finish(queued[i].request->id);
  }
  ready();
}

TEST_F(ScopedWorkerTest, IdleWorkersOfTheSameScopeAreReusedUnlessTheKindIsPoisonous) {
  auto first = request({"s"});
  auto done = submit(first);
  worker(0)->finish(first->id);
  ready();
  EXPECT_TRUE(done->done);

  auto same = request({"s"});
  submit(same);
  EXPECT_EQ(factory->created.size(), 1u);
  EXPECT_EQ(runner_of(same), worker(0));
  worker(0)->finish(same->id);
  ready();

  auto other = request({"t"});
  submit(other);
  EXPECT_EQ(factory->created.size(), 2u);
  EXPECT_EQ(runner_of(other), worker(1));
  worker(1)->finish(other->id);
  ready();

  auto poisonous = request({.scope = "s", .poisonous = true});
  submit(poisonous);
  EXPECT_EQ(factory->created.size(), 3u);
  EXPECT_EQ(runner_of(poisonous), worker(2));
  worker(2)->finish(poisonous->id);
  ready();
}

TEST_F(ScopedWorkerTest, MaxConcurrencyHoldsBackTheKindUntilARunEnds) {
  auto first = request({.scope = "a", .kind = "compute_thumbnail", .max_concurrency = 1});
  auto second = request({.scope = "b", .kind = "compute_thumbnail", .max_concurrency = 1});
  auto unrelated = request({.scope = "c", .kind = "list_fonts"});
  submit(first);
  submit(second);
  submit(unrelated);
  EXPECT_NE(runner_of(first), nullptr);
  EXPECT_EQ(runner_of(second), nullptr);
  EXPECT_NE(runner_of(unrelated), nullptr);
  advance(3s);
  EXPECT_EQ(runner_of(second), nullptr);
  runner_of(first)->finish(first->id);
  ready();
  ASSERT_NE(runner_of(second), nullptr);
  runner_of(second)->finish(second->id);
  runner_of(unrelated)->finish(unrelated->id);
  ready();
}

TEST_F(ScopedWorkerTest, ClassLimitsAndTheIdleCleanUp) {
  executor.reset();
  ready();
  make({8, 4, 1});
  auto low = request({"s", TaskPriority::Low});
  submit(low);
  worker(0)->finish(low->id);
  ready();

  // An idle worker counts as class low: a Low CPU-bound request of another scope waits...
  auto waiting = request({"t", TaskPriority::Low});
  auto out = submit(waiting);
  EXPECT_EQ(runner_of(waiting), nullptr);
  EXPECT_EQ(factory->created.size(), 1u);
  // ...while an IO-bound one starts at once.
  auto io_bound = request({.scope = "u", .priority = TaskPriority::Low, .profile = TaskProfile::IOBound});
  submit(io_bound);
  ASSERT_NE(runner_of(io_bound), nullptr);
  runner_of(io_bound)->finish(io_bound->id);
  ready();
  EXPECT_EQ(runner_of(waiting), nullptr);
  // A later Low request of the idle worker's scope passes the waiting one on that worker.
  auto same_scope = request({"s", TaskPriority::Low});
  submit(same_scope);
  EXPECT_EQ(runner_of(same_scope), worker(0));
  EXPECT_EQ(runner_of(waiting), nullptr);
  worker(0)->finish(same_scope->id);
  ready();

  // Once the clean-up has dropped the idle workers, the Low request gets its own.
  advance(3500ms);
  ASSERT_NE(runner_of(waiting), nullptr);
  EXPECT_EQ(factory->created.size(), 3u);
  EXPECT_EQ(worker(0), nullptr);
  runner_of(waiting)->finish(waiting->id);
  ready();
  EXPECT_TRUE(out->done);
}

TEST_F(ScopedWorkerTest, NormalRequestsMayStartWhileHighWorkersAreFull) {
  executor.reset();
  ready();
  make({2, 2, 1});
  std::vector<SharedTaskRequest> high;
  for (int i = 0; i < 2; ++i) {
    high.push_back(request({"h" + std::to_string(i), TaskPriority::High}));
    submit(high.back());
  }
  auto critical = request({"c", TaskPriority::Critical});
  auto normal = request({"n", TaskPriority::Normal});
  submit(critical);
  submit(normal);
  EXPECT_EQ(runner_of(critical), nullptr);
  EXPECT_NE(runner_of(normal), nullptr);
  runner_of(high[0])->finish(high[0]->id);
  ready();
  // The finished worker is idle (class low), so a high one may be created again.
  ASSERT_NE(runner_of(critical), nullptr);
  for (auto& r : {high[1], critical, normal}) runner_of(r)->finish(r->id);
  ready();
}

TEST_F(ScopedWorkerTest, HoldsKeepBackTheirLevelForTheirDuration) {
  EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->hold(TaskPriority::Low, 2s)));
  std::map<TaskPriority, SharedTaskRequest> by_priority;
  for (auto p : {TaskPriority::Critical, TaskPriority::High, TaskPriority::Normal, TaskPriority::Low,
                 TaskPriority::Background}) {
    by_priority[p] = request({std::string(task_priority_name(p)), p});
    submit(by_priority[p]);
  }
  ready();
  EXPECT_NE(runner_of(by_priority[TaskPriority::Critical]), nullptr);
  EXPECT_NE(runner_of(by_priority[TaskPriority::High]), nullptr);
  EXPECT_NE(runner_of(by_priority[TaskPriority::Normal]), nullptr);
  EXPECT_EQ(runner_of(by_priority[TaskPriority::Low]), nullptr);
  EXPECT_EQ(runner_of(by_priority[TaskPriority::Background]), nullptr);
  // One start per step: the two held requests start at the next ticks of the schedule timer.
  advance(3500ms);
  EXPECT_NE(runner_of(by_priority[TaskPriority::Low]), nullptr);
  EXPECT_NE(runner_of(by_priority[TaskPriority::Background]), nullptr);
  for (auto& [p, r] : by_priority) runner_of(r)->finish(r->id);
  ready();

  // A hold at Critical stops everything.
  EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->hold(TaskPriority::Critical, 1s)));
  auto critical = request({"x", TaskPriority::Critical});
  submit(critical);
  EXPECT_EQ(runner_of(critical), nullptr);
  advance(1500ms);
  ASSERT_NE(runner_of(critical), nullptr);
  runner_of(critical)->finish(critical->id);
  ready();
}

TEST_F(ScopedWorkerTest, RaisedPriorityOrdersTheQueueButHoldsJudgeTheOwnPriority) {
  for (bool with_hold : {false, true}) {
    SCOPED_TRACE(with_hold);
    const Shape limited{.scope = "s", .kind = "k", .max_concurrency = 1};
    auto blocker = request(limited);
    submit(blocker);
    Shape normal_shape = limited, low_shape = limited;
    normal_shape.scope = "n";
    low_shape.scope = "l";
    low_shape.priority = TaskPriority::Low;
    auto normal = request(normal_shape);
    auto low = request(low_shape);
    submit(normal);
    submit(low);
    EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->raise_priority(low->id, TaskPriority::High)));
    if (with_hold) {
      EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->hold(TaskPriority::Low, 10s)));
    }
    runner_of(blocker)->finish(blocker->id);
    ready();
    const auto& first = with_hold ? normal : low;
    const auto& second = with_hold ? low : normal;
    ASSERT_NE(runner_of(first), nullptr);
    EXPECT_EQ(runner_of(second), nullptr);
    runner_of(first)->finish(first->id);
    advance(11s);
    ASSERT_NE(runner_of(second), nullptr);
    runner_of(second)->finish(second->id);
    ready();
  }
}

TEST_F(ScopedWorkerTest, CancellingQueuedAndRunningRequests) {
  EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->hold(TaskPriority::Critical, 10s)));
  auto queued = request({"q"});
  auto out = submit(queued);
  EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->cancel(queued->id)));
  ready();
  ASSERT_TRUE(out->done);
  EXPECT_EQ(out->value->error(), TaskError::cancelled());
  EXPECT_EQ(factory->attempts, 0);
  EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->cancel(4242)));

  advance(11s);
  auto running = request({"r"});
  auto run_out = submit(running);
  auto w = runner_of(running);
  ASSERT_NE(w, nullptr);
  EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->cancel(running->id)));
  ready();
  EXPECT_EQ(w->cancels, std::vector<TaskRequestId>{running->id});
  EXPECT_FALSE(run_out->done);
  // What run returns after the cancellation is what execute returns.
  w->finish(running->id, std::unexpected(TaskError::crashed()));
  ready();
  ASSERT_TRUE(run_out->done);
  EXPECT_EQ(run_out->value->error(), TaskError::crashed());
}

TEST_F(ScopedWorkerTest, IdleWorkersAreKeptForExactlyOneSecond) {
  auto a = request({"a"});
  auto b = request({"b"});
  submit(a);
  submit(b);
  worker(0)->finish(a->id);
  worker(1)->finish(b->id);
  ready();
  // Both went idle now, at a clean-up tick; b's last activity is 1 ns further back.
  worker(1)->last -= std::chrono::nanoseconds(1);
  ostrel::log::Capture logs;
  ostrel::log::set_max_level(ostrel::log::Level::Debug);
  advance(1s);
  EXPECT_NE(worker(0), nullptr);
  EXPECT_EQ(worker(1), nullptr);
  EXPECT_TRUE(logs.contains(ostrel::log::Level::Debug, "Dropping task worker after inactivity period \"[Fake 1]\""));
  advance(1s);
  EXPECT_EQ(worker(0), nullptr);
}

TEST_F(ScopedWorkerTest, UnhealthyWorkersAreNotChosenAndAreDropped) {
  auto a = request({"a"});
  submit(a);
  worker(0)->finish(a->id);
  ready();
  worker(0)->healthy = false;
  auto again = request({"a"});
  submit(again);
  EXPECT_EQ(runner_of(again), worker(1));
  ostrel::log::Capture logs;
  ostrel::log::set_max_level(ostrel::log::Level::Debug);
  advance(1s);
  EXPECT_EQ(worker(0), nullptr);
  EXPECT_TRUE(logs.contains(ostrel::log::Level::Debug, "Dropping unhealthy task worker: [Fake 0]"));
  worker(1)->finish(again->id);
  ready();
}

// A creation that fails at once: the step goes on with the next candidate, and the failed
// request is tried again after its delay.
TEST_F(ScopedWorkerTest, AFailedWorkerCreationHoldsBackOnlyItsRequest) {
  ostrel::log::Capture logs;
  factory->fail_next = true;
  auto r = request({"s", TaskPriority::High});
  auto other = request({"t"});
  auto out = submit(r, false);
  submit(other, false);
  ready();
  EXPECT_TRUE(logs.contains(ostrel::log::Level::Error, "Failed to handle scoped worker request: no process"));
  EXPECT_FALSE(out->done);
  EXPECT_EQ(runner_of(r), nullptr);
  ASSERT_NE(runner_of(other), nullptr);
  advance(1s);
  ASSERT_NE(runner_of(r), nullptr);
  EXPECT_EQ(factory->attempts, 3);
  runner_of(r)->finish(r->id);
  runner_of(other)->finish(other->id);
  ready();
  EXPECT_TRUE(out->done);
}

// A worker that never comes up must not stall the queue: submissions, cancellations and
// priority raises go on while it starts, the creation gives up after its time limit, the
// other requests start, and the stuck request is tried again with a delay that doubles up to
// a minute.
TEST_F(ScopedWorkerTest, AWorkerThatNeverComesUpHoldsBackOnlyItsRequest) {
  ostrel::log::Capture logs;
  factory->hang_scope = TaskTags{{"scope", "stuck"}};
  auto stuck = request({"stuck", TaskPriority::Critical});
  auto stuck_out = submit(stuck, false);
  auto a = request({"a"});
  auto b = request({"b"});
  submit(a, false);
  submit(b, false);
  ready();
  EXPECT_EQ(factory->attempts, 1);

  auto cancelled = request({"c"});
  auto cancelled_out = submit(cancelled);
  auto cancel = start(io, executor->cancel(cancelled->id));
  auto raise = start(io, executor->raise_priority(a->id, TaskPriority::Critical));
  ready();
  EXPECT_TRUE(cancel->done);
  EXPECT_TRUE(raise->done);
  ASSERT_TRUE(cancelled_out->done);
  EXPECT_EQ(cancelled_out->value->error(), TaskError::cancelled());

  // The time limit (5 s here) ends the creation; the step goes on with a and b.
  advance(4900ms);
  EXPECT_EQ(runner_of(a), nullptr);
  advance(100ms);
  EXPECT_TRUE(logs.contains(ostrel::log::Level::Error,
                            "Failed to handle scoped worker request: Timed out creating task worker after 5000 ms"));
  ASSERT_NE(runner_of(a), nullptr);
  ASSERT_NE(runner_of(b), nullptr);

  // Retried after 1, 2, 4, ... s, up to 60 s; each try spends the 5 s time limit. A step looks
  // at the request at the latest one schedule tick (1 s) after its delay has passed.
  const std::vector<async::Duration> delays = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s};
  const auto& times = factory->attempts_at[stuck->id];
  for (size_t k = 0; k < delays.size(); ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(times.size(), k + 1);
    const async::TimePoint tried = times.back();
    advance_to(tried + 5s);
    // Between tries the others are served at once.
    auto served = request({"served" + std::to_string(k)});
    submit(served);
    ASSERT_NE(runner_of(served), nullptr);
    runner_of(served)->finish(served->id);
    ready();
    advance_to(tried + 5s + delays[k] - 1ms);
    EXPECT_EQ(times.size(), k + 1) << "tried again before its delay";
    advance_to(tried + 5s + delays[k] + 1s);
    ASSERT_EQ(times.size(), k + 2) << "not tried again within a tick after its delay";
  }
  EXPECT_FALSE(stuck_out->done);

  // Once workers come up again, the request starts at its next try.
  factory->hang_scope.reset();
  advance_to(times.back() + 5s + 60s + 1s);
  ASSERT_NE(runner_of(stuck), nullptr);
  runner_of(stuck)->finish(stuck->id);
  runner_of(a)->finish(a->id);
  runner_of(b)->finish(b->id);
  ready();
  EXPECT_TRUE(stuck_out->done);
}

// Two requests whose workers never come up: one step tries each once (the first one's delay
// ends while the second one's creation waits) and then starts the request behind them.
TEST_F(ScopedWorkerTest, AStepTriesEachRequestOnce) {
  factory->hang_scope = TaskTags{{"scope", "stuck"}};
  auto first = request({"stuck", TaskPriority::Critical});
  auto second = request({"stuck", TaskPriority::High});
  auto behind = request({"free"});
  for (const auto& r : {first, second, behind}) submit(r, false);
  ready();
  const async::TimePoint t0 = clock.now();
  advance(10s);
  ASSERT_NE(runner_of(behind), nullptr);
  EXPECT_EQ(factory->attempts_at[second->id], std::vector<async::TimePoint>{t0 + 5s});
  // Only a later step tries the first one again.
  EXPECT_EQ(factory->attempts_at[first->id].front(), t0);
  for (auto t : factory->attempts_at[first->id]) EXPECT_TRUE(t == t0 || t >= t0 + 10s);
  runner_of(behind)->finish(behind->id);
  // Cancelled, the stuck requests leave once the creation that hangs now has run out.
  for (const auto& r : {first, second}) EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->cancel(r->id)));
  advance(5s);
}

// A request cancelled while its worker is being made, or while it backs off, ends Cancelled
// and is not tried again.
TEST_F(ScopedWorkerTest, CancellingARequestWhoseWorkerDidNotComeUp) {
  for (bool during_creation : {true, false}) {
    SCOPED_TRACE(during_creation);
    factory->hang_scope = TaskTags{{"scope", "stuck"}};
    auto stuck = request({"stuck"});
    auto out = submit(stuck);
    if (!during_creation) advance(5s);
    EXPECT_FALSE(out->done);
    EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->cancel(stuck->id)));
    advance(during_creation ? 5s : 1ms);
    ASSERT_TRUE(out->done);
    EXPECT_EQ(out->value->error(), TaskError::cancelled());
    advance(3min);
    EXPECT_EQ(factory->attempts_at[stuck->id].size(), 1u);
  }
}

// The executor going away ends its loop one way, whatever the loop was doing: every request not
// yet started is answered Cancelled and none starts after it, while a run under way goes on and
// its caller gets the run's own result. Each row leaves requests queued when the shutdown comes:
// one that a hold keeps back while the loop waits, and one the loop has not looked at yet while
// it is making a worker (which then runs out of time, so its request is queued again too).
TEST_F(ScopedWorkerTest, RequestsNotStartedWhenTheExecutorGoesAreAnsweredCancelled) {
  struct Row {
    const char* label;
    bool loop_making_a_worker;
  };
  for (const Row row : {Row{"the loop waiting", false}, Row{"the loop making a worker", true}}) {
    SCOPED_TRACE(row.label);
    factory = std::make_shared<FakeFactory>(clock);
    make({});
    auto running = request({"running"});
    auto running_out = submit(running);
    ASSERT_NE(runner_of(running), nullptr);
    std::vector<std::shared_ptr<Outcome<TaskOutcome>>> unstarted;
    if (row.loop_making_a_worker) {
      factory->hang_scope = TaskTags{{"scope", "stuck"}};
      unstarted.push_back(submit(request({"stuck"})));
      unstarted.push_back(submit(request({"behind"})));
    } else {
      EXPECT_TRUE(ostrel::task::testing::run_to_end(io, executor->hold(TaskPriority::Critical, 10s)));
      unstarted.push_back(submit(request({"held"})));
    }
    const int attempts = factory->attempts;
    for (const auto& out : unstarted) ASSERT_FALSE(out->done);

    executor.reset();
    ready();
    if (row.loop_making_a_worker) advance(5s);
    advance(1min);
    for (size_t i = 0; i < unstarted.size(); ++i) {
      const auto& out = unstarted[i];
      ASSERT_TRUE(out->done) << "queued request " << i << " left its caller waiting";
      EXPECT_EQ(out->value->error(), TaskError::cancelled());
    }
    EXPECT_EQ(factory->attempts, attempts) << "a worker was made after the shutdown";

    EXPECT_FALSE(running_out->done);
    runner_of(running)->finish(running->id, std::unexpected(TaskError::crashed()));
    ready();
    ASSERT_TRUE(running_out->done);
    EXPECT_EQ(running_out->value->error(), TaskError::crashed());
  }
}

}  // namespace
}  // namespace executor_test

namespace {

TEST(ScopedWorkerConstraints, FromTheProcessorCount) {
  using ostrel::task::ScopedWorkerExecutorConstraints;
  struct Case {
    size_t processors;
    ScopedWorkerExecutorConstraints expected;
  } cases[] = {{0, {8, 4, 2}}, {1, {1, 2, 1}}, {3, {3, 2, 1}}, {16, {16, 8, 4}}};
  for (const auto& c : cases) EXPECT_EQ(ostrel::task::scoped_worker_constraints_for(c.processors), c.expected) << c.processors;
  EXPECT_EQ(ostrel::task::debug_text({8, 4, 2}),
            "ScopedWorkerExecutorConstraints { max_cpu_workers: 8, max_normal_priority_cpu_workers: 4, "
            "max_low_priority_cpu_workers: 2 }");
}

}  // namespace
