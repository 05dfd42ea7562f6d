// Benchmarks whose binary is also its own service child ("service --service NAME --ipc PATH"):
// run as that child when started so, with the task kinds the benchmark makes.
#pragma once

#include <benchmark/benchmark.h>

#include <cstring>
#include <optional>

#include "ostrel/log/log.hpp"
#include "process/service/service_main.hpp"

namespace ostrel::bench {

// The child's exit status when this process was started as a service child; nothing otherwise
// (the benchmark then runs as usual).
template <class MakeTaskKinds>
std::optional<int> run_if_service_child(int argc, char** argv, MakeTaskKinds make_task_kinds) {
  if (argc <= 1 || std::strcmp(argv[1], "service") != 0) return std::nullopt;
  app::ServiceCli cli;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--service") == 0) cli.service = argv[i + 1];
    if (std::strcmp(argv[i], "--ipc") == 0) cli.ipc = argv[i + 1];
  }
  log::set_max_level(log::Level::Warn);
  service::ServiceEnvironment environment;
  environment.task_kinds = make_task_kinds();
  return service::run_service_process(cli, environment);
}

// The benchmark's main: the service child when started so, else the registered benchmarks at
// warning level, then `after` (a summary of their figures).
template <class MakeTaskKinds, class After>
int benchmark_main(int argc, char** argv, MakeTaskKinds make_task_kinds, After after) {
  if (auto status = run_if_service_child(argc, argv, make_task_kinds)) return *status;
  log::set_max_level(log::Level::Warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  after();
  benchmark::Shutdown();
  return 0;
}

}  // namespace ostrel::bench
