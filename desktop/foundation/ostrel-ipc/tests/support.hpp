#pragma once
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrel/test_support/temp_dir.hpp"

extern char** environ;

namespace ostrel::ipc::test {

// A fresh XDG_DATA_HOME per test, so every test has its own "ipc" folder and socket.
class TempRuntime : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_DATA_HOME", root_.c_str(), 1);
    ::signal(SIGPIPE, SIG_IGN);
  }
  test_support::TempDir dir_{"ostrel-ipc"};
  std::filesystem::path root_ = dir_.path();
};

// How much the resident memory of this process rose above its level at the last reset: the
// kernel's peak (VmHWM) is reset to the current size through /proc/self/clear_refs.
class PeakMemory {
 public:
  // False when the kernel refused the reset.
  bool reset() {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.close();
    if (!clear) return false;
    start_ = field("VmRSS:");
    return true;
  }
  // Kibibytes.
  size_t growth() const {
    const size_t peak = field("VmHWM:");
    return peak > start_ ? peak - start_ : 0;
  }

 private:
  static size_t field(const std::string& name) {
    std::ifstream status("/proc/self/status");
    std::string key;
    size_t value = 0;
    while (status >> key) {
      if (key == name && status >> value) return value;
      status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
    }
    return 0;
  }
  size_t start_ = 0;
};

// A child process running the test helper, with a pipe on its standard input.
struct Child {
  pid_t pid = -1;
  int stdin_fd = -1;

  Child() = default;
  Child(Child&& o) noexcept : pid(std::exchange(o.pid, -1)), stdin_fd(std::exchange(o.stdin_fd, -1)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  static Child start(const std::vector<std::string>& args) {
    int fds[2];
    if (::pipe(fds) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> all = {OSTREL_IPC_TEST_HELPER};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    Child c;
    if (::posix_spawn(&c.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) c.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    c.stdin_fd = fds[1];
    return c;
  }
  void close_stdin() {
    if (stdin_fd >= 0) ::close(stdin_fd);
    stdin_fd = -1;
  }
  // The exit code, or -1 when it did not exit normally.
  int wait() {
    close_stdin();
    int status = 0;
    if (pid <= 0 || ::waitpid(pid, &status, 0) != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ~Child() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      wait();
    }
    close_stdin();
  }
};

// A frame on the wire: the body's length as four big-endian bytes, then the body.
inline std::string frame(std::string_view body) {
  const uint32_t n = uint32_t(body.size());
  return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)} + std::string(body);
}

}  // namespace ostrel::ipc::test
