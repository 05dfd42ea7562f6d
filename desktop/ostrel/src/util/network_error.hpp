#pragma once
// Whether a failed HTTP transfer is a passing network fault worth another try. The decision is
// made on the error's display text alone (its outermost message, lower-cased): a kind, type or
// status code plays no part, so an HTTP status counts only when its text says so.
#include <string_view>

#include "util/error.hpp"

namespace ostrel::app {

// True when the lower-cased text contains "connection", "timeout", "network", "forcibly
// closed", "connection reset", "os error 10054", "broken pipe" or "unreachable".
bool is_network_error_text(std::string_view display_text);
// The same test on the outermost message of `error` (its causes are not looked at).
bool is_network_error(const ContextError& error);

}  // namespace ostrel::app
