#include "process/main/main_process.hpp"

#include <cstdlib>
#include <thread>

#include "entry.hpp"
#include "ostrel/analytics/analytics.hpp"
#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/log/logger.hpp"
#include "ostrel/named_lock/named_lock.hpp"
#include "ostrel/shared_pool/pool.hpp"
#include "ostrel/shell/registration.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/runtime.hpp"
#include "window/window_manager.hpp"

namespace ostrel::app {

namespace {

// A fatal error of the main thread: the process ends with status 101.
[[noreturn]] void main_fatal(std::string_view message, std::string_view cause) {
  log::error(kMainTarget, "{}: {}", message, cause);
  log::flush();
  std::fprintf(stderr, "fatal: %.*s: %.*s\n", int(message.size()), message.data(), int(cause.size()), cause.data());
  std::fflush(stderr);
  std::_Exit(kExitFatal);
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace

MainRoleOutcome run_main_process(const MainProcessArgs& args) {
  const auto scope = scope::execution_scope();
  auto lock = named_lock::named_lock_create(scope::single_instance_lock_name(scope), false);
  if (!lock) main_fatal("Failed to create named single-instance main lock", lock.error().text());
  auto guard = named_lock::named_lock_try_lock(*lock);
  if (!guard) {
    if (guard.error().kind == named_lock::NamedLockErrorKind::WouldBlock) {
      return MainRoleOutcome{run_secondary_instance(args), false, nullptr};
    }
    log::error(kMainTarget, "Failed to lock named lock: {}", guard.error().debug());
    return MainRoleOutcome{kExitRefused, false, nullptr};
  }
  // Shared with the runtime: the lock stays held for as long as either may still use the main
  // socket or the shared-memory names of this scope.
  auto single_instance = std::make_shared<const named_lock::NamedLockGuard>(std::move(*guard));

  // Only the one instance opens a log session and cleans up the old ones.
  if (auto session = log::log_begin_master_session(); !session) {
    main_fatal("Failed to initialize master logger", session.error().message);
  }
  log::info("ostrel", "Using execution scope: {}", scope::scope_word(scope));
  // Shared-memory names left by a crashed run of this scope: nobody else can be using them now.
  if (size_t removed = shared_pool::shared_pool_remove_stale(scope::scope_word(scope)); removed > 0) {
    log::info(kMainTarget, "Removed {} stale shared-memory buffers", removed);
  }

  log::info(kMainTarget, "Loading UI from target: {}", ui_target_display(args.ui_target));
  analytics::AnalyticsConfig analytics_config;
  analytics_config.flush_interval = std::chrono::seconds(1);
  analytics_config.version = std::string(kVersion);
  analytics_config.dry_run = scope::analytics_flag(scope);
  analytics_config.endpoint = env_or_empty("OSTREL_ANALYTICS_ENDPOINT");
  analytics_config.api_key = env_or_empty("OSTREL_ANALYTICS_API_KEY");
  if (auto started = analytics::analytics_init(analytics_config); !started) {
    log::error(kMainTarget, "Failed to initialize analytics: {}", started.error());
  }

  auto store_manager = store::store_manager_new();

  // The registration rewrites desktop files and runs the desktop's database tools; nothing of the
  // start-up needs its outcome, so it runs beside it and is joined at the end of the role.
  log::info(kMainTarget, "Registering file and protocol...");
  std::jthread registration([] {
    log::set_thread_name("registration");
    if (auto registered = shell::register_url_protocol_and_file_type(); !registered) {
      log::error(kMainTarget, "Failed to register file and protocol: {}", registered.error().message);
      error_reporting::report_error_with_message(
          error_reporting::ReportedError{"RegistrationError", registered.error().message, {}, {}},
          "Failed to register file and protocol");
    }
  });

  auto window_manager = window::create_window_manager(args.ui_target, kVersion);
  if (!window_manager) main_fatal("Failed to create window manager", window_manager.error().message);

  auto runtime = runtime::start_main_runtime(window_manager->handle, std::move(store_manager),
                                             std::move(window_manager->resources), args.ui_target, args,
                                             single_instance);
  if (!runtime) main_fatal("Failed to initialize runtime", runtime.error().text());

  analytics::analytics_capture("app.started");
  const int status = window::window_manager_run(std::move(window_manager->manager));

  analytics::analytics_capture("app.closing");
  log::info(kMainTarget, "Eventloop ended, waiting for clean runtime shutdown...");
  const bool ended = runtime::wait_for_runtime_shutdown(std::move(*runtime));
  log::info(kMainTarget, "Exiting the main process");
  MainRoleOutcome outcome{status, !ended, nullptr};
  // A runtime that has not ended may still be listening: its lock goes with the process.
  if (!ended) outcome.held_until_exit = std::move(single_instance);
  return outcome;
}

}  // namespace ostrel::app
