#pragma once
// The logger set-up of every process of the executable.
#include <filesystem>
#include <string>

namespace ostrel::app {

struct LoggingOptions {
  std::string name;
  std::filesystem::path logs_dir;
  bool is_master = false;
  bool report_breadcrumbs = true;
  // Main role only: install the logger now and begin the session (and its clean-up) later with
  // ostrel::log::log_begin_master_session, once the process holds the single-instance lock; a
  // second instance that hands over and exits then leaves no session behind.
  bool defer_master_session = false;
};

// Installs the process-wide logger (Debug as the maximum level in the dev scope, else Info) and
// the fatal-failure hook. Stops the process with "Failed to initialize master logger" or "Failed
// to initialize slave logger" when that fails.
void configure_logging(const LoggingOptions& options);

}  // namespace ostrel::app
