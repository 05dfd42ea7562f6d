// Window menus: conversion to native entries, the Myers diff, updates and shortcuts.
#include "ostrel/window/window_menu.hpp"

#include <algorithm>

#include "ostrel/log/log.hpp"

namespace ostrel::window {

namespace window_menu {
// The comparison goes down through the nested items, so a change at any depth makes two submenus
// unequal. menu_diff then gives a deletion and an insertion, which wm_update can join again.
bool operator==(const Submenu& a, const Submenu& b) {
  return a.label == b.label && a.enabled == b.enabled && a.primary == b.primary && a.secondary == b.secondary &&
         a.items == b.items;
}
}  // namespace window_menu

namespace {

using Entries = std::vector<menu::MenuEntryRef>;

// An unknown key costs the item only its shortcut: the warning is logged and the entry is still
// created.
std::optional<menu::Accelerator> wm_accelerator(const std::optional<WindowMenuAccelerator>& accelerator) {
  if (!accelerator) return std::nullopt;
  const auto code = menu::parse_accelerator_code(accelerator->key);
  if (!code) {
    log::warn(kMenuLogTarget, "Failed to parse accelerator key: {}", accelerator->key);
    return std::nullopt;
  }
  menu::AcceleratorModifiers modifiers = 0;
  if (accelerator->shift) modifiers |= menu::kShift;
  if (accelerator->meta) modifiers |= menu::kMeta;
  if (accelerator->alt) modifiers |= menu::kAlt;
  // wm_match asks effective_control() too, so the native entry and the shortcut lookup agree on
  // when Control is needed.
  if (accelerator->effective_control()) modifiers |= menu::kControl;
  return menu::accelerator_new(modifiers, *code);
}

menu::PredefinedRole wm_role(BuiltinMenuItem item) {
  switch (item) {
    case BuiltinMenuItem::About: return menu::PredefinedRole::About;
    case BuiltinMenuItem::Services: return menu::PredefinedRole::Services;
    case BuiltinMenuItem::Hide: return menu::PredefinedRole::Hide;
    case BuiltinMenuItem::HideOthers: return menu::PredefinedRole::HideOthers;
    case BuiltinMenuItem::ShowAll: return menu::PredefinedRole::ShowAll;
    case BuiltinMenuItem::Cut: return menu::PredefinedRole::Cut;
    case BuiltinMenuItem::Copy: return menu::PredefinedRole::Copy;
    case BuiltinMenuItem::Paste: return menu::PredefinedRole::Paste;
  }
  return menu::PredefinedRole::None;
}

std::string wm_error(const menu::MenuError& error) { return menu::error_text(error); }

// Declared ahead because wm_convert and wm_fill_submenu call each other for nested submenus.
std::expected<menu::MenuEntryRef, std::string> wm_convert(const WindowMenuItem& item, MenuContext context,
                                                          MenuNativeCounts* counts);

// Appends the children shown in `context` to a submenu.
std::expected<void, std::string> wm_fill_submenu(const menu::MenuEntryRef& submenu,
                                                 const std::vector<WindowMenuItem>& items, MenuContext context,
                                                 MenuNativeCounts* counts) {
  for (const auto& child : items) {
    // A hidden child is skipped with everything below it.
    if (!shown_in(child, context)) continue;
    auto native = wm_convert(child, context, counts);
    if (!native) return std::unexpected(native.error());
    if (auto added = menu::submenu_append(submenu, *native); !added) return std::unexpected(wm_error(added.error()));
    // Counted only once the append has succeeded. Deeper children were already counted by the
    // nested call, and a null `counts` means nobody is counting.
    if (counts) ++counts->inserted;
  }
  return {};
}

std::expected<menu::MenuEntryRef, std::string> wm_convert(const WindowMenuItem& item, MenuContext context,
                                                          MenuNativeCounts* counts) {
  return std::visit(
      [&](const auto& v) -> std::expected<menu::MenuEntryRef, std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, window_menu::Item>) {
          return menu::menu_item_new(v.label, v.enabled, wm_accelerator(v.accelerator), menu::MenuId{v.id});
        } else if constexpr (std::is_same_v<T, window_menu::Checkbox>) {
          return menu::check_menu_item_new(v.label, v.enabled, v.checked, wm_accelerator(v.accelerator),
                                           menu::MenuId{v.id});
        } else if constexpr (std::is_same_v<T, window_menu::Submenu>) {
          // The children go in before the submenu is handed out, so a failure at any depth returns
          // the error and no half-filled submenu. The submenu itself is counted by whoever inserts
          // it.
          auto submenu = menu::submenu_new(v.label, v.enabled, std::nullopt);
          if (auto filled = wm_fill_submenu(submenu, v.items, context, counts); !filled) {
            return std::unexpected(filled.error());
          }
          return submenu;
        } else if constexpr (std::is_same_v<T, window_menu::Separator>) {
          return menu::predefined_menu_item_new(menu::PredefinedItemType{menu::PredefinedRole::Separator, {}},
                                                std::nullopt);
        } else {
          // What remains is the builtin item; only About carries metadata, and that is empty.
          menu::PredefinedItemType type{wm_role(v.item), {}};
          if (v.item == BuiltinMenuItem::About) type.about = menu::AboutMetadata{};
          return menu::predefined_menu_item_new(type, v.label);
        }
      },
      item.value);
}

// Filters one level only. Children are filtered when wm_update or wm_fill_submenu reaches them, so
// a submenu whose hidden children alone changed still counts as changed but yields no native
// edits.
std::vector<WindowMenuItem> wm_filter(const std::vector<WindowMenuItem>& items, MenuContext context) {
  std::vector<WindowMenuItem> out;
  for (const auto& item : items) {
    if (shown_in(item, context)) out.push_back(item);
  }
  return out;
}

const window_menu::Submenu* wm_submenu(const WindowMenuItem& item) {
  return std::get_if<window_menu::Submenu>(&item.value);
}

// The native operations on a root menu or on a submenu's children.
struct WmTarget {
  // When set, the operations go to this root menu and `submenu` is not looked at; when null,
  // `submenu` must be a valid entry.
  menu::Menu* root = nullptr;
  menu::MenuEntryRef submenu;

  const Entries& entries() const { return root ? root->items() : *submenu->children; }
  // The result is dropped on purpose: a failed removal does not stop the update.
  void remove_at(size_t position) const {
    if (root) {
      (void)root->remove_at_logged(position);
    } else {
      (void)menu::submenu_remove_at_logged(submenu, position);
    }
  }
  std::expected<void, std::string> insert(const menu::MenuEntryRef& entry, size_t position) const {
    auto inserted = root ? root->insert(entry, position) : menu::submenu_insert(submenu, entry, position);
    if (!inserted) return std::unexpected(wm_error(inserted.error()));
    return {};
  }
};

// The indices point into the filtered lists. Which of them means something depends on the kind: a
// Delete has no new index and an Insert no old one.
struct WmChange {
  enum class Kind : uint8_t { Keep, Delete, Insert, UpdateSubmenu };
  Kind kind;
  size_t old_index = 0;
  size_t new_index = 0;
};

// Turns the native entries from `before_all` into `after_all` by replaying the edits in order,
// with `position` as the cursor in the native list. From A, B, C to A, C, D: keep A (position 1),
// remove at 1, keep C (position 2), insert D at 2. An error returns at once, and edits already
// made stay.
std::expected<void, std::string> wm_update(const WmTarget& target, const std::vector<WindowMenuItem>& before_all,
                                           const std::vector<WindowMenuItem>& after_all, MenuContext context,
                                           MenuNativeCounts& counts) {
  const auto before = wm_filter(before_all, context);
  const auto after = wm_filter(after_all, context);
  const auto edits = menu_diff(before, after);
  // A deleted and an inserted submenu of the same label next to each other become one update of
  // the submenu's children.
  std::vector<WmChange> changes;
  for (size_t i = 0; i < edits.size(); ++i) {
    const auto& e = edits[i];
    if (i + 1 < edits.size()) {
      const auto& next = edits[i + 1];
      const bool del_ins = e.kind == MenuEdit::Kind::Delete && next.kind == MenuEdit::Kind::Insert;
      const bool ins_del = e.kind == MenuEdit::Kind::Insert && next.kind == MenuEdit::Kind::Delete;
      if (del_ins || ins_del) {
        // Each index is taken from the edit that carries it; the other edit holds a placeholder 0
        // there.
        const size_t old_index = del_ins ? e.old_index : next.old_index;
        const size_t new_index = del_ins ? next.new_index : e.new_index;
        const auto* a = wm_submenu(before[old_index]);
        const auto* b = wm_submenu(after[new_index]);
        if (a && b && a->label == b->label) {
          changes.push_back({WmChange::Kind::UpdateSubmenu, old_index, new_index});
          // Skips the second edit of the pair, which this change has used up.
          ++i;
          continue;
        }
      }
    }
    changes.push_back({e.kind == MenuEdit::Kind::Keep     ? WmChange::Kind::Keep
                       : e.kind == MenuEdit::Kind::Delete ? WmChange::Kind::Delete
                                                          : WmChange::Kind::Insert,
                       e.old_index, e.new_index});
  }
  size_t position = 0;
  for (const auto& change : changes) {
    switch (change.kind) {
      case WmChange::Kind::Keep: ++position; break;
      case WmChange::Kind::Delete:
        // The position stays, because the following entry moves into the gap.
        target.remove_at(position);
        ++counts.removed;
        break;
      case WmChange::Kind::Insert: {
        auto native = wm_convert(after[change.new_index], context, &counts);
        if (!native) return std::unexpected(native.error());
        if (auto inserted = target.insert(*native, position); !inserted) return inserted;
        ++counts.inserted;
        // Steps over the new entry, so that the next change applies behind it.
        ++position;
        break;
      }
      case WmChange::Kind::UpdateSubmenu: {
        const auto& entries = target.entries();
        const auto* old_sub = wm_submenu(before[change.old_index]);
        const auto* new_sub = wm_submenu(after[change.new_index]);
        // The native list is looked at before its children are edited. If no submenu stands at
        // this position, the entry is replaced by one converted from scratch.
        if (position < entries.size() && entries[position]->kind == menu::MenuItemKind::Submenu) {
          WmTarget child{nullptr, entries[position]};
          // The unfiltered children are passed down; the nested call filters them for the same
          // context. The submenu entry itself stays in place.
          if (auto updated = wm_update(child, old_sub->items, new_sub->items, context, counts); !updated) {
            return updated;
          }
        } else {
          target.remove_at(position);
          ++counts.removed;
          auto native = wm_convert(after[change.new_index], context, &counts);
          if (!native) return std::unexpected(native.error());
          if (auto inserted = target.insert(*native, position); !inserted) return inserted;
          ++counts.inserted;
        }
        // Either way one entry now stands for this submenu, so the cursor moves by one.
        ++position;
        break;
      }
    }
  }
  return {};
}

// Searches depth first and returns the first match in list order. The pointer leads into `items`,
// so it holds only while that list is unchanged.
const std::string* wm_match(const std::vector<WindowMenuItem>& items, bool ctrl, bool shift, bool meta, bool alt,
                            std::string_view code) {
  for (const auto& item : items) {
    if (const auto* sub = wm_submenu(item)) {
      if (const auto* found = wm_match(sub->items, ctrl, shift, meta, alt, code)) return found;
      continue;
    }
    const std::optional<WindowMenuAccelerator>* accelerator = nullptr;
    const std::string* id = nullptr;
    bool enabled = false;
    if (const auto* plain = std::get_if<window_menu::Item>(&item.value)) {
      accelerator = &plain->accelerator, id = &plain->id, enabled = plain->enabled;
    } else if (const auto* check = std::get_if<window_menu::Checkbox>(&item.value)) {
      accelerator = &check->accelerator, id = &check->id, enabled = check->enabled;
    }
    // Separators and builtin items leave `accelerator` null and drop out here, as do disabled
    // items and those without a shortcut.
    if (!accelerator || !enabled || !accelerator->has_value()) continue;
    const auto& a = **accelerator;
    // All four modifiers must agree, so Ctrl+Shift+S does not trigger an item on Ctrl+S. The key
    // is compared as text with `code`, without the parsing that wm_accelerator does.
    if (a.effective_control() == ctrl && a.shift == shift && a.meta == meta && a.alt == alt && a.key == code) {
      return id;
    }
  }
  return nullptr;
}

}  // namespace

bool shown_in(const WindowMenuItem& item, MenuContext context) {
  return std::visit([&](const auto& v) { return context == MenuContext::Primary ? v.primary : v.secondary; },
                    item.value);
}

// Finds the shortest edit script. Round d records, for each diagonal k = x - y, the furthest x
// reachable with d edits, where x and y count the items consumed from the old and new lists. From
// A, B to A, C the result is Keep(0, 0), Delete(old 1), Insert(new 1). Two empty lists give no
// edits.
std::vector<MenuEdit> menu_diff(const std::vector<WindowMenuItem>& before, const std::vector<WindowMenuItem>& after) {
  const auto n = static_cast<long>(before.size());
  const auto m = static_cast<long>(after.size());
  // Deleting everything and inserting everything always works, so a script is found by round n + m
  // at the latest.
  const long max = n + m;
  // Shifts diagonals, which may be negative, to valid indices, with a spare slot at each end. For
  // two empty lists max is 0 and the first round already reads index 2, which the size of 3
  // covers.
  const long offset = max + 1;
  std::vector<long> v(static_cast<size_t>(2 * max + 3), 0);
  std::vector<std::vector<long>> trace;
  long found_d = -1;
  for (long d = 0; d <= max && found_d < 0; ++d) {
    // Saved before the round changes it, so trace[d] is the state after d - 1 edits, just what the
    // walk back from round d needs.
    trace.push_back(v);
    // After d edits, k has the parity of d. A round therefore writes every second diagonal and
    // reads only the ones between, left by the round before, so a single array is enough.
    for (long k = -d; k <= d; k += 2) {
      long x;
      // Prefer a deletion (move right in the old list) unless the insertion path reaches further.
      if (k == -d || (k != d && v[static_cast<size_t>(offset + k - 1)] < v[static_cast<size_t>(offset + k + 1)])) {
        x = v[static_cast<size_t>(offset + k + 1)];
      } else {
        x = v[static_cast<size_t>(offset + k - 1)] + 1;
      }
      // y follows from the diagonal: an insertion keeps x and so raises y, a deletion raises x and
      // keeps y. Equal items after that are passed without costing an edit.
      long y = x - k;
      while (x < n && y < m && before[static_cast<size_t>(x)] == after[static_cast<size_t>(y)]) ++x, ++y;
      v[static_cast<size_t>(offset + k)] = x;
      // Rounds go up in d, so the first to reach both ends has the fewest edits.
      if (x >= n && y >= m) {
        found_d = d;
        break;
      }
    }
  }
  // Walk back through the saved frontiers.
  std::vector<MenuEdit> reversed;
  long x = n;
  long y = m;
  for (long d = found_d; d > 0; --d) {
    const auto& frontier = trace[static_cast<size_t>(d)];
    const long k = x - y;
    long previous_k;
    // This must be the same choice as in the forward pass, made on the same frontier; otherwise
    // the walk would leave the path that was found.
    if (k == -d || (k != d && frontier[static_cast<size_t>(offset + k - 1)] < frontier[static_cast<size_t>(offset + k + 1)])) {
      previous_k = k + 1;
    } else {
      previous_k = k - 1;
    }
    const long previous_x = frontier[static_cast<size_t>(offset + previous_k)];
    const long previous_y = previous_x - previous_k;
    // Undoes the run of equal items that followed the edit of this round, and stops right behind
    // that edit.
    while (x > previous_x && y > previous_y) {
      --x, --y;
      reversed.push_back({MenuEdit::Kind::Keep, static_cast<size_t>(x), static_cast<size_t>(y)});
    }
    // An unchanged x means that the step consumed a new item, an insertion; otherwise it consumed
    // an old one.
    if (x == previous_x) {
      --y;
      reversed.push_back({MenuEdit::Kind::Insert, 0, static_cast<size_t>(y)});
    } else {
      --x;
      reversed.push_back({MenuEdit::Kind::Delete, static_cast<size_t>(x), 0});
    }
  }
  // No edits are left, so x equals y and the rest is the common start of both lists.
  while (x > 0 && y > 0) {
    --x, --y;
    reversed.push_back({MenuEdit::Kind::Keep, static_cast<size_t>(x), static_cast<size_t>(y)});
  }
  // The walk went from the end to the start; wm_update relies on the edits being in list order.
  return {reversed.rbegin(), reversed.rend()};
}

MenuManager::MenuManager(std::function<bool(const std::string&)> send_clicked)
    : send_clicked_(std::move(send_clicked)), primary_(menu::menu_new()), secondary_(menu::menu_new()) {}

// Both native menus are brought up to date from the same old list, each with its own filter, and
// `counts_` adds up the work of both.
std::expected<void, std::string> MenuManager::update_app_menu(std::vector<WindowMenuItem> items) {
  if (auto done = wm_update(WmTarget{&primary_, nullptr}, items_, items, MenuContext::Primary, counts_); !done) {
    return done;
  }
  primary_.changed();
  if (auto done = wm_update(WmTarget{&secondary_, nullptr}, items_, items, MenuContext::Secondary, counts_); !done) {
    return done;
  }
  secondary_.changed();
  // Replaced last, since both updates above compare against the old items.
  items_ = std::move(items);
  return {};
}

// Builds a new menu each time, with no diff and no counting. `items_` is not touched, so
// handle_shortcut does not look at the shortcuts of these items.
std::expected<menu::Menu, std::string> MenuManager::build_context_menu(const std::vector<WindowMenuItem>& items) const {
  menu::Menu out = menu::menu_new();
  for (const auto& item : items) {
    auto native = wm_convert(item, MenuContext::Primary, nullptr);
    if (!native) return std::unexpected(native.error());
    if (auto added = out.append(*native); !added) return std::unexpected(wm_error(added.error()));
  }
  return out;
}

// A key press that matches nothing is a success; an error means that the click could not be
// delivered.
std::expected<void, std::string> MenuManager::handle_shortcut(bool ctrl, bool shift, bool meta, bool alt,
                                                              std::string_view code) {
  const auto* id = wm_match(items_, ctrl, shift, meta, alt, code);
  if (!id) return {};
  // An empty callback is checked first, because calling an empty std::function throws.
  if (!send_clicked_ || !send_clicked_(*id)) return std::unexpected(std::string("channel closed"));
  return {};
}

}  // namespace ostrel::window
