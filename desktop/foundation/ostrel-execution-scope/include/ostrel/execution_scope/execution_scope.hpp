#pragma once
// The execution scope separates instances that run side by side on one machine ("prod", "dev",
// "sidekick"). It is read once per process from OSTREL_EXECUTION_SCOPE and then prefixes or
// selects every name that processes and instances share, so that two scopes never meet.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/log/log.hpp"

namespace ostrel::scope {

enum class ExecutionScope : uint8_t { Prod, Dev, Sidekick };

inline constexpr std::array<std::string_view, 3> kScopeWords = {"prod", "dev", "sidekick"};

// "prod", "dev", "sidekick".
constexpr std::string_view scope_word(ExecutionScope scope) {
  return kScopeWords[static_cast<size_t>(scope)];
}

// Exact, case-sensitive match of the whole text against the three words; nullopt otherwise.
std::optional<ExecutionScope> parse_execution_scope(std::string_view text);

// The process's scope: computed once (from any thread) from OSTREL_EXECUTION_SCOPE and never
// changed afterwards. Unset or not valid UTF-8 gives Prod; any other value than the three words
// stops the process with "Invalid execution scope: <value>".
ExecutionScope execution_scope();

// How the first call of execution_scope decides, given the variable's value (null when unset).
ExecutionScope scope_from_environment_value(const char* value);

// ---- names and choices derived from the scope -------------------------------------------------

// "<word>-ostrel_main.sock": the main endpoint's pipe name.
std::string main_pipe_name(ExecutionScope scope);
// "ostrel-single-instance-<word>".
std::string single_instance_lock_name(ExecutionScope scope);
// "ostrel-dev" for Dev, "ostrel" otherwise.
std::string_view url_scheme(ExecutionScope scope);
// Debug for Dev, Info otherwise.
log::Level default_log_level(ExecutionScope scope);
// False for Dev.
bool crash_reporting_enabled(ExecutionScope scope);
// The flag handed to the analytics client: set unless Prod.
bool analytics_flag(ExecutionScope scope);
// "<service>-<word>", for the services "capture", "playback" and "player".
std::string shared_pool_scope(std::string_view service, ExecutionScope scope);
// "<version>___<word>".
std::string cache_folder_name(std::string_view version, ExecutionScope scope);
// Screen sources of the local capture service: the legacy-capture flag (Sidekick only) and the
// second flag (set unless Sidekick).
bool legacy_capture_flag(ExecutionScope scope);
bool modern_capture_flag(ExecutionScope scope);

}  // namespace ostrel::scope
