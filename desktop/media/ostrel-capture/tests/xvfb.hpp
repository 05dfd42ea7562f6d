#pragma once
// A private Xvfb server for one test: started with -displayfd (the server picks a free display
// and writes its number on the descriptor), ended by pid. DISPLAY points at it while it lives.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern char** environ;

namespace ostrel::capture::testing {

inline bool binary_exists(const char* path) { return access(path, X_OK) == 0; }

class XvfbServer {
 public:
  // Null when Xvfb is not installed.
  static std::unique_ptr<XvfbServer> start() {
    if (!binary_exists("/usr/bin/Xvfb")) return nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<std::string> args = {"Xvfb", "-displayfd", "3", "-screen", "0", "1920x1080x24", "-nolisten", "tcp",
                                      "-noreset", "-br", "+extension", "Composite", "+extension", "RANDR"};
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
    auto server = std::unique_ptr<XvfbServer>(new XvfbServer(pid, ":" + number));
    if (number.empty()) return server;  // display() is empty: the test fails on it
    setenv("DISPLAY", server->display_.c_str(), 1);
    return server;
  }
  ~XvfbServer() {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

 private:
  XvfbServer(pid_t pid, std::string d) : pid_(pid), display_(std::move(d)) {}
  pid_t pid_;
  std::string display_;
};

// A plain client that draws known content.
class Painter {
 public:
  Painter() {
    c_ = xcb_connect(nullptr, nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Painter() { xcb_disconnect(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_window_t window(int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t background, const char* title = nullptr) {
    xcb_window_t win = xcb_generate_id(c_);
    const uint32_t values[] = {background};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen_->root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen_->root_visual, XCB_CW_BACK_PIXEL, values);
    if (title) {
      xcb_change_property(c_, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, uint32_t(strlen(title)),
                          title);
    }
    xcb_map_window(c_, win);
    sync();
    return win;
  }
  void fill(xcb_drawable_t d, int16_t x, int16_t y, uint16_t w, uint16_t h, uint32_t color) {
    xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, d, XCB_GC_FOREGROUND, &color);
    xcb_rectangle_t r{x, y, w, h};
    xcb_poly_fill_rectangle(c_, d, gc, 1, &r);
    xcb_free_gc(c_, gc);
    sync();
  }
  void move_resize(xcb_window_t w, int32_t x, int32_t y, uint32_t width, uint32_t height) {
    const uint32_t v[] = {uint32_t(x), uint32_t(y), width, height};
    xcb_configure_window(c_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, v);
    sync();
  }
  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  // A round trip: everything sent before has been processed by the server.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
};

}  // namespace ostrel::capture::testing

#define OSTREL_START_XVFB(var)                                          \
  auto var = ::ostrel::capture::testing::XvfbServer::start();           \
  if (!var) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)"; \
  ASSERT_FALSE(var->display().empty()) << "Xvfb did not report its display"
