// The ostrel executable. Roles built so far: `log` (read the log sessions) and
// `dump-build-info`; without a subcommand it prints its build description.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "cli.hpp"
#include "logging.hpp"
#include "ostrel/diagnostics/diagnostics.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/fatal.hpp"
#include "process_log.hpp"

namespace {

using namespace ostrel;

ostrel::json::Value build_description() {
  using ostrel::json::Object;
  Object o;
  o.insert("name", "ostrel");
  o.insert("version", ostrel::build::kVersion);
  o.insert("git_commit", ostrel::build::kGitCommit);
  o.insert("build_type", ostrel::build::kBuildType);
  o.insert("compiler", ostrel::build::kCompiler);
  o.insert("target", ostrel::build::kTarget);
  return o;
}

void write_stdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

// The crash-report endpoint is configuration: OSTREL_CRASH_REPORT_ENDPOINT, empty by default
// (no reports).
std::string crash_report_endpoint() {
  const char* v = std::getenv("OSTREL_CRASH_REPORT_ENDPOINT");
  return v ? v : "";
}

// Logging, then crash reporting, then the role.
template <class Role>
int run_role(const std::string& name, Role&& role) {
  auto logs = folders::logs_dir();
  if (!logs) fatal("Failed to obtain log directory: " + logs.error().text());
  app::configure_logging({name, *logs, false, true, false});
  bool dev = scope::execution_scope() == scope::ExecutionScope::Dev;
  auto guard = error_reporting::error_reporting_init(
      {ostrel::build::kVersion, name, !dev, dev, crash_report_endpoint()});
  role();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  ostrel::log::set_thread_name("main");
  std::vector<std::string> args(argv + 1, argv + argc);
  auto command = app::parse_command_line(args);
  if (!command) {
    std::fputs(command.error().c_str(), stderr);
    return 2;
  }
  if (std::holds_alternative<app::Help>(*command)) {
    write_stdout(app::usage_text());
    return 0;
  }
  if (std::holds_alternative<app::NoRole>(*command)) {
    write_stdout(ostrel::json::print_pretty(build_description()) + "\n");
    return 0;
  }
  if (std::holds_alternative<app::DumpBuildInfo>(*command))
    return run_role("dump-build-info", [] { write_stdout(diagnostics::build_info_document(std::getenv("PATH"))); });
  const auto& log_args = std::get<app::LogArgs>(*command);
  return run_role("log", [&] { app::run_log_process(log_args); });
}
