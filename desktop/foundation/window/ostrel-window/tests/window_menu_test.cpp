// The window menus: the edit script, updates that keep unchanged native entries, context menus
// and shortcuts.
#include <gtest/gtest.h>

#include "ostrel/log/log.hpp"
#include "ostrel/window/window_menu.hpp"

namespace ostrel::window {
namespace {

using window_menu::Builtin;
using window_menu::Checkbox;
using window_menu::Item;
using window_menu::Separator;
using window_menu::Submenu;

// By default an item goes to the primary menu alone; the two flags choose the menus, so
// item("pop", false, true) is built for the secondary one.
WindowMenuItem item(std::string id, bool primary = true, bool secondary = false) {
  return {Item{id, "Label " + id, true, primary, secondary, std::nullopt}};
}
// Carries the same flags as a default item(), so replacing item("open") by labelled("open",
// "Open...") changes the label and nothing else.
WindowMenuItem labelled(std::string id, std::string label) { return {Item{id, label, true, true, false, std::nullopt}}; }
WindowMenuItem sub(std::string label, std::vector<WindowMenuItem> children, bool enabled = true) {
  return {Submenu{std::move(label), enabled, true, false, std::move(children)}};
}

// Reads the text of this level alone; the children of a submenu need a call of their own.
std::vector<std::string> texts(const std::vector<menu::MenuEntryRef>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e->text);
  return out;
}

// Each row fixes the size of the script as well as its effect: deleting everything and inserting
// the new list would also rebuild the result, but would fail on the counts.
TEST(WindowMenuDiff, ShortestEditScripts) {
  using K = MenuEdit::Kind;
  struct Row {
    const char* name;
    std::vector<std::string> before, after;
    size_t keeps, deletes, inserts;
  };
  // Keeps plus deletes make up the old list, and keeps plus inserts the new one. In "classic" 4 +
  // 3 covers the 7 old entries and 4 + 2 the 6 new ones; a move, as of "a" from first to last,
  // costs one delete and one insert.
  const Row rows[] = {
      {"identical", {"a", "b", "c"}, {"a", "b", "c"}, 3, 0, 0},
      {"empty to some", {}, {"a", "b"}, 0, 0, 2},
      {"some to empty", {"a", "b"}, {}, 0, 2, 0},
      {"one changed", {"a", "b", "c"}, {"a", "x", "c"}, 2, 1, 1},
      {"moved first to last", {"a", "b", "c", "d"}, {"b", "c", "d", "a"}, 3, 1, 1},
      {"classic", {"a", "b", "c", "a", "b", "b", "a"}, {"c", "b", "a", "b", "a", "c"}, 4, 3, 2},
  };
  for (const auto& row : rows) {
    std::vector<WindowMenuItem> before, after;
    for (const auto& id : row.before) before.push_back(item(id));
    for (const auto& id : row.after) after.push_back(item(id));
    const auto edits = menu_diff(before, after);
    size_t keeps = 0, deletes = 0, inserts = 0;
    // Applying the script to the old list gives the new one.
    std::vector<std::string> rebuilt;
    // Keeps and inserts must come in the order of the new list, since each appends to the rebuilt
    // one. A delete appends nothing, so its place among the inserts is not tested. For a, b, c to
    // a, x, c the result takes a and c from keeps and x from an insert.
    for (const auto& e : edits) {
      if (e.kind == K::Keep) {
        ++keeps;
        // A keep carries an index into both lists, and the two entries must be equal.
        EXPECT_EQ(row.before[e.old_index], row.after[e.new_index]) << row.name;
        rebuilt.push_back(row.before[e.old_index]);
      } else if (e.kind == K::Delete) {
        ++deletes;
      } else {
        ++inserts;
        rebuilt.push_back(row.after[e.new_index]);
      }
    }
    EXPECT_EQ(rebuilt, row.after) << row.name;
    EXPECT_EQ(keeps, row.keeps) << row.name;
    EXPECT_EQ(deletes, row.deletes) << row.name;
    EXPECT_EQ(inserts, row.inserts) << row.name;
  }
}

TEST(WindowMenuUpdates, KeepsNativeEntriesThatDidNotChange) {
  MenuManager manager([](const std::string&) { return true; });
  // "pop" is last in the list but belongs to the secondary menu alone, so the primary menu has
  // three entries, with "Edit" at index 2.
  const std::vector<WindowMenuItem> first{item("new"), item("open"), sub("Edit", {item("undo"), item("redo")}),
                                          item("pop", false, true)};
  ASSERT_TRUE(manager.update_app_menu(first));
  EXPECT_EQ(texts(manager.primary().items()), (std::vector<std::string>{"Label new", "Label open", "Edit"}));
  EXPECT_EQ(texts(manager.secondary().items()), (std::vector<std::string>{"Label pop"}));
  // Copies of the entry references and counters, taken as the baseline: the later checks compare
  // entries with these to tell a kept one from a rebuilt one that merely has the same text.
  const auto before = manager.primary().items();
  const auto counts = manager.counts();

  // The same list again: nothing is touched.
  ASSERT_TRUE(manager.update_app_menu(first));
  EXPECT_EQ(manager.counts().inserted, counts.inserted);
  EXPECT_EQ(manager.counts().removed, counts.removed);
  EXPECT_EQ(manager.primary().items(), before);

  // One label: that entry alone is replaced.
  auto second = first;
  second[1] = labelled("open", "Open...");
  ASSERT_TRUE(manager.update_app_menu(second));
  // A change of label is a removal plus an insertion, not an edit in place, so both counters go up
  // by one while the neighbours at 0 and 2 stay the same entries.
  EXPECT_EQ(manager.counts().inserted, counts.inserted + 1);
  EXPECT_EQ(manager.counts().removed, counts.removed + 1);
  EXPECT_EQ(manager.primary().items()[0], before[0]);
  EXPECT_NE(manager.primary().items()[1], before[1]);
  EXPECT_EQ(manager.primary().items()[1]->text, "Open...");
  EXPECT_EQ(manager.primary().items()[2], before[2]);

  // A submenu of the same label keeps its native entry; only its changed children move, and a
  // change of its own enabled flag is not applied.
  auto third = second;
  third[2] = sub("Edit", {item("undo"), item("cut"), item("redo")}, false);
  // Taken before the update, so that the check below can tell that "undo" was kept and not rebuilt
  // with the same text.
  const auto undo = (*before[2]->children)[0];
  const auto mid = manager.counts();
  ASSERT_TRUE(manager.update_app_menu(third));
  EXPECT_EQ(manager.primary().items()[2], before[2]);
  EXPECT_TRUE(manager.primary().items()[2]->enabled);
  EXPECT_EQ(texts(*manager.primary().items()[2]->children),
            (std::vector<std::string>{"Label undo", "Label cut", "Label redo"}));
  EXPECT_EQ((*manager.primary().items()[2]->children)[0], undo);
  // The counters include changes inside submenus: "cut" is the one insertion, and neither "redo",
  // which moves from index 1 to 2, nor "Edit" itself is removed.
  EXPECT_EQ(manager.counts().inserted, mid.inserted + 1);
  EXPECT_EQ(manager.counts().removed, mid.removed);
  // The stored list is the new one in full, its false enabled flag included, even though the
  // native submenu still shows as enabled.
  EXPECT_EQ(manager.items(), third);

  // A submenu renamed is a new native submenu.
  auto fourth = third;
  fourth[2] = sub("Edit!", {item("undo")});
  ASSERT_TRUE(manager.update_app_menu(fourth));
  // The label decides whether a submenu is the same one: "Edit!" gets a new entry, whose children
  // are built from the new list alone.
  EXPECT_NE(manager.primary().items()[2], before[2]);
  EXPECT_EQ(texts(*manager.primary().items()[2]->children), (std::vector<std::string>{"Label undo"}));
}

TEST(WindowMenuUpdates, ConvertsEveryKind) {
  MenuManager manager([](const std::string&) { return true; });
  log::Capture logs;
  ASSERT_TRUE(manager.update_app_menu({
      {Item{"save", "Save", true, true, false, WindowMenuAccelerator{"KeyS", false, false, false, std::nullopt, true}}},
      {Checkbox{"grid", "Grid", true, true, true, false, std::nullopt}},
      {Separator{true, false}},
      {Builtin{BuiltinMenuItem::Copy, "Copy it", false, true, false}},
      {Item{"odd", "Odd key", true, true, false, WindowMenuAccelerator{"NoSuchKey", false, false, false, true, {}}}},
  }));
  const auto& entries = manager.primary().items();
  ASSERT_EQ(entries.size(), 5u);
  ASSERT_TRUE(entries[0]->accelerator.has_value());
  // The first item sets just the last field of its accelerator, and that alone yields control with
  // no other modifier.
  EXPECT_EQ(entries[0]->accelerator->modifiers, menu::kControl);
  EXPECT_EQ(entries[0]->id.value, "save");
  EXPECT_EQ(entries[1]->kind, menu::MenuItemKind::Check);
  EXPECT_TRUE(entries[1]->checked);
  EXPECT_EQ(entries[2]->predefined->role, menu::PredefinedRole::Separator);
  EXPECT_EQ(entries[3]->predefined->role, menu::PredefinedRole::Copy);
  EXPECT_EQ(entries[3]->text, "Copy it");
  // An unknown key name costs the item its accelerator, not its place.
  EXPECT_EQ(entries[4]->text, "Odd key");
  EXPECT_FALSE(entries[4]->accelerator.has_value());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Failed to parse accelerator key: NoSuchKey"));
}

TEST(WindowMenuShortcuts, MatchesEnabledItemsDepthFirst) {
  std::vector<std::string> clicked;
  bool listening = true;
  // The handler's answer tells whether the click was taken; once it is false, handle_shortcut
  // reports an error instead of success.
  MenuManager manager([&](const std::string& id) {
    if (listening) clicked.push_back(id);
    return listening;
  });
  const auto ctrl_s = WindowMenuAccelerator{"KeyS", false, false, false, std::nullopt, true};
  const auto ctrl_shift_s = WindowMenuAccelerator{"KeyS", true, false, false, true, std::nullopt};
  // Three items carry Ctrl+S. The first is disabled, so the search goes on into "File" and finds
  // "save" before it reaches "later-save". That "File" is disabled itself, and that neither it nor
  // its items are flagged for a menu, does not stop the search.
  ASSERT_TRUE(manager.update_app_menu({
      {Item{"disabled-save", "Save", false, true, false, ctrl_s}},
      {Submenu{"File", false, false, false,
               {{Item{"save", "Save", true, false, false, ctrl_s}},
                {Checkbox{"save-as", "Save as", true, false, false, false, ctrl_shift_s}}}}},
      {Item{"later-save", "Save", true, true, false, ctrl_s}},
      {Item{"odd", "Odd", true, true, false, WindowMenuAccelerator{"NoSuchKey", false, false, true, {}, {}}}},
  }));
  struct Row {
    bool ctrl, shift, meta, alt;
    std::string_view code;
    std::optional<std::string> id;
  };
  // Modifiers must match exactly, so Ctrl+Meta+S finds nothing, and the key code is case
  // sensitive. "NoSuchKey" still matches "odd": the code is compared as given, even though no
  // native accelerator can be made from it.
  const Row rows[] = {
      {true, false, false, false, "KeyS", "save"},
      {true, true, false, false, "KeyS", "save-as"},
      {false, false, false, false, "KeyS", std::nullopt},
      {true, false, true, false, "KeyS", std::nullopt},
      {true, false, false, false, "keys", std::nullopt},
      {false, false, false, true, "NoSuchKey", "odd"},
  };
  for (const auto& row : rows) {
    clicked.clear();
    // A shortcut that matches nothing is a success too; just the list of clicks tells the cases
    // apart.
    ASSERT_TRUE(manager.handle_shortcut(row.ctrl, row.shift, row.meta, row.alt, row.code));
    if (row.id) {
      // Comparing the whole list also shows that the search stops at the first match: a second
      // click from "later-save" would fail here.
      EXPECT_EQ(clicked, std::vector<std::string>{*row.id}) << row.code;
    } else {
      EXPECT_TRUE(clicked.empty()) << row.code;
    }
  }
  listening = false;
  EXPECT_EQ(manager.handle_shortcut(true, false, false, false, "KeyS").error(), "channel closed");
}

TEST(WindowMenuShortcuts, ContextMenusShowEveryTopLevelItem) {
  MenuManager manager([](const std::string&) { return true; });
  // "hidden" is flagged for neither menu and is shown all the same, as the flags are not applied
  // at the top level. Inside "More" they are: "out" is for the secondary menu alone and is left
  // out.
  const auto menu = manager.build_context_menu(
      {item("hidden", false, false), sub("More", {item("in"), item("out", false, true)})});
  ASSERT_TRUE(menu.has_value());
  EXPECT_EQ(texts(menu->items()), (std::vector<std::string>{"Label hidden", "More"}));
  EXPECT_EQ(texts(*menu->items()[1]->children), (std::vector<std::string>{"Label in"}));
}

}  // namespace
}  // namespace ostrel::window
