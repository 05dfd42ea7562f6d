#pragma once
// A private Xvfb server for one test process (started with -displayfd, so it picks a free
// display; ended by pid), and a second X client that drives input through XTest.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::native_window::testing {

inline int spawn_and_wait(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class Xvfb {
 public:
  static std::unique_ptr<Xvfb> start() {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                                      "-noreset", "+extension", "XTEST"};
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
    auto x = std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
    if (!number.empty()) setenv("DISPLAY", x->display_.c_str(), 1);
    return x;
  }
  ~Xvfb() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }
  // Sets the keyboard layout of the server (setxkbmap); true on success.
  bool set_layout(const std::string& layout, const std::string& variant = "") {
    std::vector<std::string> args = {"setxkbmap", "-display", display_, layout};
    if (!variant.empty()) {
      args.push_back("-variant");
      args.push_back(variant);
    }
    return spawn_and_wait(args) == 0;
  }

 private:
  Xvfb(pid_t pid, std::string d) : pid_(pid), display_(std::move(d)) {}
  pid_t pid_;
  std::string display_;
};

// XTest input from a client of its own.
class Input {
 public:
  Input() : d_(XOpenDisplay(nullptr)) {}
  ~Input() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  void key(unsigned x_keycode, bool press) {
    XTestFakeKeyEvent(d_, x_keycode, press, CurrentTime);
    XFlush(d_);
  }
  void tap(unsigned x_keycode) {
    key(x_keycode, true);
    key(x_keycode, false);
  }
  unsigned keycode(unsigned long keysym) { return XKeysymToKeycode(d_, keysym); }
  void move(int x, int y) {
    XTestFakeMotionEvent(d_, -1, x, y, CurrentTime);
    XFlush(d_);
  }
  void button(unsigned b, bool press) {
    XTestFakeButtonEvent(d_, b, press, CurrentTime);
    XFlush(d_);
  }
  void click(unsigned b) {
    button(b, true);
    button(b, false);
  }
  Display* display() const { return d_; }

 private:
  Display* d_;
};

}  // namespace ostrel::native_window::testing

#define OSTREL_NATIVE_WINDOW_XVFB(var)                               \
  auto var = ::ostrel::native_window::testing::Xvfb::start();        \
  if (!var) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)"; \
  ASSERT_FALSE(var->display().empty()) << "Xvfb did not report its display"
