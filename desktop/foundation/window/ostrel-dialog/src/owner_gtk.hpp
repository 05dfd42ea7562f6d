#pragma once
// The GTK window of an owner named by its X11 window (a dialog's parent), or null (logged) when
// no window of this process has it.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdint>
#include <optional>
#include <string_view>

#include "ostrel/log/log.hpp"

namespace ostrel::dialog {

inline GtkWindow* dialog_owner(std::optional<intptr_t> parent, std::string_view log_target) {
  if (!parent) return nullptr;
  GtkWindow* found = nullptr;
  GList* tops = gtk_window_list_toplevels();
  for (GList* l = tops; l; l = l->next) {
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(l->data));
    if (gw && GDK_IS_X11_WINDOW(gw) && static_cast<intptr_t>(GDK_WINDOW_XID(gw)) == *parent) {
      found = GTK_WINDOW(l->data);
      break;
    }
  }
  g_list_free(tops);
  if (!found)
    ostrel::log::warn(log_target, "the owner window {} of the dialog is not ours; shown without owner", *parent);
  return found;
}

}  // namespace ostrel::dialog
