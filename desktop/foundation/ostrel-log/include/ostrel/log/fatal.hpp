#pragma once
// Program faults: states that correct code never reaches. The failure becomes one error record
// with target "panic" ("thread '<name>' panicked at '<message>': <file>:<line>" and the stack
// trace), the logger is flushed, "fatal: <message>" is written to standard error and the
// process aborts.
#include <source_location>
#include <string>
#include <string_view>

namespace ostrel {

[[noreturn]] void fatal(std::string_view message,
                        std::source_location where = std::source_location::current());

namespace log {

// The name of the calling thread as fatal-failure records show it (the full name; the system's
// thread name, at most 15 bytes, is set to its first 15 bytes). "<unnamed>" until set.
void set_thread_name(std::string_view name);
std::string thread_name();

// "thread '<name>' panicked at '<message>': <file>:<line>", then a line feed and the stack trace
// when there is one. An empty message shows as "Box<dyn Any>".
std::string panic_message(std::string_view thread, std::string_view message, std::string_view file,
                          unsigned line, std::string_view stack);
// The calling thread's stack, one frame a line; empty when none could be captured.
std::string capture_stack_trace();

// Turns an exception that escapes a thread (std::terminate) into the same panic record.
void install_fatal_failure_hook();

// Called with the failure's message and its whole record text after the record is logged and
// before the process aborts (crash reporting sends its report of the failure from here).
using PanicObserver = void (*)(std::string_view message, std::string_view record);
void set_panic_observer(PanicObserver observer);

}  // namespace log
}  // namespace ostrel
