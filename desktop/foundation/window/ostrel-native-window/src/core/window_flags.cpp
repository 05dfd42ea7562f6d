// Window flags: the style words they stand for and the diff that applies a change of them.
#include "ostrel/native_window/window_flags.hpp"

#include <utility>

namespace ostrel::native_window {

namespace ws = window_style;

// Both words are built from scratch, so the result depends on f alone. The order matters for a
// child without DECORATIONS: the two masks cut what was set above them, while bits added after
// them stay. For a window that is not a child, DECORATIONS changes nothing here.
WindowStyles to_window_styles(WindowFlags f) {
  uint32_t style = ws::CLIPSIBLINGS | ws::CAPTION | ws::SYSMENU;
  if (has(f, WindowFlags::RESIZABLE)) style |= ws::SIZEBOX;
  if (has(f, WindowFlags::MAXIMIZABLE)) style |= ws::MAXIMIZEBOX;
  if (has(f, WindowFlags::MINIMIZABLE)) style |= ws::MINIMIZEBOX;
  if (has(f, WindowFlags::VISIBLE)) style |= ws::VISIBLE;
  uint32_t ex = ws::EX_WINDOWEDGE | ws::EX_ACCEPTFILES;
  if (has(f, WindowFlags::ON_TASKBAR)) ex |= ws::EX_APPWINDOW;
  if (has(f, WindowFlags::ALWAYS_ON_TOP)) ex |= ws::EX_TOPMOST;
  if (has(f, WindowFlags::NO_BACK_BUFFER)) ex |= ws::EX_NOREDIRECTIONBITMAP;
  if (has(f, WindowFlags::CHILD)) {
    style |= ws::CHILD;
    if (!has(f, WindowFlags::DECORATIONS)) {
      style &= 0x540F0000u;
      ex &= 0x00240018u;
    }
  }
  if (has(f, WindowFlags::IGNORE_CURSOR_EVENT)) ex |= ws::EX_LAYERED | ws::EX_TRANSPARENT;
  if (has(f, WindowFlags::RIGHT_TO_LEFT_LAYOUT)) ex |= ws::EX_LAYOUTRTL | ws::EX_RTLREADING | ws::EX_RIGHT;
  if (has(f, WindowFlags::MAXIMIZED)) style |= ws::MAXIMIZE;
  if (has(f, WindowFlags::POPUP)) style |= ws::POPUP;
  return {style, ex};
}

uint32_t style_for_window(WindowFlags f, uint32_t style) {
  // The mask clears the bits 0x00CF0000 and keeps the others; without the marker the style comes
  // back unchanged.
  if (has(f, WindowFlags::MARKER_BORDERLESS_FULLSCREEN)) style &= 0xFF30FFFFu;
  return style;
}

// Showing comes first, then stacking, size state and close button, then hiding, and the styles
// last. Several steps run again although their own flag did not change, so a backend has to bear
// repeated calls.
void apply_flags_diff(WindowFlags old_flags, WindowFlagsBackend& window, WindowFlags new_flags) {
  if (old_flags == new_flags) return;
  // The old flags decide about the focus: MARKER_DONT_FOCUS counts if it was set before this
  // change.
  if (has(new_flags, WindowFlags::VISIBLE)) window.show(!has(old_flags, WindowFlags::MARKER_DONT_FOCUS));
  WindowFlags diff = old_flags ^ new_flags;
  if (has(diff, WindowFlags::ALWAYS_ON_TOP)) {
    window.set_z_order(has(new_flags, WindowFlags::ALWAYS_ON_TOP) ? ZOrder::Top : ZOrder::NotTop);
  }
  // This runs after the ALWAYS_ON_TOP step, so its call wins when both flags change: going from
  // top to bottom gives NotTop, then Bottom.
  if (has(diff, WindowFlags::ALWAYS_ON_BOTTOM)) {
    window.set_z_order(has(new_flags, WindowFlags::ALWAYS_ON_BOTTOM) ? ZOrder::Bottom : ZOrder::NotTop);
  }
  if (has(old_flags, WindowFlags::MAXIMIZED) || has(new_flags, WindowFlags::MAXIMIZED)) {
    window.show_maximized(has(new_flags, WindowFlags::MAXIMIZED));
  }
  if (has(diff, WindowFlags::MINIMIZED)) {
    window.show_minimized(has(new_flags, WindowFlags::MINIMIZED));
    // With the bit taken out, a change of MINIMIZED alone stops at the NONE check below and leaves
    // the styles unwritten.
    diff = diff & ~WindowFlags::MINIMIZED;
  }
  if (has(old_flags, WindowFlags::CLOSABLE) || has(new_flags, WindowFlags::CLOSABLE)) {
    window.set_close_enabled(has(new_flags, WindowFlags::CLOSABLE));
  }
  if (!has(new_flags, WindowFlags::VISIBLE)) window.hide();
  if (diff == WindowFlags::NONE) return;
  const WindowStyles styles = to_window_styles(new_flags);
  // While this is set, the GTK window's state handler leaves the MAXIMIZED flag as it is.
  window.set_retain_maximized(true);
  // A minimized window gets no new styles here, but the frame step still runs.
  if (!has(new_flags, WindowFlags::MINIMIZED)) {
    window.write_styles({style_for_window(new_flags, styles.style), styles.extended});
  }
  window.frame_changed(has(new_flags, WindowFlags::MARKER_BORDERLESS_FULLSCREEN));
  window.set_retain_maximized(false);
}

// Names come out in table order, however the flags were combined: CHILD with VISIBLE gives
// "VISIBLE | CHILD". A bit that is not in the table is left out, and no named bit at all gives
// "NONE".
std::string debug_text(WindowFlags flags) {
  static constexpr std::pair<WindowFlags, const char*> names[] = {
      {WindowFlags::RESIZABLE, "RESIZABLE"},
      {WindowFlags::VISIBLE, "VISIBLE"},
      {WindowFlags::ON_TASKBAR, "ON_TASKBAR"},
      {WindowFlags::ALWAYS_ON_TOP, "ALWAYS_ON_TOP"},
      {WindowFlags::NO_BACK_BUFFER, "NO_BACK_BUFFER"},
      {WindowFlags::TRANSPARENT, "TRANSPARENT"},
      {WindowFlags::CHILD, "CHILD"},
      {WindowFlags::MAXIMIZED, "MAXIMIZED"},
      {WindowFlags::POPUP, "POPUP"},
      {WindowFlags::ALWAYS_ON_BOTTOM, "ALWAYS_ON_BOTTOM"},
      {WindowFlags::MINIMIZABLE, "MINIMIZABLE"},
      {WindowFlags::MAXIMIZABLE, "MAXIMIZABLE"},
      {WindowFlags::CLOSABLE, "CLOSABLE"},
      {WindowFlags::MINIMIZED, "MINIMIZED"},
      {WindowFlags::IGNORE_CURSOR_EVENT, "IGNORE_CURSOR_EVENT"},
      {WindowFlags::MARKER_BORDERLESS_FULLSCREEN, "MARKER_BORDERLESS_FULLSCREEN"},
      {WindowFlags::MARKER_RETAIN_STATE_ON_SIZE, "MARKER_RETAIN_STATE_ON_SIZE"},
      {WindowFlags::MARKER_IN_SIZE_MOVE, "MARKER_IN_SIZE_MOVE"},
      {WindowFlags::MARKER_DONT_FOCUS, "MARKER_DONT_FOCUS"},
      {WindowFlags::DECORATIONS, "DECORATIONS"},
      {WindowFlags::MARKER_UNDECORATED_SHADOW, "MARKER_UNDECORATED_SHADOW"},
      {WindowFlags::RIGHT_TO_LEFT_LAYOUT, "RIGHT_TO_LEFT_LAYOUT"},
  };
  std::string out;
  for (const auto& [bit, name] : names) {
    if (!has(flags, bit)) continue;
    if (!out.empty()) out += " | ";
    out += name;
  }
  return out.empty() ? "NONE" : out;
}

}  // namespace ostrel::native_window
