#pragma once
// The boolean properties of a top-level window as one bit set, and the diff that turns a change
// of them into window operations. Every setter changes the flags and then runs
// `apply_flags_diff(old, backend, new)`; the backend (the GTK window, or a recording fake in
// tests) carries the operations out. `to_window_styles` gives the style words the flags stand
// for; the GTK backend reads the frame, sizing border and box bits from them.
//
//   WindowFlags next = flags | WindowFlags::MAXIMIZED;
//   apply_flags_diff(flags, backend, next);
#include <cstdint>
#include <string>

namespace ostrel::native_window {

enum class WindowFlags : uint32_t {
  NONE = 0,
  RESIZABLE = 0x1,
  VISIBLE = 0x2,
  ON_TASKBAR = 0x4,
  ALWAYS_ON_TOP = 0x8,
  NO_BACK_BUFFER = 0x10,
  TRANSPARENT = 0x20,
  CHILD = 0x40,
  MAXIMIZED = 0x80,
  POPUP = 0x100,
  ALWAYS_ON_BOTTOM = 0x200,
  MINIMIZABLE = 0x400,
  MAXIMIZABLE = 0x800,
  CLOSABLE = 0x1000,
  MINIMIZED = 0x2000,
  IGNORE_CURSOR_EVENT = 0x4000,
  MARKER_BORDERLESS_FULLSCREEN = 0x10000,
  MARKER_RETAIN_STATE_ON_SIZE = 0x20000,
  MARKER_IN_SIZE_MOVE = 0x40000,
  MARKER_DONT_FOCUS = 0x80000,
  DECORATIONS = 0x100000,
  MARKER_UNDECORATED_SHADOW = 0x200000,
  RIGHT_TO_LEFT_LAYOUT = 0x400000,
};
constexpr WindowFlags operator|(WindowFlags a, WindowFlags b) { return WindowFlags(uint32_t(a) | uint32_t(b)); }
constexpr WindowFlags operator&(WindowFlags a, WindowFlags b) { return WindowFlags(uint32_t(a) & uint32_t(b)); }
constexpr WindowFlags operator^(WindowFlags a, WindowFlags b) { return WindowFlags(uint32_t(a) ^ uint32_t(b)); }
constexpr WindowFlags operator~(WindowFlags a) { return WindowFlags(~uint32_t(a)); }
constexpr bool has(WindowFlags set, WindowFlags bit) { return (uint32_t(set) & uint32_t(bit)) == uint32_t(bit); }
constexpr WindowFlags with(WindowFlags set, WindowFlags bit, bool on) { return on ? set | bit : set & ~bit; }

// Style bits (their classic values, so the words can be compared with other tools' dumps).
namespace window_style {
inline constexpr uint32_t CLIPSIBLINGS = 0x04000000, CAPTION = 0x00C00000, SYSMENU = 0x00080000,
                          SIZEBOX = 0x00040000, MAXIMIZEBOX = 0x00010000, MINIMIZEBOX = 0x00020000,
                          VISIBLE = 0x10000000, CHILD = 0x40000000, MAXIMIZE = 0x01000000, POPUP = 0x80000000;
inline constexpr uint32_t EX_WINDOWEDGE = 0x100, EX_ACCEPTFILES = 0x10, EX_APPWINDOW = 0x40000, EX_TOPMOST = 0x8,
                          EX_NOREDIRECTIONBITMAP = 0x00200000, EX_LAYERED = 0x80000, EX_TRANSPARENT = 0x20,
                          EX_LAYOUTRTL = 0x400000, EX_RTLREADING = 0x2000, EX_RIGHT = 0x1000;
}  // namespace window_style

struct WindowStyles {
  uint32_t style = 0;
  uint32_t extended = 0;
  bool operator==(const WindowStyles&) const = default;
};
WindowStyles to_window_styles(WindowFlags flags);
// The style as written to a window: a borderless fullscreen window loses its frame and boxes.
uint32_t style_for_window(WindowFlags flags, uint32_t style);

enum class ZOrder : uint8_t { Top, NotTop, Bottom };

// What the diff asks of a window, in the order it asks.
class WindowFlagsBackend {
 public:
  virtual ~WindowFlagsBackend() = default;
  virtual void show(bool activate) = 0;
  virtual void set_z_order(ZOrder order) = 0;
  virtual void show_maximized(bool maximized) = 0;  // false: restore
  virtual void show_minimized(bool minimized) = 0;  // false: restore
  virtual void set_close_enabled(bool enabled) = 0;
  virtual void hide() = 0;
  virtual void set_retain_maximized(bool retain) = 0;
  virtual void write_styles(WindowStyles styles) = 0;
  virtual void frame_changed(bool activate) = 0;
};

void apply_flags_diff(WindowFlags old_flags, WindowFlagsBackend& window, WindowFlags new_flags);

// "RESIZABLE | VISIBLE" (empty: "NONE").
std::string debug_text(WindowFlags flags);

}  // namespace ostrel::native_window
