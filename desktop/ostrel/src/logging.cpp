#include "logging.hpp"

#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/logger.hpp"

namespace ostrel::app {

namespace {

error_reporting::BreadcrumbLevel breadcrumb_level(log::Level level) {
  switch (level) {
    case log::Level::Error: return error_reporting::BreadcrumbLevel::Error;
    case log::Level::Warn: return error_reporting::BreadcrumbLevel::Warning;
    default: return error_reporting::BreadcrumbLevel::Info;
  }
}

}  // namespace

void configure_logging(const LoggingOptions& options) {
  log::LoggerConfig config;
  config.max_level = scope::execution_scope() == scope::ExecutionScope::Dev ? log::Level::Debug : log::Level::Info;
  config.name = options.name;
  config.logs_dir = options.logs_dir;
  config.sessions_to_keep = log::kSessionsToKeep;
  config.report_breadcrumbs = options.report_breadcrumbs;
  config.breadcrumbs = [](std::string_view category, std::string_view message, log::Level level) {
    error_reporting::add_breadcrumb(category, message, breadcrumb_level(level));
  };
  if (options.is_master) {
    auto r = options.defer_master_session ? log::log_init_master_deferred(config) : log::log_init_master(config);
    if (!r) fatal("Failed to initialize master logger: " + r.error().message);
  } else {
    auto r = log::log_init_slave(config);
    if (!r) fatal("Failed to initialize slave logger: " + r.error().message);
  }
  log::install_fatal_failure_hook();
}

}  // namespace ostrel::app
