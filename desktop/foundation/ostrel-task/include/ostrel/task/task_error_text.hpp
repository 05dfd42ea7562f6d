#pragma once
// The debug texts of task values, as log lines show them.
#include <string>
#include <string_view>

#include "ostrel/task/task.hpp"

namespace ostrel::task {

// "Cancelled", "Busy", "Crashed", or Other("message") with the message as debug_quoted writes it.
std::string task_error_debug_text(const TaskError& error);

// A text between double quotes: quotes, backslashes, tab, carriage return, line feed and the zero
// character escaped with a backslash, the other control characters as \u{hex}, the rest as it is.
// The form of the message of Other and of the keys and values of a tag map.
std::string debug_quoted(std::string_view text);

}  // namespace ostrel::task
