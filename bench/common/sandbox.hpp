// What the benchmarks of the whole executable share: the executable they run, a fresh HOME and
// XDG folders for one run of it, and the peak resident memory of a running process.
#pragma once

#include <sys/types.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace ostrel::bench {

// The build's own executable, or OSTREL_BENCH_EXECUTABLE (an earlier build, say).
inline std::string ostrel_executable(const char* built) {
  const char* other = std::getenv("OSTREL_BENCH_EXECUTABLE");
  return other ? other : built;
}

// The environment of this process for a run of the executable under `root`: HOME and the XDG
// folders in it (the runtime folder made private), colours off, and without the execution
// scope and log session a caller's own run may have set, nor the variables in `also_dropped`
// (prefixes of "NAME=").
inline std::vector<std::string> sandbox_environment(const std::filesystem::path& root,
                                                    std::initializer_list<std::string_view> also_dropped = {}) {
  namespace fs = std::filesystem;
  fs::create_directories(root / "run");
  fs::permissions(root / "run", fs::perms::owner_all);
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view kv = *e;
    bool dropped = false;
    for (std::string_view drop : {"HOME=", "XDG_", "OSTREL_EXECUTION_SCOPE=", "OSTREL_LOG_SESSION_ID=", "NO_COLOR="})
      dropped = dropped || kv.starts_with(drop);
    for (std::string_view drop : also_dropped) dropped = dropped || kv.starts_with(drop);
    if (!dropped) env.emplace_back(kv);
  }
  env.push_back("HOME=" + root.string());
  env.push_back("XDG_DATA_HOME=" + (root / "data").string());
  env.push_back("XDG_CONFIG_HOME=" + (root / "config").string());
  env.push_back("XDG_RUNTIME_DIR=" + (root / "run").string());
  env.push_back("NO_COLOR=1");
  return env;
}

// The peak resident memory (VmHWM) of a running process in KiB; -1 when it cannot be read.
inline long vm_hwm_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

}  // namespace ostrel::bench
