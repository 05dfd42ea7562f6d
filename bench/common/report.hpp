// Reporting shared by the benchmarks that print a summary after their runs: a console reporter
// that also keeps the best run of each benchmark, and a main that runs the benchmarks with it.
#pragma once

#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

namespace ostrel::bench {

// The fastest run of a benchmark: its time per iteration and its bytes per second (0 when the
// benchmark does not count bytes), in MB/s.
struct BestRun {
  double seconds;
  double mbps;
};

// Console output as usual, plus the best time per iteration of each benchmark for the summary.
// Benchmarks are named by their function, or by function and arguments ("BM_X/8").
class BestRunsReporter : public benchmark::ConsoleReporter {
 public:
  enum class Naming { Function, FunctionAndArgs };

  explicit BestRunsReporter(Naming naming = Naming::Function) : naming_(naming) {}

  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred || r.iterations == 0) continue;
      const double seconds = r.real_accumulated_time / double(r.iterations);
      auto bytes = r.counters.find("bytes_per_second");
      const double mbps = bytes == r.counters.end() ? 0 : double(bytes->second) / 1e6;
      const std::string name = naming_ == Naming::FunctionAndArgs
                                   ? r.run_name.function_name + "/" + r.run_name.args
                                   : r.run_name.function_name;
      auto [it, inserted] = best_.try_emplace(name, BestRun{seconds, mbps});
      if (!inserted && seconds < it->second.seconds) it->second = BestRun{seconds, mbps};
    }
  }

  // Every benchmark that ran, by name.
  const std::map<std::string, BestRun>& best() const { return best_; }

  // The best time per iteration of a benchmark; 0 when it did not run.
  double seconds_of(const std::string& name) const {
    auto it = best_.find(name);
    return it == best_.end() ? 0 : it->second.seconds;
  }

 private:
  Naming naming_;
  std::map<std::string, BestRun> best_;
};

// The main of a benchmark with a summary: runs the benchmarks named on the command line (after
// `ready()` has accepted the fixture) through a reporter that names them by `naming`, then
// prints `summary(reporter)`.
template <class Ready, class Summary>
int run_with_summary(int argc, char** argv, BestRunsReporter::Naming naming, Ready&& ready, Summary&& summary) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!ready()) return 1;
  BestRunsReporter reporter(naming);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  summary(reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace ostrel::bench
