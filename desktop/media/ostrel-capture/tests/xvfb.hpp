/*
 * Gives a test its own X server and a small X client that puts known pixels on it. XvfbServer owns
 * the server process, and Painter connects to the display named in DISPLAY, so the server has to
 * start before a Painter is built and outlive it. Painter's drawing calls end in a round trip, so
 * the server has handled the request when they return.
 */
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

#include "ostrel/test_support/xvfb.hpp"

extern char** environ;

namespace ostrel::capture::testing {

inline bool binary_exists(const char* path) { return access(path, X_OK) == 0; }

class XvfbServer {
 public:
  // Null when Xvfb is not installed.
  static std::unique_ptr<XvfbServer> start() {
    auto process = test_support::XvfbProcess::start(
        {"-screen", "0", "1920x1080x24", "-br", "+extension", "Composite", "+extension", "RANDR"});
    if (!process) return nullptr;
    // make_unique cannot reach the private constructor.
    return std::unique_ptr<XvfbServer>(new XvfbServer(std::move(process)));
  }
  const std::string& display() const { return process_->display(); }
  pid_t pid() const { return process_->pid(); }

 private:
  explicit XvfbServer(std::unique_ptr<test_support::XvfbProcess> p) : process_(std::move(p)) {}
  std::unique_ptr<test_support::XvfbProcess> process_;
};

// A plain client that draws known content.
class Painter {
 public:
  Painter() {
    c_ = xcb_connect(nullptr, nullptr);
    // The first screen; the pointer leads into setup data the connection owns, so it is dead after
    // xcb_disconnect.
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Painter() { xcb_disconnect(c_); }
  xcb_connection_t* get() const { return c_; }
  xcb_window_t root() const { return screen_->root; }

  // The title is set before the map request, so the window never appears unnamed. The server
  // repaints background on exposure, but nothing here redraws what fill drew.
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
    // Values follow the order of the mask bits. A negative position survives the cast: -10 becomes
    // 0xFFFFFFF6, whose low 16 bits the server reads as -10.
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

// Skipping and failing both return from the enclosing function, so this belongs directly in a test
// body. The server lives until the caller's scope ends; a Painter declared after it is destroyed
// first.
#define OSTREL_START_XVFB(var)                                          \
  auto var = ::ostrel::capture::testing::XvfbServer::start();           \
  if (!var) GTEST_SKIP() << "Xvfb is not installed (/usr/bin/Xvfb)"; \
  ASSERT_FALSE(var->display().empty()) << "Xvfb did not report its display"
