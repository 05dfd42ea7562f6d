#pragma once
// The debug text of a task error, as log lines show it: "Cancelled", "Busy", "Crashed", or
// Other("message") with the message between double quotes (quotes, backslashes and control
// characters escaped with a backslash).
#include <string>

#include "ostrel/task/task.hpp"

namespace ostrel::task {

std::string task_error_debug_text(const TaskError& error);

}  // namespace ostrel::task
