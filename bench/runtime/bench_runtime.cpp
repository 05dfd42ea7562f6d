// The main process as a user meets it: the time from the exec of `ostrel main` until its IPC
// listener accepts a connection, the time a second instance takes to hand its project over and
// end, and the peak resident memory of an idle main process. Every run has its own HOME and XDG
// folders.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/test_support/temp_dir.hpp"
#include "sandbox.hpp"

namespace {

namespace fs = std::filesystem;

const std::string kExe = ostrel::bench::ostrel_executable(OSTREL_EXECUTABLE);

struct Sandbox {
  ostrel::test_support::TempDir dir{"ostrel-bench"};
  fs::path root = dir.path();
  std::vector<std::string> env = ostrel::bench::sandbox_environment(root);
  fs::path socket() const { return root / "data" / "ostrel" / "ipc" / "prod-ostrel_main.sock"; }

  pid_t spawn(const std::vector<std::string>& args) const {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&fa);
    return pid;
  }
};

// Tries to connect until the listener accepts; false when the process ended first.
bool wait_until_accepting(const Sandbox& box, pid_t pid) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, box.socket().c_str(), sizeof addr.sun_path - 1);
  for (;;) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (connected) return true;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return false;
    sched_yield();
  }
}

int terminate(pid_t pid) {
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void BM_MainStartUntilListening(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Sandbox box;
    state.ResumeTiming();
    const pid_t pid = box.spawn({kExe, "main"});
    if (!wait_until_accepting(box, pid)) state.SkipWithError("the main process ended before listening");
    state.PauseTiming();
    terminate(pid);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MainStartUntilListening)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(20)->ReportAggregatesOnly(true)->UseRealTime();

void BM_SecondInstanceHandOver(benchmark::State& state) {
  Sandbox box;
  const pid_t main = box.spawn({kExe, "main"});
  if (!wait_until_accepting(box, main)) {
    state.SkipWithError("the main process ended before listening");
    return;
  }
  for (auto _ : state) {
    const pid_t second = box.spawn({kExe, "/home/me/Videos/My project"});
    int status = 0;
    ::waitpid(second, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the hand-over failed");
  }
  state.counters["idle_main_peak_rss_kib"] = double(ostrel::bench::vm_hwm_kib(main));
  if (terminate(main) != 0) state.SkipWithError("the main process did not end with status 0");
}
BENCHMARK(BM_SecondInstanceHandOver)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
