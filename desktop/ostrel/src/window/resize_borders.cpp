/*
 * Turns a primary-button press near the edge of a GTK window into a resize drag run by the window
 * system. Installing hooks a press gesture and a state handler to the window, both calling back
 * with a raw pointer to the same object. The state handler keeps the maximised flag current; the
 * press handler passes root coordinates on to be classified as an edge, and claims or denies the
 * gesture by the answer. The object must be destroyed while its window is still alive, because its
 * destructor disconnects from that window.
 */
#include "window/resize_borders.hpp"

#include <gtk/gtk.h>

namespace ostrel::window {

namespace {
constexpr const char* kInstalledKey = "ostrel-resize-borders";
}

// Each side sets one bit: left 1, right 2, top 4, bottom 8. In an 800 x 600 window with a band of
// 8, the point (3, 597) is left (3 < 8) and bottom (597 >= 592), so 1 + 8 = 9 gives BottomLeft. A
// window narrower than two bands can set opposite bits: at width 12, x = 6 is both left and right,
// code 3, which falls to Ambiguous.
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
  // Presses are looked at on their way down to the page (the capture phase), before the page
  // takes them; one in a band is claimed and starts the drag, others go on.
  static void on_pressed(GtkGestureMultiPress* gesture, gint, gdouble, gdouble, gpointer data) {
    auto* self = static_cast<ResizeBorders*>(data);
    // Root coordinates are read from the raw event because its own x and y are relative to the GDK
    // window that received it, which may be a child.
    const GdkEvent* event = gtk_gesture_get_last_event(GTK_GESTURE(gesture),
                                                       gtk_gesture_get_last_updated_sequence(GTK_GESTURE(gesture)));
    double x_root = 0, y_root = 0;
    guint button = 0;
    // The checks run in this order because press() needs the values the earlier ones fill in. An
    // event without a position or a button is denied like a press outside the bands.
    if (!event || !gdk_event_get_root_coords(event, &x_root, &y_root) || !gdk_event_get_button(event, &button) ||
        !self->press(int(button), x_root, y_root, gdk_event_get_time(event))) {
      gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_DENIED);
      return;
    }
    gtk_gesture_set_state(GTK_GESTURE(gesture), GTK_EVENT_SEQUENCE_CLAIMED);
  }
  static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<ResizeBorders*>(data);
    // Fullscreen counts as maximised here, so either state turns the bands off. Returning FALSE
    // lets the window's other state handlers run.
    self->maximized_ = event->new_window_state & (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN);
    return FALSE;
  }
};

std::unique_ptr<ResizeBorders> ResizeBorders::install(GtkWindow* window) {
  // The stored pointer serves only as a mark that the window has its bands; a second set of
  // handlers would compete for the same press.
  if (g_object_get_data(G_OBJECT(window), kInstalledKey)) return nullptr;
  std::unique_ptr<ResizeBorders> self(new ResizeBorders(window));
  GtkGesture* gesture = gtk_gesture_multi_press_new(GTK_WIDGET(window));
  gtk_gesture_single_set_button(GTK_GESTURE_SINGLE(gesture), 1);
  gtk_event_controller_set_propagation_phase(GTK_EVENT_CONTROLLER(gesture), GTK_PHASE_CAPTURE);
  g_signal_connect(gesture, "pressed", G_CALLBACK(ResizeBorderSignals::on_pressed), self.get());
  // The new gesture's reference belongs to this object, not to the widget, and is released in the
  // destructor.
  self->gesture_ = gesture;
  self->state_handler_ =
      g_signal_connect(window, "window-state-event", G_CALLBACK(ResizeBorderSignals::on_state), self.get());
  g_object_set_data(G_OBJECT(window), kInstalledKey, self.get());
  return self;
}

// Both handlers hold a raw pointer to this object, so they must be gone before its memory is.
// Clearing the mark lets install() succeed on the window again.
ResizeBorders::~ResizeBorders() {
  if (state_handler_) g_signal_handler_disconnect(window_, state_handler_);
  if (gesture_) {
    g_signal_handlers_disconnect_by_data(gesture_, this);
    g_object_unref(G_OBJECT(gesture_));
  }
  g_object_set_data(G_OBJECT(window_), kInstalledKey, nullptr);
}

bool ResizeBorders::shown() const { return !maximized_; }

bool ResizeBorders::press(int button, double x_root, double y_root, uint32_t time) {
  // The button is tested again although the gesture filters it, since press() is public.
  // Resizability is asked for at each press, so a later change of it takes effect at once.
  if (button != 1 || maximized_ || !gtk_window_get_resizable(window_)) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  // A window that is not yet realised has no GDK window and so no origin to measure from.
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
    // Both None and Ambiguous end here, leaving the press to the page.
    default: return false;
  }
  gtk_window_begin_resize_drag(window_, edge, button, int(x_root), int(y_root), time);
  return true;
}

}  // namespace ostrel::window
