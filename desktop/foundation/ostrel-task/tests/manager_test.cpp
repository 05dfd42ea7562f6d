// The task manager: ids, de-duplication with priority raises and cancellation, executor
// choice, cancel by tags, holds, and the result cache limited to kinds that allow it.
#include <gtest/gtest.h>

#include "fakes.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/manager.hpp"
#include "support.hpp"

namespace {

using namespace ostrel::task;
using namespace ostrel::tasks;
using ostrel::task::testing::FakeCache;
using ostrel::task::testing::FakeExecutor;
using ostrel::task::testing::run_to_end;
using ostrel::task::testing::start;

// Drives the task manager on one thread against a fake executor and a fake cache. A typical test
// makes requests, hands them to the manager without waiting for an answer, then plays the
// executor's part by finishing them by hand, and looks at what reached the fakes. Work moves on
// only while the io_context runs, so a finish shows in the outcomes only after the ready handlers
// have run. The fixture keeps its own pointers to the fakes, which lets a test change or inspect
// them mid-run.
class TaskManagerTest : public ::testing::Test {
 protected:
  // A refusal is recorded as a non-fatal failure and gives nullptr, so this suits only tests that
  // expect creation to succeed; the test of a refusal calls the manager itself.
  template <class K>
  SharedTaskRequest create(typename K::Args args, TaskPriority priority = TaskPriority::Normal) {
    auto made = run_to_end(io, task_manager_create_request<K>(manager, std::move(args), priority));
    EXPECT_TRUE(made) << made.error().message;
    return made ? *made : nullptr;
  }
  // Returns while the task may still be waiting on the fake executor: the coroutine is started and
  // the ready handlers run, nothing more. The outcome's done flag turns true once a later finish
  // or cancel has been worked through.
  template <class K>
  auto run(SharedTaskRequest request) {
    auto out = start(io, task_manager_run<K>(manager, std::move(request)));
    ostrel::async::run_ready(io);
    return out;
  }
  void ready() { ostrel::async::run_ready(io); }
  size_t in_flight() {
    // The manager comes in as a parameter, not a capture: a coroutine's parameters are kept in its
    // frame, while the captures of a temporary lambda go with the lambda. The table's lock is
    // awaited, so the count needs a coroutine that is run to its end.
    return run_to_end(io, [](const TaskManager& m) -> asio::awaitable<size_t> {
      auto guard = co_await m.in_flight->lock();
      co_return guard->size();
    }(manager));
  }

  // Declared first and so destroyed last, after the manager and the fakes. The manager comes last
  // because its initialiser needs the cache and the executor.
  asio::io_context io;
  std::shared_ptr<FakeExecutor> executor = std::make_shared<FakeExecutor>();
  std::shared_ptr<FakeCache> cache = std::make_shared<FakeCache>();
  TaskManager manager = task_manager_new(cache, {executor});
};

TEST_F(TaskManagerTest, IdsStartAtOneAndArgumentsThatCannotBeWrittenUseNone) {
  EXPECT_EQ(create<ListFontsTask>({})->id, 1u);
  // The byte c3 opens a two-byte UTF-8 sequence and nothing follows it, so the path cannot be
  // written as text and no request is made. The next request gets id 2, which shows that the
  // refused one used no id.
  auto bad = run_to_end(io, task_manager_create_request<RecoverMediaTask>(
                                manager, RecoverMediaTaskArgs{"p", {std::string("\xc3")}}, TaskPriority::Normal));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "path contains invalid UTF-8 characters");
  auto next = create<ComputeWaveformTask>({"p", {"/m/a.wav"}, 50});
  EXPECT_EQ(next->id, 2u);
  EXPECT_EQ(next->kind, "compute_waveform");
  EXPECT_EQ(next->max_concurrency, std::optional<size_t>(1));
  EXPECT_EQ(next->profile, TaskProfile::CPUBound);
}

TEST_F(TaskManagerTest, IdenticalRequestsInFlightRunOnce) {
  auto first = run<ListFontsTask>(create<ListFontsTask>({}));
  auto second = run<ListFontsTask>(create<ListFontsTask>({}));
  // Both requests have the same kind and the same empty arguments, so the second waits for the
  // first and a single finish answers both.
  ASSERT_EQ(executor->executed.size(), 1u);
  executor->finish(executor->executed[0]->id, make_task_result(ListFontsTaskResult{{"Sans", "Serif"}}));
  ready();
  ASSERT_TRUE(first->done && second->done);
  ASSERT_TRUE(*first->value && *second->value);
  EXPECT_EQ(***first->value, ***second->value);
  EXPECT_EQ((**first->value)->fonts.size(), 2u);
  EXPECT_EQ(in_flight(), 0u);
}

using CancelFound = std::expected<bool, Error>;

TEST_F(TaskManagerTest, CancellingTheRunningRequestFailsItsDuplicates) {
  auto a = create<ListFontsTask>({});
  auto b = create<ListFontsTask>({});
  auto first = run<ListFontsTask>(a);
  auto second = run<ListFontsTask>(b);

  // The duplicate's own id is not in flight: nothing happens, it goes on waiting.
  EXPECT_TRUE(run_to_end(io, task_manager_cancel(manager, b->id)));
  EXPECT_TRUE(run_to_end(io, task_manager_cancel(manager, 999)));
  // Neither id belongs to a running task: the manager says so.
  EXPECT_EQ(run_to_end(io, task_manager_cancel_running(manager, b->id)), CancelFound(false));
  EXPECT_EQ(run_to_end(io, task_manager_cancel_running(manager, 999)), CancelFound(false));
  EXPECT_TRUE(executor->cancelled.empty());
  EXPECT_FALSE(second->done);

  EXPECT_EQ(run_to_end(io, task_manager_cancel_running(manager, a->id)), CancelFound(true));
  ready();
  EXPECT_EQ(executor->cancelled, std::vector<TaskRequestId>{a->id});
  ASSERT_TRUE(first->done && second->done);
  ASSERT_FALSE(*first->value);
  EXPECT_TRUE(first->value->error().is_cancelled());
  EXPECT_EQ(first->value->error().message, "cancelled");
  ASSERT_FALSE(*second->value);
  // The duplicate learns that the run it waited for failed, not why: its error carries no task
  // error, while the first one reports the cancellation.
  EXPECT_EQ(second->value->error().message, "Deduplicated task result failed list_fonts");
  EXPECT_FALSE(second->value->error().task_error.has_value());
  // The task has ended: a late cancel finds nothing to cancel.
  EXPECT_EQ(run_to_end(io, task_manager_cancel_running(manager, a->id)), CancelFound(false));
  EXPECT_EQ(executor->cancelled.size(), 1u);
}

TEST_F(TaskManagerTest, MoreUrgentDuplicatesRaiseTheRunningRequest) {
  auto running = create<ListFontsTask>({}, TaskPriority::Low);
  auto r = run<ListFontsTask>(running);
  // Measured against the entry's Low: High and Normal are more urgent and raise it, the equal Low
  // and the less urgent Background do not. None of the duplicates reaches the executor as a run of
  // its own.
  run<ListFontsTask>(create<ListFontsTask>({}, TaskPriority::High));
  run<ListFontsTask>(create<ListFontsTask>({}, TaskPriority::Normal));
  run<ListFontsTask>(create<ListFontsTask>({}, TaskPriority::Low));
  run<ListFontsTask>(create<ListFontsTask>({}, TaskPriority::Background));
  // The entry keeps the priority it was made with, so both more urgent ones raise it.
  const std::vector<std::pair<TaskRequestId, TaskPriority>> expected = {{running->id, TaskPriority::High},
                                                                        {running->id, TaskPriority::Normal}};
  EXPECT_EQ(executor->raised, expected);
  EXPECT_EQ(executor->executed.size(), 1u);
  executor->finish(running->id, make_task_result(ListFontsTaskResult{}));
  ready();
  EXPECT_TRUE(r->done);
}

TEST_F(TaskManagerTest, CancelByTagsCancelsOnlyMatchingRequests) {
  auto a = create<ComputeWaveformTask>({"A", {"/a.wav"}, 50});
  auto b = create<ComputeWaveformTask>({"B", {"/b.wav"}, 50});
  auto fonts = create<ListFontsTask>({});
  run<ComputeWaveformTask>(a);
  run<ComputeWaveformTask>(b);
  run<ListFontsTask>(fonts);
  // Only request A carries the pair project=A; B has another value and the font list has no
  // project, so two requests stay in flight.
  EXPECT_TRUE(run_to_end(io, task_manager_cancel_by_tags(manager, {{"project", "A"}})));
  EXPECT_EQ(executor->cancelled, std::vector<TaskRequestId>{a->id});
  ready();
  EXPECT_EQ(in_flight(), 2u);
  // An empty filter matches every request. The two left over are cancelled, which with the earlier
  // one makes three.
  EXPECT_TRUE(run_to_end(io, task_manager_cancel_by_tags(manager, {})));
  ready();
  EXPECT_EQ(executor->cancelled.size(), 3u);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(TaskManagerTest, NoAcceptingExecutorMeansNoRun) {
  executor->accept = false;
  auto r = run<ListFontsTask>(create<ListFontsTask>({}));
  ASSERT_TRUE(r->done);
  EXPECT_EQ(r->value->error().message, "No executor found for task list_fonts");
  // The entry must go even though nothing ran, or a later identical request would wait for a run
  // that never started.
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(TaskManagerTest, AResultOfAnotherKindIsAnErrorAndIsNotCached) {
  auto request = create<FetchMediaMetadataTask>({"p", {"/m.mp4"}, 0});
  auto r = run<FetchMediaMetadataTask>(request);
  // The fake answers a metadata request with a font list. A result of the wrong type is not
  // stored, so the cache sees no put, and the entry still leaves the table.
  executor->finish(request->id, make_task_result(ListFontsTaskResult{}));
  ready();
  EXPECT_EQ(r->value->error().message, "Executor returned a result of unexpected type for task fetch_media_metadata");
  EXPECT_EQ(cache->puts, 0);
  EXPECT_EQ(in_flight(), 0u);
}

TEST_F(TaskManagerTest, CacheAnswersRepeatsOfCacheableKinds) {
  const FetchMediaMetadataTaskArgs args{"p", {"/m.mp4"}, 1.0};
  auto first = create<FetchMediaMetadataTask>(args);
  auto r1 = run<FetchMediaMetadataTask>(first);
  FetchMediaMetadataTaskResult result;
  result.metadata.has_video = true;
  result.metadata.duration = 3.5;
  executor->finish(first->id, make_task_result(result));
  ready();
  ASSERT_TRUE(*r1->value);
  EXPECT_EQ(cache->puts, 1);

  auto r2 = run<FetchMediaMetadataTask>(create<FetchMediaMetadataTask>(args));
  // Done without a second finish, since the answer came from the cache; the executor still counts
  // one run.
  ASSERT_TRUE(r2->done);
  ASSERT_TRUE(*r2->value);
  EXPECT_EQ(***r2->value, result);
  EXPECT_EQ(executor->executed.size(), 1u);
}

TEST_F(TaskManagerTest, ACachedResultOfAnotherKindIsRemovedAndTheRequestRuns) {
  ostrel::log::Capture logs;
  auto request = create<FetchMediaMetadataTask>({"p", {"/m.mp4"}, 1.0});
  // Plants a font list under the metadata request's own hash, so the lookup finds an entry but its
  // type does not fit.
  cache->entries[request->hash] = make_task_result(ListFontsTaskResult{});
  auto r = run<FetchMediaMetadataTask>(request);
  ASSERT_EQ(executor->executed.size(), 1u);
  EXPECT_EQ(cache->removes, 1);
  bool warned = false;
  for (const auto& record : logs.records())
    warned |= record.level == ostrel::log::Level::Warn && record.target == "ostrel_task::manager" &&
              record.message ==
                  "Cached task result is of unexpected type: Executor returned a result of unexpected type for task "
                  "fetch_media_metadata";
  EXPECT_TRUE(warned);
  executor->finish(request->id, make_task_result(FetchMediaMetadataTaskResult{}));
  ready();
  EXPECT_TRUE(*r->value);
  EXPECT_EQ(cache->puts, 1);
  EXPECT_NE(cache->entries.at(request->hash)->as_any().get<FetchMediaMetadataTaskResult>(), nullptr);
}

// Font lists (like exports, imports, permission checks and disk statistics) must be computed
// every time: the cache is neither read nor written for them.
TEST_F(TaskManagerTest, KindsThatAreNotCacheableAlwaysRun) {
  for (int round = 0; round < 2; ++round) {
    auto request = create<ListFontsTask>({});
    // A stale list lies ready under the request's hash in both rounds; if the cache were read, the
    // result would be Stale instead of Fresh.
    cache->entries[request->hash] = make_task_result(ListFontsTaskResult{{"Stale"}});
    auto r = run<ListFontsTask>(request);
    executor->finish(request->id, make_task_result(ListFontsTaskResult{{"Fresh"}}));
    ready();
    EXPECT_EQ((**r->value)->fonts, std::vector<std::string>{"Fresh"});
  }
  EXPECT_EQ(executor->executed.size(), 2u);
  EXPECT_EQ(cache->gets + cache->puts + cache->removes, 0);
}

TEST_F(TaskManagerTest, HoldGoesToEveryExecutorAndStopsAtTheFirstFailure) {
  auto second = std::make_shared<FakeExecutor>();
  manager = task_manager_new(nullptr, {executor, second});
  EXPECT_TRUE(run_to_end(io, task_manager_hold(manager, TaskPriority::Low, std::chrono::seconds(2))));
  EXPECT_EQ(executor->holds.size(), 1u);
  EXPECT_EQ(second->holds.size(), 1u);
  // Executors are asked in the order they were given. The first now refuses, so the second is not
  // asked and its count stays at one from the hold before.
  executor->hold_error = Error::msg("refused");
  auto failed = run_to_end(io, task_manager_hold(manager, TaskPriority::Low, std::chrono::seconds(2)));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "refused");
  EXPECT_EQ(second->holds.size(), 1u);
  EXPECT_TRUE(run_to_end(io, task_manager_hold(task_manager_new(nullptr, {}), TaskPriority::Low,
                                               std::chrono::seconds(2))));
}

}  // namespace
