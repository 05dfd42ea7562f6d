// GTK menu bars, context menus, predefined roles and the about box.
#include "ostrel/menu/menu_gtk.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include "ostrel/log/log.hpp"

namespace ostrel::menu {
namespace {

// Belongs to one widget's signal connection and is freed by item_data_free when that connection
// goes away. The weak pointer lets a widget outlive its entry without keeping it alive; a click
// then does nothing. The actions are shared by all items of one build.
struct ItemData {
  std::weak_ptr<MenuEntry> entry;
  std::shared_ptr<PredefinedActions> actions;
  MenuId root;
};

// GTK toggles a check item's widget in its class handler; the model's `checked` flips in the
// click rule, before the event is sent.
void item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  if (auto entry = d->entry.lock()) menu_entry_click(*entry, *d->actions, d->root);
}

void item_data_free(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

// Covers the same four roles that menu_entry_click passes to editing_command.
const char* webkit_editing_command(PredefinedRole role) {
  switch (role) {
    case PredefinedRole::Copy: return "Copy";
    case PredefinedRole::Cut: return "Cut";
    case PredefinedRole::Paste: return "Paste";
    case PredefinedRole::SelectAll: return "SelectAll";
    default: return nullptr;
  }
}

// A web page with the keyboard focus (a WebKitWebView, or a widget inside one) edits through
// WebKit's own editing commands. The menu does not link WebKit: a process that shows pages has
// it loaded, and its type and entry point are found at run time. True when a page took it.
bool page_editing_command(GtkWidget* focus, PredefinedRole role) {
  const GType view_type = g_type_from_name("WebKitWebView");
  if (view_type == 0) return false;  // no page was ever created in this process
  // Walks up from the focused widget, because focus may sit on a child inside the page view.
  // Reaching the top without a match means that the focus is in an ordinary GTK widget.
  GtkWidget* view = focus;
  while (view && !g_type_is_a(G_OBJECT_TYPE(view), view_type)) view = gtk_widget_get_parent(view);
  if (!view) return false;
  using Execute = void (*)(void*, const char*);
  // Looked up once and cached. This line runs only after the view type was found registered, so
  // WebKit is already loaded at the first lookup.
  static const auto execute =
      reinterpret_cast<Execute>(dlsym(RTLD_DEFAULT, "webkit_web_view_execute_editing_command"));
  const char* command = webkit_editing_command(role);
  if (!execute || !command) {
    ostrel::log::warn(kMenuLogTarget, "the page cannot run the editing command of this entry");
    // Still reported as handled, so the caller does not go on to send GTK editing signals to a web
    // view.
    return true;
  }
  execute(view, command);
  return true;
}

// SelectAll has no entry here, and the null result is what sends editing_command on to its Select
// All branch.
const char* editing_signal(PredefinedRole role) {
  switch (role) {
    case PredefinedRole::Copy: return "copy-clipboard";
    case PredefinedRole::Cut: return "cut-clipboard";
    case PredefinedRole::Paste: return "paste-clipboard";
    default: return nullptr;
  }
}

}  // namespace

// For example "Save && &Exit_now" becomes "Save & _Exit__now". A pair of ampersands is consumed
// together, so "A&&&B" gives "A&_B".
std::string gtk_mnemonic_label(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '&') {
      if (i + 1 < text.size() && text[i + 1] == '&') {
        out += '&';
        ++i;
      } else {
        out += '_';
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// Calls itself for submenus, passing the same accelerator group, actions and root id down, so an
// event from a nested entry still names the top menu. `accel` may be null, as for context menus:
// shortcuts are then displayed but not bound to keys.
void fill_menu_shell(GtkWidget* shell, const std::vector<MenuEntryRef>& children, GtkAccelGroup* accel,
                     const std::shared_ptr<PredefinedActions>& actions, const MenuId& root) {
  for (const auto& entry : children) {
    GtkWidget* item = nullptr;
    const bool separator = entry->predefined && entry->predefined->role == PredefinedRole::Separator;
    if (separator) {
      item = gtk_separator_menu_item_new();
    } else if (entry->kind == MenuItemKind::Check) {
      item = gtk_check_menu_item_new_with_mnemonic(gtk_mnemonic_label(entry->text).c_str());
      // Must come before the "activate" handler is connected. Changing the active state emits that
      // signal, and with the handler in place merely building a checked item would flip the model
      // and send an event.
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry->checked);
    } else {
      item = gtk_menu_item_new_with_mnemonic(gtk_mnemonic_label(entry->text).c_str());
    }
    gtk_widget_set_sensitive(item, entry->enabled);
    if (entry->children) {
      GtkWidget* sub = gtk_menu_new();
      if (accel) gtk_menu_set_accel_group(GTK_MENU(sub), accel);
      fill_menu_shell(sub, *entry->children, accel, actions, root);
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
    } else if (!separator) {
      // Separators and submenu parents get no handler, so opening a submenu sends no event. GTK
      // calls item_data_free when the handler is disconnected or the item is destroyed, which
      // releases the ItemData.
      g_signal_connect_data(item, "activate", G_CALLBACK(item_activate), new ItemData{entry, actions, root}, item_data_free,
                            GConnectFlags(0));
      if (entry->accelerator) {
        if (auto native = accelerator_to_native(*entry->accelerator)) {
          GtkWidget* label = gtk_bin_get_child(GTK_BIN(item));
          if (GTK_IS_ACCEL_LABEL(label)) {
            // Sets the displayed shortcut on the label itself, which is what makes it appear when
            // there is no accelerator group.
            gtk_accel_label_set_accel(GTK_ACCEL_LABEL(label), native->keysym, GdkModifierType(native->gdk_modifiers));
          }
          if (accel) {
            gtk_widget_add_accelerator(item, "activate", accel, native->keysym, GdkModifierType(native->gdk_modifiers),
                                       GTK_ACCEL_VISIBLE);
          }
        }
      }
    }
    gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
}

// The callbacks keep a raw pointer to the window, so the window must outlive the returned actions
// and every menu built with them.
PredefinedActions default_predefined_actions(native_window::NativeWindow& window, std::function<void()> quit) {
  PredefinedActions a;
  native_window::NativeWindow* w = &window;
  a.editing_command = [w](PredefinedRole role) {
    GtkWidget* focus = gtk_window_get_focus(w->gtk_window());
    // With nothing focused there is no target for an editing command, and the click is dropped.
    if (!focus) return;
    // The page gets the first chance; only a focus outside a web view continues to the GTK
    // signals.
    if (page_editing_command(focus, role)) return;
    if (const char* signal = editing_signal(role)) {
      // Looked up first because emitting a signal that the focused widget's type lacks makes GLib
      // log a warning. A button, for example, has no "copy-clipboard".
      if (g_signal_lookup(signal, G_OBJECT_TYPE(focus))) g_signal_emit_by_name(focus, signal);
      return;
    }
    // Select All.
    if (GTK_IS_EDITABLE(focus)) {
      // An end of -1 means up to the last character.
      gtk_editable_select_region(GTK_EDITABLE(focus), 0, -1);
    } else if (g_signal_lookup("select-all", G_OBJECT_TYPE(focus))) {
      g_signal_emit_by_name(focus, "select-all", TRUE);
    }
  };
  a.minimize = [w] { w->set_minimized(true); };
  a.maximize = [w] { w->set_maximized(true); };
  a.hide = [w] { w->set_visible(false); };
  // Sends the window a delete event, as a click on its close button would, so handlers of
  // "delete-event" run and can keep the window open.
  a.close_window = [w] {
    GdkEvent* e = gdk_event_new(GDK_DELETE);
    // The extra reference is needed because gdk_event_free releases the event's window.
    e->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(w->gtk_window()))));
    e->any.send_event = TRUE;
    gtk_main_do_event(e);
    gdk_event_free(e);
  };
  a.quit = std::move(quit);
  a.about = [w](const AboutMetadata& m) {
    // The text goes through "%s" because the parameter is a printf format; a percent sign in the
    // metadata would otherwise be read as a directive.
    GtkWidget* dialog = gtk_message_dialog_new(w->gtk_window(), GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                               GTK_BUTTONS_OK, "%s", about_text(m).c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), about_caption(m).c_str());
    // Not modal: the click returns at once, the box closes itself.
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    gtk_widget_show(dialog);
  };
  return a;
}

MenuBar::MenuBar(native_window::NativeWindow& w, Menu& m, PredefinedActions a)
    : window_(w), menu_(m), actions_(std::move(a)) {}

std::expected<std::unique_ptr<MenuBar>, MenuError> MenuBar::attach(native_window::NativeWindow& window, Menu& menu,
                                                                   PredefinedActions actions) {
  // Done first, so a window that already has this menu is refused before any widget or accelerator
  // group exists.
  if (auto r = menu.attach(window.id().value, MenuTheme::Auto); !r) return std::unexpected(r.error());
  auto bar = std::unique_ptr<MenuBar>(new MenuBar(window, menu, std::move(actions)));
  // rebuild() removes and releases the current group without testing for null, so one must exist
  // and be attached before the first call.
  bar->accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window.gtk_window(), bar->accel_);
  bar->rebuild();
  MenuBar* raw = bar.get();
  // The pointer stays valid when the unique_ptr is moved to the caller, because the bar object
  // itself does not move. The destructor clears both callbacks.
  menu.on_change = [raw] { raw->rebuild(); };
  set_submenu_change_listener([raw] { raw->rebuild(); });
  return bar;
}

// Callbacks go first, so that no model change can call rebuild() on a bar being torn down. The
// window and the menu must both still exist here, since the bar holds only references to them.
MenuBar::~MenuBar() {
  menu_.on_change = nullptr;
  set_submenu_change_listener(nullptr);
  menu_.detach(window_.id().value);
  if (bar_) gtk_widget_destroy(bar_);
  gtk_window_remove_accel_group(window_.gtk_window(), accel_);
  g_object_unref(accel_);
}

// Discards all widgets and builds them anew, so a pointer obtained from widget() is invalid after
// any change of the model. Destroying the bar also frees the ItemData of its items.
void MenuBar::rebuild() {
  if (bar_) gtk_widget_destroy(bar_);
  // A fresh group: the old items' accelerators go with them.
  gtk_window_remove_accel_group(window_.gtk_window(), accel_);
  g_object_unref(accel_);
  accel_ = gtk_accel_group_new();
  gtk_window_add_accel_group(window_.gtk_window(), accel_);
  bar_ = gtk_menu_bar_new();
  // The actions are copied for each build, so actions_ remains available for the next one.
  fill_menu_shell(bar_, menu_.items(), accel_, std::make_shared<PredefinedActions>(actions_), menu_.id());
  gtk_box_pack_start(window_.menu_slot(), bar_, FALSE, FALSE, 0);
  gtk_widget_show(bar_);
}

// A pixel position is returned unchanged, without applying the scale. A logical x of 10.5 at scale
// 1.5 is 15.75 and becomes 16.
native_window::PixelPosition<int32_t> context_menu_point(const ContextMenuPosition& position, double scale_factor) {
  if (const auto* p = std::get_if<native_window::PixelPosition<int32_t>>(&position.value)) return *p;
  const auto& l = std::get<LogicalPoint>(position.value);
  return {native_window::round_to_i32(l.x * scale_factor), native_window::round_to_i32(l.y * scale_factor)};
}

void show_context_menu(native_window::NativeWindow& window, const Menu& menu, PredefinedActions actions,
                       std::optional<ContextMenuPosition> position) {
  GtkWidget* popup = gtk_menu_new();
  // No accelerator group is passed, so the popup's shortcuts are labels only and do not trigger
  // its entries.
  fill_menu_shell(popup, menu.items(), nullptr, std::make_shared<PredefinedActions>(std::move(actions)), menu.id());
  gtk_menu_attach_to_widget(GTK_MENU(popup), GTK_WIDGET(window.gtk_window()), nullptr);
  // The popup destroys itself once an item ran or the menu was dismissed.
  g_signal_connect(popup, "deactivate", G_CALLBACK(+[](GtkMenuShell* shell, gpointer) {
                     // GTK deactivates the menu before it activates the chosen item. Destroying
                     // the popup right here would take the item and its handler away before the
                     // click ran, so it waits until the main loop is idle.
                     g_idle_add(
                         [](gpointer w) -> gboolean {
                           gtk_widget_destroy(GTK_WIDGET(w));
                           return G_SOURCE_REMOVE;
                         },
                         shell);
                   }),
                   nullptr);
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.gtk_window()));
  // This is a copy owned by the caller, so both paths below free it.
  GdkEvent* current = gtk_get_current_event();
  if (!position && current) {
    gtk_menu_popup_at_pointer(GTK_MENU(popup), current);
    gdk_event_free(current);
    return;
  }
  if (current) gdk_event_free(current);
  // A request that came from no input event (the usual case: the page asked through the loop)
  // opens at the given point or where the pointer is now.
  GdkRectangle at{0, 0, 1, 1};
  if (position) {
    const auto p = context_menu_point(*position, window.scale_factor());
    // GDK expects its own window units, not physical pixels, so the point is divided by GDK's
    // integer scale. At scale 2 a logical 100 becomes 200 physical pixels and then 100 again; an
    // odd 301 is cut to 150.
    const int gdk_scale = gdk ? gdk_window_get_scale_factor(gdk) : 1;
    at.x = p.x / gdk_scale;
    at.y = p.y / gdk_scale;
  } else if (gdk) {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_window_get_display(gdk));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    // Gives the pointer position relative to this window, which is what the popup call below
    // expects. Without a seat or pointer the rectangle stays at the window's top-left corner.
    if (pointer) gdk_window_get_device_position(gdk, pointer, &at.x, &at.y, nullptr);
  }
  if (!gdk) {
    ostrel::log::warn(kMenuLogTarget, "the window of the context menu is not shown; the menu is not opened");
    // The popup was never shown, so "deactivate" will not come to clean it up and it is destroyed
    // here.
    gtk_widget_destroy(popup);
    return;
  }
  gtk_menu_popup_at_rect(GTK_MENU(popup), gdk, &at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
}

}  // namespace ostrel::menu
