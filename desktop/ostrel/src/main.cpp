// The one entry of every process of the executable: it reads the command line (once as given,
// once more with "main" put in front), sets up logging and crash reporting for the role, and
// runs the role's entry.

#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "entry.hpp"
#include "logging.hpp"
#include "ostrel/diagnostics/diagnostics.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/native_window/event_loop.hpp"
#include "process/main/main_process.hpp"
#include "process/screen_overlay/screen_overlay.hpp"
#include "process/screen_picker/screen_picker.hpp"
#include "process/service/service_main.hpp"
#include "process_log.hpp"
#include "tasks/registry.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::app;

void write(std::FILE* stream, const std::string& text) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

// The crash-report endpoint is configuration: OSTREL_CRASH_REPORT_ENDPOINT, empty by default.
std::string crash_report_endpoint() {
  const char* v = std::getenv("OSTREL_CRASH_REPORT_ENDPOINT");
  return v ? v : "";
}

std::string process_name(const Cli& cli) {
  switch (cli.index()) {
    case 0: return "main";
    case 1: return std::get<ServiceCli>(cli).service;
    case 2: return "log";
    case 3: return "dump-build-info";
    case 4: return "screen-overlay";
    default: return "screen-picker";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // The thread of main is the one thread allowed to create the window event loop.
  native_window::record_main_thread();
  log::set_thread_name("main");
  const auto parsed = parse_entry_arguments(std::vector<std::string>(argv, argv + argc));
  write(stdout, parsed.out);
  write(stderr, parsed.err);
  if (!parsed.cli) return parsed.status;
  const Cli& cli = *parsed.cli;
  const bool is_main = std::holds_alternative<MainCli>(cli);
  if (is_main) {
    // Log lines reach a pipe (a terminal multiplexer, a test, a supervisor) as they are written.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // The event loop reads SIGINT and SIGTERM from a signalfd: every thread started from here on
    // inherits the blocked mask, so none of them takes the signals the default way.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  // An execution scope that is none of the three words ends the process like every other fatal
  // error of the main thread (its message on standard error, status 101), before anything reads
  // the scope.
  if (const char* value = std::getenv("OSTREL_EXECUTION_SCOPE");
      value != nullptr && json::is_valid_utf8(value) && !scope::parse_execution_scope(value)) {
    write(stderr, std::string("fatal: Invalid execution scope: ") + value + "\n");
    return kExitFatal;
  }

  const std::string name = process_name(cli);
  auto logs = folders::logs_dir();
  if (!logs) {
    write(stderr, "Failed to obtain log directory: " + logs.error().text() + "\n");
    return kExitFatal;
  }
  configure_logging({name, *logs, is_main, true, is_main});
  const bool dev = scope::execution_scope() == scope::ExecutionScope::Dev;
  auto guard = error_reporting::error_reporting_init(
      {std::string(kVersion), name, scope::execution_scope() != scope::ExecutionScope::Dev, dev, crash_report_endpoint()});

  int status = kExitSuccess;
  // Every process reads and writes task payloads: their kinds are registered before the first.
  (void)app::tasks::task_kinds();
  if (is_main) {
    auto args = main_process_args(std::get<MainCli>(cli));
    if (!args) {
      log::error("ostrel", "{}", args.error());
      write(stderr, args.error() + "\n");
      return kExitRefused;
    }
    auto outcome = run_main_process(*args);
    if (outcome.runtime_still_running) {
      // The runtime thread may still use objects with static lifetime: end here.
      guard.reset();
      log::flush();
      std::_Exit(outcome.status);
    }
    status = outcome.status;
  } else if (std::holds_alternative<ServiceCli>(cli)) {
    status = service::run_service_process(std::get<ServiceCli>(cli), service::default_service_environment());
  } else if (auto* log_args = std::get_if<LogArgs>(&cli)) {
    run_log_process(*log_args);
  } else if (std::holds_alternative<DumpBuildInfoCli>(cli)) {
    write(stdout, diagnostics::build_info_document(std::getenv("PATH")));
  } else if (auto* overlay = std::get_if<ScreenOverlayCli>(&cli)) {
    std::optional<process::screen_overlay::ScreenOverlayRegion> region;
    if (overlay->region_x && overlay->region_y && overlay->region_width && overlay->region_height) {
      region = process::screen_overlay::ScreenOverlayRegion{*overlay->region_x, *overlay->region_y,
                                                            *overlay->region_width, *overlay->region_height};
    }
    status = process::screen_overlay::run_screen_overlay(overlay->target, overlay->target_id, region);
  } else {
    status = process::screen_picker::run_screen_picker_process(std::get<ScreenPickerCli>(cli).mode);
  }
  guard.reset();
  log::flush();
  return status;
}
