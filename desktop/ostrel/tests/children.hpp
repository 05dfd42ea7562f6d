#pragma once
// The child processes of this process as /proc shows them, for tests that start real children
// and look for them (or wait until they are gone).
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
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
};

// Every child of this process, those not reaped yet included.
inline std::vector<ChildProcess> child_processes() {
  std::vector<ChildProcess> out;
  const pid_t self = ::getpid();
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // pid (comm) state ppid ...: the command may hold spaces and parentheses.
    const auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    pid_t parent = 0;
    if (!(rest >> state >> parent) || parent != self) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string args((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    out.push_back({pid_t(std::stol(name)), state, std::move(args)});
  }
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

// The running children started in the service role of `kind` (`--service <kind>`).
inline std::vector<pid_t> service_children(std::string_view kind) {
  std::string needle = "--service";
  needle += '\0';
  needle += kind;
  needle += '\0';
  return running_children(needle);
}

}  // namespace ostrel::test_support
