// CPU seconds per thread name of a process, from /proc/<pid>/task/*/stat (user and system time).
// With `fold_numbered`, trailing digits leave the name, so the numbered workers of one pool
// ("worker-1", "worker-2") add up under one name.
#pragma once

#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>

namespace ostrel::bench {

// `process` is a pid, or "self".
inline std::map<std::string, double> thread_cpu_of(const std::string& process, bool fold_numbered = false) {
  std::map<std::string, double> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + process + "/task")) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (fold_numbered)
      while (!name.empty() && std::isdigit(static_cast<unsigned char>(name.back()))) name.pop_back();
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), {});
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::stod(field);
    out[name] += ticks / double(::sysconf(_SC_CLK_TCK));
  }
  return out;
}

}  // namespace ostrel::bench
