#include "window/resize_borders.hpp"

#include <gtk/gtk.h>

namespace ostrel::window {

namespace {
constexpr const char* kInstalledKey = "ostrel-resize-borders";
}

ResizeEdge resize_edge_of(double x, double y, double width, double height, double band) {
  const bool left = x < band, right = x >= width - band, top = y < band, bottom = y >= height - band;
  const int code = int(left) + 2 * int(right) + 4 * int(top) + 8 * int(bottom);
  switch (code) {
    case 0: return ResizeEdge::None;
    case 1: return ResizeEdge::Left;
    case 2: return ResizeEdge::Right;
    case 4: return ResizeEdge::Top;
    case 5: return ResizeEdge::TopLeft;
    case 6: return ResizeEdge::TopRight;
    case 8: return ResizeEdge::Bottom;
    case 9: return ResizeEdge::BottomLeft;
    case 10: return ResizeEdge::BottomRight;
    default: return ResizeEdge::Ambiguous;
  }
}

struct ResizeBorderSignals {
  static gboolean on_press(GtkWidget*, GdkEventButton* event, gpointer data) {
    if (event->type != GDK_BUTTON_PRESS) return FALSE;
    return static_cast<ResizeBorders*>(data)->press(int(event->button), event->x_root, event->y_root, event->time);
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<ResizeBorders*>(data);
    const bool maximized = event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    for (GtkWidget* strip : self->strips_) gtk_widget_set_visible(strip, !maximized);
    return FALSE;
  }
};

std::unique_ptr<ResizeBorders> ResizeBorders::install(GtkWindow* window, GtkOverlay* overlay) {
  if (g_object_get_data(G_OBJECT(window), kInstalledKey)) return nullptr;
  std::unique_ptr<ResizeBorders> self(new ResizeBorders(window));
  const int band = int(kResizeBand);
  const struct {
    GtkAlign h, v;
    int width, height;
  } layout[4] = {{GTK_ALIGN_FILL, GTK_ALIGN_START, -1, band},
                 {GTK_ALIGN_FILL, GTK_ALIGN_END, -1, band},
                 {GTK_ALIGN_START, GTK_ALIGN_FILL, band, -1},
                 {GTK_ALIGN_END, GTK_ALIGN_FILL, band, -1}};
  for (int i = 0; i < 4; ++i) {
    GtkWidget* strip = gtk_event_box_new();
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(strip), FALSE);
    gtk_widget_set_halign(strip, layout[i].h);
    gtk_widget_set_valign(strip, layout[i].v);
    gtk_widget_set_size_request(strip, layout[i].width, layout[i].height);
    gtk_widget_add_events(strip, GDK_BUTTON_PRESS_MASK);
    g_signal_connect(strip, "button-press-event", G_CALLBACK(ResizeBorderSignals::on_press), self.get());
    gtk_overlay_add_overlay(overlay, strip);
    gtk_widget_show(strip);
    self->strips_[i] = strip;
  }
  self->state_handler_ =
      g_signal_connect(window, "window-state-event", G_CALLBACK(ResizeBorderSignals::on_state), self.get());
  g_object_set_data(G_OBJECT(window), kInstalledKey, self.get());
  return self;
}

ResizeBorders::~ResizeBorders() {
  if (state_handler_) g_signal_handler_disconnect(window_, state_handler_);
  for (GtkWidget* strip : strips_) {
    if (strip) g_signal_handlers_disconnect_by_data(strip, this);
  }
  g_object_set_data(G_OBJECT(window_), kInstalledKey, nullptr);
}

bool ResizeBorders::shown() const { return strips_[0] && gtk_widget_get_visible(strips_[0]); }

bool ResizeBorders::press(int button, double x_root, double y_root, uint32_t time) {
  if (button != 1 || !gtk_window_get_resizable(window_)) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  if (!gdk) return false;
  int ox = 0, oy = 0;
  gdk_window_get_origin(gdk, &ox, &oy);
  const double width = gtk_widget_get_allocated_width(GTK_WIDGET(window_));
  const double height = gtk_widget_get_allocated_height(GTK_WIDGET(window_));
  GdkWindowEdge edge;
  switch (resize_edge_of(x_root - ox, y_root - oy, width, height, kResizeBand)) {
    case ResizeEdge::Left: edge = GDK_WINDOW_EDGE_WEST; break;
    case ResizeEdge::Right: edge = GDK_WINDOW_EDGE_EAST; break;
    case ResizeEdge::Top: edge = GDK_WINDOW_EDGE_NORTH; break;
    case ResizeEdge::TopLeft: edge = GDK_WINDOW_EDGE_NORTH_WEST; break;
    case ResizeEdge::TopRight: edge = GDK_WINDOW_EDGE_NORTH_EAST; break;
    case ResizeEdge::Bottom: edge = GDK_WINDOW_EDGE_SOUTH; break;
    case ResizeEdge::BottomLeft: edge = GDK_WINDOW_EDGE_SOUTH_WEST; break;
    case ResizeEdge::BottomRight: edge = GDK_WINDOW_EDGE_SOUTH_EAST; break;
    default: return false;
  }
  gtk_window_begin_resize_drag(window_, edge, button, int(x_root), int(y_root), time);
  return true;
}

}  // namespace ostrel::window
