#pragma once
// The window manager's menus: one list of items from the back end shown as two native menus
// (the menu bar of every window: items marked `primary`; the pop-up menu: items marked
// `secondary`), kept up to date by a shortest-edit-script diff so that unchanged items keep their
// native entries; one-off context menus; and the page's keyboard shortcuts matched against the
// items' accelerators.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/menu/menu.hpp"

namespace ostrel::window {

inline constexpr std::string_view kMenuLogTarget = "ostrel_window::menu";

struct WindowMenuAccelerator {
  std::string key;  // a physical key code name, "KeyS"
  bool shift = false;
  bool meta = false;
  bool alt = false;
  std::optional<bool> control;
  std::optional<bool> cmd_or_control;
  bool effective_control() const { return control.value_or(false) || cmd_or_control.value_or(false); }
  friend bool operator==(const WindowMenuAccelerator&, const WindowMenuAccelerator&) = default;
};

enum class BuiltinMenuItem : uint8_t { About, Services, Hide, HideOthers, ShowAll, Cut, Copy, Paste };

struct WindowMenuItem;

namespace window_menu {
struct Item {
  std::string id, label;
  bool enabled = true, primary = true, secondary = false;
  std::optional<WindowMenuAccelerator> accelerator;
  friend bool operator==(const Item&, const Item&) = default;
};
struct Checkbox {
  std::string id, label;
  bool enabled = true, checked = false, primary = true, secondary = false;
  std::optional<WindowMenuAccelerator> accelerator;
  friend bool operator==(const Checkbox&, const Checkbox&) = default;
};
struct Submenu {
  std::string label;
  bool enabled = true, primary = true, secondary = false;
  std::vector<WindowMenuItem> items;
  friend bool operator==(const Submenu&, const Submenu&);
};
struct Separator {
  bool primary = true, secondary = false;
  friend bool operator==(const Separator&, const Separator&) = default;
};
struct Builtin {
  BuiltinMenuItem item = BuiltinMenuItem::About;
  std::string label;
  bool enabled = true, primary = true, secondary = false;
  friend bool operator==(const Builtin&, const Builtin&) = default;
};
}  // namespace window_menu

struct WindowMenuItem {
  std::variant<window_menu::Item, window_menu::Checkbox, window_menu::Submenu, window_menu::Separator,
               window_menu::Builtin>
      value;
  friend bool operator==(const WindowMenuItem&, const WindowMenuItem&) = default;
};

enum class MenuContext : uint8_t { Primary, Secondary };
bool shown_in(const WindowMenuItem& item, MenuContext context);

// One step of an edit script from an old list to a new one.
struct MenuEdit {
  enum class Kind : uint8_t { Keep, Delete, Insert };
  Kind kind;
  size_t old_index = 0;  // Keep, Delete
  size_t new_index = 0;  // Keep, Insert
  friend bool operator==(const MenuEdit&, const MenuEdit&) = default;
};
// The shortest edit script (Myers), deletions before insertions where both are possible.
std::vector<MenuEdit> menu_diff(const std::vector<WindowMenuItem>& before, const std::vector<WindowMenuItem>& after);

// How many native entries each operation put in or took out (for the tests and the log).
struct MenuNativeCounts {
  size_t inserted = 0;
  size_t removed = 0;
};

class MenuManager {
 public:
  // `send_clicked` publishes `MenuClicked` for a menu id; false when nobody listens.
  explicit MenuManager(std::function<bool(const std::string&)> send_clicked);

  // Both menus follow the new list; the list is kept only when both succeed.
  std::expected<void, std::string> update_app_menu(std::vector<WindowMenuItem> items);
  // The native context menu of a list: every top-level item, submenu children by `primary`.
  std::expected<menu::Menu, std::string> build_context_menu(const std::vector<WindowMenuItem>& items) const;
  // The first enabled item (depth first) whose accelerator matches; "channel closed" when the
  // click could not be published. No match is not an error.
  std::expected<void, std::string> handle_shortcut(bool ctrl, bool shift, bool meta, bool alt, std::string_view code);

  menu::Menu& primary() { return primary_; }
  menu::Menu& secondary() { return secondary_; }
  const std::vector<WindowMenuItem>& items() const { return items_; }
  MenuNativeCounts counts() const { return counts_; }

 private:
  std::function<bool(const std::string&)> send_clicked_;
  std::vector<WindowMenuItem> items_;
  menu::Menu primary_;
  menu::Menu secondary_;
  MenuNativeCounts counts_;
};

}  // namespace ostrel::window
