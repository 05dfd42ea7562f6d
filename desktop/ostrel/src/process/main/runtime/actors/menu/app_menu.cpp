/*
 * Turns the store's state into the application menu, then turns a menu into the entries the window
 * manager shows plus a lookup table of commands. The first step builds a fresh tree on each call
 * and leaves out entries that do not apply, rather than disabling them. The second walks the tree
 * depth first, copying what is visible into one structure and each entry's command into the other,
 * joined by the entry id. The menu actor runs both in that order and compares trees between them,
 * so the tree must depend on the state alone: anything else that varied would cause needless
 * hand-overs.
 */
#include "process/main/runtime/actors/menu/app_menu.hpp"

#include <optional>

namespace ostrel::app::actors::menu {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace wm = ::ostrel::window;
using store::MenuItem;

// Only project commands get a scope; without a project the scope stays as empty as the other
// fields. The menu actor later stamps the source window on context menu commands, not on the ones
// built here.
store::GenericCommand command(store::CommandKind kind, std::optional<std::string> project = std::nullopt) {
  store::GenericCommand out{std::move(kind), {}, {}, {}, {}};
  if (project) out.scope = store::Scope(store::ProjectScope{std::move(*project)});
  return out;
}

// The id must be unique within the application menu, because a click comes back as the id alone
// and the command is looked up by it.
MenuItem item(std::string id, std::string label, store::GenericCommand c,
              std::optional<store::MenuItemAccellerator> accelerator = std::nullopt) {
  return MenuItem(MenuItem::Item{std::move(id), std::move(label), true, true, true, std::move(c), std::move(accelerator)});
}
MenuItem separator() { return MenuItem(MenuItem::Separator{true, true}); }
MenuItem builtin(std::string label, store::BuiltinMenuItem which) {
  return MenuItem(MenuItem::Builtin{std::move(label), true, true, true, which});
}
MenuItem submenu(std::string label, std::vector<MenuItem> items) {
  return MenuItem(MenuItem::Submenu{std::move(label), true, true, true, std::move(items)});
}

// Control (or the command key elsewhere) with the key; every modifier not named is false.
store::MenuItemAccellerator cmd_or_control(std::string key, bool shift = false) {
  return store::MenuItemAccellerator{shift, false, false, false, true, std::move(key)};
}

}  // namespace

std::vector<MenuItem> build_app_menu(const store::Root& root) {
  std::optional<std::string> project_id;
  // The id is copied out of the screen, so the commands below own theirs and do not point into the
  // store, whose read lock is released once the menu is built.
  if (const auto* shown = root.app.active_screen.get_if<store::ActiveScreen::Project>()) project_id = shown->id;
  const store::Project* project = nullptr;
  if (project_id) {
    auto found = root.projects.find(*project_id);
    if (found != root.projects.end()) project = &found->second;
  }
  // The screen can name a project whose record is absent. Then p is true while r and e are false:
  // the project's File entries, undo and redo appear, but nothing that needs the record is read.
  // Since r and e compare the same field with different tools, at most one of them holds.
  const bool p = project_id.has_value();
  const bool r = project && project->active_tool == store::ActiveProjectTool::Record;
  const bool e = project && project->active_tool == store::ActiveProjectTool::Edit;

  std::vector<MenuItem> file;
  file.push_back(item("new_project", "New Project",
                      command(cmd::AppActiveScreenUpdate{store::ActiveScreen(store::ActiveScreen::NewProject{})})));
  file.push_back(separator());
  if (p) {
    // Duplicate and delete carry the project id inside the command and have no scope, while
    // export, close, undo and redo name the project through the scope. The two also take their
    // arguments in opposite order: the id comes second here and first in delete.
    file.push_back(item("duplicate_project", "Duplicate Project",
                        command(cmd::RequestProjectDuplicate{std::nullopt, *project_id})));
    file.push_back(separator());
    file.push_back(submenu(
        "Export", {item("export_video", "Video", command(cmd::ProjectExportVideoDialogOpen{}, project_id)),
                   item("export_recordings", "Recordings",
                        command(cmd::RequestProjectExportRecordingsDialogOpen{}, project_id))}));
    file.push_back(separator());
    file.push_back(item("delete_project", "Delete Project", command(cmd::RequestProjectDelete{*project_id, std::nullopt})));
    file.push_back(item("close_project", "Close Project", command(cmd::RequestProjectClose{}, project_id)));
  } else {
    file.push_back(item("show_all_projects", "Show All Projects", command(cmd::RequestOpenProjectsFolder{})));
  }

  std::vector<MenuItem> edit;
  if (p) {
    edit.push_back(item("undo", "Undo", command(cmd::RequestUndo{}, project_id), cmd_or_control("KeyZ")));
    // Redo shares undo's key and differs only by shift, so dropping the flag would give both
    // entries the same shortcut.
    edit.push_back(item("redo", "Redo", command(cmd::RequestRedo{}, project_id), cmd_or_control("KeyZ", true)));
    edit.push_back(separator());
  }
  edit.push_back(builtin("Cut", store::BuiltinMenuItem::Cut));
  edit.push_back(builtin("Copy", store::BuiltinMenuItem::Copy));
  edit.push_back(builtin("Paste", store::BuiltinMenuItem::Paste));
  if (r) {
    edit.push_back(separator());
    edit.push_back(item("delete_project_takes", "Delete all takes",
                        command(cmd::RequestProjectContentsDelete{true, true}, project_id)));
  }
  if (e) {
    edit.push_back(separator());
    edit.push_back(item("retranscribe_medias", "Re-transcribe all clips...",
                        command(cmd::RequestProjectRetranscribeMedias{}, project_id)));
  }
  edit.push_back(separator());
  edit.push_back(item("preferences", "Preferences...",
                      command(cmd::AppActiveScreenUpdate{store::ActiveScreen(
                          store::ActiveScreen::Settings{store::SettingsTab::General, std::nullopt})})));

  std::vector<MenuItem> view;
  if (e) {
    // The record can be dereferenced here because e is true only when it was found. The command
    // holds the target value, not a toggle: with the panel open the label is "Hide Transcript" and
    // the command sets false. The entry is therefore right only until the panel changes, and the
    // menu must be rebuilt after that.
    const bool open = project->is_transcript_panel_active;
    view.push_back(item("toggle_transcript", open ? "Hide Transcript" : "Show Transcript",
                        command(cmd::ProjectIsTranscriptPanelActiveUpdate{!open}, project_id)));
    view.push_back(separator());
  }
  view.push_back(item("open_teleprompter_view", "Open Teleprompter", command(cmd::RequestTeleprompterWindowOpen{})));

  std::vector<MenuItem> help;
  help.push_back(item("send_feedback", "Send Feedback",
                      command(cmd::FeedbackReportingDialogOpen{store::FeedbackReportKind::Idea})));
  help.push_back(item("report_issue", "Report Issue",
                      command(cmd::FeedbackReportingDialogOpen{store::FeedbackReportKind::Bug})));
  help.push_back(separator());
  help.push_back(item("export_diagnostics", "Export Diagnostics",
                      command(cmd::RequestExportDiagnostics{std::nullopt, {}})));
  help.push_back(item("open_logs_dialog", "View Logs", command(cmd::LogsDialogOpen{std::nullopt})));
  help.push_back(separator());
  help.push_back(item("check_for_updates", "Check for updates...", command(cmd::RequestCheckForUpdates{})));

  // The order of these calls is the order of the menus. View and Help have entries in every state,
  // and so do File and Edit, so no submenu is ever empty.
  std::vector<MenuItem> menu;
  menu.push_back(submenu("File", std::move(file)));
  menu.push_back(submenu("Edit", std::move(edit)));
  menu.push_back(submenu("View", std::move(view)));
  menu.push_back(submenu("Help", std::move(help)));
  return menu;
}

namespace {

// Shift, meta and alt may be unset in the store's form and count as not pressed; the other two
// modifiers are copied as they are. An entry without a shortcut stays without one.
std::optional<wm::WindowMenuAccelerator> accelerator_of(const std::optional<store::MenuItemAccellerator>& a) {
  if (!a) return std::nullopt;
  return wm::WindowMenuAccelerator{a->key, a->shift.value_or(false), a->meta.value_or(false), a->alt.value_or(false),
                                   a->control, a->cmd_or_control};
}

wm::BuiltinMenuItem builtin_of(store::BuiltinMenuItem item) {
  // There is no default case, so a compiler that warns about unhandled enumerators points here
  // when the store gains a new one. The return after the switch covers only values outside the
  // listed cases.
  switch (item) {
    case store::BuiltinMenuItem::About: return wm::BuiltinMenuItem::About;
    case store::BuiltinMenuItem::Services: return wm::BuiltinMenuItem::Services;
    case store::BuiltinMenuItem::Hide: return wm::BuiltinMenuItem::Hide;
    case store::BuiltinMenuItem::HideOthers: return wm::BuiltinMenuItem::HideOthers;
    case store::BuiltinMenuItem::ShowAll: return wm::BuiltinMenuItem::ShowAll;
    case store::BuiltinMenuItem::Cut: return wm::BuiltinMenuItem::Cut;
    case store::BuiltinMenuItem::Copy: return wm::BuiltinMenuItem::Copy;
    case store::BuiltinMenuItem::Paste: return wm::BuiltinMenuItem::Paste;
  }
  return wm::BuiltinMenuItem::About;
}

// Recurses with the same command table at every level, so ids share one namespace across submenus.
// When an id repeats, the entry met last in depth-first order decides the command, although both
// entries are still shown.
std::vector<wm::WindowMenuItem> describe(const std::vector<MenuItem>& items, MenuCommands& commands) {
  std::vector<wm::WindowMenuItem> out;
  out.reserve(items.size());
  for (const MenuItem& entry : items) {
    if (const auto* i = entry.get_if<MenuItem::Item>()) {
      out.push_back(wm::WindowMenuItem{
          wm::window_menu::Item{i->id, i->label, i->enabled, i->primary, i->secondary, accelerator_of(i->accelerator)}});
      commands.insert_or_assign(i->id, *i->command);
    } else if (const auto* c = entry.get_if<MenuItem::Checkbox>()) {
      out.push_back(wm::WindowMenuItem{wm::window_menu::Checkbox{c->id, c->label, c->enabled, c->checked, c->primary,
                                                                 c->secondary, accelerator_of(c->accelerator)}});
      commands.insert_or_assign(c->id, *c->command);
    } else if (const auto* s = entry.get_if<MenuItem::Submenu>()) {
      // Children are described first, so their commands are in the table before the parent is
      // added. The submenu itself has neither id nor command and adds nothing to the table.
      auto children = describe(s->items, commands);
      out.push_back(wm::WindowMenuItem{
          wm::window_menu::Submenu{s->label, s->enabled, s->primary, s->secondary, std::move(children)}});
    } else if (const auto* b = entry.get_if<MenuItem::Builtin>()) {
      // Built-in entries carry no command and no id; they are passed on by kind, so they leave the
      // table untouched.
      out.push_back(wm::WindowMenuItem{
          wm::window_menu::Builtin{builtin_of(b->item), b->label, b->enabled, b->primary, b->secondary}});
    } else if (const auto* sep = entry.get_if<MenuItem::Separator>()) {
      out.push_back(wm::WindowMenuItem{wm::window_menu::Separator{sep->primary, sep->secondary}});
    }
  }
  return out;
}

}  // namespace

// The table is filled through the reference while the items are returned. With no project on
// screen, the application menu gives four top-level items and nine commands: two from File, one
// each from Edit and View, and five from Help. Separators and the built-in Cut, Copy and Paste are
// not counted.
ConvertedMenu convert_menu_items(const std::vector<MenuItem>& items) {
  ConvertedMenu out;
  out.items = describe(items, out.commands);
  return out;
}

}  // namespace ostrel::app::actors::menu
