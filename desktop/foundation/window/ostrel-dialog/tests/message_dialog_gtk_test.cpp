// The GTK message dialog under Xvfb: Enter answers the default button, Escape answers Cancel.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "ostrel/dialog/message_dialog_gtk.hpp"
#include "x_session.hpp"

namespace nw = ostrel::native_window;
namespace od = ostrel::dialog;

namespace message_dialog_gtk_test {

struct Answered {
  od::MessageBoxAnswer answer;
};
[[maybe_unused]] std::string debug_text(const Answered&) { return "Answered"; }

// Shows the dialog, waits for it to be mapped, gives it the focus, types `keysym`, and returns
// the answer the future completes with.
od::MessageBoxAnswer answer_with_key(od::MessageDialog d, unsigned long keysym) {
  nw::testing::Input input;
  auto loop = nw::EventLoop<Answered>::create({.any_thread = true});
  EXPECT_TRUE(loop);
  auto proxy = (*loop)->create_proxy();
  struct Typing {
    nw::testing::Input* input;
    unsigned long keysym;
  } typing{&input, keysym};
  od::MessageBoxAnswer got = od::MessageBoxAnswer::Yes;
  bool shown = false;
  (*loop)->run([&](nw::Event<Answered> e, const nw::EventLoopTarget& target, nw::LoopControl& c) {
    c = nw::control::Wait{};
    if (!shown) {
      shown = true;
      auto future = od::show_message_dialog(target.executor(), d);
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
        g_signal_connect(l->data, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                           auto* t = static_cast<Typing*>(p);
                           gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                           // The focus request has reached the server before the key does.
                           gdk_display_sync(gtk_widget_get_display(w));
                           t->input->tap(t->input->keycode(t->keysym));
                           return FALSE;
                         }),
                         &typing);
      }
      g_list_free(tops);
      future.on_complete([proxy](const od::MessageBoxAnswer& a) { (void)proxy.send(Answered{a}); });
    }
    if (auto* u = std::get_if<nw::event::User<Answered>>(&e.value)) {
      got = u->value.answer;
      c = nw::control::Exit{0};
    }
  });
  return got;
}

TEST(GtkMessageDialog, EnterAnswersTheDefaultButtonAndEscapeCancels) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  ASSERT_TRUE(x->set_layout("us"));
  EXPECT_EQ(answer_with_key(od::MessageDialog{}.set_title("Saved"), XK_Return), od::MessageBoxAnswer::Ok);
  EXPECT_EQ(answer_with_key(od::MessageDialog{}.set_title("Stop?").set_buttons(od::MessageBoxButtons::YesNoCancel),
                            XK_Escape),
            od::MessageBoxAnswer::Cancel);
}

}  // namespace message_dialog_gtk_test
