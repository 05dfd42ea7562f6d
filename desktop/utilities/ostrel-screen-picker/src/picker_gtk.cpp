// The picker windows on GTK 3 with WebKitGTK 4.1: one undecorated, always-on-top window per
// monitor covering it, each with a transparent web view of the embedded page.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <deque>
#include <memory>

#include "ostrel/log/log.hpp"
#include "ostrel/screen_picker/picker.hpp"

namespace ostrel::screen_picker {

namespace {

constexpr std::string_view kPickerGtkTarget = "ostrel_screen_picker::picker";

// Everything the GTK callbacks share. It lives on the stack of pick_with_webkit and the callbacks
// hold its address, so it must not move while signals or idle calls can still run.
struct Host {
  std::unique_ptr<PickerCore> core;
  std::vector<GtkWidget*> windows;
  // Kept in the same order as the windows added to the core, because push_state addresses a view
  // by that index.
  std::vector<WebKitWebView*> views;
  std::deque<std::pair<LoopEvent, std::string>> queue;
  bool quitting = false;

  void quit() {
    // A closed window and a cancel can both ask to quit; the flag lets one gtk_main_quit through.
    // It also makes the post callback refuse further events.
    if (!quitting) {
      quitting = true;
      gtk_main_quit();
    }
  }
};

// Loop events are handled on a later turn of the main loop, never inside a page's callback.
gboolean drain_loop_events(gpointer data) {
  auto* host = static_cast<Host*>(data);
  // Each post schedules its own idle call, but one call empties the whole queue, so later calls
  // may find nothing to do. Events behind the one that ended the picking stay unhandled.
  while (!host->queue.empty() && !host->quitting) {
    // Moved into locals because pop_front destroys the element.
    auto [event, message] = std::move(host->queue.front());
    host->queue.pop_front();
    if (host->core->handle_loop_event(event, message)) host->quit();
  }
  return G_SOURCE_REMOVE;
}

void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto* host = static_cast<Host*>(data);
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  // The page's sendEvent posts the result of JSON.stringify, so anything but a string did not come
  // through it.
  if (!jsc_value_is_string(value)) {
    log::error(kPickerGtkTarget, "Error parsing IPC message: the message is not a string");
    return;
  }
  // The text is a fresh allocation owned here. The core only gets a view of it, so it is freed
  // after the call.
  gchar* text = jsc_value_to_string(value);
  host->core->handle_ipc_message(text);
  g_free(text);
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // States pushed before the page existed may have gone to the blank document: push again.
  if (event == WEBKIT_LOAD_FINISHED) {
    // This pushes to all the views, not just the one that finished. As a push carries the whole
    // state, a repeat brings a page nothing it lacks.
    if (auto e = static_cast<Host*>(data)->core->push_state())
      log::error(kPickerGtkTarget, "Error processing IPC message: {}", *e);
  }
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* host = static_cast<Host*>(data);
  host->core->window_closed();
  host->quit();
  // TRUE stops GTK from destroying the window itself. The pointer stays in host.windows and is
  // destroyed once, after the main loop has ended.
  return TRUE;
}

}  // namespace

std::expected<std::optional<ScreenPickerSelection>, std::string> pick_with_webkit(ScreenPickerMode mode) {
  // gtk_init_check reports a missing display by returning false, where gtk_init would end the
  // process.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected(std::string("Failed to open the display"));
  GdkDisplay* display = gdk_display_get_default();
  const int monitors = display ? gdk_display_get_n_monitors(display) : 0;
  if (monitors <= 0) return std::unexpected(std::string("No monitor to pick on"));

  Host host;
  host.core = std::make_unique<PickerCore>(
      mode,
      [&host](LoopEvent e, std::string m) {
        // The core turns this false into its "event loop closed" error.
        if (host.quitting) return false;
        host.queue.emplace_back(e, std::move(m));
        g_idle_add(drain_loop_events, &host);
        return true;
      },
      [&host](size_t i, const std::string& script) {
        if (i >= host.views.size()) return true;  // registered but its view is not built yet
        // The script runs asynchronously and no callback is given, so the true below means it was
        // handed over, not that it succeeded.
        webkit_web_view_evaluate_javascript(host.views[i], script.c_str(), gssize(script.size()), nullptr, nullptr, nullptr,
                                            nullptr, nullptr);
        return true;
      });

  // Copied into a string because the loader needs NUL-terminated text, which a string_view doesn't
  // promise.
  const std::string html(page_html());
  for (int i = 0; i < monitors; ++i) {
    GdkMonitor* monitor = gdk_display_get_monitor(display, i);
    GdkRectangle geometry{};
    gdk_monitor_get_geometry(monitor, &geometry);
    const int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Ostrel Screen Picker");
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_widget_set_app_paintable(window, TRUE);
    // The visual must be set before the window is realized. Without an RGBA visual the window
    // keeps its default one and can't be see-through.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window))) gtk_widget_set_visual(window, rgba);
    g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &host);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The loop index is the window's id both here and in add_window below. The page sends it back
    // as window_id, and confirm looks the window up by it.
    const std::string script = init_script(i);
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    webkit_user_script_unref(user_script);
    // Connected before the handler is registered, so that no message can arrive without a
    // receiver.
    g_signal_connect(content, "script-message-received::picker", G_CALLBACK(on_message), &host);
    if (!webkit_user_content_manager_register_script_message_handler(content, "picker")) {
      return std::unexpected(std::string("Failed to register the page's message handler"));
    }
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    // The view holds its own reference to the manager, so the one from its creation is dropped.
    g_object_unref(content);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &clear);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &host);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), html.c_str(), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);

    gtk_window_move(GTK_WINDOW(window), geometry.x, geometry.y);
    gtk_window_set_default_size(GTK_WINDOW(window), geometry.width, geometry.height);
    host.windows.push_back(window);
    host.views.push_back(WEBKIT_WEB_VIEW(view));
    // GDK gives the geometry in application pixels, and the core gets it times the scale: a 1920
    // wide monitor at scale 2 is added as 3840. The model can be null or empty, and "screen" then
    // stands in as the display id.
    host.core->add_window({i, model && *model ? model : "screen", geometry.x * scale, geometry.y * scale,
                           uint32_t(geometry.width * scale), uint32_t(geometry.height * scale)});
    // Goes to the earlier views as well, so they learn of the monitor just added.
    if (auto e = host.core->push_state()) return std::unexpected(*e);
  }
  // Shown only after all monitors are set up, so a failure above returns before any window
  // appears.
  for (GtkWidget* w : host.windows) gtk_widget_show_all(w);
  if (!host.core->done()) gtk_main();
  // The pending events are run while host still exists: this lets the windows leave the screen
  // before the result is returned, and lets idle calls that hold its address finish.
  for (GtkWidget* w : host.windows) gtk_widget_destroy(w);
  while (gtk_events_pending()) gtk_main_iteration();
  return host.core->outcome();
}

}  // namespace ostrel::screen_picker

// The entry of the view module (loaded by pick_screen only in the picker process).
extern "C" __attribute__((visibility("default"))) void ostrel_screen_picker_view_run(
    ostrel::screen_picker::ViewRun* run) {
  // The outcome is written into the caller's request, so the entry needs no return value and keeps
  // a plain C signature for dlsym.
  run->outcome = ostrel::screen_picker::pick_with_webkit(run->mode);
}
