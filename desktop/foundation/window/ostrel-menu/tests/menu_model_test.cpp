// The menu model: ids, adding and removing entries, attach, the click rule, predefined roles
// and the about text.
#include <gtest/gtest.h>

#include "ostrel/log/log.hpp"
#include "ostrel/menu/menu.hpp"

namespace om = ostrel::menu;

namespace menu_model_test {

// The channel is reached through a free function, not owned by a test, so events queued earlier
// would otherwise be read as the result of a later click.
void drain_menu_events() {
  while (om::menu_event_receiver().try_recv()) {
  }
}

TEST(MenuModel, IdsAreDecimalTextsOfOneIncreasingCounter) {
  // The first id of the process is 1000; this binary's first menu object is created here only
  // when the test runs alone, so check the rule relative to the counter.
  auto a = om::menu_item_new("A", true, std::nullopt, std::nullopt);
  // An explicit id replaces only the text id; the item still uses up a counter value. Items and
  // menus draw on the same counter, so creating anything else between these three lines would
  // break the "+ 1" checks below.
  auto b = om::menu_item_new("B", true, std::nullopt, om::MenuId{"bee"});
  om::Menu m = om::menu_new();
  EXPECT_GE(a->internal_id, 1000u);
  EXPECT_EQ(a->id.value, std::to_string(a->internal_id));
  EXPECT_EQ(b->internal_id, a->internal_id + 1);
  EXPECT_EQ(b->id.value, "bee");
  EXPECT_EQ(m.internal_id(), b->internal_id + 1);
  EXPECT_EQ(m.id().value, std::to_string(m.internal_id()));
  // The second argument is the entry's text, not its id, so the id still comes from the counter.
  auto sep = om::predefined_menu_item_new({om::PredefinedRole::Separator}, "ignored id");
  EXPECT_EQ(sep->id.value, std::to_string(sep->internal_id));
}

// The steps build on each other: later positions and the change count depend on the earlier adds
// and removes.
TEST(MenuModel, AddRemoveAndAttachFollowTheirRules) {
  om::Menu m = om::menu_new();
  int changes = 0;
  m.on_change = [&] { ++changes; };
  auto a = om::menu_item_new("A", true, om::accelerator_new(om::kControl, om::AcceleratorCode::KeyA), std::nullopt);
  auto c = om::check_menu_item_new("C", true, false, std::nullopt, std::nullopt);
  auto numpad = om::menu_item_new("N", true, om::accelerator_new(0, om::AcceleratorCode::Numpad1), std::nullopt);
  ASSERT_TRUE(m.append(a));
  // Position 0 puts the check item ahead of the one already appended, giving the order c, a.
  ASSERT_TRUE(m.insert(c, 0));
  // An unsupported accelerator key leaves the menu unchanged.
  auto refused = m.append(numpad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(om::error_text(refused.error()),
            om::error_text(om::AcceleratorParseError{om::accelerator_error::UnsupportedKey{"Numpad1"}}));
  EXPECT_EQ(m.items(), (std::vector<om::MenuEntryRef>{c, a}));
  // The refusal comes without the item being counted as having a parent.
  EXPECT_EQ(numpad->parent_count, 0);
  // Role None is never inserted, and adding it succeeds.
  EXPECT_TRUE(m.append(om::predefined_menu_item_new({om::PredefinedRole::None}, std::nullopt)));
  EXPECT_EQ(m.items().size(), 2u);

  ASSERT_TRUE(m.remove(a));
  auto again = m.remove(a);
  ASSERT_FALSE(again);
  // Removing an entry that is no longer a child is an error, not a silent success.
  EXPECT_EQ(om::error_text(again.error()), "This menu item is not a child of this `Menu` or `Submenu`");

  ostrel::log::Capture capture;
  // Only c is left, at position 0, so position 1 is out of range. The logged variant still returns
  // true and reports the miss as a warning; the capture has to exist before the call to see it.
  EXPECT_TRUE(m.remove_at_logged(1));
  EXPECT_TRUE(capture.contains(ostrel::log::Level::Warn, "Failed to remove item at position: 1"));
  EXPECT_EQ(capture.records().at(0).target, om::kMenuLogTarget);
  EXPECT_EQ(m.remove_at(0), std::optional<om::MenuEntryRef>(c));
  // The refused append, the None role, the second remove and the out-of-range removal don't
  // notify, or the total would be higher than four.
  EXPECT_EQ(changes, 4);  // append, insert, remove, remove_at

  ASSERT_TRUE(m.attach(77, om::MenuTheme::Auto));
  // Attaching twice to the same handle value is refused.
  auto twice = m.attach(77, om::MenuTheme::Auto);
  ASSERT_FALSE(twice);
  EXPECT_EQ(om::error_text(twice.error()), "This menu has already been initialized for this hwnd");

  auto sub = om::submenu_new("File", true, std::nullopt);
  ASSERT_TRUE(om::submenu_append(sub, a));
  // Only the submenu is passed in, so finding the item shows that the search descends into
  // children.
  EXPECT_EQ(om::find_entry_by_internal_id({sub}, a->internal_id), a);
  EXPECT_TRUE(om::submenu_remove_at_logged(sub, 5));
  EXPECT_TRUE(capture.contains(ostrel::log::Level::Warn, "Failed to remove item at position: 5"));
}

// Events are drained first because the test checks both that the channel is empty and what the
// next event is.
TEST(MenuModel, AClickSendsTheEntryIdUnlessDisabledOrPredefined) {
  drain_menu_events();
  auto check = om::check_menu_item_new("Transcript", true, false, std::nullopt, om::MenuId{"transcript"});
  auto disabled = om::menu_item_new("Off", false, std::nullopt, om::MenuId{"off"});
  auto copy = om::predefined_menu_item_new({om::PredefinedRole::Copy}, std::nullopt);
  std::vector<om::PredefinedRole> editing;
  om::PredefinedActions actions{.editing_command = [&](om::PredefinedRole r) { editing.push_back(r); }};

  om::menu_entry_click(*disabled, actions);
  // A predefined entry goes to the matching action callback instead of the channel, so Copy lands
  // in the editing list and no event is sent.
  om::menu_entry_click(*copy, actions);
  EXPECT_FALSE(om::menu_event_receiver().try_recv());
  EXPECT_EQ(editing, (std::vector<om::PredefinedRole>{om::PredefinedRole::Copy}));

  om::menu_entry_click(*check, actions);
  EXPECT_TRUE(check->checked);  // flipped before the event is sent
  // The expected event sets only the entry id; its menu id stays at the default, as this click
  // names no menu.
  EXPECT_EQ(om::menu_event_receiver().try_recv(), std::optional<om::MenuEvent>(om::MenuEvent{{"transcript"}}));
}

// Without a text, a predefined entry takes its role's label and accelerator; a given text replaces
// the label.
TEST(MenuModel, PredefinedDefaultsAndTheAboutText) {
  auto copy = om::predefined_menu_item_new({om::PredefinedRole::Copy}, std::nullopt);
  EXPECT_EQ(copy->text, "&Copy");
  EXPECT_EQ(om::accelerator_text(*copy->accelerator), "Ctrl+C");
  EXPECT_EQ(om::accelerator_text(*om::predefined_default_accelerator(om::PredefinedRole::HideOthers)), "Ctrl+Alt+H");
  EXPECT_EQ(om::predefined_menu_item_new({om::PredefinedRole::Quit}, "Leave")->text, "Leave");

  struct Row {
    const char* rule;
    om::AboutMetadata m;
    const char* text;
    const char* caption;
  };
  // A field that isn't set drops its whole line. The short version appears only in parentheses
  // after a version, as in "1.2 (1)", so alone it yields empty text. The caption keeps its
  // trailing space when there is no name.
  const std::vector<Row> rows = {
      {"everything", {.name = "Ostrel", .version = "1.2", .short_version = "1", .authors = std::vector<std::string>{"A", "B"},
                      .description = "D", .notice = "N", .license = "L", .website = "https://x", .website_label = "X"},
       "Name: Ostrel\nVersion: 1.2 (1)\nAuthors: A, B\nLicense: L\nWebsite: X https://x\n\nD\n\nN\n", "About Ostrel"},
      {"short version without version is left out", {.short_version = "1"}, "", "About "},
      {"only a website label", {.website_label = "X"}, "Website: X\n", "About "},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(om::about_text(row.m), row.text) << row.rule;
    EXPECT_EQ(om::about_caption(row.m), row.caption) << row.rule;
  }
}

}  // namespace menu_model_test
