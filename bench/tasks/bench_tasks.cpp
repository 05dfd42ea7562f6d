// 10,000 trivial tasks through the task manager and the scoped worker executor with in-process
// workers, on one thread (a single io_context), against running the same runner directly:
//   BM_DirectRun           the kind's runner called 10,000 times, no manager, no executor
//   BM_ManagerExecutor/N   10,000 requests created and run through the manager, at most N of
//                          them submitted at a time (N = 10000: all at once)
// Every request has its own arguments, so none is de-duplicated, and all share one scope.
// After the runs a summary prints tasks per second, the scheduling overhead per task (time per
// task through the manager and executor minus time per task of the direct runs), and how much
// more a task costs with 10,000 queued than with one at a time.
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "ostrel/task/executor/in_process_worker.hpp"
#include "ostrel/task/executor/scoped_worker.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/manager.hpp"
#include "report.hpp"

namespace {

using namespace ostrel::task;
using namespace ostrel::tasks;

// Also the divisor for the per-task figures in main, so run length and summary stay in step. The
// literal 10000 in the benchmark arguments and in the summary's labels is separate and has to
// change with it.
constexpr size_t kTasks = 10000;

// Both benchmarks take their runner from here, so they do the same work per task. The runner
// completes without suspending and builds one entry from the first path. It reads that path with
// at(0), which throws on an empty list, so arguments must carry at least one path, as args_for
// makes sure.
std::shared_ptr<TaskKindRegistry> trivial_kinds() {
  auto kinds = std::make_shared<TaskKindRegistry>();
  kinds->add<ReadDiskStatsTask>([](const ReadDiskStatsTaskArgs& args, std::shared_ptr<TaskUpdateSink>)
                                    -> asio::awaitable<std::expected<DiskStats, TaskError>> {
    DiskStats stats;
    stats.entries.push_back(DiskStatsEntry{args.paths.at(0), 1, 1});
    co_return stats;
  });
  return kinds;
}

// The index goes into the path, so 0 gives /bench/0 and 42 gives /bench/42, and no two requests of
// one iteration are equal. The next iteration uses the same paths again, but with a new manager
// and executor.
ReadDiskStatsTaskArgs args_for(size_t i) {
  ReadDiskStatsTaskArgs args;
  args.paths.push_back(TaskPath{"/bench/" + std::to_string(i)});
  return args;
}

void BM_DirectRun(benchmark::State& state) {
  auto kinds = trivial_kinds();
  const TaskKindRunner& runner = *kinds->find("read_disk_stats");
  auto sink = std::make_shared<NullTaskUpdateSink>();
  for (auto _ : state) {
    asio::io_context io;
    size_t done = 0;
    // The coroutine reaches done, runner and sink through the closure's references, so the closure
    // is a named local that lives until io.run() returns.
    auto all = [&]() -> asio::awaitable<void> {
      for (size_t i = 0; i < kTasks; ++i) {
        auto request = std::make_shared<TaskRequest>();
        // No manager hands out ids here, so they are numbered from 1: index 0 gets id 1.
        request->id = i + 1;
        request->kind = "read_disk_stats";
        request->args = make_task_args(args_for(i));
        SharedTaskRequest shared = request;
        auto outcome = co_await runner(shared, sink);
        if (outcome) ++done;
      }
    };
    asio::co_spawn(io, all(), asio::detached);
    io.run();
    // A detached coroutine swallows an exception, so the count is what shows that the loop ended
    // early or that a runner returned an error.
    if (done != kTasks) state.SkipWithError("a direct run failed");
  }
  // Counts tasks rather than iterations, so the reported rate is per task: 3 iterations give
  // 30,000 items.
  state.SetItemsProcessed(int64_t(state.iterations() * kTasks));
}

using MakeExecutor = std::shared_ptr<TaskExecutor> (*)(asio::any_io_executor, std::shared_ptr<ScopedWorkerFactory>,
                                                        std::shared_ptr<TaskRequestFilter>,
                                                        ScopedWorkerExecutorConstraints, ScopedWorkerOptions);

std::shared_ptr<TaskExecutor> current_executor(asio::any_io_executor io, std::shared_ptr<ScopedWorkerFactory> factory,
                                               std::shared_ptr<TaskRequestFilter> filter,
                                               ScopedWorkerExecutorConstraints constraints,
                                               ScopedWorkerOptions options) {
  return scoped_worker_new(std::move(io), std::move(factory), std::move(filter), constraints, std::move(options));
}

// The window is the number of submitter coroutines. Each takes the next index, waits for its
// result and only then takes another, so with 64 submitters the 65th task is created after one of
// the first 64 has finished. Building and tearing down the manager and executor falls inside the
// timed loop.
void run_through_manager(benchmark::State& state, MakeExecutor make) {
  const size_t window = size_t(state.range(0));
  auto kinds = trivial_kinds();
  for (auto _ : state) {
    asio::io_context io;
    auto factory = std::make_shared<InProcessWorkerFactory>(io.get_executor(), kinds,
                                                            std::make_shared<NullTaskUpdateSink>());
    std::shared_ptr<TaskExecutor> executor = make(io.get_executor(), factory,
                                                  std::make_shared<KindRegistryFilter>(kinds),
                                                  scoped_worker_constraints_for(8), ScopedWorkerOptions{});
    TaskManager manager = task_manager_new(nullptr, {executor});
    size_t next = 0, done = 0, failed = 0;
    auto submitter = [&]() -> asio::awaitable<void> {
      while (next < kTasks) {
        // There is no suspension between the test of next and this increment, and one thread runs
        // all submitters, so no index is taken twice and plain counters are enough.
        const size_t i = next++;
        auto request = co_await task_manager_create_request<ReadDiskStatsTask>(manager, args_for(i),
                                                                               TaskPriority::Normal);
        if (!request) {
          ++failed;
          continue;
        }
        auto result = co_await task_manager_run<ReadDiskStatsTask>(manager, std::move(*request));
        if (result) ++done; else ++failed;
      }
    };
    // The loop that follows stops on the counters rather than waiting for the context to run out
    // of work. Failures count too, so a failed task does not keep it going.
    for (size_t k = 0; k < window; ++k) asio::co_spawn(io, submitter(), asio::detached);
    while (done + failed < kTasks) io.run_one();
    if (failed) state.SkipWithError("a task failed");
    // The manager was given a reference to the executor, so it goes first; the reset then drops
    // the local one. The poll runs whatever handlers are ready after that, without blocking, while
    // the context and the counters still exist.
    manager = {};
    executor.reset();
    io.poll();
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTasks));
}

void BM_ManagerExecutor(benchmark::State& state) { run_through_manager(state, current_executor); }

}  // namespace

BENCHMARK(BM_DirectRun)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ManagerExecutor)->Arg(1)->Arg(64)->Arg(10000)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  ostrel::tasks::register_task_kind_payloads();
  return ostrel::bench::run_with_summary(
      argc, argv, ostrel::bench::BestRunsReporter::Naming::FunctionAndArgs, [] { return true; },
      [](const ostrel::bench::BestRunsReporter& reporter) {
        // Results are looked up by benchmark name and argument, as in BM_ManagerExecutor/64, so a
        // renamed benchmark or changed argument must be changed here too. A run of 0.02 s gives 2
        // us per task, or 500,000 tasks/s.
        const double direct = reporter.seconds_of("BM_DirectRun/") / double(kTasks);
        std::printf("\nSummary (%zu trivial tasks per run, one thread):\n", kTasks);
        if (direct > 0) std::printf("  direct runner:              %10.0f tasks/s\n", 1.0 / direct);
        for (const char* name : {"BM_ManagerExecutor/"}) {
          std::printf("  executor:\n");
          double one = 0, all = 0;
          for (const char* arg : {"1", "64", "10000"}) {
            const double per_task = reporter.seconds_of(std::string(name) + arg) / double(kTasks);
            if (per_task <= 0) continue;
            if (std::string_view(arg) == "1") one = per_task;
            if (std::string_view(arg) == "10000") all = per_task;
            std::printf("    %5s at a time: %10.0f tasks/s, %8.2f us/task, scheduling overhead %8.2f us/task\n", arg,
                        1.0 / per_task, per_task * 1e6, (per_task - direct) * 1e6);
          }
          // Needs both ends of the range: 2 us alone and 3 us with all queued print as 1.50x.
          if (one > 0 && all > 0) std::printf("    10000 queued / one at a time: %.2fx per task\n", all / one);
        }
      });
}
