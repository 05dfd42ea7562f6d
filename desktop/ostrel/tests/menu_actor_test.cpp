// The application menu as a function of the store, its conversion for the window manager, and
// the menu actor over a real store with a scripted window actor behind its handle.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/menu/menu_actor.hpp"

namespace ostrel::app::actors::menu {
namespace {

namespace cmd = store::cmd;
namespace wm = ::ostrel::window;
using store::MenuItem;
using Level = ::ostrel::log::Level;

// Entries as text: an item's id, "-" for a separator, a builtin's label in brackets, a
// submenu's label with its entries in braces.
std::string outline(const std::vector<MenuItem>& items) {
  // A space goes in only once something has been written, so a nested outline starts right after
  // its brace: a submenu Export with two items gives "Export{export_video export_recordings}". A
  // kind the chain does not test, such as a checkbox, adds no text of its own.
  std::string out;
  for (const auto& entry : items) {
    if (!out.empty()) out += " ";
    if (const auto* i = entry.get_if<MenuItem::Item>()) out += i->id;
    else if (entry.is<MenuItem::Separator>()) out += "-";
    else if (const auto* b = entry.get_if<MenuItem::Builtin>()) out += "[" + b->label + "]";
    else if (const auto* s = entry.get_if<MenuItem::Submenu>()) out += s->label + "{" + outline(s->items) + "}";
  }
  return out;
}

// Searches depth first in menu order and returns the first match, unlike the command table of
// convert_menu_items, where the later entry of an id wins. Only plain items match by id; a submenu
// is entered but not compared. The pointer refers into the vector passed in, so the caller has to
// keep that menu alive while using it.
const MenuItem::Item* find_item(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& entry : items) {
    if (const auto* i = entry.get_if<MenuItem::Item>(); i && i->id == id) return i;
    if (const auto* s = entry.get_if<MenuItem::Submenu>())
      if (const auto* found = find_item(s->items, id)) return found;
  }
  return nullptr;
}

// Without a tool no project record is made and transcript_open has no effect, yet the screen can
// still name "p1". That is how a test gets a project screen whose record does not exist.
store::Root root_with(std::optional<store::ActiveProjectTool> tool, bool transcript_open, bool screen_project = true) {
  store::Root root = store::store_new();
  if (screen_project) root.app.active_screen = store::ActiveScreen(store::ActiveScreen::Project{"p1"});
  if (tool) {
    store::Project project;
    project.id = "p1";
    project.active_tool = *tool;
    project.is_transcript_panel_active = transcript_open;
    // The key, the record's id and the id in the active screen have to be the same "p1", or the
    // screen would point at a project that is not in the map.
    root.projects.emplace("p1", std::move(project));
  }
  return root;
}

// Each row compares one string for the whole menu, so the order of entries, the separators and the
// nesting are checked together.
TEST(AppMenu, TheMenuFollowsTheScreenTheToolAndTheTranscript) {
  using Tool = store::ActiveProjectTool;
  const std::string help = "Help{send_feedback report_issue - export_diagnostics open_logs_dialog - check_for_updates}";
  const std::string project_file =
      "File{new_project - duplicate_project - Export{export_video export_recordings} - delete_project close_project}";
  struct Row {
    const char* label;
    store::Root root;
    std::string outline;
  };
  // Built by hand because root_with can only choose between a project screen and the screen of a
  // new store.
  store::Root settings = store::store_new();
  settings.app.active_screen = store::ActiveScreen(store::ActiveScreen::Settings{store::SettingsTab::Advanced, {}});
  // The File menu and undo/redo depend on the screen alone, as the row without a record shows. The
  // entries of a tool need the record: delete_project_takes appears for Record,
  // retranscribe_medias and toggle_transcript for Edit. The script and record rows have the
  // transcript open too, which shows that an open panel alone does not bring the toggle.
  const std::vector<Row> rows = {
      {"no project", root_with(std::nullopt, false, false),
       "File{new_project - show_all_projects} Edit{[Cut] [Copy] [Paste] - preferences} View{open_teleprompter_view} " +
           help},
      {"settings", settings,
       "File{new_project - show_all_projects} Edit{[Cut] [Copy] [Paste] - preferences} View{open_teleprompter_view} " +
           help},
      {"a project without its record", root_with(std::nullopt, false),
       project_file + " Edit{undo redo - [Cut] [Copy] [Paste] - preferences} View{open_teleprompter_view} " + help},
      {"script tool", root_with(Tool::Script, true),
       project_file + " Edit{undo redo - [Cut] [Copy] [Paste] - preferences} View{open_teleprompter_view} " + help},
      {"record tool", root_with(Tool::Record, true),
       project_file + " Edit{undo redo - [Cut] [Copy] [Paste] - delete_project_takes - preferences} " +
           "View{open_teleprompter_view} " + help},
      {"edit tool", root_with(Tool::Edit, true),
       project_file + " Edit{undo redo - [Cut] [Copy] [Paste] - retranscribe_medias - preferences} " +
           "View{toggle_transcript - open_teleprompter_view} " + help},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    EXPECT_EQ(outline(build_app_menu(row.root)), row.outline);
  }

  // The transcript toggle says what it does and carries the opposite of the panel's state.
  for (bool open : {true, false}) {
    // Kept in a local because toggle points into it.
    auto menu = build_app_menu(root_with(Tool::Edit, open));
    const auto* toggle = find_item(menu, "toggle_transcript");
    ASSERT_NE(toggle, nullptr);
    EXPECT_EQ(toggle->label, open ? "Hide Transcript" : "Show Transcript");
    const auto* update = toggle->command->kind.get_if<cmd::ProjectIsTranscriptPanelActiveUpdate>();
    ASSERT_NE(update, nullptr);
    // With the panel open the label is "Hide Transcript" and the command carries false; with it
    // closed the label is "Show Transcript" and the command carries true.
    EXPECT_EQ(update->is_transcript_panel_active, !open);
    EXPECT_EQ(toggle->command->scope, std::optional(store::Scope(store::ProjectScope{"p1"})));
  }
  auto menu = build_app_menu(root_with(Tool::Edit, true));
  const auto* redo = find_item(menu, "redo");
  ASSERT_NE(redo, nullptr);
  ASSERT_TRUE(redo->accelerator.has_value());
  EXPECT_EQ(*redo->accelerator, (store::MenuItemAccellerator{true, false, false, false, true, "KeyZ"}));
  const auto* preferences = find_item(menu, "preferences");
  // The entry opens the General tab, and its command has no scope because it changes the
  // application's screen and not something inside a project.
  const auto* screen = preferences->command->kind.get_if<cmd::AppActiveScreenUpdate>();
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->screen, store::ActiveScreen(store::ActiveScreen::Settings{store::SettingsTab::General, {}}));
  EXPECT_FALSE(preferences->command->scope.has_value());
  // The project is named inside the command itself, by id and without a path.
  const auto* duplicate = find_item(menu, "duplicate_project")->command->kind.get_if<cmd::RequestProjectDuplicate>();
  EXPECT_EQ(duplicate->project_id, std::optional<std::string>("p1"));
  EXPECT_FALSE(duplicate->project_path.has_value());
}

TEST(AppMenu, ConversionKeepsTheTreeAndTableOfCommands) {
  // The font size serves only as a tag: commands 1, 2 and 3 differ in nothing else, so a
  // comparison tells which entry a command came from.
  const auto command = [](double size) { return runtime::command_of(cmd::TeleprompterFontSizeUpdate{size}); };
  // The id "a" is used at the top level with command 1 and again inside the submenu with command
  // 3, so three commands share two ids.
  std::vector<MenuItem> items = {
      MenuItem(MenuItem::Item{"a", "A", true, true, false, command(1), std::nullopt}),
      MenuItem(MenuItem::Submenu{"Sub", true, true, true,
                                 {MenuItem(MenuItem::Checkbox{"b", "B", false, true, false, true, command(2),
                                                              store::MenuItemAccellerator{{}, {}, true, {}, true, "KeyB"}}),
                                  MenuItem(MenuItem::Separator{true, false}),
                                  MenuItem(MenuItem::Item{"a", "Again", true, true, true, command(3), std::nullopt})}}),
      MenuItem(MenuItem::Builtin{"Copy", true, true, true, store::BuiltinMenuItem::Copy}),
  };
  auto converted = convert_menu_items(items);
  ASSERT_EQ(converted.items.size(), 3u);
  // std::get throws when the variant holds another kind, so an entry converted to the wrong kind
  // fails the test here.
  const auto& sub = std::get<wm::window_menu::Submenu>(converted.items[1].value);
  ASSERT_EQ(sub.items.size(), 3u);
  const auto& box = std::get<wm::window_menu::Checkbox>(sub.items[0].value);
  // Checked and enabled have opposite values in the source entry, so swapping them in the
  // conversion would show.
  EXPECT_TRUE(box.checked);
  EXPECT_FALSE(box.enabled);
  ASSERT_TRUE(box.accelerator.has_value());
  EXPECT_EQ(box.accelerator->key, "KeyB");
  EXPECT_TRUE(box.accelerator->alt);
  EXPECT_TRUE(box.accelerator->effective_control());
  EXPECT_FALSE(box.accelerator->shift);
  EXPECT_EQ(std::get<wm::window_menu::Builtin>(converted.items[2].value).item, wm::BuiltinMenuItem::Copy);
  // Every depth in one table; the later entry of an id wins.
  ASSERT_EQ(converted.commands.size(), 2u);
  // Command 3 from the submenu has replaced command 1 from the top level. The next line shows that
  // a checkbox gets into the table just as an item does.
  EXPECT_EQ(converted.commands.at("a"), command(3));
  EXPECT_EQ(converted.commands.at("b"), command(2));
}

// The actor over a real store, with the window actor's queue and events in the test's hands.
class MenuActorTest : public ::testing::Test {
 protected:
  // The window handle is put together from the test's own channel and broadcast, and has to be
  // complete before it is passed to spawn_menu_actor. After that, what the actor asks of the
  // window lands in window_queue, and what the test sends on events looks to the actor like news
  // from the window.
  MenuActorTest() {
    window.requests = RequestSender<window::WindowActorRequest>(window::kActorName, window_queue.sender);
    window.events = events.sender;
    handle = spawn_menu_actor(io.get_executor(), store, window, commands.sender);
  }
  ~MenuActorTest() override {
    // Gives up the fixture's handle first and then runs the io_context once more, while the store
    // and the channels are still alive; the members are destroyed only after this body.
    handle = MenuActorHandle{};
    async::run_ready(io);
  }
  void run() { async::run_ready(io); }
  // Applies the command to its end and then runs the actor, so the caller sees what the actor made
  // of the patches. A failed ASSERT here leaves only this function, not the test that called it.
  void apply(store::CommandKind kind) {
    auto applied = async::testing::run_to_end(
        io, store::store_manager_apply_command(store, runtime::command_of(std::move(kind))));
    ASSERT_TRUE(applied.has_value());
    run();
  }
  // Takes the requests out of the queue, so a second call returns only newer ones. Tests also call
  // it just to throw away what their setup caused.
  std::vector<window::WindowActorRequest> window_requests() {
    std::vector<window::WindowActorRequest> out;
    while (auto r = window_queue.receiver.try_recv()) out.push_back(std::move(*r));
    return out;
  }
  // Empties the queue as well: requests of other kinds are dropped uncounted.
  size_t menu_updates() {
    size_t n = 0;
    for (const auto& r : window_requests()) n += std::holds_alternative<window::request::UpdateAppMenu>(r);
    return n;
  }
  // The broadcast only queues the event; the run afterwards lets the actor look up the id, so its
  // command is waiting when sent() is called.
  void click(std::string id) {
    ASSERT_TRUE(events.sender.send(window::event::MenuItemClicked{std::move(id)}).has_value());
    run();
  }
  std::vector<store::GenericCommand> sent() {
    std::vector<store::GenericCommand> out;
    while (auto c = commands.receiver.try_recv()) out.push_back(std::move(*c));
    return out;
  }

  // Declared first and so destroyed last, after the store, the channels and the handles that are
  // used with it.
  asio::io_context io;
  store::StoreManagerHandle store = store::store_manager_new();
  async::Channel<window::WindowActorRequest> window_queue{64};
  async::Broadcast<window::WindowActorEvent> events{32};
  async::Channel<store::GenericCommand> commands{64};
  window::WindowActorHandle window;
  MenuActorHandle handle;
};

// The menu is handed over at the first batch of patches and again only when it changed;
// history updates never rebuild it.
TEST_F(MenuActorTest, OnlyAChangedMenuIsHandedOver) {
  // Starting the actor is not enough for a hand-over; it takes a first change in the store.
  run();
  EXPECT_EQ(menu_updates(), 0u);
  // The font size does not appear in the menu, yet this first change brings the one initial
  // hand-over.
  apply(cmd::TeleprompterFontSizeUpdate{30});
  EXPECT_EQ(menu_updates(), 1u);
  // The size changes again but the menu built from it is equal to the last one. The count below
  // covers this change and the history update together.
  apply(cmd::TeleprompterFontSizeUpdate{31});
  store::History history;
  store::store_manager_publish_history(store, "p", history);
  run();
  EXPECT_EQ(menu_updates(), 0u);
  // The project screen brings other File and Edit entries, so exactly one request is expected.
  apply(cmd::AppActiveScreenUpdate{store::ActiveScreen(store::ActiveScreen::Project{"p1"})});
  auto requests = window_requests();
  ASSERT_EQ(requests.size(), 1u);
  const auto& items = std::get<window::request::UpdateAppMenu>(requests[0]).items;
  // The four top-level submenus: File, Edit, View and Help.
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(std::get<wm::window_menu::Submenu>(items[0].value).label, "File");
}

// A context menu comes from a page: a click sends its command as that page's, with the window
// that showed the menu, whatever window (or none) the page wrote into it. So a file that the
// command sets is checked as one the page sent itself; the application menu's stay the
// program's own.
TEST_F(MenuActorTest, AContextMenusCommandsAreThoseOfThePageThatShowedIt) {
  // Puts close_project into the application menu, so the test can click an entry of each origin.
  apply(cmd::AppActiveScreenUpdate{store::ActiveScreen(store::ActiveScreen::Project{"p1"})});
  window_requests();
  store::Media media;
  media.id = "m";
  media.location = "/etc/passwd";
  auto unmarked = runtime::command_of(cmd::MediaCreate{media});
  auto elsewhere = runtime::command_of(cmd::MediaCreate{media});
  // A window other than the one that shows the menu, to prove that the actor overwrites the mark
  // and does not merely fill in a missing one.
  elsewhere.source_window = 2;
  store::Menu context{{MenuItem(MenuItem::Item{"unmarked", "Open", true, true, true, unmarked, std::nullopt}),
                       MenuItem(MenuItem::Item{"elsewhere", "Save", true, true, true, elsewhere, std::nullopt})}};
  auto shown = async::testing::run_to_end(
      io, handle.requests.send(MenuActorRequest{request::ShowContextMenu{9, std::move(context)}}));
  ASSERT_TRUE(shown.has_value());
  run();
  click("unmarked");
  click("elsewhere");
  click("close_project");
  auto commands_sent = sent();
  ASSERT_EQ(commands_sent.size(), 3u);
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    // Both commands end up with window 9: the first had none, the second said 2.
    EXPECT_EQ(commands_sent[i].source_window, std::optional<std::uint32_t>(9));
    EXPECT_EQ(commands_sent[i].kind, unmarked.kind);
  }
  EXPECT_TRUE(commands_sent[2].kind.get_if<cmd::RequestProjectClose>() != nullptr);
  // The application menu's command passes through without a window mark.
  EXPECT_EQ(commands_sent[2].source_window, std::nullopt);
}

// A click runs the command of the application menu's entry first, then of the last context
// menu's; an id in neither is ignored. A menu the window actor cannot take is logged and the
// actor goes on.
TEST_F(MenuActorTest, ClicksRunTheCommandsOfTheirEntries) {
  apply(cmd::TeleprompterFontSizeUpdate{30});
  window_requests();
  // "new_project" is also an id of the application menu. Its command here is a font size of 1, so
  // the kind of the command that arrives tells which menu won.
  store::Menu context{{MenuItem(MenuItem::Item{"new_project", "Shadow", true, true, true,
                                               runtime::command_of(cmd::TeleprompterFontSizeUpdate{1}), std::nullopt}),
                       MenuItem(MenuItem::Item{"only_here", "Here", true, true, true,
                                               runtime::command_of(cmd::TeleprompterFontSizeUpdate{2}), std::nullopt})}};
  auto shown = async::testing::run_to_end(
      io, handle.requests.send(MenuActorRequest{request::ShowContextMenu{9, std::move(context)}}));
  ASSERT_TRUE(shown.has_value());
  run();
  auto requests = window_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(std::get<window::request::ShowContextMenu>(requests[0]).window, 9u);

  click("new_project");
  click("only_here");
  click("nothing");
  auto commands_sent = sent();
  // Three clicks give two commands, as "nothing" is in neither table.
  ASSERT_EQ(commands_sent.size(), 2u);
  // A change of screen and not the font size of 1: the application menu's entry won.
  EXPECT_TRUE(commands_sent[0].kind.get_if<cmd::AppActiveScreenUpdate>() != nullptr);
  auto from_the_page = runtime::command_of(cmd::TeleprompterFontSizeUpdate{2});
  // The expected command needs the mark too, since the comparison is of the whole command.
  from_the_page.source_window = 9;
  EXPECT_EQ(commands_sent[1], from_the_page);

  // The window actor gone: the hand-over fails, is logged, and clicks are still served.
  window_queue.receiver.close();
  // Has to exist before the steps that log, or their messages would be missed.
  log::Capture capture;
  // The change must alter the menu, otherwise the actor would have nothing to hand over and
  // nothing would fail.
  apply(cmd::AppActiveScreenUpdate{store::ActiveScreen(store::ActiveScreen::Project{"p1"})});
  auto menu_shown = async::testing::run_to_end(io, handle.requests.send(MenuActorRequest{request::ShowMenu{4}}));
  // Sending to the menu actor succeeds, because its own queue is open; the failure comes later,
  // when the actor turns to the window actor, and shows only in the log.
  ASSERT_TRUE(menu_shown.has_value());
  run();
  EXPECT_TRUE(capture.contains(Level::Error, "Failed to handle store update in menu actor: "));
  EXPECT_TRUE(capture.contains(Level::Error, "Failed to handle menu actor request: "));
  // The menu before the failed hand-over had no close_project, so this click also shows that the
  // actor took over the new menu's commands although the window actor did not get the menu.
  click("close_project");
  commands_sent = sent();
  ASSERT_EQ(commands_sent.size(), 1u);
  EXPECT_TRUE(commands_sent[0].kind.get_if<cmd::RequestProjectClose>() != nullptr);
}

}  // namespace
}  // namespace ostrel::app::actors::menu
