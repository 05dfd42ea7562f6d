#pragma once
// The `log` role: lists the log sessions, or prints one in time order, following it while it is
// written and, with --watch, switching to each newer session that appears.
#include <filesystem>
#include <optional>
#include <string>

namespace ostrel::app {

struct LogArgs {
  std::optional<std::string> session;
  bool list = false;
  bool watch = false;
  std::optional<std::filesystem::path> override_log_path;
};

void run_log_process(const LogArgs& args);

}  // namespace ostrel::app
