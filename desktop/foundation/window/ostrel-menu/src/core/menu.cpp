// The menu model: ids, entries, child lists, predefined roles, the click rule and the channel.
#include "ostrel/menu/menu.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::menu {
namespace {

// Menus and entries draw from this one counter, so their internal ids never coincide. The first
// one handed out is 1000.
std::atomic<uint32_t> g_next_menu_id{1000};

// Holds the single process-wide listener. Being a function-local static, it is constructed on
// first use and does not depend on the initialization order of other files. Setting a new listener
// replaces the old one.
std::function<void()>& submenu_listener() {
  static std::function<void()> listener;
  return listener;
}
void submenu_changed() {
  if (submenu_listener()) submenu_listener()();
}

// Shared by the constructors of every entry kind. The internal id is taken first because an entry
// without an explicit id uses that number as its text id, "1000" for example. Explicit ids are not
// checked for duplicates, which is why removal and lookup compare internal_id instead.
MenuEntryRef make_entry(MenuItemKind kind, std::string text, bool enabled, std::optional<Accelerator> accelerator,
                        std::optional<MenuId> id) {
  auto e = std::make_shared<MenuEntry>();
  e->internal_id = next_internal_id();
  e->id = id ? std::move(*id) : MenuId{std::to_string(e->internal_id)};
  e->text = std::move(text);
  e->enabled = enabled;
  e->accelerator = accelerator;
  e->kind = kind;
  return e;
}

}  // namespace

// Can be called from several threads. Relaxed ordering is enough since only the uniqueness of the
// number matters, not the visibility of other data.
uint32_t next_internal_id() {
  uint32_t current = g_next_menu_id.load(std::memory_order_relaxed);
  do {
    // Tested on every pass, because a failed exchange reloads `current`. The counter therefore
    // stops at the maximum instead of wrapping to 0 and repeating ids.
    if (current == std::numeric_limits<uint32_t>::max()) ostrel::fatal("menu ids are exhausted");
  } while (!g_next_menu_id.compare_exchange_weak(current, current + 1, std::memory_order_relaxed));
  return current;
}

std::string error_text(const MenuError& e) {
  struct V {
    std::string operator()(const menu_error::AcceleratorParse& a) const { return error_text(a.error); }
    std::string operator()(const menu_error::NotAChildOfThisMenu&) const {
      return "This menu item is not a child of this `Menu` or `Submenu`";
    }
    std::string operator()(const menu_error::SubmenuNotFound&) const { return "submenu not found"; }
    std::string operator()(const menu_error::NotInitialized&) const {
      return "This menu has not been initialized for this hwnd";
    }
    std::string operator()(const menu_error::AlreadyInitialized&) const {
      return "This menu has already been initialized for this hwnd";
    }
  };
  // std::visit needs an overload for each alternative, so a new MenuError type without a text here
  // does not compile.
  return std::visit(V{}, e);
}

MenuEntryRef menu_item_new(std::string text, bool enabled, std::optional<Accelerator> accelerator,
                           std::optional<MenuId> id) {
  return make_entry(MenuItemKind::Normal, std::move(text), enabled, accelerator, std::move(id));
}
MenuEntryRef check_menu_item_new(std::string text, bool enabled, bool checked, std::optional<Accelerator> accelerator,
                                 std::optional<MenuId> id) {
  auto e = make_entry(MenuItemKind::Check, std::move(text), enabled, accelerator, std::move(id));
  e->checked = checked;
  return e;
}
MenuEntryRef icon_menu_item_new(std::string text, bool enabled, std::optional<Icon> icon,
                                std::optional<Accelerator> accelerator, std::optional<MenuId> id) {
  auto e = make_entry(MenuItemKind::Icon, std::move(text), enabled, accelerator, std::move(id));
  e->icon = std::move(icon);
  return e;
}
MenuEntryRef submenu_new(std::string text, bool enabled, std::optional<MenuId> id) {
  auto e = make_entry(MenuItemKind::Submenu, std::move(text), enabled, std::nullopt, std::move(id));
  // An engaged but empty list is what marks an entry as a submenu: fill_menu_shell and
  // find_entry_by_internal_id test `children`, and the submenu_ functions dereference it without a
  // check.
  e->children.emplace();
  return e;
}
// The entry starts enabled and gets its generated number as id. A given text replaces the default
// label, but the default accelerator of the role stays.
MenuEntryRef predefined_menu_item_new(PredefinedItemType type, std::optional<std::string> text) {
  // Copied out now because `type` is moved into the entry at the end.
  const PredefinedRole role = type.role;
  auto e = make_entry(MenuItemKind::Predefined,
                      text ? std::move(*text) : std::string(predefined_default_label(role)), true,
                      predefined_default_accelerator(role), std::nullopt);
  e->predefined = std::move(type);
  return e;
}

// Shared by menus and submenus. All checks come before the insertion, so a failure leaves both the
// list and the entry untouched.
std::expected<void, MenuError> children_insert(std::vector<MenuEntryRef>& children, const MenuEntryRef& item,
                                               std::optional<std::size_t> position) {
  // An entry with the role None is accepted but not added. Success therefore does not prove that
  // the list grew, which is why Menu::append and Menu::insert compare sizes before they report a
  // change.
  if (item->predefined && item->predefined->role == PredefinedRole::None) return {};
  if (item->accelerator) {
    // The key must be one a menu can show and match; otherwise nothing changes.
    auto native = accelerator_to_native(*item->accelerator);
    if (!native) return std::unexpected(menu_error::AcceleratorParse{native.error()});
  }
  // A position past the end is clamped: 10 in a list of 3 becomes 3, which appends.
  const std::size_t at = position ? std::min(*position, children.size()) : children.size();
  children.insert(children.begin() + std::ptrdiff_t(at), item);
  // Counts placements, not distinct parents: an entry put into two lists, or twice into one, has a
  // count of 2. children_remove takes one off for each placement it erases.
  ++item->parent_count;
  return {};
}

// Looks only at direct children, so an entry nested in a submenu is reported as not a child.
std::expected<void, MenuError> children_remove(std::vector<MenuEntryRef>& children, const MenuEntryRef& item) {
  auto it = std::find_if(children.begin(), children.end(),
                         [&](const MenuEntryRef& c) { return c->internal_id == item->internal_id; });
  if (it == children.end()) return std::unexpected(menu_error::NotAChildOfThisMenu{});
  children.erase(it);
  --item->parent_count;
  return {};
}

Menu::Menu() : internal_id_(next_internal_id()) { id_ = MenuId{std::to_string(internal_id_)}; }
Menu menu_new() { return Menu(); }

std::expected<void, MenuError> Menu::append(const MenuEntryRef& item) {
  const std::size_t before = children_.size();
  auto r = children_insert(children_, item, std::nullopt);
  if (r && children_.size() != before) changed();
  return r;
}
std::expected<void, MenuError> Menu::insert(const MenuEntryRef& item, std::size_t position) {
  const std::size_t before = children_.size();
  auto r = children_insert(children_, item, position);
  if (r && children_.size() != before) changed();
  return r;
}
std::expected<void, MenuError> Menu::remove(const MenuEntryRef& item) {
  auto r = children_remove(children_, item);
  if (r) changed();
  return r;
}
std::optional<MenuEntryRef> Menu::remove_at(std::size_t position) {
  if (position >= children_.size()) return std::nullopt;
  // This copy of the shared pointer keeps the entry alive for the caller once the list has dropped
  // its own.
  MenuEntryRef item = children_[position];
  (void)remove(item);
  return item;
}
// A position past the end only leaves a warning in the log; the result is success either way.
std::expected<void, MenuError> Menu::remove_at_logged(std::size_t position) {
  if (!remove_at(position)) ostrel::log::warn(kMenuLogTarget, "Failed to remove item at position: {}", position);
  return {};
}
// A window may be listed once. MenuBar::attach relies on the error from a second call to refuse a
// duplicate bar before it creates any widget.
std::expected<void, MenuError> Menu::attach(intptr_t window, MenuTheme theme) {
  if (attached_to(window)) return std::unexpected(menu_error::AlreadyInitialized{});
  windows_.emplace_back(window, theme);
  return {};
}
// Does nothing for a window that was never attached.
void Menu::detach(intptr_t window) {
  std::erase_if(windows_, [&](const auto& w) { return w.first == window; });
}
bool Menu::attached_to(intptr_t window) const {
  return std::any_of(windows_.begin(), windows_.end(), [&](const auto& w) { return w.first == window; });
}

// The first argument must be a submenu entry, since its child list is dereferenced unchecked. An
// entry holds no link to the menus that contain it, so the change is announced through the global
// listener rather than through Menu::changed.
std::expected<void, MenuError> submenu_append(const MenuEntryRef& submenu, const MenuEntryRef& item) {
  auto r = children_insert(*submenu->children, item, std::nullopt);
  if (r) submenu_changed();
  return r;
}
std::expected<void, MenuError> submenu_insert(const MenuEntryRef& submenu, const MenuEntryRef& item,
                                              std::size_t position) {
  auto r = children_insert(*submenu->children, item, position);
  if (r) submenu_changed();
  return r;
}
std::optional<MenuEntryRef> submenu_remove_at(const MenuEntryRef& submenu, std::size_t position) {
  auto& children = *submenu->children;
  if (position >= children.size()) return std::nullopt;
  // Taken before the erase, as the reference inside the list goes away with it.
  MenuEntryRef item = children[position];
  (void)children_remove(children, item);
  submenu_changed();
  return item;
}
std::expected<void, MenuError> submenu_remove_at_logged(const MenuEntryRef& submenu, std::size_t position) {
  if (!submenu_remove_at(submenu, position)) {
    ostrel::log::warn(kSubmenuLogTarget, "Failed to remove item at position: {}", position);
  }
  return {};
}

// Passing nullptr turns notification off; submenu_changed tests for an empty listener before
// calling it.
void set_submenu_change_listener(std::function<void()> listener) { submenu_listener() = std::move(listener); }

void MenuEventChannel::send(MenuEvent e) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(e));
  }
  // Signalled after the lock is released, so a woken receiver does not immediately block on the
  // mutex that the sender still holds.
  ready_.notify_all();
}
// Never waits for an event: an empty queue gives nullopt at once. Events come out in the order
// they were sent, and each goes to one receiver only.
std::optional<MenuEvent> MenuEventChannel::try_recv() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  MenuEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}
std::optional<MenuEvent> MenuEventChannel::recv(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is checked before sleeping and after each wake-up. An event already queued
  // returns immediately, a spurious wake-up or one whose event another receiver took goes back to
  // waiting, and nullopt means that the limit passed with the queue still empty.
  if (!ready_.wait_for(lock, limit, [&] { return !queue_.empty(); })) return std::nullopt;
  MenuEvent e = std::move(queue_.front());
  queue_.pop_front();
  return e;
}
// One channel for the whole process, so events of all menus share a queue and the root id in each
// MenuEvent tells them apart.
MenuEventChannel& menu_event_receiver() {
  static MenuEventChannel channel;
  return channel;
}

// Runs on the caller's thread, and so do the role actions. Actions left empty are skipped, so a
// host may supply only some of them.
void menu_entry_click(MenuEntry& entry, const PredefinedActions& a, const MenuId& root) {
  // Checked here as well as on the widget, because the model may have been disabled since the
  // widget was built.
  if (!entry.enabled) return;
  if (entry.predefined) {
    auto call = [](const std::function<void()>& f) {
      if (f) f();
    };
    switch (entry.predefined->role) {
      case PredefinedRole::Copy:
      case PredefinedRole::Cut:
      case PredefinedRole::Paste:
      case PredefinedRole::SelectAll:
        if (a.editing_command) a.editing_command(entry.predefined->role);
        break;
      case PredefinedRole::Minimize: call(a.minimize); break;
      case PredefinedRole::Maximize: call(a.maximize); break;
      case PredefinedRole::Hide: call(a.hide); break;
      case PredefinedRole::CloseWindow: call(a.close_window); break;
      case PredefinedRole::Quit: call(a.quit); break;
      case PredefinedRole::About:
        // Needs both the metadata and the action; without either, nothing is shown.
        if (entry.predefined->about && a.about) a.about(*entry.predefined->about);
        break;
      // Roles without a case do nothing, and like all predefined entries they send no event.
      default: break;
    }
    return;
  }
  // Flipped before the event goes out, so a receiver that reads `checked` sees the new state: an
  // unchecked item is already true when its event arrives.
  if (entry.kind == MenuItemKind::Check) entry.checked = !entry.checked;
  menu_event_receiver().send(MenuEvent{entry.id, root});
}

// Depth-first search in display order: an entry is compared before its own children, and those
// before its next sibling. Returns null when no entry matches.
MenuEntryRef find_entry_by_internal_id(const std::vector<MenuEntryRef>& children, uint32_t id) {
  for (const auto& c : children) {
    if (c->internal_id == id) return c;
    if (c->children) {
      if (auto found = find_entry_by_internal_id(*c->children, id)) return found;
    }
  }
  return nullptr;
}

std::string_view predefined_default_label(PredefinedRole role) {
  switch (role) {
    case PredefinedRole::Copy: return "&Copy";
    case PredefinedRole::Cut: return "Cu&t";
    case PredefinedRole::Paste: return "&Paste";
    case PredefinedRole::SelectAll: return "Select &All";
    case PredefinedRole::Undo: return "Undo";
    case PredefinedRole::Redo: return "Redo";
    case PredefinedRole::Minimize: return "&Minimize";
    case PredefinedRole::Maximize: return "Ma&ximize";
    case PredefinedRole::Fullscreen: return "Toggle Full Screen";
    case PredefinedRole::Hide: return "&Hide";
    case PredefinedRole::HideOthers: return "Hide Others";
    case PredefinedRole::ShowAll: return "Show All";
    case PredefinedRole::CloseWindow: return "Close";
    case PredefinedRole::Quit: return "&Exit";
    case PredefinedRole::About: return "&About";
    case PredefinedRole::Services: return "Services";
    case PredefinedRole::BringAllToFront: return "Bring All to Front";
    case PredefinedRole::Separator:
    case PredefinedRole::None: return "";
  }
  // Reached only by a value outside the enumerators. The switch has no default, so compilers that
  // check enum switches can point out a role added without a label.
  return "";
}

// Each key used here has a keysym, so children_insert does not refuse a predefined entry because
// of its default shortcut. Roles not listed get none.
std::optional<Accelerator> predefined_default_accelerator(PredefinedRole role) {
  using C = AcceleratorCode;
  switch (role) {
    case PredefinedRole::Copy: return accelerator_new(kControl, C::KeyC);
    case PredefinedRole::Cut: return accelerator_new(kControl, C::KeyX);
    case PredefinedRole::Paste: return accelerator_new(kControl, C::KeyV);
    case PredefinedRole::SelectAll: return accelerator_new(kControl, C::KeyA);
    case PredefinedRole::Undo: return accelerator_new(kControl, C::KeyZ);
    case PredefinedRole::Redo: return accelerator_new(kControl, C::KeyY);
    case PredefinedRole::Minimize: return accelerator_new(kControl, C::KeyM);
    case PredefinedRole::Hide: return accelerator_new(kControl, C::KeyH);
    case PredefinedRole::HideOthers: return accelerator_new(kControl | kAlt, C::KeyH);
    case PredefinedRole::CloseWindow: return accelerator_new(kAlt, C::F4);
    default: return std::nullopt;
  }
}

// Absent fields leave no line. Name "Demo", version "1.2" and short version "7" give "Name: Demo"
// and "Version: 1.2 (7)"; a short version without a version is left out.
std::string about_text(const AboutMetadata& m) {
  std::string t;
  if (m.name) t += "Name: " + *m.name + "\n";
  if (m.version) {
    t += "Version: " + *m.version;
    if (m.short_version) t += " (" + *m.short_version + ")";
    t += "\n";
  }
  if (m.authors) {
    std::string joined;
    for (const auto& a : *m.authors) joined += (joined.empty() ? "" : ", ") + a;
    t += "Authors: " + joined + "\n";
  }
  if (m.license) t += "License: " + *m.license + "\n";
  // With both values the label precedes the address on one line; with one of them, that one stands
  // alone.
  if (m.website_label && m.website) {
    t += "Website: " + *m.website_label + " " + *m.website + "\n";
  } else if (m.website_label || m.website) {
    t += "Website: " + (m.website ? *m.website : *m.website_label) + "\n";
  }
  if (m.description) t += "\n" + *m.description + "\n";
  if (m.notice) t += "\n" + *m.notice + "\n";
  return t;
}
std::string about_caption(const AboutMetadata& m) { return "About " + m.name.value_or(""); }

}  // namespace ostrel::menu
