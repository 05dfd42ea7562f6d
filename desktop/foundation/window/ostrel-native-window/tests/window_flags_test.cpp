// Window flags: the style words and the operations the diff asks for, in order, against a
// backend that records them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ostrel/native_window/window_flags.hpp"

namespace nw = ostrel::native_window;
using nw::WindowFlags;

namespace window_flags_test {

// Each override appends one short text to calls and changes nothing else, so the order of the
// vector is the order in which the diff made its requests. No window state is simulated that could
// influence the diff.
class RecordingWindow : public nw::WindowFlagsBackend {
 public:
  std::vector<std::string> calls;
  void show(bool activate) override { calls.push_back(activate ? "show" : "show-no-activate"); }
  void set_z_order(nw::ZOrder z) override {
    // Any order other than Top or Bottom is recorded as z-not-top.
    calls.push_back(z == nw::ZOrder::Top ? "z-top" : z == nw::ZOrder::Bottom ? "z-bottom" : "z-not-top");
  }
  void show_maximized(bool m) override { calls.push_back(m ? "maximize" : "restore"); }
  // Both show calls record "restore" when given false, so it is the flags of a row that tell which
  // state is being left.
  void show_minimized(bool m) override { calls.push_back(m ? "minimize" : "restore"); }
  void set_close_enabled(bool e) override { calls.push_back(e ? "close-enabled" : "close-greyed"); }
  void hide() override { calls.push_back("hide"); }
  void set_retain_maximized(bool r) override { calls.push_back(r ? "retain" : "release"); }
  void write_styles(nw::WindowStyles s) override {
    char text[64];
    // Rows have to spell the words as this format does: eight upper-case hex digits each, padded
    // with zeros, the style before the extended style.
    std::snprintf(text, sizeof text, "styles %08X %08X", s.style, s.extended);
    calls.push_back(text);
  }
  void frame_changed(bool activate) override { calls.push_back(activate ? "frame-activate" : "frame"); }
};

// One-letter names keep the rows below on one line. M is maximized and N minimized, while MIN and
// MAX stand for the ability to do so.
constexpr WindowFlags V = WindowFlags::VISIBLE, R = WindowFlags::RESIZABLE, D = WindowFlags::DECORATIONS,
                      C = WindowFlags::CLOSABLE, M = WindowFlags::MAXIMIZED, N = WindowFlags::MINIMIZED,
                      T = WindowFlags::ALWAYS_ON_TOP, B = WindowFlags::ALWAYS_ON_BOTTOM,
                      F = WindowFlags::MARKER_BORDERLESS_FULLSCREEN, Q = WindowFlags::MARKER_DONT_FOCUS,
                      MIN = WindowFlags::MINIMIZABLE, MAX = WindowFlags::MAXIMIZABLE;

TEST(WindowFlags, StylesFollowTheFlags) {
  struct Row {
    WindowFlags flags;
    nw::WindowStyles styles;
  };
  // Each row writes out the two base words of the NONE row and adds the bits its flags contribute.
  // The undecorated child is the exception: its style 0x54CC0000 is masked to 0x540C0000 and its
  // extended word drops from 0x110 to 0x10. With DECORATIONS the child keeps both base words
  // whole.
  const std::vector<Row> rows = {
      {WindowFlags::NONE, {0x04C80000, 0x110}},
      {R | MAX | MIN | V, {0x04C80000 | 0x40000 | 0x10000 | 0x20000 | 0x10000000, 0x110}},
      {WindowFlags::ON_TASKBAR | T | WindowFlags::NO_BACK_BUFFER, {0x04C80000, 0x110 | 0x40000 | 0x8 | 0x200000}},
      // A child without decorations keeps no caption and no window edge.
      {WindowFlags::CHILD | R | V, {(0x04C80000 | 0x40000000 | 0x40000 | 0x10000000) & 0x540F0000, 0x10}},
      {WindowFlags::CHILD | D, {0x04C80000 | 0x40000000, 0x110}},
      {WindowFlags::IGNORE_CURSOR_EVENT | WindowFlags::RIGHT_TO_LEFT_LAYOUT, {0x04C80000, 0x110 | 0x80020 | 0x403000}},
      {M | WindowFlags::POPUP, {0x04C80000 | 0x01000000 | 0x80000000, 0x110}},
  };
  for (const auto& row : rows) EXPECT_EQ(nw::to_window_styles(row.flags), row.styles) << nw::debug_text(row.flags);
  // Written to a borderless fullscreen window, the frame and boxes go.
  EXPECT_EQ(nw::style_for_window(F | R, nw::to_window_styles(F | R | MAX | MIN).style), 0x04000000u);
  // The order printed is fixed by the function, since the combined flags no longer know in which
  // order they were joined.
  EXPECT_EQ(nw::debug_text(R | V | D), "RESIZABLE | VISIBLE | DECORATIONS");
  EXPECT_EQ(nw::debug_text(WindowFlags::NONE), "NONE");
}

TEST(WindowFlags, TheDiffAsksForTheOperationsInOrder) {
  const WindowFlags base = V | R | D;
  // The base flags add 0x40000 for RESIZABLE and 0x10000000 for VISIBLE to 0x04C80000, which gives
  // 14CC0000.
  const std::string base_styles = "styles 14CC0000 00000110";
  struct Row {
    const char* what;
    WindowFlags old_flags;
    WindowFlags new_flags;
    std::vector<std::string> calls;
  };
  // Unless the flags are equal, a visible window is asked to show first, even if it was visible
  // already; z-order comes before maximize or minimize. The style write sits between retain and
  // release, with the frame change after it. A change of MINIMIZED alone ends early, and a window
  // that is minimized along with another change skips just the style write. Maximizing a hidden
  // window is followed by hide, so it does not stay on screen.
  const std::vector<Row> rows = {
      {"equal flags do nothing", base, base, {}},
      {"showing activates", R | D, base, {"show", "retain", base_styles, "frame", "release"}},
      {"a window that must not take the focus is shown without it", R | D | Q, base | Q,
       {"show-no-activate", "retain", "styles 14CC0000 00000110", "frame", "release"}},
      {"hiding", base, R | D, {"hide", "retain", "styles 04CC0000 00000110", "frame", "release"}},
      {"maximized while hidden: maximize, then hide", R | D, R | D | M,
       {"maximize", "hide", "retain", "styles 05CC0000 00000110", "frame", "release"}},
      {"a maximized window shown again is maximized again", base | M, base | M | T,
       {"show", "z-top", "maximize", "retain", "styles 15CC0000 00000118", "frame", "release"}},
      {"only minimized: no styles", base, base | N, {"show", "minimize"}},
      {"restored from minimized", base | N, base, {"show", "restore"}},
      {"only closable: greyed, and the styles still rewritten", base | C, base,
       {"show", "close-greyed", "retain", base_styles, "frame", "release"}},
      {"on the bottom", base, base | B, {"show", "z-bottom", "retain", base_styles, "frame", "release"}},
      {"off the bottom", base | B, base, {"show", "z-not-top", "retain", base_styles, "frame", "release"}},
      {"borderless fullscreen frame change activates", base, base | F,
       {"show", "retain", "styles 14000000 00000110", "frame-activate", "release"}},
      {"minimized and something else: styles not written while minimized", base, base | N | T,
       {"show", "z-top", "minimize", "retain", "frame", "release"}},
  };
  for (const auto& row : rows) {
    // A new recorder for each row keeps the calls of earlier rows out of the comparison.
    RecordingWindow w;
    nw::apply_flags_diff(row.old_flags, w, row.new_flags);
    EXPECT_EQ(w.calls, row.calls) << row.what;
  }
}

}  // namespace window_flags_test

#include "ostrel/native_window/cursor_icon.hpp"

namespace window_flags_test {

// Every shape number shows the cursor its group of shapes shares.
TEST(CursorIcon, EachShapeShowsItsThemeCursor) {
  // Several numbers can share one theme name, and those without a picture of their own fall back
  // to "default".
  const std::vector<std::pair<std::vector<int>, std::string_view>> groups = {
      {{1}, "crosshair"},
      {{2}, "pointer"},
      {{4, 16, 17, 18}, "move"},
      {{5, 12}, "text"},
      {{6}, "wait"},
      {{7}, "help"},
      {{8}, "progress"},
      {{9, 15}, "not-allowed"},
      {{21, 28, 29, 33}, "ew-resize"},
      {{22, 25, 30, 34}, "ns-resize"},
      {{23, 27, 31}, "nesw-resize"},
      {{24, 26, 32}, "nwse-resize"},
      {{0, 3, 10, 11, 13, 14, 19, 20}, "default"},
  };
  int covered = 0;
  for (const auto& [numbers, name] : groups) {
    for (const int n : numbers) {
      EXPECT_EQ(nw::cursor_name(nw::CursorIcon(n)), name) << n;
      ++covered;
    }
  }
  // The groups list 35 numbers, 0 through 34. The comparison fails when a shape is added to the
  // enum's count without being placed in a group.
  EXPECT_EQ(covered, nw::kCursorIconCount);
}

}  // namespace window_flags_test
