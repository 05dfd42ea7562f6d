/*
 * Turns a fatal failure, whether passed to fatal() or reaching std::terminate, into one logged
 * record and then aborts. Both routes meet in panic(), which builds the text from the thread's
 * name, the location and the stack, writes and flushes it, calls the observer and then ends the
 * process. The name is kept per thread and the observer is one process-wide atomic pointer, so
 * neither needs a lock.
 */
#include "ostrel/log/fatal.hpp"

#include <execinfo.h>
#include <pthread.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <exception>

#include "ostrel/log/log.hpp"

namespace ostrel {
namespace log {
namespace {

thread_local std::string t_thread_name;
std::atomic<PanicObserver> g_panic_observer{nullptr};

[[noreturn]] void panic(std::string_view message, std::string_view file, unsigned line, bool fatal_line) {
  std::string text = panic_message(thread_name(), message, file, line, capture_stack_trace());
  write(Level::Error, "panic", text);
  flush();
  if (auto observer = g_panic_observer.load()) observer(message, text);
  // abort() need not flush stdio buffers, so text still held for standard output has to be pushed
  // out here.
  std::fflush(stdout);
  // The facade's own closing line, which callers and their tests have always been able to see
  // on standard error whatever sink was installed.
  if (fatal_line) std::fprintf(stderr, "fatal: %.*s\n", int(message.size()), message.data());
  std::fflush(stderr);
  std::abort();
}

void on_terminate() {
  std::string message;
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      message = e.what();
    } catch (...) {
      message = "unknown exception";
    }
  } else {
    message = "terminate called without an active exception";
  }
  panic(message, "<unknown>", 0, false);
}

}  // namespace

void set_thread_name(std::string_view name) {
  t_thread_name = std::string(name);
  // The system call refuses a longer name instead of cutting it: 15 bytes and the terminator are
  // the limit.
  std::string system_name(name.substr(0, 15));
  pthread_setname_np(pthread_self(), system_name.c_str());
}

std::string thread_name() { return t_thread_name.empty() ? "<unnamed>" : t_thread_name; }

std::string panic_message(std::string_view thread, std::string_view message, std::string_view file,
                          unsigned line, std::string_view stack) {
  std::string text = fmt::format("thread '{}' panicked at '{}': {}:{}", thread,
                                 message.empty() ? std::string_view("Box<dyn Any>") : message, file, line);
  if (!stack.empty()) {
    text.push_back('\n');
    text.append(stack);
  }
  return text;
}

std::string capture_stack_trace() {
  void* frames[64];
  int n = backtrace(frames, 64);
  if (n <= 0) return {};
  char** symbols = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    if (i) out.push_back('\n');
    out += fmt::format("{:>4}: {}", i, symbols ? symbols[i] : "?");
  }
  // backtrace_symbols returns a single block that also holds the strings, so one free is enough; a
  // null pointer is accepted too.
  std::free(symbols);
  return out;
}

void install_fatal_failure_hook() { std::set_terminate(on_terminate); }

void set_panic_observer(PanicObserver observer) { g_panic_observer.store(observer); }

}  // namespace log

void fatal(std::string_view message, std::source_location where) {
  log::panic(message, where.file_name(), where.line(), true);
}

}  // namespace ostrel
