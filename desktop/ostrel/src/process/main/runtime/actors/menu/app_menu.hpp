#pragma once
// The application menu (File, Edit, View, Help) as a function of the store, and its conversion
// into the window manager's entry descriptions with the table from entry id to the command the
// entry carries. The window manager only ever sees ids; the commands stay in this process.
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/root.hpp"
#include "ostrel/window/window_menu.hpp"

namespace ostrel::app::actors::menu {

// The four submenus for the state. Depends only on the active screen and, for the active
// project, on whether its record exists, its active tool and whether its transcript panel is
// open.
std::vector<store::MenuItem> build_app_menu(const store::Root& root);

using MenuCommands = std::map<std::string, store::GenericCommand, std::less<>>;

struct ConvertedMenu {
  std::vector<::ostrel::window::WindowMenuItem> items;
  // The commands of the entries at every depth; a later entry with the same id replaces an
  // earlier one.
  MenuCommands commands;
};
ConvertedMenu convert_menu_items(const std::vector<store::MenuItem>& items);

}  // namespace ostrel::app::actors::menu
