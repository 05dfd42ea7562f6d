#include "service/handle/process.hpp"

#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "fmt/format.h"

extern char** environ;

namespace ostrel::service {

namespace {

int pidfd_open(pid_t pid) { return int(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfd_send_signal(int pidfd, int sig) { return int(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

// Waits for the child's end and reaps it. The pidfd may be non-blocking: wait() watches a
// duplicate of it through the reactor, which sets O_NONBLOCK on the file they share, and waitid
// then gives EAGAIN instead of waiting; the end is then waited for with poll.
bool reap(int pidfd) {
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, id_t(pidfd), &info, WEXITED) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == ECHILD) return true;
    if (errno != EAGAIN) return false;
    pollfd watch{pidfd, POLLIN, 0};
    if (::poll(&watch, 1, -1) < 0 && errno != EINTR) return false;
  }
}

std::string os_error(int code) { return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")"; }

ExitStatus status_of(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return ExitStatus{info.si_status, std::nullopt};
  return ExitStatus{std::nullopt, info.si_status};
}

}  // namespace

std::string exit_status_text(const ExitStatus& status) {
  if (status.code) {
    const auto code = uint32_t(*status.code);
    if (code & 0x80000000u) return fmt::format("exit code: 0x{:x}", code);
    return fmt::format("exit code: {}", *status.code);
  }
  return fmt::format("signal: {}", status.signal.value_or(0));
}

namespace {
std::atomic<bool> g_process_shutdown_begun{false};
}  // namespace

void mark_process_shutdown_begun() { g_process_shutdown_begun.store(true); }
bool process_shutdown_begun() { return g_process_shutdown_begun.load(); }

std::expected<std::string, std::string> current_executable() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(ec.message());
  return path.string();
}

std::expected<std::shared_ptr<ChildProcess>, std::string> ChildProcess::spawn(const std::string& executable,
                                                                              const std::vector<std::string>& args) {
  std::vector<std::string> env_storage;
  const std::string parent = std::string(kParentPidVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, parent.c_str(), parent.size()) != 0) env_storage.emplace_back(*e);
  }
  env_storage.push_back(parent + std::to_string(::getpid()));
  std::vector<char*> envp;
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_storage{executable};
  argv_storage.insert(argv_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_storage) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t defaults;
  sigfillset(&defaults);
  sigdelset(&defaults, SIGKILL);
  sigdelset(&defaults, SIGSTOP);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Only the standard streams reach the child, whatever a library opened without close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, executable.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) return std::unexpected(os_error(spawned));
  const int pidfd = pidfd_open(pid);
  if (pidfd < 0) {
    const int error = errno;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return std::unexpected(os_error(error));
  }
  ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
  return std::shared_ptr<ChildProcess>(new ChildProcess(pid, pidfd));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    pidfd_send_signal(pidfd_, SIGKILL);
    (void)reap(pidfd_);
  }
  ::close(pidfd_);
}

asio::awaitable<std::expected<ExitStatus, std::string>> ChildProcess::wait() {
  if (reaped_) co_return std::unexpected(std::string("the child has already been waited for"));
  auto executor = co_await asio::this_coro::executor;
  const int watch = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  if (watch < 0) co_return std::unexpected(os_error(errno));
  asio::posix::stream_descriptor readable(executor, watch);
  std::error_code ec;
  co_await readable.async_wait(asio::posix::stream_descriptor::wait_read,
                               asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(ec.message());
  // The shared file is non-blocking, so a waitid that finds the child not yet reapable gives
  // EAGAIN instead of waiting (should the pidfd be woken a moment before the child can be
  // reaped): it is asked again, a millisecond later each time, until the child is reaped.
  asio::steady_timer again(executor);
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PIDFD, id_t(pidfd_), &info, WEXITED) == 0) {
      reaped_ = true;
      co_return status_of(info);
    }
    if (errno != EAGAIN && errno != EINTR) co_return std::unexpected(os_error(errno));
    again.expires_after(std::chrono::milliseconds(1));
    co_await again.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
  }
}

std::expected<void, std::string> ChildProcess::kill_and_reap() {
  if (reaped_.exchange(true)) return {};
  if (pidfd_send_signal(pidfd_, SIGKILL) != 0 && errno != ESRCH) {
    reaped_ = false;
    return std::unexpected(os_error(errno));
  }
  if (!reap(pidfd_)) return std::unexpected(os_error(errno));
  return {};
}

std::expected<void, std::string> ChildProcess::kill() {
  if (reaped_) return {};
  if (pidfd_send_signal(pidfd_, SIGKILL) != 0 && errno != ESRCH) return std::unexpected(os_error(errno));
  return {};
}

}  // namespace ostrel::service
