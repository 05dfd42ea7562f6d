#pragma once
// A child process of the service handle: started with posix_spawn from our own executable, with
// the signal mask and dispositions reset (the main process blocks SIGINT and SIGTERM for its
// signal reader), in a process group of its own (a terminal's Ctrl-C, sent to the terminal's
// foreground group, reaches the main process only, which ends its children itself), every
// descriptor above the standard streams closed, and the parent's pid in
// OSTREL_SERVICE_PARENT_PID so that the child can tie its life to ours. Waited on and killed
// through a pidfd, so that a reused pid is never signalled. Dropping the object kills a child
// that still runs and reaps it.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <sys/types.h>

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::service {

inline constexpr const char* kParentPidVariable = "OSTREL_SERVICE_PARENT_PID";

// How a child ended: an exit code, or the signal that ended it.
struct ExitStatus {
  std::optional<int> code;
  std::optional<int> signal;
  bool success() const { return code && *code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// "exit code: 3", "exit code: 0xc0000005" (top bit set), "signal: 9".
std::string exit_status_text(const ExitStatus& status);

class ChildProcess {
 public:
  // The operating system's error text on failure.
  static std::expected<std::shared_ptr<ChildProcess>, std::string> spawn(const std::string& executable,
                                                                         const std::vector<std::string>& args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the end (once); the status or the error of waiting.
  asio::awaitable<std::expected<ExitStatus, std::string>> wait();
  // SIGKILL; a child already gone is no error.
  std::expected<void, std::string> kill();
  // SIGKILL, then reaps the child here, blocking until the kernel has ended it; for an owner
  // that can no longer wait for the end. wait() must not be running at the same time.
  std::expected<void, std::string> kill_and_reap();

 private:
  ChildProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  pid_t pid_;
  int pidfd_;
  std::atomic<bool> reaped_{false};
};

// The main process's end has begun (the runtime is being stopped). From then on a child's end is
// part of that end: it is recorded as asked for, logged without an error and never restarted.
// Set once, never cleared.
void mark_process_shutdown_begun();
bool process_shutdown_begun();

// The running executable (/proc/self/exe resolved).
std::expected<std::string, std::string> current_executable();

}  // namespace ostrel::service
