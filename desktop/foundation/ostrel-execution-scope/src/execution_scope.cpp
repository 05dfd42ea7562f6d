/*
 * Reads the scope of the process from one environment variable and derives from a scope the names
 * and switches that depend on it. The text goes through a UTF-8 check and an exact word match, and
 * the outcome is kept for the life of the process. The derivations take the scope as an argument
 * and read no shared state, so they can be asked about a scope other than the running one.
 */
#include "ostrel/execution_scope/execution_scope.hpp"

#include <cstdlib>
#include <mutex>

#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/fatal.hpp"

namespace ostrel::scope {

std::optional<ExecutionScope> parse_execution_scope(std::string_view text) {
  if (text == "prod") return ExecutionScope::Prod;
  if (text == "dev") return ExecutionScope::Dev;
  if (text == "sidekick") return ExecutionScope::Sidekick;
  return std::nullopt;
}

ExecutionScope scope_from_environment_value(const char* value) {
  if (value == nullptr) return ExecutionScope::Prod;
  std::string_view text(value);
  // Unset and undecodable values both fall back to Prod; decodable text that is no known word,
  // such as "Dev", goes on to the fatal call.
  if (!json::is_valid_utf8(text)) return ExecutionScope::Prod;
  if (auto scope = parse_execution_scope(text)) return *scope;
  ostrel::fatal(std::string("Invalid execution scope: ").append(text));
}

ExecutionScope execution_scope() {
  static std::once_flag once;
  static ExecutionScope value = ExecutionScope::Prod;
  // Concurrent first callers wait here until the value is written, so the plain static can be read
  // without a lock afterwards.
  std::call_once(once, [] { value = scope_from_environment_value(std::getenv("OSTREL_EXECUTION_SCOPE")); });
  return value;
}

std::string main_pipe_name(ExecutionScope scope) {
  return std::string(scope_word(scope)) + "-ostrel_main.sock";
}

std::string single_instance_lock_name(ExecutionScope scope) {
  return "ostrel-single-instance-" + std::string(scope_word(scope));
}

std::string_view url_scheme(ExecutionScope scope) {
  // Sidekick shares the scheme of Prod, although its pipe and lock names differ.
  return scope == ExecutionScope::Dev ? "ostrel-dev" : "ostrel";
}

log::Level default_log_level(ExecutionScope scope) {
  return scope == ExecutionScope::Dev ? log::Level::Debug : log::Level::Info;
}

bool crash_reporting_enabled(ExecutionScope scope) { return scope != ExecutionScope::Dev; }
bool analytics_flag(ExecutionScope scope) { return scope != ExecutionScope::Prod; }

std::string shared_pool_scope(std::string_view service, ExecutionScope scope) {
  return std::string(service) + "-" + std::string(scope_word(scope));
}

std::string cache_folder_name(std::string_view version, ExecutionScope scope) {
  return std::string(version) + "___" + std::string(scope_word(scope));
}

bool legacy_capture_flag(ExecutionScope scope) { return scope == ExecutionScope::Sidekick; }
bool modern_capture_flag(ExecutionScope scope) { return scope != ExecutionScope::Sidekick; }

}  // namespace ostrel::scope
