// The predefined editing entries on a real WebKitGTK page under Xvfb: Select All and Copy put the
// focused field's text on the clipboard, Cut empties the field, Paste puts the text back. They
// act through WebKit's editing commands, so the page edits itself (no key is synthesised).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ostrel/menu/menu_gtk.hpp"
#include "x_session.hpp"

namespace nw = ostrel::native_window;
namespace om = ostrel::menu;

namespace menu_webkit_test {

struct NoRequest {};
[[maybe_unused]] std::string debug_text(const NoRequest&) { return "NoRequest"; }

// Runs the main context until `done` holds; the limit is a failure guard only.
bool run_until(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, TRUE);
  }
  return true;
}

// The page's answer to a script, as text.
std::optional<std::string> evaluate(WebKitWebView* view, const char* script) {
  struct Result {
    bool done = false;
    std::optional<std::string> text;
  } result;
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* r, gpointer data) {
        auto* out = static_cast<Result*>(data);
        out->done = true;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), r, nullptr);
        if (!value) return;
        char* s = jsc_value_to_string(value);
        out->text = s ? s : "";
        g_free(s);
        g_object_unref(value);
      },
      &result);
  if (!run_until([&] { return result.done; })) return std::nullopt;
  return result.text;
}

// Waits until the clipboard holds `expected` (each look is one request to the owner).
bool clipboard_holds(const std::string& expected) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  struct Look {
    bool pending = false;
    bool matched = false;
    std::string expected;
  } look{false, false, expected};
  return run_until([&] {
    if (look.matched) return true;
    if (!look.pending) {
      look.pending = true;
      gtk_clipboard_request_text(
          clipboard,
          [](GtkClipboard*, const gchar* text, gpointer data) {
            auto* l = static_cast<Look*>(data);
            l->pending = false;
            l->matched = text && l->expected == text;
          },
          &look);
    }
    return false;
  });
}

TEST(PredefinedEditing, CopyCutPasteAndSelectAllEditTheFocusedPage) {
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  OSTREL_NATIVE_WINDOW_XVFB(x);
  auto loop = nw::EventLoop<NoRequest>::create({.any_thread = true});
  ASSERT_TRUE(loop);
  auto window =
      nw::NativeWindow::create((*loop)->target(), {.title = "page", .inner_size = nw::Size::physical(400, 300)});
  ASSERT_TRUE(window);
  auto& w = **window;
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  gtk_container_add(GTK_CONTAINER(w.content()), GTK_WIDGET(view));
  gtk_widget_show(GTK_WIDGET(view));
  bool loaded = false;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer done) {
                     if (e == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(done) = true;
                   }),
                   &loaded);
  webkit_web_view_load_html(view, "<!doctype html><input id=t value='take one'>", "http://localhost/");
  ASSERT_TRUE(run_until([&] { return loaded; }));
  w.focus();
  ASSERT_TRUE(run_until([&] { return gtk_window_is_active(w.gtk_window()) != FALSE; }));
  gtk_widget_grab_focus(GTK_WIDGET(view));
  ASSERT_EQ(evaluate(view, "document.getElementById('t').focus(); document.activeElement.id"), "t");
  ASSERT_EQ(gtk_window_get_focus(w.gtk_window()), GTK_WIDGET(view));

  const om::PredefinedActions actions = om::default_predefined_actions(w, nullptr);
  actions.editing_command(om::PredefinedRole::SelectAll);
  actions.editing_command(om::PredefinedRole::Copy);
  EXPECT_TRUE(clipboard_holds("take one"));
  // Replace the clipboard with other text, so that the cut's copy is seen arriving.
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "other", -1);
  actions.editing_command(om::PredefinedRole::SelectAll);
  actions.editing_command(om::PredefinedRole::Cut);
  EXPECT_TRUE(clipboard_holds("take one"));
  EXPECT_EQ(evaluate(view, "document.getElementById('t').value"), "");
  actions.editing_command(om::PredefinedRole::Paste);
  EXPECT_EQ(evaluate(view, "document.getElementById('t').value"), "take one");
  window->reset();
}

}  // namespace menu_webkit_test
