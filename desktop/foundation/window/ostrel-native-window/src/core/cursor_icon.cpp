// Cursor shapes to the theme cursors they are shown with.
#include "ostrel/native_window/cursor_icon.hpp"

namespace ostrel::native_window {

// Folds the many cursor shapes onto a few theme cursor names, so that related shapes share one
// picture, for instance both ends and the axis of a resize direction.
std::string_view cursor_name(CursorIcon icon) {
  using C = CursorIcon;
  switch (icon) {
    case C::Crosshair: return "crosshair";
    case C::Hand: return "pointer";
    case C::Move:
    case C::Grab:
    case C::Grabbing:
    case C::AllScroll: return "move";
    case C::Text:
    case C::VerticalText: return "text";
    case C::Wait: return "wait";
    case C::Help: return "help";
    case C::Progress: return "progress";
    // NoDrop takes the same name as NotAllowed, so the two look alike on screen.
    case C::NotAllowed:
    case C::NoDrop: return "not-allowed";
    case C::EResize:
    case C::WResize:
    case C::EwResize:
    case C::ColResize: return "ew-resize";
    case C::NResize:
    case C::SResize:
    case C::NsResize:
    case C::RowResize: return "ns-resize";
    case C::NeResize:
    case C::SwResize:
    case C::NeswResize: return "nesw-resize";
    case C::NwResize:
    case C::SeResize:
    case C::NwseResize: return "nwse-resize";
    // A shape without a case above, including one added to the enum later, shows the ordinary
    // pointer.
    default: return "default";
  }
}

}  // namespace ostrel::native_window
