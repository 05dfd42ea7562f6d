// The task actor with real task-worker children (this test binary in its service role, with the
// task kinds of worker/test_kinds.hpp): executor limits from the processor count, queued tasks,
// update subscriptions that end with their task, running-task entries, cancellation by tags, a
// worker killed mid-task, a late cancellation that must not touch the worker's next task, and
// a cached result that keeps the task from running.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "ostrel/async/spawn.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "children.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "service/support.hpp"

namespace ostrel::app::actors::task {
namespace {

using namespace ostrel::tasks;
using service::testing::ServiceFixture;

struct ConstraintCase {
  std::optional<size_t> processors;
  t::ScopedWorkerExecutorConstraints expected;
};

class TaskExecutorConstraintsTest : public ::testing::TestWithParam<ConstraintCase> {};

TEST_P(TaskExecutorConstraintsTest, FollowTheProcessorCount) {
  EXPECT_EQ(task_executor_constraints(GetParam().processors), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Counts, TaskExecutorConstraintsTest,
                         ::testing::Values(ConstraintCase{1, {1, 2, 1}}, ConstraintCase{2, {2, 2, 1}},
                                           ConstraintCase{4, {4, 2, 1}}, ConstraintCase{6, {6, 3, 1}},
                                           ConstraintCase{8, {8, 4, 2}}, ConstraintCase{16, {16, 8, 4}},
                                           ConstraintCase{std::nullopt, {8, 4, 2}}));

TEST(TaskExecutorConstraints, TheProcessCountIsTheAffinityMask) {
  const auto n = available_processors();
  ASSERT_TRUE(n);
  EXPECT_GE(*n, 1u);
  EXPECT_LE(*n, size_t(::sysconf(_SC_NPROCESSORS_CONF)));
}

// The pids of this process's task-worker children.
std::set<pid_t> task_worker_children() {
  const auto pids = test_support::running_children(std::string("task_worker\0", 12));
  return {pids.begin(), pids.end()};
}

RecoverMediaTaskArgs recover_args(std::string path, std::string project = "p1") {
  RecoverMediaTaskArgs args;
  args.project_id = std::move(project);
  args.path.text = std::move(path);
  return args;
}

ReadDiskStatsTaskArgs disk_args(std::string path, std::string fifo = {}) {
  ReadDiskStatsTaskArgs args;
  args.paths.push_back(t::TaskPath{std::move(path)});
  if (!fifo.empty()) args.paths.push_back(t::TaskPath{std::move(fifo)});
  return args;
}

// A FIFO in `dir` through which a "/hang" task reports that it runs, and in which process.
std::string make_fifo(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + name;
  ::mkfifo(path.c_str(), 0600);
  return path;
}

// Every update of a subscription until it ends.
asio::awaitable<size_t> count_until_closed(TaskUpdateReceiver receiver) {
  size_t n = 0;
  for (;;) {
    auto next = co_await receiver.recv();
    if (!next) co_return next.error().is_closed() ? n : n + 1000;
    ++n;
  }
}

asio::awaitable<void> take_updates(TaskUpdateReceiver& receiver, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    auto next = co_await receiver.recv();
    if (!next) co_return;
  }
}

class TaskActorTest : public ServiceFixture {
 public:
  void start(std::optional<size_t> processors, std::shared_ptr<t::TaskResultCache> cache = nullptr,
             std::optional<runtime::CommandSender> sender = std::nullopt, async::Clock clock = {}) {
    TaskActorOptions options;
    options.processors = processors;
    options.cache = std::move(cache);
    options.clock = std::move(clock);
    actor = spawn_task_actor(runtime->executor(), *manager, cache::CacheActorHandle{}, sender.value_or(commands.sender),
                             options);
  }
  void TearDown() override {
    actor = TaskActorHandle{};
    ServiceFixture::TearDown();
  }

  template <class K>
  t::SharedTaskRequest request(typename K::Args args, t::TaskPriority priority = t::TaskPriority::Normal) {
    auto made = run(create_task_request<K>(actor, std::move(args), priority));
    EXPECT_TRUE(made) << made.error().message;
    return *made;
  }
  TaskUpdateReceiver subscribe(t::TaskRequestId id) {
    auto rx = run(task_updates_subscribe(actor, id));
    EXPECT_TRUE(rx);
    return std::move(*rx);
  }
  template <class K>
  auto spawn_run(t::SharedTaskRequest request) {
    return async::spawn(runtime->executor(), run_task<K>(actor, std::move(request)));
  }
  // The running-task commands queued so far, as "+id kind" and "-id".
  std::vector<std::string> running_task_commands() {
    std::vector<std::string> seen;
    while (auto command = commands.receiver.try_recv()) {
      if (const auto* create = command->kind.get_if<store::cmd::RunningTaskCreate>())
        seen.push_back("+" + create->task.id + " " + create->task.task_kind);
      else if (const auto* remove = command->kind.get_if<store::cmd::RunningTaskRemove>())
        seen.push_back("-" + remove->id);
    }
    return seen;
  }

  async::Channel<store::GenericCommand> commands{256};
  TaskActorHandle actor;
};

TEST_F(TaskActorTest, QueuedTasksRunWithinTheLimitsAndTheirSubscriptionsEndWithThem) {
  // One processor: one low-priority worker at a time. The executor and its workers keep time on
  // a virtual clock that moves only when the test moves it: the worker waits for the child's
  // answer to the cancellation below however long the child takes (its second for that answer
  // never passes before the answer has come), and the slow task's worker, idle after the
  // cancellation, makes way for the quick task's only once the test has moved the clock past
  // the idle limit.
  async::VirtualClock clock;
  start(1, nullptr, std::nullopt, clock);
  auto slow = request<RecoverMediaTask>(recover_args("/slow"), t::TaskPriority::Low);
  auto quick = request<RecoverMediaTask>(recover_args("/quick"), t::TaskPriority::Low);
  ASSERT_EQ(quick->id, slow->id + 1);
  auto slow_rx = subscribe(slow->id);
  auto slow_twin = subscribe(slow->id);
  auto quick_rx = subscribe(quick->id);
  auto slow_run = spawn_run<RecoverMediaTask>(slow);
  // The slow task has the only worker once it has sent its three updates; it then waits to be
  // cancelled. The quick one, asked for only then (the runtime's threads could otherwise let it
  // overtake the slow one), waits for that worker and starts only once the slow one has been
  // cancelled.
  run(take_updates(slow_rx, 3));
  auto quick_run = spawn_run<RecoverMediaTask>(quick);
  std::atomic<bool> cancelled{false};
  auto quick_updates = async::spawn(runtime->executor(), [](TaskUpdateReceiver rx, std::atomic<bool>* flag) -> asio::awaitable<std::pair<bool, size_t>> {
    auto first = co_await rx.recv();
    const bool after_cancel = flag->load();
    size_t rest = co_await count_until_closed(std::move(rx));
    co_return std::make_pair(after_cancel, (first ? 1 : 0) + rest);
  }(std::move(quick_rx), &cancelled));
  cancelled = true;
  ASSERT_TRUE(run(cancel_task(actor, slow->id)));
  auto slow_outcome = run(slow_run.join());
  ASSERT_TRUE(slow_outcome);
  ASSERT_FALSE(*slow_outcome);
  EXPECT_TRUE(slow_outcome->error().is_cancelled()) << "the slow task ended: " << slow_outcome->error().message;
  // The clock moves only while the executor's loop waits on its two ticks and no other timer
  // waits on the clock: never while the cancellation still waits for the child's answer, never
  // while the quick task's worker is being made (its making has a time limit on the clock).
  // Each move of one tick period lets the loop take its ticks: a clean-up that finds the slow
  // task's worker idle for longer than the limit drops it, and the next step makes the quick
  // task's worker. (The minute only keeps a broken test from hanging.)
  {
    log::Capture capture;
    const auto quick_worker_made = [&] {
      return capture.contains(log::Level::Info,
                              R"(Spawning process task worker: [Process ({"project": "p1", "recover_media": "/quick"})])");
    };
    const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!quick_worker_made()) {
      ASSERT_LT(std::chrono::steady_clock::now(), guard) << "the quick task's worker was never made";
      if (clock.pending_timers() == 2) {
        clock.advance(std::chrono::seconds(1));
      } else {
        std::this_thread::yield();
      }
    }
  }
  auto quick_outcome = run(quick_run.join());
  ASSERT_TRUE(quick_outcome && *quick_outcome) << (quick_outcome && !*quick_outcome ? quick_outcome->error().message : "");
  EXPECT_EQ((**quick_outcome)->duration, 4.5);
  auto [after_cancel, quick_count] = *run(quick_updates.join());
  EXPECT_TRUE(after_cancel);
  EXPECT_EQ(quick_count, 3u);
  // Both subscriptions of the slow task end: the twin saw the three updates, then the end.
  EXPECT_EQ(run(count_until_closed(std::move(slow_twin))), 3u);
  EXPECT_EQ(run(count_until_closed(std::move(slow_rx))), 0u);
  // Entries for both, removed at the end; ids in decimal.
  const auto seen = running_task_commands();
  const std::string a = std::to_string(slow->id), b = std::to_string(quick->id);
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.begin() + 2),
            (std::set<std::string>{"+" + a + " recover_media", "+" + b + " recover_media"}));
  EXPECT_EQ(std::set<std::string>(seen.begin() + 2, seen.end()), (std::set<std::string>{"-" + a, "-" + b}));
}

TEST_F(TaskActorTest, UpdatesWithoutReceiversAreDroppedAndOnlyALostReceiverIsLogged) {
  start(4);
  log::Capture capture;
  // Nobody subscribed: the updates go nowhere, silently.
  auto unheard = request<RecoverMediaTask>(recover_args("/a"));
  ASSERT_TRUE(run(run_task<RecoverMediaTask>(actor, unheard)));
  // A subscription whose only receiver is gone: one warning per update.
  auto dropped = request<RecoverMediaTask>(recover_args("/b"));
  { auto rx = subscribe(dropped->id); }
  ASSERT_TRUE(run(run_task<RecoverMediaTask>(actor, dropped)));
  ASSERT_TRUE(capture.wait_for(log::Level::Warn, "Failed to send task update to subscription", 3));
  // A later subscriber of a third task gets its updates: the routing goes on.
  auto heard = request<RecoverMediaTask>(recover_args("/c"));
  auto rx = subscribe(heard->id);
  ASSERT_TRUE(run(run_task<RecoverMediaTask>(actor, heard)));
  EXPECT_EQ(run(count_until_closed(std::move(rx))), 3u);
  EXPECT_EQ(capture.count(log::Level::Warn, "Failed to send task update to subscription"), 3u);
}

TEST_F(TaskActorTest, CancelByTagsStopsOnlyTheMatchingTasks) {
  // The clock never moves: the workers wait for their children's answers to the cancellations
  // however long the children take.
  async::VirtualClock clock;
  start(16, nullptr, std::nullopt, clock);
  auto first = request<RecoverMediaTask>(recover_args("/slow", "p1"));
  auto second = request<RecoverMediaTask>(recover_args("/hang", "p2"));
  auto first_rx = subscribe(first->id);
  auto second_rx = subscribe(second->id);
  auto first_run = spawn_run<RecoverMediaTask>(first);
  auto second_run = spawn_run<RecoverMediaTask>(second);
  run(take_updates(first_rx, 3));
  run(take_updates(second_rx, 3));
  // A pair that no task carries changes nothing.
  ASSERT_TRUE(run(cancel_tasks_by_tags(actor, {{"project", "nobody"}})));
  ASSERT_TRUE(run(cancel_tasks_by_tags(actor, {{"project", "p1"}})));
  auto first_outcome = run(first_run.join());
  ASSERT_TRUE(first_outcome && !*first_outcome);
  EXPECT_TRUE(first_outcome->error().is_cancelled());
  EXPECT_FALSE(second_run.is_finished());
  // Through the request queue, as the command handlers reach the actor.
  auto found = run(task_actor_cancel(actor, second->id));
  ASSERT_TRUE(found);
  EXPECT_TRUE(*found);
  auto second_outcome = run(second_run.join());
  ASSERT_TRUE(second_outcome && !*second_outcome);
  EXPECT_TRUE(second_outcome->error().is_cancelled());
  auto again = run(task_actor_cancel(actor, second->id));
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again) << "a finished task is not found, and that is no error";
}

TEST_F(TaskActorTest, AWorkerKilledMidTaskCrashesItsTaskAndTheNextGetsANewOne) {
  // The clock never moves: the fresh worker waits for its child's answer to the cancellation
  // however long the child takes.
  async::VirtualClock clock;
  start(4, nullptr, std::nullopt, clock);
  const std::string fifo = make_fifo(dir, "started");
  auto hanging = request<ReadDiskStatsTask>(disk_args("/hang", fifo));
  auto hanging_run = spawn_run<ReadDiskStatsTask>(hanging);
  // The task reports its process once it runs there.
  const pid_t killed = wait_stalled(fifo);
  ASSERT_TRUE(task_worker_children().contains(killed));
  ASSERT_EQ(::kill(killed, SIGKILL), 0);
  auto crashed = run(hanging_run.join());
  ASSERT_TRUE(crashed && !*crashed);
  ASSERT_TRUE(crashed->error().task_error);
  EXPECT_EQ(crashed->error().task_error->kind, t::TaskError::Kind::Crashed);
  // The same tags: a fresh worker (a new child) serves the next request.
  auto next = request<ReadDiskStatsTask>(disk_args("/hang", fifo));
  auto next_run = spawn_run<ReadDiskStatsTask>(next);
  const pid_t fresh = wait_stalled(fifo);
  EXPECT_NE(fresh, killed);
  EXPECT_FALSE(task_worker_children().contains(killed));
  ASSERT_TRUE(run(cancel_task(actor, next->id)));
  auto next_outcome = run(next_run.join());
  ASSERT_TRUE(next_outcome && !*next_outcome);
  EXPECT_TRUE(next_outcome->error().is_cancelled());
  const auto seen = running_task_commands();
  EXPECT_EQ(seen, (std::vector<std::string>{"+" + std::to_string(hanging->id) + " read_disk_stats",
                                            "-" + std::to_string(hanging->id),
                                            "+" + std::to_string(next->id) + " read_disk_stats",
                                            "-" + std::to_string(next->id)}));
}

TEST_F(TaskActorTest, AFullCommandQueueDelaysTheRunningTaskCommandsButNeverDropsThem) {
  async::Channel<store::GenericCommand> full(1);
  ASSERT_TRUE(full.sender.try_send(runtime::command_of(store::cmd::RunningTaskRemove{"filler"})));
  start(4, nullptr, full.sender);
  log::Capture capture;
  // The task runs to its end although neither command found room.
  auto stats = request<ReadDiskStatsTask>(disk_args("/fine"));
  ASSERT_TRUE(run(run_task<ReadDiskStatsTask>(actor, stats)));
  ASSERT_FALSE(capture.contains(log::Level::Warn, "Failed to send running task")) << "a command was dropped";
  // Once the queue drains, both arrive, in order.
  std::vector<std::string> seen;
  for (int i = 0; i < 3; ++i) {
    auto command = run(full.receiver.recv());
    ASSERT_TRUE(command);
    if (const auto* create = command->kind.get_if<store::cmd::RunningTaskCreate>())
      seen.push_back("+" + create->task.id);
    else if (const auto* remove = command->kind.get_if<store::cmd::RunningTaskRemove>())
      seen.push_back("-" + remove->id);
  }
  const std::string id = std::to_string(stats->id);
  EXPECT_EQ(seen, (std::vector<std::string>{"-filler", "+" + id, "-" + id}));
}

// A result cache with one entry, counting its reads.
class OneEntryCache final : public t::TaskResultCache {
 public:
  OneEntryCache(std::string hash, t::SharedTaskResult result) : hash_(std::move(hash)), result_(std::move(result)) {}
  asio::awaitable<std::optional<t::SharedTaskResult>> get(std::string hash) override {
    ++gets;
    if (hash == hash_) co_return result_;
    co_return std::nullopt;
  }
  asio::awaitable<void> put(std::string, t::SharedTaskResult) override {
    ++puts;
    co_return;
  }
  asio::awaitable<void> remove(std::string) override { co_return; }
  std::atomic<int> gets{0}, puts{0};

 private:
  std::string hash_;
  t::SharedTaskResult result_;
};

TEST_F(TaskActorTest, ACachedResultIsAnsweredWithoutRunningAndDiskStatsAlwaysRun) {
  ComputeThumbnailTaskArgs args;
  args.project_id = "p";
  args.path.text = "/m.mp4";
  auto hash = t::task_request_hash("compute_thumbnail", *t::make_task_args(args));
  ASSERT_TRUE(hash);
  ComputeThumbnailTaskResult cached;
  cached.thumbnail.width = 7;
  auto cache = std::make_shared<OneEntryCache>(*hash, t::make_task_result(cached));
  start(4, cache);
  const auto before = task_worker_children();
  auto thumb = request<ComputeThumbnailTask>(args);
  auto answer = run(run_task<ComputeThumbnailTask>(actor, thumb));
  ASSERT_TRUE(answer) << answer.error().message;
  EXPECT_EQ((*answer)->thumbnail.width, 7u);
  EXPECT_EQ(task_worker_children(), before) << "no worker was started";
  EXPECT_EQ(running_task_commands(), (std::vector<std::string>{"+" + std::to_string(thumb->id) + " compute_thumbnail",
                                                               "-" + std::to_string(thumb->id)}));
  // read_disk_stats never asks the cache.
  const int gets = cache->gets;
  auto stats = request<ReadDiskStatsTask>(disk_args("/fine"));
  ASSERT_TRUE(run(run_task<ReadDiskStatsTask>(actor, stats)));
  EXPECT_EQ(cache->gets, gets);
  EXPECT_EQ(cache->puts, 0);
}

// The operations that callers holding only untyped requests (the export and transcription
// actors) send through the actor's request queue: each is served by the actor's request loop,
// whose own copy of the handle holds no sender of that queue.
TEST_F(TaskActorTest, TheQueuedRequestsAreServed) {
  start(4);
  auto id = run(next_task_request_id(actor));
  ASSERT_TRUE(id) << id.error().message;
  auto request = std::make_shared<t::TaskRequest>();
  request->id = *id;
  request->kind = std::string(RecoverMediaTask::kind);
  request->args = t::make_task_args(recover_args("/queued"));
  request->hash = *t::task_request_hash(RecoverMediaTask::kind, *request->args);
  const t::SharedTaskRequest shared(request);
  std::optional<TaskUpdateReceiver> updates;
  struct Row {
    const char* what;
    std::function<std::optional<std::string>()> error;  // none when the queue served it
  };
  const std::vector<Row> rows = {
      {"a created request",
       [&]() -> std::optional<std::string> {
         auto made = run(task_actor_create_request(actor, "recover_media", t::make_task_args(recover_args("/made")),
                                                   t::TaskPriority::Normal, t::TaskProfile::CPUBound, false,
                                                   std::nullopt));
         if (!made) return made.error().message;
         if ((*made)->id <= *id) return "the created request's id is not newer: " + std::to_string((*made)->id);
         return std::nullopt;
       }},
      {"a subscription to a task's updates",
       [&]() -> std::optional<std::string> {
         auto rx = run(task_updates_subscribe_request(actor, *id));
         if (!rx) return rx.error().message;
         updates.emplace(std::move(*rx));
         return std::nullopt;
       }},
      {"a run of the untyped request",
       [&]() -> std::optional<std::string> {
         auto result = run(run_task_request(actor, shared));
         if (!result) return result.error().message;
         auto typed = t::task_result_into<RecoverMediaTask>(std::move(*result));
         if (!typed) return typed.error().message;
         if ((*typed)->duration != 4.5) return "duration " + std::to_string((*typed)->duration);
         return std::nullopt;
       }},
      {"the subscribed updates of that run",
       [&]() -> std::optional<std::string> {
         if (!updates) return "no subscription";
         const size_t n = run(count_until_closed(std::move(*updates)));
         if (n != 3) return std::to_string(n) + " updates";
         return std::nullopt;
       }},
      {"a cancel of the ended task",
       [&]() -> std::optional<std::string> {
         auto cancelled = run(task_actor_cancel(actor, *id));
         if (!cancelled) return cancelled.error().message;
         return std::nullopt;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto error = row.error();
    EXPECT_FALSE(error) << *error;
  }
}

TEST_F(TaskActorTest, WithoutTheActorEveryOperationSaysSo) {
  TaskActorHandle absent;
  ListFontsTaskArgs args;
  auto made = run(create_task_request<ListFontsTask>(absent, args, t::TaskPriority::Normal));
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error().message, "Task actor is not available");
  EXPECT_EQ(run(cancel_task(absent, 1)).error().message, "Task actor is not available");
  EXPECT_EQ(run(task_actor_cancel(absent, 1)).error().message, "Task actor is not available");
}

// The worker on its own: a cancellation that arrives after its request has ended leaves the
// child, and the request it runs by then, alone.
class ProcessTaskWorkerTest : public ServiceFixture {};

TEST_F(ProcessTaskWorkerTest, ALateCancelNeverTouchesTheNextTask) {
  // The clock never moves: the worker waits for its child's answer to the second request's
  // cancellation however long the child takes.
  async::VirtualClock clock;
  async::Channel<tasks::TaskUpdateItem> updates(64);
  auto spawner = std::make_shared<tasks::ProcessTaskWorkerSpawner>(*manager, updates.sender, service::SpawnOptions{}, clock);
  auto first = service::testing::disk_stats(1, "/fine");
  auto created = run(spawner->create_worker(first));
  ASSERT_TRUE(created) << created.error().message;
  auto worker = *created;
  EXPECT_EQ(worker->describe(), R"([Process ({"read_disk_stats": "true"})])");
  ASSERT_TRUE(run(worker->run(first)));
  EXPECT_FALSE(run(worker->is_busy()));
  // The next request has the same tags, so it runs on the same child.
  const std::string fifo = make_fifo(dir, "started");
  auto second = service::testing::request_of(2, "read_disk_stats", t::make_task_args(disk_args("/hang", fifo)));
  ASSERT_TRUE(worker->scope_matches(*second));
  auto second_run = async::spawn(runtime->executor(), worker->run(second));
  const pid_t child = wait_stalled(fifo);
  EXPECT_EQ(uint32_t(child), static_cast<tasks::ProcessTaskWorker&>(*worker).pid());
  EXPECT_TRUE(run(worker->is_busy()));
  log::Capture capture;
  // The late cancellation of the first request: answered at once, nothing sent to the child.
  ASSERT_TRUE(run(worker->cancel_request(1)));
  EXPECT_TRUE(run(worker->is_healthy()));
  EXPECT_EQ(::kill(child, 0), 0) << "the child lives";
  EXPECT_FALSE(second_run.is_finished());
  // The second request's own cancellation is answered by the child, which stays alive.
  ASSERT_TRUE(run(worker->cancel_request(2)));
  auto outcome = run(second_run.join());
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, t::TaskError::Kind::Cancelled);
  EXPECT_TRUE(run(worker->is_healthy()));
  EXPECT_FALSE(capture.contains(log::Level::Error, "Process task worker crashed"));
  ASSERT_TRUE(run(worker->run(service::testing::disk_stats(3, "/fine"))));
}

TEST_F(ProcessTaskWorkerTest, AChildThatDoesNotAnswerACancellationIsKilledAfterOneSecond) {
  async::VirtualClock clock;
  async::Channel<tasks::TaskUpdateItem> updates(4);
  auto spawner = std::make_shared<tasks::ProcessTaskWorkerSpawner>(*manager, updates.sender, service::SpawnOptions{}, clock);
  const std::string fifo = make_fifo(dir, "started");
  auto blocked = service::testing::request_of(1, "read_disk_stats", t::make_task_args(disk_args("/block", fifo)));
  auto created = run(spawner->create_worker(blocked));
  ASSERT_TRUE(created) << created.error().message;
  auto worker = *created;
  auto blocked_run = async::spawn(runtime->executor(), worker->run(blocked));
  const pid_t child = wait_stalled(fifo);
  log::Capture capture;
  auto cancel = async::spawn(runtime->executor(), worker->cancel_request(1));
  // The cancellation waits for the child's answer on the clock: one second later it kills.
  while (clock.pending_timers() == 0) std::this_thread::yield();
  EXPECT_FALSE(cancel.is_finished());
  clock.advance(std::chrono::seconds(1));
  auto cancelled = run(cancel.join());
  ASSERT_TRUE(cancelled && *cancelled);
  auto outcome = run(blocked_run.join());
  ASSERT_TRUE(outcome && !*outcome);
  EXPECT_EQ(outcome->error().kind, t::TaskError::Kind::Crashed);
  EXPECT_FALSE(run(worker->is_healthy()));
  EXPECT_TRUE(capture.wait_for(log::Level::Error, "Failed to send task result for crashed worker: 1"));
  // The kill is this side's doing, but the child's end is a crash all the same; it is logged once
  // the child's end is known.
  EXPECT_TRUE(capture.wait_for(log::Level::Error, "Process task worker crashed, affinity [Process ({\"read_disk_stats\": \"true\"})]"));
  EXPECT_FALSE(task_worker_children().contains(child)) << "the child is gone";
}

// A worker let go after its child has died tells the child's end the one way, whether its loop
// had come to the end of the child's messages before or not: here the loop is held forwarding
// the child's updates (the update queue is full) while the child is killed and the worker let
// go, so that the end of the messages and the worker's going are both there when it looks next.
// The end is logged as the crash it is. The worker's loop holds the last sender of the update
// queue: that queue closing marks the loop's end. The case is repeated, so that a loop that let
// a draw decide between the two would be caught ending without a word.
TEST_F(ProcessTaskWorkerTest, AWorkerLetGoAfterItsChildDiedTellsTheCrash) {
  for (int round = 0; round < 16; ++round) {
    SCOPED_TRACE(round);
    log::Capture capture;
    async::Channel<tasks::TaskUpdateItem> updates(2);
    auto spawner = std::make_shared<tasks::ProcessTaskWorkerSpawner>(*manager, std::move(updates.sender));
    // Three updates, then the task waits for its cancellation.
    auto hanging = service::testing::recover(1, "/hang");
    auto created = run(spawner->create_worker(hanging));
    ASSERT_TRUE(created) << created.error().message;
    spawner.reset();
    std::shared_ptr<t::ScopedWorker> worker = std::move(*created);
    auto& process = static_cast<tasks::ProcessTaskWorker&>(*worker);
    auto running = async::spawn(runtime->executor(), worker->run(hanging));
    // Two updates fill the queue; the loop then waits for room for the third.
    while (updates.receiver.len() < 2) std::this_thread::yield();
    running.abort();
    (void)run(running.join());
    ASSERT_EQ(::kill(pid_t(process.pid()), SIGKILL), 0);
    EXPECT_TRUE(run(service::service_wait_exited(process.handle())).crashed());
    worker.reset();
    size_t forwarded = 0;
    while (run(updates.receiver.recv())) ++forwarded;
    EXPECT_EQ(capture.count(log::Level::Error, "Process task worker crashed, affinity"), 1u)
        << "the worker let go after its child died ended without telling the crash";
    EXPECT_GE(forwarded, 2u);
  }
}

TEST_F(ProcessTaskWorkerTest, UnknownKindsAreRefusedAndNamesAreEscaped) {
  async::Channel<tasks::TaskUpdateItem> updates(4);
  tasks::ProcessTaskWorkerSpawner spawner(*manager, updates.sender);
  auto request = service::testing::disk_stats(1, "/fine");
  const_cast<t::TaskRequest&>(*request).kind = "no_such_kind";
  auto refused = run(spawner.create_worker(request));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "Task not found for kind: no_such_kind");
  EXPECT_EQ(tasks::process_task_worker_name({{"a\"b", "c\\d"}, {"e", "x\ny"}}),
            R"([Process ({"a\"b": "c\\d", "e": "x\ny"})])");
  EXPECT_EQ(tasks::process_task_worker_name({{std::string("n\0l", 3), "\x01\t"}}), R"([Process ({"n\0l": "\u{1}\t"})])");
  EXPECT_EQ(tasks::process_task_worker_name({}), "[Process ({})]");
}

}  // namespace
}  // namespace ostrel::app::actors::task
