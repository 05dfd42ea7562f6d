#pragma once
// The cursor shapes a window can show over its content, and the cursor of the desktop's theme
// each one is shown with (several shapes share one: the theme has fewer cursors).
//
//   window->set_cursor_icon(CursorIcon::Text);   // the "text" cursor
#include <cstdint>
#include <string_view>

namespace ostrel::native_window {

enum class CursorIcon : uint8_t {
  Default = 0, Crosshair, Hand, Arrow, Move, Text, Wait, Help, Progress, NotAllowed, ContextMenu, Cell,
  VerticalText, Alias, Copy, NoDrop, Grab, Grabbing, AllScroll, ZoomIn, ZoomOut, EResize, NResize, NeResize,
  NwResize, SResize, SeResize, SwResize, WResize, EwResize, NsResize, NeswResize, NwseResize, ColResize,
  RowResize,
};
inline constexpr uint8_t kCursorIconCount = 35;

// The theme cursor's name ("default", "crosshair", "pointer", "move", "text", "wait", "help",
// "progress", "not-allowed", "ew-resize", "ns-resize", "nesw-resize", "nwse-resize").
std::string_view cursor_name(CursorIcon icon);

}  // namespace ostrel::native_window
