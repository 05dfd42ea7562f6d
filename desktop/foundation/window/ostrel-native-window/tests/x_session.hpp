#pragma once
// A private Xvfb server for one test process (started with -displayfd, so it picks a free
// display; ended by pid), and a second X client that drives input through XTest.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>
#include <poll.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/test_support/xvfb.hpp"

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
    auto process = test_support::XvfbProcess::start({"-screen", "0", "1280x1024x24", "+extension", "XTEST"});
    if (!process) return nullptr;
    return std::unique_ptr<Xvfb>(new Xvfb(std::move(process)));
  }
  const std::string& display() const { return process_->display(); }
  // Sets the keyboard layout of the server (setxkbmap); true on success.
  bool set_layout(const std::string& layout, const std::string& variant = "") {
    std::vector<std::string> args = {"setxkbmap", "-display", display(), layout};
    if (!variant.empty()) {
      args.push_back("-variant");
      args.push_back(variant);
    }
    return spawn_and_wait(args) == 0;
  }

 private:
  explicit Xvfb(std::unique_ptr<test_support::XvfbProcess> p) : process_(std::move(p)) {}
  std::unique_ptr<test_support::XvfbProcess> process_;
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
  // Waits until the server's key state shows every key down: faked keys go through its input
  // queue, so a request sent after them (a focus change) can otherwise be served first. Each
  // look is a round trip; the count is a failure guard.
  bool wait_held(std::initializer_list<unsigned> x_keycodes) {
    for (int i = 0; i < 100000; ++i) {
      char keys[32] = {};
      XQueryKeymap(d_, keys);
      bool all = true;
      for (unsigned code : x_keycodes) all = all && (keys[code / 8] & (1 << (code % 8))) != 0;
      if (all) return true;
    }
    return false;
  }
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

// Openbox on the test's display, so that maximise, fullscreen and minimise are carried out and
// reported as on a desktop. `start` returns once the manager has announced itself on the root
// window (_NET_SUPPORTING_WM_CHECK names its check window); null when openbox is not installed
// or did not come up within the failure guard. Ended by pid.
class WindowManager {
 public:
  static std::unique_ptr<WindowManager> start(const std::string& display) {
    if (access("/usr/bin/openbox", X_OK) != 0) return nullptr;
    Display* d = XOpenDisplay(display.c_str());
    if (!d) return nullptr;
    const Window root = DefaultRootWindow(d);
    // Watch the root window's properties before the manager can set them.
    XSelectInput(d, root, PropertyChangeMask);
    XSync(d, False);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"openbox", "--sm-disable"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, "/usr/bin/openbox", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      XCloseDisplay(d);
      return nullptr;
    }
    auto wm = std::unique_ptr<WindowManager>(new WindowManager(pid));
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
    bool up = announced(d, root, check);
    while (!up) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      if (XPending(d) == 0 && poll(&p, 1, 60000) <= 0) break;  // failure guard only
      XEvent e;
      XNextEvent(d, &e);
      if (e.type == PropertyNotify && e.xproperty.atom == check) up = announced(d, root, check);
    }
    XCloseDisplay(d);
    return up ? std::move(wm) : nullptr;
  }
  ~WindowManager() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }

 private:
  explicit WindowManager(pid_t pid) : pid_(pid) {}
  // The root names a check window, and that window names itself (the manager is running).
  static bool announced(Display* d, Window root, Atom check) {
    auto named = [&](Window w) -> Window {
      Atom type = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      Window out = None;
      if (XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &n, &after, &data) == Success &&
          data && n == 1 && format == 32) {
        out = *reinterpret_cast<Window*>(data);
      }
      if (data) XFree(data);
      return out;
    };
    const Window w = named(root);
    return w != None && named(w) == w;
  }
  pid_t pid_;
};

}  // namespace ostrel::native_window::testing

#define OSTREL_NATIVE_WINDOW_XVFB(var)                               \
  auto var = ::ostrel::native_window::testing::Xvfb::start();        \
  if (!var) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)"; \
  ASSERT_FALSE(var->display().empty()) << "Xvfb did not report its display"
