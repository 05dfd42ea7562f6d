// The screen-picker role as a process on a private Xvfb: its windows come up and Escape on the
// page ends it with the "Canceled" line.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "xvfb.hpp"

namespace {

constexpr uint8_t kEscapeKeycode = 9;  // Escape on the X server's default keymap

// The viewable top-level window titled "Ostrel Screen Picker", or 0.
xcb_window_t picker_window(ostrel::capture::testing::Painter& p) {
  xcb_window_t found = 0;
  auto* tree = xcb_query_tree_reply(p.get(), xcb_query_tree(p.get(), p.root()), nullptr);
  if (!tree) return 0;
  const xcb_window_t* kids = xcb_query_tree_children(tree);
  for (int i = 0; i < xcb_query_tree_children_length(tree) && !found; ++i) {
    auto* attrs = xcb_get_window_attributes_reply(p.get(), xcb_get_window_attributes(p.get(), kids[i]), nullptr);
    const bool viewable = attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE;
    std::free(attrs);
    if (!viewable) continue;
    auto* name = xcb_get_property_reply(
        p.get(), xcb_get_property(p.get(), 0, kids[i], XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 64), nullptr);
    if (name && std::string(static_cast<const char*>(xcb_get_property_value(name)),
                            size_t(xcb_get_property_value_length(name))) == "Ostrel Screen Picker") {
      found = kids[i];
    }
    std::free(name);
  }
  std::free(tree);
  return found;
}

TEST(ScreenPickerProcess, EscapeCancels) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // GTK and WebKitGTK are not built for the sanitizers, and the picker ends unsuccessfully inside
  // them under the sanitizer run time; the release suite runs this process test.
  GTEST_SKIP() << "the picker process is not run under sanitizers";
#endif
  OSTREL_START_XVFB(server);
  char tmpl[] = "/tmp/ostrel-picker-XXXXXX";
  ASSERT_TRUE(mkdtemp(tmpl));
  const std::string home = tmpl;
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", home.c_str(), 1);
  int out[2];
  ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::string exe = OSTREL_EXECUTABLE;
  std::vector<std::string> args = {exe, "screen-picker", "--mode", "region"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);

  // Escape is pressed (with a round trip each time) until the process has ended: the keys before
  // its page listens are simply lost.
  ostrel::capture::testing::Painter p;
  int status = 0;
  // No window manager: the test gives the keyboard to the picker's window once it is shown.
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (xcb_window_t w = picker_window(p)) xcb_set_input_focus(p.get(), XCB_INPUT_FOCUS_PARENT, w, XCB_CURRENT_TIME);
    xcb_test_fake_input(p.get(), XCB_KEY_PRESS, kEscapeKeycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    xcb_test_fake_input(p.get(), XCB_KEY_RELEASE, kEscapeKeycode, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
    p.sync();
  }
  std::string line;
  char buf[256];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) line.append(buf, size_t(n));
  close(out[0]);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(line, "\"Canceled\"\n");
  std::filesystem::remove_all(home);
}

}  // namespace
