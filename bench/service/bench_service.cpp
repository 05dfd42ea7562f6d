// Service processes and the process worker of the task executor:
//   BM_SpawnToReady          a task-worker child spawned until it reports Ready (median of 20;
//                            the child is ended outside the measured time)
//   BM_ProcessRoundTrip      one small task to a running process worker and its result back
//   BM_TasksPerSecond/0|1    1,000 small tasks one after another through one worker:
//                            0 = in-process worker, 1 = process worker
// The binary is also the child: started as "service ..." it runs the task-worker service with a
// trivial task kind.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "ostrel/async/runtime.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/executor/in_process_worker.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "process/service/service_main.hpp"
#include "ipc_main.hpp"
#include "service_child.hpp"
#include "service/handle/handle.hpp"
#include "tasks/process_worker.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::service;
using namespace ostrel::tasks;

constexpr size_t kTasks = 1000;

std::shared_ptr<task::TaskKindRegistry> trivial_kinds() {
  auto kinds = std::make_shared<task::TaskKindRegistry>();
  kinds->add<ReadDiskStatsTask>([](const ReadDiskStatsTaskArgs& args, std::shared_ptr<task::TaskUpdateSink>)
                                    -> asio::awaitable<std::expected<DiskStats, task::TaskError>> {
    DiskStats stats;
    stats.entries.push_back(DiskStatsEntry{args.paths.at(0), 1, 1});
    co_return stats;
  });
  return kinds;
}

task::SharedTaskRequest small_request(task::TaskRequestId id) {
  ReadDiskStatsTaskArgs args;
  args.paths.push_back(task::TaskPath{"/bench/" + std::to_string(id)});
  auto request = std::make_shared<task::TaskRequest>();
  request->id = id;
  request->kind = "read_disk_stats";
  request->args = task::make_task_args(std::move(args));
  request->hash = std::to_string(id);
  return request;
}

// A runtime and an IPC manager in a temporary folder, shared by the benchmarks.
struct Main : bench::IpcMain {
  Main() : bench::IpcMain("service") {}
};

Main& main_side() {
  static Main m;
  return m;
}

void BM_SpawnToReady(benchmark::State& state) {
  auto& m = main_side();
  for (auto _ : state) {
    auto handle = m.runtime->block_on(spawn_service_process<TaskWorkerKind>({}, *m.manager, false));
    const auto status = m.runtime->block_on(service_wait_ready(*handle));
    state.PauseTiming();
    if (status.kind != ServiceStatus::Kind::Ready) state.SkipWithError("the child did not come up");
    m.runtime->block_on(service_terminate(*handle, std::chrono::seconds(10)));
    m.runtime->block_on(service_wait_exited(*handle));
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SpawnToReady)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond)->UseRealTime();

std::shared_ptr<task::ScopedWorker> make_worker(bool process) {
  auto& m = main_side();
  auto sink = std::make_shared<task::NullTaskUpdateSink>();
  if (!process) {
    return std::make_shared<task::InProcessWorker>(m.runtime->executor(), task::TaskTags{}, trivial_kinds(), sink,
                                                   async::Clock());
  }
  // The trivial kind reports no progress: nothing is ever queued on the update channel.
  static async::Channel<app::tasks::TaskUpdateItem> updates(16);
  auto worker = m.runtime->block_on(app::tasks::ProcessTaskWorker::start(*m.manager, {}, updates.sender));
  return *worker;
}

void BM_ProcessRoundTrip(benchmark::State& state) {
  auto& m = main_side();
  auto worker = make_worker(true);
  task::TaskRequestId id = 0;
  for (auto _ : state) {
    auto outcome = m.runtime->block_on(worker->run(small_request(++id)));
    if (!outcome) state.SkipWithError("the task failed");
  }
}
BENCHMARK(BM_ProcessRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_TasksPerSecond(benchmark::State& state) {
  auto& m = main_side();
  auto worker = make_worker(state.range(0) == 1);
  task::TaskRequestId id = 0;
  for (auto _ : state) {
    auto all = [&]() -> asio::awaitable<size_t> {
      size_t ok = 0;
      for (size_t i = 0; i < kTasks; ++i) {
        auto request = small_request(++id);
        auto outcome = co_await worker->run(std::move(request));
        if (outcome) ++ok;
      }
      co_return ok;
    };
    if (m.runtime->block_on(all()) != kTasks) state.SkipWithError("a task failed");
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kTasks));
}
BENCHMARK(BM_TasksPerSecond)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  register_task_kind_payloads();
  return bench::benchmark_main(argc, argv, trivial_kinds, [] {});
}
