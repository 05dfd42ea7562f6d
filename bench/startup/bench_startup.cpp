// The start-up of `ostrel main` as a user meets it, on a private Xvfb display with a fresh HOME
// and XDG folders per run: the time from the spawn until every actor is started, until the main
// window's first page has loaded, and the peak resident memory (VmHWM) of the main process with
// no project open. Median of 10 runs; goals: under 1 s to every actor started, under 200 MB
// resident. The times are read from the process's own debug lines as they arrive on a pipe.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const std::string kExe = ostrel::bench::ostrel_executable(OSTREL_EXECUTABLE);
constexpr int kRuns = 10;
// A run that has not reached its page in this time is reported as failed.
constexpr auto kGuard = std::chrono::minutes(2);

struct Run {
  double actors_ms = 0;
  double page_ms = 0;
  long hwm_kb = 0;
};

std::optional<Run> one_run() {
  ostrel::test_support::TempDir dir{"ostrel-bench-startup"};
  const fs::path root = dir.path();
  std::vector<std::string> env = ostrel::bench::sandbox_environment(root, {"WAYLAND_DISPLAY="});
  // The debug lines name the end of the start-up and the page loads.
  env.push_back("OSTREL_EXECUTION_SCOPE=dev");

  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> args = {kExe, "main"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  const auto started = Clock::now();
  const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    return std::nullopt;
  }
  Run run;
  bool actors = false, page = false;
  std::string pending;
  const auto limit = started + kGuard;
  while (!(actors && page)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, int(left)) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    const auto now = Clock::now();
    pending.append(buf, size_t(n));
    for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
      const std::string line = pending.substr(0, eol);
      pending.erase(0, eol + 1);
      const double ms = std::chrono::duration<double, std::milli>(now - started).count();
      if (!actors && line.find("Every actor is started") != std::string::npos) {
        actors = true;
        run.actors_ms = ms;
      }
      if (!page && line.find("Page loaded: ") != std::string::npos) {
        page = true;
        run.page_ms = ms;
      }
    }
  }
  run.hwm_kb = std::max(0L, ostrel::bench::vm_hwm_kib(pid));
  ::kill(pid, SIGTERM);
  // Drained to the end so that the process never blocks on a full pipe while it ends.
  char buf[4096];
  while (::read(out[0], buf, sizeof buf) > 0) {
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!(actors && page)) return std::nullopt;
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
  auto display = ostrel::test_support::start_gtk_display("1280x800x24");
  if (!display || display->display().empty()) {
    std::fprintf(stderr, "Xvfb could not be started\n");
    return 1;
  }
  std::vector<double> actors, pages, hwm;
  for (int i = 0; i < kRuns; ++i) {
    auto run = one_run();
    if (!run) {
      std::fprintf(stderr, "run %d did not reach its first page load\n", i + 1);
      return 1;
    }
    actors.push_back(run->actors_ms);
    pages.push_back(run->page_ms);
    hwm.push_back(double(run->hwm_kb) / 1024.0);
  }
  const double a = median(actors), p = median(pages), m = *std::max_element(hwm.begin(), hwm.end());
  std::printf("startup: every actor started  median %.1f ms (goal < 1000 ms) %s\n", a, a < 1000 ? "ok" : "MISSED");
  std::printf("startup: first page load      median %.1f ms\n", p);
  std::printf("startup: peak resident (VmHWM) max %.1f MB, median %.1f MB (goal < 200 MB) %s\n", m, median(hwm),
              m < 200 ? "ok" : "MISSED");
  return 0;
}
