#pragma once
// The processes /proc shows, for tests that start real children and look for them (or wait
// until they are gone): the children of this process, the descendants of another, and the
// processes started from one executable.
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::test_support {

struct ChildProcess {
  pid_t pid = 0;
  // The state letter of /proc/<pid>/stat ('Z' for a child not reaped yet).
  char state = 0;
  // The command line, its arguments separated by NUL characters.
  std::string args;
  // The parent's pid.
  pid_t parent = 0;
};

// A file of /proc/<pid> read whole; what was read so far (empty at worst) when the process goes
// meanwhile, whose files then fail their reads with ESRCH.
inline std::string read_proc_file(const std::filesystem::path& path) {
  std::string out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, size_t(n));
  }
  ::close(fd);
  return out;
}

// Every process /proc shows, zombies included.
inline std::vector<ChildProcess> all_processes() {
  std::vector<ChildProcess> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = read_proc_file(entry.path() / "stat");
    if (line.empty()) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent)) continue;
    out.push_back({pid_t(std::stol(name)), state, read_proc_file(entry.path() / "cmdline"), parent});
  }
  return out;
}

// Every child of this process, those not reaped yet included.
inline std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> out;
  const pid_t self = ::getpid();
  for (auto& process : all_processes())
    if (process.parent == self) out.push_back(std::move(process));
  return out;
}

// Whether any child of this process is still there (reaped or not).
inline bool has_children() { return !child_processes().empty(); }

// The pids of the running (not zombie) children whose command line holds `needle`.
inline std::vector<pid_t> running_children(std::string_view needle) {
  std::vector<pid_t> out;
  for (const auto& child : child_processes()) {
    if (child.state != 'Z' && child.args.find(needle) != std::string::npos) out.push_back(child.pid);
  }
  return out;
}

// What the command line of a child in the service role of `kind` holds (`--service <kind>`).
inline std::string service_needle(std::string_view kind) {
  std::string needle = "--service";
  needle += '\0';
  needle += kind;
  needle += '\0';
  return needle;
}

// The running children started in the service role of `kind`.
inline std::vector<pid_t> service_children(std::string_view kind) { return running_children(service_needle(kind)); }

// The running descendants of `root` (its children, theirs, and so on) whose command line holds
// `needle`.
inline std::vector<pid_t> running_descendants(pid_t root, std::string_view needle) {
  const auto processes = all_processes();
  std::map<pid_t, pid_t> parent;
  for (const auto& process : processes) parent[process.pid] = process.parent;
  std::vector<pid_t> out;
  for (const auto& process : processes) {
    if (process.state == 'Z' || process.args.find(needle) == std::string::npos) continue;
    bool below = false;
    for (pid_t p = process.parent; p > 1 && !below; p = parent.contains(p) ? parent[p] : 0) below = p == root;
    if (below) out.push_back(process.pid);
  }
  return out;
}

// The running processes started from the executable at `exe` (whoever their parent is now).
inline std::vector<pid_t> running_processes_of(const std::filesystem::path& exe) {
  std::vector<pid_t> out;
  for (const auto& process : all_processes()) {
    const std::string first = process.args.substr(0, process.args.find('\0'));
    if (process.state != 'Z' && first == exe.string()) out.push_back(process.pid);
  }
  return out;
}

}  // namespace ostrel::test_support
