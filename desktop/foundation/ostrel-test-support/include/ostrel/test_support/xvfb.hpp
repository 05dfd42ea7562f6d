#pragma once
// A private Xvfb server for tests: started with -displayfd (the server picks a free display and
// writes its number on the descriptor, so parallel tests never race for one), ended by pid.
// DISPLAY points at it while it lives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace ostrel::test_support {

class XvfbProcess {
 public:
  // Null when Xvfb is not installed or cannot be started; `display()` is empty when the server
  // did not report its display (the test fails on it). `options` follow the display arguments
  // (screen size, extensions).
  static std::unique_ptr<XvfbProcess> start(const std::vector<std::string>& options) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-nolisten", "tcp", "-noreset"};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/usr/bin/Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    if (rc != 0) {
      close(fds[0]);
      return nullptr;
    }
    std::string number;
    char ch;
    while (read(fds[0], &ch, 1) == 1 && ch != '\n') number += ch;
    close(fds[0]);
    auto server = std::unique_ptr<XvfbProcess>(new XvfbProcess(pid, number.empty() ? "" : ":" + number));
    if (!number.empty()) setenv("DISPLAY", server->display_.c_str(), 1);
    return server;
  }
  ~XvfbProcess() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  XvfbProcess(const XvfbProcess&) = delete;
  XvfbProcess& operator=(const XvfbProcess&) = delete;

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  XvfbProcess(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_;
  std::string display_;
};

// A server with one screen of `screen` ("WIDTHxHEIGHTxDEPTH") for windows of GTK and WebKit:
// DISPLAY points at it, WebKit draws in software without compositing or DMA-BUF, no
// accessibility bus is sought and the theme is fixed, so pictures do not depend on the machine.
// Null when the server cannot be started.
inline std::unique_ptr<XvfbProcess> start_gtk_display(const std::string& screen) {
  auto server = XvfbProcess::start({"-screen", "0", screen});
  if (!server) return nullptr;
  setenv("DISPLAY", server->display().c_str(), 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_THEME", "Adwaita", 1);
  return server;
}

}  // namespace ostrel::test_support
