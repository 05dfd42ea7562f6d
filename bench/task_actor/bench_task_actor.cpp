// The task actor against the task manager run in this process:
//   BM_RunToUpdateAndResult/0   a trivial task (one progress update, then its result) through a
//                               task manager whose executor has in-process workers
//   BM_RunToUpdateAndResult/1   the same task through the task actor and a process worker (a
//                               task-worker child, kept warm between runs)
//     time = run to result; counters: median run-to-first-update and run-to-result (us)
//   BM_ActorTasks/0             1,000 tasks through the actor, one at a time
//   BM_ActorTasks/1             1,000 tasks through the actor, all queued at once
//     counter: per_task_us (wall time / 1,000)
// After the runs a summary prints the process path's extra latency over the in-process one (goal:
// at most 2 ms at the median) and the per-task cost of the queued run against one at a time
// (goal: at most 2x).
// The binary is also the child: started as "service ..." it runs the task-worker service with the
// trivial kinds below.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "ostrel/async/runtime.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/executor/in_process_worker.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/service/service_main.hpp"
#include "ipc_main.hpp"
#include "service_child.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::tasks;
namespace actor = ostrel::app::actors::task;
using Clock = std::chrono::steady_clock;

// Tasks in each BM_ActorTasks iteration, and the divisor of its per-task time. It also sizes the
// command channel, so the two grow together.
constexpr size_t kQueued = 1000;

// Both paths run these same handlers: Main registers them for the in-process workers, and main
// hands this function to benchmark_main for the child. The work is close to nothing, so the times
// measured are those of the task machinery.
std::shared_ptr<task::TaskKindRegistry> trivial_kinds() {
  auto kinds = std::make_shared<task::TaskKindRegistry>();
  kinds->add<RecoverMediaTask>([](const RecoverMediaTaskArgs&, std::shared_ptr<task::TaskUpdateSink> sink)
                                   -> asio::awaitable<std::expected<RecoverMediaTaskResult, task::TaskError>> {
    // The update is awaited before the result is returned, so a run has a first update to time
    // separately from its end.
    co_await sink->send(task::make_task_update(RecoverMediaTaskUpdate{0.5f}));
    co_return RecoverMediaTaskResult{1.0};
  });
  kinds->add<ReadDiskStatsTask>([](const ReadDiskStatsTaskArgs& args, std::shared_ptr<task::TaskUpdateSink>)
                                    -> asio::awaitable<std::expected<DiskStats, task::TaskError>> {
    DiskStats stats;
    // `at(0)` throws on an empty path list; disk_args puts exactly one path in.
    stats.entries.push_back(DiskStatsEntry{args.paths.at(0), 1, 1});
    co_return stats;
  });
  return kinds;
}

RecoverMediaTaskArgs recover_args() {
  RecoverMediaTaskArgs args;
  args.project_id = "bench";
  args.path.text = "/bench/media";
  return args;
}

ReadDiskStatsTaskArgs disk_args(size_t i) {
  ReadDiskStatsTaskArgs args;
  args.paths.push_back(task::TaskPath{"/bench/" + std::to_string(i)});
  return args;
}

// Signals the first update of the current in-process run.
class FirstUpdateSink final : public task::TaskUpdateSink {
 public:
  asio::awaitable<void> send(task::SharedTaskUpdate) override {
    // Updates arrive from the runtime while run_once resets and reads `first` on the benchmark's
    // thread, hence the lock. Nothing is awaited while it is held. Later updates of the same run
    // leave the first time in place.
    std::lock_guard lock(mutex);
    if (!first) first = Clock::now();
    co_return;
  }
  std::mutex mutex;
  std::optional<Clock::time_point> first;
};

// Holds both sides of the comparison on one runtime: the task actor, and a task manager whose only
// executor uses in-process workers. Both are set up for 8 processors, so neither side gets a
// larger limit than the other.
struct Main : bench::IpcMain {
  Main() : bench::IpcMain("task-actor") {
    actor::TaskActorOptions options;
    options.processors = 8;
    task_actor = actor::spawn_task_actor(runtime->executor(), *manager, {}, commands.sender, options);
    sink = std::make_shared<FirstUpdateSink>();
    auto kinds = trivial_kinds();
    auto factory = std::make_shared<task::InProcessWorkerFactory>(runtime->executor(), kinds, sink);
    auto executor = task::scoped_worker_new(runtime->executor(), factory, std::make_shared<task::KindRegistryFilter>(kinds),
                                            task::scoped_worker_constraints_for(8));
    in_process = task::task_manager_new(nullptr, {executor});
  }
  ~Main() {
    // Members are destroyed only after this body ends, so both handles are replaced with empty
    // ones first; otherwise they would still be held while close() runs.
    task_actor = actor::TaskActorHandle{};
    in_process = task::TaskManager{};
    close();
  }
  // Nothing here reads the actor's commands while tasks run, so they gather in the channel until
  // the run is over. Emptying it after each run keeps one run's commands from using up the room of
  // the next.
  void drain_commands() {
    while (commands.receiver.try_recv()) {
    }
  }
  // Room for 4 x 1,000 = 4,000 commands, which is four for each task of a fully queued iteration.
  async::Channel<store::GenericCommand> commands{4 * kQueued};
  actor::TaskActorHandle task_actor;
  std::shared_ptr<FirstUpdateSink> sink;
  task::TaskManager in_process;
};

// Built on first use and shared by the benchmarks, so the workers warmed by one run are there for
// the next. A process that runs no benchmark never builds it.
Main& main_side() {
  static Main m;
  return m;
}

// Takes a copy, so the caller's samples keep their order. For an even count it gives the upper of
// the two middle values: 500 samples yield the sorted one at index 250, and {4, 1, 3, 2} yields 3.
double median_us(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Figures kept for print_summary, which runs after the benchmarks' states are gone. The keys are
// built in the benchmarks and spelled out again in the summary, so a change must be made in both
// places.
std::map<std::string, double> g_results;

// One run: the times to the first update and to the result, in microseconds.
std::pair<double, double> run_once(Main& m, bool through_actor) {
  if (!through_actor) {
    auto request = *m.runtime->block_on(
        task::task_manager_create_request<RecoverMediaTask>(m.in_process, recover_args(), task::TaskPriority::Normal));
    {
      // Clears the previous run's time; send() keeps the first value it finds, so a stale one
      // would put the update before this run's start.
      std::lock_guard lock(m.sink->mutex);
      m.sink->first.reset();
    }
    const auto start = Clock::now();
    auto result = m.runtime->block_on(task::task_manager_run<RecoverMediaTask>(m.in_process, request));
    const auto end = Clock::now();
    if (!result) return {-1, -1};
    std::lock_guard lock(m.sink->mutex);
    // Without an update the result's time stands in, so the first figure is never later than the
    // second.
    const auto first = m.sink->first.value_or(end);
    return {std::chrono::duration<double, std::micro>(first - start).count(),
            std::chrono::duration<double, std::micro>(end - start).count()};
  }
  auto body = [&m]() -> asio::awaitable<std::pair<double, double>> {
    auto request =
        co_await actor::create_task_request<RecoverMediaTask>(m.task_actor, recover_args(), task::TaskPriority::Normal);
    if (!request) co_return std::make_pair(-1.0, -1.0);
    // Subscribed before the task is started, so that its first update cannot pass unseen. The
    // clock starts after this, leaving creation and subscription out of the time, as request
    // creation is on the in-process path.
    auto updates = co_await actor::task_updates_subscribe(m.task_actor, (*request)->id);
    if (!updates) co_return std::make_pair(-1.0, -1.0);
    const auto start = Clock::now();
    const auto executor = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so this coroutine can wait for the update while the task is
    // still running.
    auto job = async::spawn(executor, actor::run_task<RecoverMediaTask>(m.task_actor, *request));
    auto first = co_await updates->recv();
    const auto first_at = Clock::now();
    auto joined = co_await job.join();
    const auto end = Clock::now();
    // `joined` tells whether the spawned coroutine finished, `*joined` whether the task itself
    // succeeded. The -1 pair marks failure, which the caller detects by a negative result time.
    if (!first || !joined || !*joined) co_return std::make_pair(-1.0, -1.0);
    co_return std::make_pair(std::chrono::duration<double, std::micro>(first_at - start).count(),
                             std::chrono::duration<double, std::micro>(end - start).count());
  };
  auto out = m.runtime->block_on(body());
  m.drain_commands();
  return out;
}

void BM_RunToUpdateAndResult(benchmark::State& state) {
  auto& m = main_side();
  const bool through_actor = state.range(0) == 1;
  run_once(m, through_actor);  // warm: the worker exists
  std::vector<double> firsts, results;
  for (auto _ : state) {
    auto [first, result] = run_once(m, through_actor);
    if (result < 0) {
      state.SkipWithError("the task failed");
      break;
    }
    firsts.push_back(first);
    results.push_back(result);
    // Manual time is given in seconds: a result after 850 us is reported as 0.00085.
    state.SetIterationTime(result / 1e6);
  }
  state.counters["first_update_median_us"] = median_us(firsts);
  state.counters["result_median_us"] = median_us(results);
  g_results[std::string(through_actor ? "actor" : "in_process") + "_first"] = median_us(firsts);
  g_results[std::string(through_actor ? "actor" : "in_process") + "_result"] = median_us(results);
}
BENCHMARK(BM_RunToUpdateAndResult)->Arg(0)->Arg(1)->Iterations(500)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_ActorTasks(benchmark::State& state) {
  auto& m = main_side();
  const bool queued = state.range(0) == 1;
  // Runs on across iterations, so the three iterations read paths 0 to 2,999 and no two requests
  // among them carry the same arguments.
  size_t next = 0;
  double per_task = 0;
  for (auto _ : state) {
    auto all = [&]() -> asio::awaitable<size_t> {
      const auto executor = co_await asio::this_coro::executor;
      std::vector<task::SharedTaskRequest> requests;
      for (size_t i = 0; i < kQueued; ++i) {
        auto request = co_await actor::create_task_request<ReadDiskStatsTask>(m.task_actor, disk_args(next++),
                                                                              task::TaskPriority::Normal);
        // A request that could not be created is left out, which makes the count of successes fall
        // short of kQueued and reports the error below.
        if (request) requests.push_back(*request);
      }
      size_t ok = 0;
      if (!queued) {
        for (auto& request : requests) {
          auto result = co_await actor::run_task<ReadDiskStatsTask>(m.task_actor, request);
          if (result) ++ok;
        }
        co_return ok;
      }
      std::vector<async::JoinHandle<std::expected<std::shared_ptr<const DiskStats>, task::Error>>> jobs;
      // Every job is spawned before the first join, so the actor has the whole batch waiting at
      // once. Joining inside this loop would turn it into the one-at-a-time case.
      for (auto& request : requests) jobs.push_back(async::spawn(executor, actor::run_task<ReadDiskStatsTask>(m.task_actor, request)));
      for (auto& job : jobs) {
        auto joined = co_await job.join();
        if (joined && *joined) ++ok;
      }
      co_return ok;
    };
    const auto start = Clock::now();
    const size_t ok = m.runtime->block_on(all());
    // Covers creating the requests as well as running them, in both modes. An iteration of 150 ms
    // gives 150 us per task; the last iteration's figure is the one kept.
    per_task = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / double(kQueued);
    m.drain_commands();
    if (ok != kQueued) state.SkipWithError("a task failed");
  }
  state.counters["per_task_us"] = per_task;
  g_results[queued ? "queued_per_task" : "sequential_per_task"] = per_task;
}
// Real time, because the benchmark's thread mostly waits in block_on while the work happens
// elsewhere, and its own CPU time would miss that.
BENCHMARK(BM_ActorTasks)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_summary() {
  const double extra = g_results["actor_result"] - g_results["in_process_result"];
  const double extra_first = g_results["actor_first"] - g_results["in_process_first"];
  std::printf("process path over in-process (median): first update +%.0f us, result +%.0f us (goal: at most 2000 us)\n",
              extra_first, extra);
  // A missing key reads as 0, so the ratio is printed only when the one-at-a-time run has left a
  // figure to divide by.
  if (g_results["sequential_per_task"] > 0)
    std::printf("1,000 queued: %.1f us per task, one at a time: %.1f us per task, ratio %.2f (goal: at most 2)\n",
                g_results["queued_per_task"], g_results["sequential_per_task"],
                g_results["queued_per_task"] / g_results["sequential_per_task"]);
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the split into benchmark and child, so both processes know the payload types that
  // pass between them.
  register_task_kind_payloads();
  return bench::benchmark_main(argc, argv, trivial_kinds, print_summary);
}
