#include "window/file_drops.hpp"

#include <gtk/gtk.h>

#include <string_view>

#include "ostrel/native_window/window.hpp"

namespace ostrel::window {

namespace {

GdkAtom uri_list_atom() { return gdk_atom_intern_static_string("text/uri-list"); }

bool offers_uri_list(GdkDragContext* context) {
  for (GList* t = gdk_drag_context_list_targets(context); t; t = t->next) {
    if (GDK_POINTER_TO_ATOM(t->data) == uri_list_atom()) return true;
  }
  return false;
}

}  // namespace

struct FileDropSignals {
  static void position(FileDrops* d, int x, int y) {
    const int scale = gtk_widget_get_scale_factor(d->view_);
    d->x_ = double(x) * scale;
    d->y_ = double(y) * scale;
  }

  static gboolean motion(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* d = static_cast<FileDrops*>(data);
    if (context != d->context_) {
      // Drags of the application's own widgets (the page's in-page drags among them) and drags
      // without a file list stay the view's.
      if (gtk_drag_get_source_widget(context) != nullptr || !offers_uri_list(context)) return FALSE;
      d->begin(context, time);
    } else if (!d->over_) {
      // Back over the view after a leave that has not been settled yet.
      d->over_ = true;
    }
    position(d, x, y);
    // Until the file list is known the source waits for the answer that comes with it.
    if (d->valid_) {
      if (*d->valid_) d->sink_(drag_event::Over{d->x_, d->y_});
      gdk_drag_status(context, *d->valid_ ? GDK_ACTION_COPY : GdkDragAction(0), time);
    }
    return TRUE;
  }

  static void data_received(GtkWidget* widget, GdkDragContext* context, gint, gint, GtkSelectionData* selection, guint,
                            guint time, gpointer data) {
    auto* d = static_cast<FileDrops*>(data);
    if (context != d->context_) return;
    g_signal_stop_emission_by_name(widget, "drag-data-received");
    if (d->valid_) return;  // a repeated answer
    const guchar* bytes = gtk_selection_data_get_data(selection);
    const gint length = gtk_selection_data_get_length(selection);
    std::vector<std::filesystem::path> paths;
    if (bytes && length > 0) {
      paths = native_window::paths_from_uri_list(
          std::string_view(reinterpret_cast<const char*>(bytes), std::size_t(length)));
    }
    d->valid_ = !paths.empty();
    d->paths_ = std::move(paths);
    if (d->drop_waiting_) {
      if (*d->valid_) d->sink_(drag_event::Drop{d->paths_, d->x_, d->y_});
      gtk_drag_finish(context, *d->valid_, FALSE, time);
      d->end();
      return;
    }
    if (*d->valid_) {
      d->sink_(drag_event::Enter{d->paths_, d->x_, d->y_});
      // The pointer may have gone in the meantime; its leave is settled at idle.
      if (!d->over_) return;
    }
    gdk_drag_status(context, *d->valid_ ? GDK_ACTION_COPY : GdkDragAction(0), time);
  }

  static void leave(GtkWidget* widget, GdkDragContext* context, guint, gpointer data) {
    auto* d = static_cast<FileDrops*>(data);
    if (context != d->context_) return;
    g_signal_stop_emission_by_name(widget, "drag-leave");
    d->over_ = false;
    // GTK sends a leave right before the drop, in the same dispatch: whether the drag left is
    // known once the dispatch is over.
    if (d->leave_source_) return;
    d->leave_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          auto* self = static_cast<FileDrops*>(p);
          self->leave_source_ = 0;
          if (!self->context_ || self->over_ || self->drop_waiting_) return G_SOURCE_REMOVE;
          if (self->valid_.value_or(false)) self->sink_(drag_event::Leave{});
          self->end();
          return G_SOURCE_REMOVE;
        },
        d, nullptr);
  }

  static gboolean drop(GtkWidget*, GdkDragContext* context, gint x, gint y, guint time, gpointer data) {
    auto* d = static_cast<FileDrops*>(data);
    if (context != d->context_) return FALSE;
    d->over_ = false;
    position(d, x, y);
    if (!d->valid_) {
      // The file list asked for when the drag came in finishes the drop when it arrives.
      d->drop_waiting_ = true;
      return TRUE;
    }
    if (*d->valid_) d->sink_(drag_event::Drop{d->paths_, d->x_, d->y_});
    gtk_drag_finish(context, *d->valid_, FALSE, time);
    d->end();
    return TRUE;
  }
};

std::unique_ptr<FileDrops> FileDrops::install(GtkWidget* view, Sink sink) {
  auto drops = std::unique_ptr<FileDrops>(new FileDrops(view, std::move(sink)));
  // Connected before the view's own handlers run: a taken drag stops the emission there.
  drops->handlers_[0] = g_signal_connect(view, "drag-motion", G_CALLBACK(FileDropSignals::motion), drops.get());
  drops->handlers_[1] =
      g_signal_connect(view, "drag-data-received", G_CALLBACK(FileDropSignals::data_received), drops.get());
  drops->handlers_[2] = g_signal_connect(view, "drag-leave", G_CALLBACK(FileDropSignals::leave), drops.get());
  drops->handlers_[3] = g_signal_connect(view, "drag-drop", G_CALLBACK(FileDropSignals::drop), drops.get());
  return drops;
}

FileDrops::~FileDrops() {
  for (unsigned long handler : handlers_) {
    if (handler) g_signal_handler_disconnect(view_, handler);
  }
  if (leave_source_) g_source_remove(leave_source_);
  if (context_) g_object_unref(context_);
}

void FileDrops::begin(GdkDragContext* context, unsigned time) {
  end();
  context_ = GDK_DRAG_CONTEXT(g_object_ref(context));
  over_ = true;
  gtk_drag_get_data(view_, context, uri_list_atom(), time);
}

void FileDrops::end() {
  if (context_) g_object_unref(context_);
  context_ = nullptr;
  over_ = false;
  drop_waiting_ = false;
  valid_.reset();
  paths_.clear();
}

}  // namespace ostrel::window
