// The whole program as a user drives it, measured from outside: the journey test (`ostrel main`
// under its own Xvfb and PulseAudio with the synthetic camera, driven through a test bundle of
// pages: create a project, record a 5 s take of the display, the microphone and the camera, edit,
// save, reopen, export an MP4, quit) runs as a child of this benchmark, which reports
//   - the journey's wall time and the CPU time (user + system) of its whole process tree: the
//     children's usage of this process, which is a subreaper so that a descendant whose parent
//     ended before it is still waited for here and counted;
//   - the peak resident memory (VmHWM) of every descendant, sampled from /proc while it runs and
//     reported per role (`ostrel main`, each `ostrel service --service <kind>`, WebKit's
//     processes, Xvfb, pulseaudio, ffprobe, the test binary);
//   - the times of its phases (the recorder's start, the take, the export, the quit) from the
//     program's log lines as they arrive in its log file, with the CPU time the tree took over
//     each (from the samples, so within a sampling interval);
// and beside it, in the same run, the ffmpeg CLI doing the same recording (x11grab of a display
// of the same size with the same moving content, the same virtual microphone, and a generated
// grey 1280x720 30 fps picture for the camera) and the same composite export (the cut, the zoom,
// the camera in the lower right, a background, H.264 + AAC at half size, 30 fps), each with its
// wall time, CPU time and peak resident memory (ru_maxrss).
//
// The journey test binary is the build's own, or OSTREL_BENCH_JOURNEY_TEST; the number of runs is
// 2, or OSTREL_BENCH_JOURNEY_RUNS.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "pulse.hpp"
#include "sandbox.hpp"
#include "xvfb.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kSampleEvery = 20ms;
constexpr const char* kJourney = "Journey.CreateRecordEditSaveReopenExportAndQuit";
constexpr double kTakeSeconds = 5.0;
constexpr int kWidth = 1920, kHeight = 1080;

std::string journey_test() {
  if (const char* other = std::getenv("OSTREL_BENCH_JOURNEY_TEST")) return other;
#ifdef OSTREL_JOURNEY_TEST
  return OSTREL_JOURNEY_TEST;
#else
  return {};
#endif
}

double seconds_of(const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; }
double seconds_since(Clock::time_point from) { return std::chrono::duration<double>(Clock::now() - from).count(); }

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> out;
  for (size_t at = 0; at < text.size();) {
    const size_t end = text.find('\0', at);
    out.push_back(text.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return out;
}

// The role of a process by its command line: the executable's role and service kind for
// `ostrel`, the program's name otherwise.
std::string role_of(const std::vector<std::string>& argv) {
  if (argv.empty()) return {};
  const std::string base = fs::path(argv[0]).filename().string();
  if (base != "ostrel") return base;
  for (size_t i = 1; i + 1 < argv.size(); ++i)
    if (argv[i] == "--service") return "ostrel service --service " + argv[i + 1];
  return argv.size() > 1 ? "ostrel " + argv[1] : "ostrel";
}

// ---- sampling the process tree ------------------------------------------------------------------

// What this benchmark reads of a process's /proc/<pid>/stat.
struct Stat {
  pid_t ppid = 0;
  char state = 0;
  unsigned long long start = 0;
  double cpu_s = 0;  // user + system
};

// A small file of /proc read whole with plain system calls (the sampler reads hundreds of them
// per round, so it stays cheap beside the measured processes).
std::string read_small(const char* path) {
  std::string out;
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
  ::close(fd);
  return out;
}

std::optional<Stat> stat_of(const char* pid) {
  const std::string line = read_small(("/proc/" + std::string(pid) + "/stat").c_str());
  const auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return std::nullopt;
  // Fields from the state on: state(3) ppid(4) ... utime(14) stime(15) ... starttime(22).
  const char* at = line.c_str() + close + 2;
  Stat s;
  s.state = *at;
  unsigned long long field[20] = {};
  for (int f = 1; f < 20; ++f) {
    while (*at && *at != ' ') ++at;
    if (!*at) return std::nullopt;
    field[f] = std::strtoull(++at, nullptr, 10);
  }
  static const double tick = double(::sysconf(_SC_CLK_TCK));
  s.ppid = pid_t(field[1]);
  s.cpu_s = double(field[11] + field[12]) / tick;
  s.start = field[19];
  return s;
}

// The descendants of `root` (without it), through each thread's list of the children it
// started, which is cheaper than reading every process of the machine.
std::vector<pid_t> descendants_of(pid_t root) {
  std::vector<pid_t> out, queue = {root};
  while (!queue.empty()) {
    const pid_t pid = queue.back();
    queue.pop_back();
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (!dir) continue;
    while (const dirent* e = ::readdir(dir)) {
      if (e->d_name[0] < '1' || e->d_name[0] > '9') continue;
      const std::string children = read_small((tasks + "/" + e->d_name + "/children").c_str());
      for (const char* at = children.c_str(); *at;) {
        char* end = nullptr;
        const long child = std::strtol(at, &end, 10);
        if (end == at) break;
        out.push_back(pid_t(child));
        queue.push_back(pid_t(child));
        at = end;
      }
    }
    ::closedir(dir);
  }
  return out;
}


struct Seen {
  std::string role, cmdline;
  long hwm_kib = 0;
  double cpu_s = 0;  // user + system at the last sample
};

// A line of the program's log that marks a phase, and when it was first read.
struct Marker {
  const char* name;
  const char* text;
};
// In the order the journey reaches them.
const std::vector<Marker> kMarkers = {
    {"main started", "Using execution scope"},
    {"recorder asked", "Requested to open recorder"},
    {"take started", "Starting recording session with sources"},
    {"take stopped", "Requested to stop recording"},
    {"export started", "Starting video export for project"},
    {"export ended", "Export video task updates channel closed"},
    {"quit asked", "Window actor shutdown requested"},
    {"main ended", "Exiting the main process"},
};

// Samples every descendant of this process while the journey runs, and follows the program's
// log files under `tmp` (the journey's temporary folder is made there).
class Sampler {
 public:
  Sampler(fs::path tmp, Clock::time_point start) : tmp_(std::move(tmp)), start_(start) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        sample();
        std::this_thread::sleep_for(kSampleEvery);
      }
      sample();
    });
  }
  ~Sampler() { stop(); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::map<std::pair<pid_t, unsigned long long>, Seen>& seen() const { return seen_; }
  // The time (s from the start) each marker's line was read, by marker name.
  const std::map<std::string, double>& marks() const { return marks_; }
  // The CPU time of the tree (the sum of every process's latest sample) when each marker's line
  // was read.
  const std::map<std::string, double>& marks_cpu() const { return marks_cpu_; }

 private:
  void sample() {
    for (const pid_t pid : descendants_of(::getpid())) {
      const auto s = stat_of(std::to_string(pid).c_str());
      if (!s || s->state == 'Z') continue;
      char path[64];
      std::snprintf(path, sizeof path, "/proc/%d/cmdline", int(pid));
      const std::string cmdline = read_small(path);
      const std::string role = role_of(split_nul(cmdline));
      // A child between its fork and its exec still shows this benchmark's command line.
      if (role.empty() || role == "bench_journey") continue;
      const long hwm = ostrel::bench::vm_hwm_kib(pid);
      Seen& seen = seen_[{pid, s->start}];
      // A child seen between its fork and its exec carries its parent's command line and peak;
      // its exec starts a new peak, and the process is counted in the role it execs.
      if (seen.cmdline != cmdline) {
        seen.cmdline = cmdline;
        seen.hwm_kib = 0;
      }
      seen.role = role;
      seen.hwm_kib = std::max(seen.hwm_kib, hwm);
      seen.cpu_s = std::max(seen.cpu_s, s->cpu_s);
    }
    follow_logs();
  }

  void follow_logs() {
    std::error_code ec;
    for (const auto& dir : fs::directory_iterator(tmp_, ec)) {
      if (!dir.path().filename().string().starts_with("ostrel-journey")) continue;
      for (const auto& file : fs::directory_iterator(dir.path(), ec)) {
        if (file.path().extension() != ".log") continue;
        auto& [offset, pending] = logs_[file.path()];
        std::ifstream in(file.path(), std::ios::binary);
        in.seekg(std::streamoff(offset));
        std::string more((std::istreambuf_iterator<char>(in)), {});
        offset += more.size();
        pending += more;
        const double now = seconds_since(start_);
        double cpu_so_far = 0;
        for (const auto& [key, seen] : seen_) cpu_so_far += seen.cpu_s;
        for (auto eol = pending.find('\n'); eol != std::string::npos; eol = pending.find('\n')) {
          const std::string line = pending.substr(0, eol);
          pending.erase(0, eol + 1);
          for (const auto& m : kMarkers)
            if (!marks_.contains(m.name) && line.find(m.text) != std::string::npos) {
              marks_[m.name] = now;
              marks_cpu_[m.name] = cpu_so_far;
            }
        }
      }
    }
  }

  fs::path tmp_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::map<std::pair<pid_t, unsigned long long>, Seen> seen_;
  std::map<fs::path, std::pair<size_t, std::string>> logs_;
  std::map<std::string, double> marks_, marks_cpu_;
  std::thread thread_;
};

// ---- child processes ----------------------------------------------------------------------------

// On SIGINT, SIGTERM or SIGHUP the running journey (its process group: the test, its Xvfb, its
// PulseAudio, the program and its services) and the running ffmpeg are killed, so that the waits
// of the main thread return, and main returns through the destructors that end this benchmark's
// own Xvfb and PulseAudio and remove its folders.
std::atomic<bool> g_interrupted{false};
std::atomic<pid_t> g_journey_group{0};
std::atomic<pid_t> g_command{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

void on_interrupt(int) {
  g_interrupted = true;
  if (const pid_t group = g_journey_group.load(); group > 0) ::kill(-group, SIGKILL);
  if (const pid_t command = g_command.load(); command > 0) ::kill(command, SIGKILL);
}

void handle_interrupts() {
  struct sigaction action {};
  action.sa_handler = on_interrupt;
  action.sa_flags = SA_RESTART;
  ::sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

// Sets `slot` to a started child's pid (or process group) while it runs, and kills it at once
// when the interruption came between its start and this.
class Running {
 public:
  Running(std::atomic<pid_t>& slot, pid_t pid, bool group) : slot_(slot) {
    slot_ = pid;
    if (g_interrupted.load()) ::kill(group ? -pid : pid, SIGKILL);
  }
  ~Running() { slot_ = 0; }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  std::atomic<pid_t>& slot_;
};

struct Measured {
  bool ok = false;
  double wall = 0, user = 0, sys = 0;
  long maxrss_kib = 0;
  double cpu() const { return user + sys; }
};

std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> out;
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Started in a process group of its own when `own_group`.
pid_t spawn(std::vector<std::string> args, std::vector<std::string> env, const fs::path& output,
            bool own_group = false) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  if (own_group) {
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto argv = pointers(args);
  auto envp = pointers(env);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), envp.data()) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  return pid;
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  return env;
}

// Runs a command to its end: its wall time and its own usage (with its waited descendants).
Measured run_measured(const std::vector<std::string>& args, const fs::path& output) {
  Measured m;
  if (g_interrupted.load()) return m;
  const auto started = Clock::now();
  const pid_t pid = spawn(args, current_environment(), output);
  if (pid < 0) return m;
  int status = 0;
  rusage usage{};
  {
    const Running running(g_command, pid, false);
    ::wait4(pid, &status, 0, &usage);
  }
  m.wall = seconds_since(started);
  m.user = seconds_of(usage.ru_utime);
  m.sys = seconds_of(usage.ru_stime);
  m.maxrss_kib = usage.ru_maxrss;
  m.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!m.ok) std::fprintf(stderr, "%s failed:\n%s\n", args[0].c_str(), read_all(output).c_str());
  return m;
}

// The children of this process still running (descendants left to it as their subreaper).
std::vector<pid_t> own_children() {
  std::vector<pid_t> out;
  const pid_t self = ::getpid();
  for (const pid_t pid : descendants_of(self)) {
    const auto s = stat_of(std::to_string(pid).c_str());
    if (s && s->ppid == self) out.push_back(pid);
  }
  return out;
}

// ---- the journey --------------------------------------------------------------------------------

struct JourneyRun {
  bool ok = false;
  double wall = 0;
  double tree_cpu = 0, tree_user = 0, tree_sys = 0;  // every descendant, waited here or below
  double test_cpu = 0;                               // the test binary and what it waited for
  double sampled_cpu = 0;                            // the sum of the last samples of each process
  double sampler_cpu = 0;                            // this process's own, the sampling mostly
  std::string load;                                  // the machine's load averages at the start
  int leftovers = 0;                                 // descendants still running after the test
  std::map<std::string, double> marks, marks_cpu;
  std::map<std::pair<pid_t, unsigned long long>, Seen> seen;
};

JourneyRun run_journey(const std::string& test, const std::vector<std::string>& env0) {
  JourneyRun run;
  ostrel::test_support::TempDir dir{"ostrel-bench-journey"};
  const fs::path tmp = dir.path() / "tmp";
  fs::create_directories(tmp);
  std::vector<std::string> env;
  for (const auto& kv : env0)
    if (!kv.starts_with("TMPDIR=") && !kv.starts_with("OSTREL_TEST_KEEP=")) env.push_back(kv);
  env.push_back("TMPDIR=" + tmp.string());
  {
    std::ifstream loadavg("/proc/loadavg");
    std::getline(loadavg, run.load);
  }
  rusage before{}, self_before{};
  ::getrusage(RUSAGE_CHILDREN, &before);
  ::getrusage(RUSAGE_SELF, &self_before);
  const auto started = Clock::now();
  Sampler sampler(tmp, started);
  const fs::path output = dir.path() / "test.out";
  const pid_t pid = spawn({test, std::string("--gtest_filter=") + kJourney}, env, output, true);
  if (pid < 0) {
    std::fprintf(stderr, "%s could not be started\n", test.c_str());
    return run;
  }
  int status = 0;
  rusage own{};
  {
    const Running running(g_journey_group, pid, true);
    ::wait4(pid, &status, 0, &own);
  }
  run.wall = seconds_since(started);
  run.test_cpu = seconds_of(own.ru_utime) + seconds_of(own.ru_stime);
  // Descendants whose parents did not wait for them were left to this process: waited for here
  // (a bounded while, then ended, with the children they leave here in turn) so that their usage
  // is counted too.
  const auto limit = Clock::now() + 20s;
  for (;;) {
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    const auto left = own_children();
    if (left.empty()) break;
    if (Clock::now() > limit || g_interrupted.load()) {
      run.leftovers += int(left.size());
      for (pid_t child : left) ::kill(child, SIGKILL);
      for (pid_t child : left) ::waitpid(child, nullptr, 0);
      continue;
    }
    std::this_thread::sleep_for(50ms);
  }
  sampler.stop();
  rusage after{}, self_after{};
  ::getrusage(RUSAGE_CHILDREN, &after);
  ::getrusage(RUSAGE_SELF, &self_after);
  run.sampler_cpu = seconds_of(self_after.ru_utime) + seconds_of(self_after.ru_stime) -
                    seconds_of(self_before.ru_utime) - seconds_of(self_before.ru_stime);
  run.tree_user = seconds_of(after.ru_utime) - seconds_of(before.ru_utime);
  run.tree_sys = seconds_of(after.ru_stime) - seconds_of(before.ru_stime);
  run.tree_cpu = run.tree_user + run.tree_sys;
  run.seen = sampler.seen();
  run.marks = sampler.marks();
  run.marks_cpu = sampler.marks_cpu();
  for (const auto& [key, s] : run.seen) run.sampled_cpu += s.cpu_s;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!run.ok && !g_interrupted.load()) {
    const std::string text = read_all(output);
    std::fprintf(stderr, "the journey test failed:\n%s\n", text.substr(text.size() > 20000 ? text.size() - 20000 : 0).c_str());
  }
  return run;
}

void print_journey(int index, const JourneyRun& run) {
  std::printf("journey run %d: %s, wall %.1f s, CPU of the whole tree %.1f s (user %.1f + system %.1f)\n", index,
              run.ok ? "passed" : "FAILED", run.wall, run.tree_cpu, run.tree_user, run.tree_sys);
  std::printf("journey run %d: load averages at the start %s\n", index, run.load.c_str());
  std::printf("journey run %d: CPU counted by the test binary's own waits %.1f s; sum of the per-process samples "
              "%.1f s; this benchmark's own sampling %.2f s (not in the tree's)%s\n",
              index, run.test_cpu, run.sampled_cpu, run.sampler_cpu,
              run.leftovers ? (" (" + std::to_string(run.leftovers) + " descendants still ran at the end and were killed)").c_str()
                            : "");
  const auto mark = [&](const char* name) -> std::optional<double> {
    auto it = run.marks.find(name);
    return it == run.marks.end() ? std::nullopt : std::optional<double>(it->second);
  };
  const auto span = [&](const char* what, const char* from, const char* to) {
    const auto a = mark(from), b = mark(to);
    if (a && b)
      std::printf("journey run %d: %-34s %6.2f s, CPU of the tree %6.2f s as sampled  (%.2f s to %.2f s)\n", index,
                  what, *b - *a, run.marks_cpu.at(to) - run.marks_cpu.at(from), *a, *b);
    else
      std::printf("journey run %d: %-34s not seen in the log\n", index, what);
  };
  span("main's first line to recorder asked", "main started", "recorder asked");
  span("recorder asked to take started", "recorder asked", "take started");
  span("take (start to stop asked)", "take started", "take stopped");
  span("export (asked to task's end)", "export started", "export ended");
  span("quit (asked to main's exit line)", "quit asked", "main ended");
  struct Role {
    int count = 0;
    long max_kib = 0, sum_kib = 0;
    double cpu = 0;
  };
  std::map<std::string, Role> roles;
  for (const auto& [key, s] : run.seen) {
    Role& r = roles[s.role];
    ++r.count;
    r.max_kib = std::max(r.max_kib, s.hwm_kib);
    r.sum_kib += s.hwm_kib;
    r.cpu += s.cpu_s;
  }
  std::printf("journey run %d: peak resident (VmHWM) per role, sampled every %lld ms (a process that lived less "
              "than one interval may be missed; CPU as last sampled):\n",
              index, (long long)kSampleEvery.count());
  std::printf("  %-44s %5s %9s %12s %8s\n", "role", "count", "max MB", "sum of peaks", "CPU s");
  double checks = 0;
  for (const auto& [name, r] : roles) {
    std::printf("  %-44s %5d %9.1f %12.1f %8.2f\n", name.c_str(), r.count, double(r.max_kib) / 1024.0,
                double(r.sum_kib) / 1024.0, r.cpu);
    if (name == "ostrel-journey-tests" || name == "ffmpeg" || name == "ffprobe" || name == "sh") checks += r.cpu;
  }
  std::printf("journey run %d: ffmpeg, ffprobe and sh are the test's own checks of the exported file; with the test "
              "binary they took %.2f s of the CPU\n",
              index, checks);
}

// ---- the ffmpeg CLI doing the same ---------------------------------------------------------------

struct CliRun {
  Measured record, exported;
  double exported_seconds = 0;
};

double duration_of(const fs::path& file) {
  const std::string command = "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'";
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return 0;
  char buf[64] = {};
  const bool read = std::fgets(buf, sizeof buf, p) != nullptr;
  ::pclose(p);
  return read ? std::atof(buf) : 0;
}

// The recording and the export of the journey with the ffmpeg CLI, on this benchmark's own Xvfb
// and PulseAudio (DISPLAY and the PulseAudio variables of this process point at them).
CliRun run_cli(const std::string& display) {
  CliRun run;
  ostrel::test_support::TempDir dir{"ostrel-bench-journey-cli"};
  const fs::path d = dir.path();
  // The journey's screen: a red left half, a blue right half, a white box moving along the top.
  ostrel::capture::testing::Painter painter;
  painter.window(0, 0, kWidth / 2, kHeight, 0xff0000, "left");
  painter.window(kWidth / 2, 0, kWidth / 2, kHeight, 0x0000ff, "right");
  const xcb_window_t box = painter.window(0, 20, 60, 60, 0xffffff, "box");
  ostrel::capture::testing::ToneBurst tone("ci_tone", 0.0, 30.0);
  std::atomic<bool> recording{true};
  std::thread mover([&] {
    for (int16_t x = 0; recording.load(); x = int16_t((x + 8) % (kWidth - 60))) {
      painter.move_resize(box, x, 20, 60, 60);
      std::this_thread::sleep_for(16ms);
    }
  });
  const std::string take = std::to_string(kTakeSeconds);
  // The display at the rate the program's capture aims at (60 fps), the microphone, and the
  // camera's picture at its size and rate; libx264 veryfast as a live recorder uses it.
  run.record = run_measured({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y",
                             "-f", "x11grab", "-framerate", "60", "-video_size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                             "-draw_mouse", "0", "-i", display,
                             "-f", "pulse", "-i", "ci_mic",
                             "-re", "-f", "lavfi", "-i", "color=c=gray:s=1280x720:r=30",
                             "-map", "0:v", "-map", "1:a", "-t", take, "-c:v", "libx264", "-preset", "veryfast",
                             "-pix_fmt", "yuv420p", "-c:a", "aac", (d / "screen.mp4").string(),
                             "-map", "2:v", "-t", take, "-c:v", "libx264", "-preset", "veryfast", "-pix_fmt", "yuv420p",
                             (d / "camera.mp4").string()},
                            d / "record.out");
  recording = false;
  mover.join();
  if (!run.record.ok) return run;
  // The journey's edit at half size: the second from 2 to 3 cut; a 2x zoom on the left half
  // (focus 0.25, 0.5) over 0.5-1.8 s; the camera at (0.6, 0.6) sized 0.35 over what was 3-5 s
  // of the take (2-4 s after the cut); the screen over a background; 30 fps, H.264 at the
  // program's export bit rate (30 Mb/s, libx264's default preset) and AAC.
  const std::string graph =
      "[0:v]trim=0:2,setpts=PTS-STARTPTS[v0];[0:v]trim=3:5,setpts=PTS-STARTPTS[v1];"
      "[v0][v1]concat=n=2:v=1:a=0,fps=30,split[s0][s1];"
      "[s0]scale=960:540[screen];[s1]crop=960:540:0:270,scale=960:540[zoomed];"
      "color=c=0x202020:s=960x540:r=30[bg];"
      "[bg][screen]overlay=shortest=1[b0];[b0][zoomed]overlay=enable='between(t,0.5,1.8)'[b1];"
      "[1:v]trim=3:5,setpts=PTS-STARTPTS+2/TB,scale=336:190[cam];"
      "[b1][cam]overlay=x=576:y=324:eof_action=pass,format=yuv420p[v];"
      "[0:a]atrim=0:2,asetpts=PTS-STARTPTS[a0];[0:a]atrim=3:5,asetpts=PTS-STARTPTS[a1];"
      "[a0][a1]concat=n=2:v=0:a=1[a]";
  const fs::path out = d / "export.mp4";
  run.exported = run_measured({"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y", "-i",
                               (d / "screen.mp4").string(), "-i", (d / "camera.mp4").string(), "-filter_complex",
                               graph, "-map", "[v]", "-map", "[a]", "-c:v", "libx264", "-b:v", "30M", "-r", "30",
                               "-c:a", "aac", "-movflags", "+faststart", out.string()},
                              d / "export.out");
  if (run.exported.ok) run.exported_seconds = duration_of(out);
  return run;
}

void print_cli(int index, const CliRun& run) {
  const auto line = [&](const char* what, const Measured& m) {
    if (!m.ok)
      std::printf("ffmpeg CLI run %d: %-44s failed\n", index, what);
    else
      std::printf("ffmpeg CLI run %d: %-44s wall %5.2f s, CPU %5.2f s (user %.2f + system %.2f), peak resident %.1f MB\n",
                  index, what, m.wall, m.cpu(), m.user, m.sys, double(m.maxrss_kib) / 1024.0);
  };
  line("record 5 s (screen 60 fps, mic, camera)", run.record);
  line("composite export (cut, zoom, camera, bg)", run.exported);
  if (run.exported.ok) std::printf("ffmpeg CLI run %d: exported %.2f s\n", index, run.exported_seconds);
}

}  // namespace

int main() {
  const std::string test = journey_test();
  if (test.empty() || ::access(test.c_str(), X_OK) != 0) {
    std::fprintf(stderr, "the journey test binary is not available (set OSTREL_BENCH_JOURNEY_TEST)\n");
    return 1;
  }
  const char* runs_text = std::getenv("OSTREL_BENCH_JOURNEY_RUNS");
  const int runs = std::max(1, runs_text ? std::atoi(runs_text) : 2);
  // Descendants whose parent ends before them come to this process, which waits for them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  handle_interrupts();
  // The journey's environment is this process's own, before the ffmpeg peer's servers change it.
  const std::vector<std::string> env0 = current_environment();

  std::vector<JourneyRun> journeys;
  std::vector<CliRun> clis;
  for (int i = 1; i <= runs; ++i) {
    journeys.push_back(run_journey(test, env0));
    if (g_interrupted.load()) return 1;
    print_journey(i, journeys.back());
    if (!journeys.back().ok) return 1;
    // The peer's own display and PulseAudio server, started after the journey's have gone.
    auto display = ostrel::test_support::XvfbProcess::start(
        {"-screen", "0", std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-br"});
    if (!display || display->display().empty()) {
      std::fprintf(stderr, "Xvfb could not be started\n");
      return 1;
    }
    ::setenv("DISPLAY", display->display().c_str(), 1);
    auto pulse = ostrel::capture::testing::PulseServer::start();
    if (!pulse || !pulse->running()) {
      std::fprintf(stderr, "pulseaudio is not available\n");
      return 1;
    }
    clis.push_back(run_cli(display->display()));
    if (g_interrupted.load()) return 1;
    print_cli(i, clis.back());
    if (!clis.back().record.ok || !clis.back().exported.ok) return 1;
  }
  return 0;
}
