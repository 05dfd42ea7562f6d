#pragma once
// GTK menus for the menu model: a root `Menu` shown as a window's menu bar (in the window's menu
// slot, with its accelerators in the window's accelerator group) or as a context menu at the
// pointer. The widgets are rebuilt from the model whenever the model changes. An activated item
// goes through `menu_entry_click`: check items flip, predefined entries perform their role
// (Copy, Cut, Paste and Select All as editing commands on the focused widget, never synthetic
// keys) and every other entry sends its `MenuEvent`. "&" mnemonics become GTK's "_".
//
//   MenuBar bar(window, menu);          // attaches; `bar.attached()` false when already attached
//   show_context_menu(window, menu);
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/menu/menu.hpp"
#include "ostrel/native_window/window.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkAccelGroup GtkAccelGroup;

namespace ostrel::menu {

// "&File" -> "_File", "&&" -> "&", an existing "_" is doubled so it shows.
std::string gtk_mnemonic_label(std::string_view text);

// The default role actions for a window: minimize, maximize, hide and close on the window, quit
// through `quit`, the about box as a message dialog, and editing commands on the focused widget.
PredefinedActions default_predefined_actions(native_window::NativeWindow& window, std::function<void()> quit);

class MenuBar {
 public:
  static std::expected<std::unique_ptr<MenuBar>, MenuError> attach(native_window::NativeWindow& window, Menu& menu,
                                                                  PredefinedActions actions);
  ~MenuBar();
  void rebuild();
  GtkWidget* widget() const { return bar_; }

 private:
  MenuBar(native_window::NativeWindow& w, Menu& m, PredefinedActions a);
  native_window::NativeWindow& window_;
  Menu& menu_;
  PredefinedActions actions_;
  GtkWidget* bar_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
};

// Where a context menu opens, in the window's client area: physical pixels, or logical units
// (multiplied by the window's scale factor, rounded half away from zero and saturated).
struct LogicalPoint {
  double x = 0;
  double y = 0;
  bool operator==(const LogicalPoint&) const = default;
};
struct ContextMenuPosition {
  std::variant<native_window::PixelPosition<int32_t>, LogicalPoint> value;
};
native_window::PixelPosition<int32_t> context_menu_point(const ContextMenuPosition& position, double scale_factor);

// Shows the menu at the position, or without one at the pointer; the chosen entry is handled
// like a menu-bar click, and its MenuEvent names this menu.
void show_context_menu(native_window::NativeWindow& window, const Menu& menu, PredefinedActions actions,
                       std::optional<ContextMenuPosition> position = std::nullopt);

// Builds the GTK widgets of a child list into a menu shell (exposed for tests).
void fill_menu_shell(GtkWidget* shell, const std::vector<MenuEntryRef>& children, GtkAccelGroup* accel,
                     const std::shared_ptr<PredefinedActions>& actions, const MenuId& root);

}  // namespace ostrel::menu
