#pragma once
// The menu model: root menus (`Menu`) holding entries (normal, check, icon, predefined and
// submenu entries), their ids, the operations that add and remove entries, the click rule and
// the process-wide `MenuEvent` channel a click is reported on. Menus and entries are
// single-threaded objects of the UI thread; only the id counter and the channel are shared.
// The GTK back end (menu_gtk.hpp) renders a menu as a menu bar or a context menu and follows its
// changes through `Menu::on_change`.
//
//   Menu bar = menu_new();
//   auto save = menu_item_new("_Save", true, accelerator_new(kControl, AcceleratorCode::KeyS), MenuId{"save"});
//   bar.append(save);                       // std::expected<void, MenuError>
//   menu_event_receiver().recv();           // MenuEvent{"save"} after a click
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/menu/accelerator.hpp"

namespace ostrel::menu {

inline constexpr std::string_view kMenuLogTarget = "ostrel_menu::menu";
inline constexpr std::string_view kSubmenuLogTarget = "ostrel_menu::items::submenu";

struct MenuId {
  std::string value;
  bool operator==(const MenuId&) const = default;
};

// Ids come from one process-wide counter starting at 1000; it never wraps (running out of
// 32-bit ids is a fault rather than a reuse of an id that may still be in a menu).
uint32_t next_internal_id();

enum class MenuItemKind : uint8_t { Normal = 0, Submenu = 1, Predefined = 2, Check = 3, Icon = 4 };
enum class MenuTheme : uint8_t { Dark = 0, Light = 1, Auto = 2 };

struct AboutMetadata {
  std::optional<std::string> name, version, short_version;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> description, notice, license, website, website_label;
};

enum class PredefinedRole : uint8_t {
  Separator, Copy, Cut, Paste, SelectAll, Undo, Redo, Minimize, Maximize, Fullscreen, Hide, HideOthers,
  ShowAll, CloseWindow, Quit, About, Services, BringAllToFront, None
};
struct PredefinedItemType {
  PredefinedRole role = PredefinedRole::None;
  std::optional<AboutMetadata> about;  // About only
};
std::string_view predefined_default_label(PredefinedRole role);
std::optional<Accelerator> predefined_default_accelerator(PredefinedRole role);
// The about box's text and caption ("About <name>").
std::string about_text(const AboutMetadata& m);
std::string about_caption(const AboutMetadata& m);

struct Icon {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
};

struct MenuEntry {
  std::string text;
  MenuId id;
  std::optional<std::vector<std::shared_ptr<MenuEntry>>> children;  // submenus only
  std::optional<PredefinedItemType> predefined;
  std::optional<Icon> icon;
  std::optional<Accelerator> accelerator;
  uint32_t internal_id = 0;
  bool enabled = true;
  bool checked = false;
  MenuItemKind kind = MenuItemKind::Normal;
  // Number of parents holding the entry (a root menu or a submenu counts once per insertion).
  int parent_count = 0;
};
using MenuEntryRef = std::shared_ptr<MenuEntry>;

namespace menu_error {
struct AcceleratorParse { AcceleratorParseError error; bool operator==(const AcceleratorParse&) const = default; };
struct NotAChildOfThisMenu { bool operator==(const NotAChildOfThisMenu&) const = default; };
struct SubmenuNotFound { bool operator==(const SubmenuNotFound&) const = default; };
struct NotInitialized { bool operator==(const NotInitialized&) const = default; };
struct AlreadyInitialized { bool operator==(const AlreadyInitialized&) const = default; };
}  // namespace menu_error
using MenuError = std::variant<menu_error::AcceleratorParse, menu_error::NotAChildOfThisMenu, menu_error::SubmenuNotFound,
                               menu_error::NotInitialized, menu_error::AlreadyInitialized>;
std::string error_text(const MenuError& e);

MenuEntryRef menu_item_new(std::string text, bool enabled, std::optional<Accelerator> accelerator,
                           std::optional<MenuId> id);
MenuEntryRef check_menu_item_new(std::string text, bool enabled, bool checked, std::optional<Accelerator> accelerator,
                                 std::optional<MenuId> id);
MenuEntryRef icon_menu_item_new(std::string text, bool enabled, std::optional<Icon> icon,
                                std::optional<Accelerator> accelerator, std::optional<MenuId> id);
MenuEntryRef submenu_new(std::string text, bool enabled, std::optional<MenuId> id);
MenuEntryRef predefined_menu_item_new(PredefinedItemType type, std::optional<std::string> text);

// Operations shared by root menus and submenus, on a child list.
std::expected<void, MenuError> children_insert(std::vector<MenuEntryRef>& children, const MenuEntryRef& item,
                                               std::optional<std::size_t> position);
std::expected<void, MenuError> children_remove(std::vector<MenuEntryRef>& children, const MenuEntryRef& item);

class Menu {
 public:
  Menu();
  const MenuId& id() const { return id_; }
  uint32_t internal_id() const { return internal_id_; }
  std::expected<void, MenuError> append(const MenuEntryRef& item);
  std::expected<void, MenuError> insert(const MenuEntryRef& item, std::size_t position);
  std::expected<void, MenuError> remove(const MenuEntryRef& item);
  std::optional<MenuEntryRef> remove_at(std::size_t position);
  // The window manager's form: logs "Failed to remove item at position: N" when nothing was
  // there, and succeeds either way.
  std::expected<void, MenuError> remove_at_logged(std::size_t position);
  const std::vector<MenuEntryRef>& items() const { return children_; }
  // Attaching the same window twice gives `AlreadyInitialized`.
  std::expected<void, MenuError> attach(intptr_t window, MenuTheme theme);
  void detach(intptr_t window);
  bool attached_to(intptr_t window) const;
  // Called after every change of the tree below this menu that the back end must show.
  std::function<void()> on_change;
  void changed() const {
    if (on_change) on_change();
  }

 private:
  MenuId id_;
  uint32_t internal_id_;
  std::vector<MenuEntryRef> children_;
  std::vector<std::pair<intptr_t, MenuTheme>> windows_;
};
Menu menu_new();

std::expected<void, MenuError> submenu_append(const MenuEntryRef& submenu, const MenuEntryRef& item);
std::expected<void, MenuError> submenu_insert(const MenuEntryRef& submenu, const MenuEntryRef& item, std::size_t position);
std::optional<MenuEntryRef> submenu_remove_at(const MenuEntryRef& submenu, std::size_t position);
std::expected<void, MenuError> submenu_remove_at_logged(const MenuEntryRef& submenu, std::size_t position);

// Called on the UI thread after a submenu's children changed (the back end re-renders the menus
// that show it).
void set_submenu_change_listener(std::function<void()> listener);

struct MenuEvent {
  MenuId id;
  // The root menu the click came from (a window's menu bar or one context menu), so that a
  // receiver resolves the id among the entries of the menu that was shown: equal ids in two
  // menus never run each other's commands. Empty when the click came from no shown menu.
  MenuId menu;
  bool operator==(const MenuEvent&) const = default;
};

// The process-wide, unbounded channel of menu clicks (many senders, many receivers).
class MenuEventChannel {
 public:
  void send(MenuEvent e);
  std::optional<MenuEvent> try_recv();
  // Waits up to `limit` (a failure guard, not an ordering device).
  std::optional<MenuEvent> recv(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<MenuEvent> queue_;
};
MenuEventChannel& menu_event_receiver();

// The role actions of predefined entries, supplied by the back end for the window a click
// arrived in.
struct PredefinedActions {
  std::function<void(PredefinedRole)> editing_command;  // Copy, Cut, Paste, SelectAll
  std::function<void()> minimize, maximize, hide, close_window, quit;
  std::function<void(const AboutMetadata&)> about;
};
// A disabled entry does nothing; a predefined entry performs its role and sends nothing; a check
// entry flips `checked` first; then the entry's `MenuEvent` is sent.
void menu_entry_click(MenuEntry& entry, const PredefinedActions& actions, const MenuId& root = {});
// The entry with this internal id among the children (depth first), or null.
MenuEntryRef find_entry_by_internal_id(const std::vector<MenuEntryRef>& children, uint32_t id);

}  // namespace ostrel::menu
