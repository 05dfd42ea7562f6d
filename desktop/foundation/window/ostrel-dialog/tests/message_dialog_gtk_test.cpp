// The GTK message dialog under Xvfb: Enter answers the default button, Escape answers Cancel.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <functional>
#include <thread>

#include "ostrel/dialog/file_dialog_gtk.hpp"
#include "ostrel/dialog/message_dialog_gtk.hpp"
#include "x_session.hpp"

namespace nw = ostrel::native_window;
namespace od = ostrel::dialog;

namespace message_dialog_gtk_test {

// The loop's user event: it carries the dialog's answer from the future's completion callback back
// into the `run` callback, which stores it and ends the loop.
struct Answered {
  od::MessageBoxAnswer answer;
};
[[maybe_unused]] std::string debug_text(const Answered&) { return "Answered"; }

using Answer = std::function<void(GtkDialog*, nw::testing::Input&)>;

// Shows the dialog, waits for it to be mapped, gives it the focus, lets `answer` act on it as a
// user would, and returns the answer the future completes with.
od::MessageBoxAnswer answer_with(od::MessageDialog d, Answer answer) {
  nw::testing::Input input;
  auto loop = nw::EventLoop<Answered>::create({.any_thread = true});
  EXPECT_TRUE(loop);
  auto proxy = (*loop)->create_proxy();
  // The map handler is a captureless lambda turned into a C callback, so all it needs must travel
  // through the one `gpointer`. This object stays on the stack for the whole of `run`.
  struct Typing {
    nw::testing::Input* input;
    Answer answer;
  } typing{&input, std::move(answer)};
  od::MessageBoxAnswer got = od::MessageBoxAnswer::Yes;
  bool shown = false;
  (*loop)->run([&](nw::Event<Answered> e, const nw::EventLoopTarget& target, nw::LoopControl& c) {
    // Set on every event so the loop sleeps between events; the `Exit` further down overrides it
    // once an answer has arrived.
    c = nw::control::Wait{};
    // The callback runs once per event, but only the first may open a dialog.
    if (!shown) {
      shown = true;
      // This runs on the loop's own thread, where the executor works inline, so the dialog already
      // exists when the toplevels are listed just below.
      auto future = od::show_message_dialog(target.executor(), d);
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        if (!GTK_IS_MESSAGE_DIALOG(l->data)) continue;
        // Input waits for the map event because an unmapped window can take neither focus nor a
        // click.
        g_signal_connect(l->data, "map-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer p) -> gboolean {
                           auto* t = static_cast<Typing*>(p);
                           gdk_window_focus(gtk_widget_get_window(w), GDK_CURRENT_TIME);
                           // The focus request has reached the server before the key does.
                           gdk_display_sync(gtk_widget_get_display(w));
                           t->answer(GTK_DIALOG(w), *t->input);
                           // FALSE lets the event go on to GTK's other handlers.
                           return FALSE;
                         }),
                         &typing);
      }
      // Frees only the list cells; the windows still belong to GTK.
      g_list_free(tops);
      // The answer goes through the proxy as an event, so `got` is written and the loop ended from
      // inside the `run` callback.
      future.on_complete([proxy](const od::MessageBoxAnswer& a) { (void)proxy.send(Answered{a}); });
    }
    if (auto* u = std::get_if<nw::event::User<Answered>>(&e.value)) {
      got = u->value.answer;
      c = nw::control::Exit{0};
    }
  });
  return got;
}

// The keysym is turned into a keycode when the dialog is up, so the keyboard layout must be set
// before this is called.
od::MessageBoxAnswer answer_with_key(od::MessageDialog d, unsigned long keysym) {
  return answer_with(std::move(d), [keysym](GtkDialog*, nw::testing::Input& in) { in.tap(in.keycode(keysym)); });
}

// Clicks the dialog's button of `response` with the pointer; it must carry `label`.
od::MessageBoxAnswer answer_with_click(od::MessageDialog d, GtkResponseType response, std::string label) {
  return answer_with(std::move(d), [response, label](GtkDialog* dialog, nw::testing::Input& in) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(dialog, response);
    ASSERT_NE(button, nullptr) << "no button answers " << int(response);
    // GTK returns the label with its mnemonic underscore, hence "_OK" rather than "OK" in the
    // rows.
    EXPECT_EQ(gtk_button_get_label(GTK_BUTTON(button)), label);
    int ox = 0, oy = 0, bx = 0, by = 0;
    // The click point is the window's root position, plus the button's offset in the dialog, plus
    // half the button's size. With origin (100, 50), offset (20, 80) and size 60x30 the pointer
    // goes to (150, 145).
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(dialog)), &ox, &oy);
    gtk_widget_translate_coordinates(button, GTK_WIDGET(dialog), 0, 0, &bx, &by);
    GtkAllocation a;
    gtk_widget_get_allocation(button, &a);
    in.move(ox + bx + a.width / 2, oy + by + a.height / 2);
    in.click(1);
  });
}

TEST(GtkMessageDialog, EachButtonGivesItsAnswer) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  using B = od::MessageBoxButtons;
  using A = od::MessageBoxAnswer;
  struct Row {
    B buttons;
    GtkResponseType response;
    const char* label;
    A answer;
  };
  const Row rows[] = {
      {B::Ok, GTK_RESPONSE_OK, "_OK", A::Ok},
      {B::OkCancel, GTK_RESPONSE_OK, "_OK", A::Ok},
      {B::OkCancel, GTK_RESPONSE_CANCEL, "_Cancel", A::Cancel},
      {B::YesNo, GTK_RESPONSE_YES, "_Yes", A::Yes},
      {B::YesNo, GTK_RESPONSE_NO, "_No", A::No},
      {B::YesNoCancel, GTK_RESPONSE_YES, "_Yes", A::Yes},
      {B::YesNoCancel, GTK_RESPONSE_NO, "_No", A::No},
      {B::YesNoCancel, GTK_RESPONSE_CANCEL, "_Cancel", A::Cancel},
  };
  for (const auto& r : rows) {
    // Names the failing row, since all rows share the same assertions.
    SCOPED_TRACE(std::string(r.label) + " of buttons " + std::to_string(int(r.buttons)));
    EXPECT_EQ(answer_with_click(od::MessageDialog{}
                                    .set_title("Discard the take? \xF0\x9F\x8E\xAC")
                                    .set_description("It has not been saved.")
                                    .set_level(od::MessageBoxLevel::Warning)
                                    .set_buttons(r.buttons),
                                r.response, r.label),
              r.answer);
  }
}

// The first dialog sets no buttons, so Enter also checks that the default set answers Ok. The
// second has both No and Cancel, which shows that Escape picks Cancel.
TEST(GtkMessageDialog, EnterAnswersTheDefaultButtonAndEscapeCancels) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  ASSERT_TRUE(x->set_layout("us"));
  EXPECT_EQ(answer_with_key(od::MessageDialog{}.set_title("Saved"), XK_Return), od::MessageBoxAnswer::Ok);
  EXPECT_EQ(answer_with_key(od::MessageDialog{}.set_title("Stop?").set_buttons(od::MessageBoxButtons::YesNoCancel),
                            XK_Escape),
            od::MessageBoxAnswer::Cancel);
}

}  // namespace message_dialog_gtk_test

namespace message_dialog_gtk_test {

// Dialogs asked for once the loop is gone are no fault: each answers at once as if cancelled.
TEST(GtkDialogs, AskedForAfterTheLoopEndedAnswerNothingChosen) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  // Declared outside the inner block so that the executor outlives the loop, which is destroyed at
  // the closing brace.
  std::optional<nw::LoopThreadExecutor> executor;
  {
    auto loop = nw::EventLoop<Answered>::create({.any_thread = true});
    ASSERT_TRUE(loop);
    executor = (*loop)->target().executor();
  }
  // Filled on the other thread and read here without a lock; the `join` orders the writes before
  // the reads.
  std::optional<od::DialogFuture<od::PathAnswer>> file;
  std::optional<od::DialogFuture<od::MessageBoxAnswer>> message;
  // From another thread: on the loop's own thread the executor would run them inline.
  std::thread([&] {
    file = od::file_dialog_pick_file(*executor, od::FileDialog{}.set_title("Open"));
    message = od::show_message_dialog(*executor, od::MessageDialog{}.set_buttons(od::MessageBoxButtons::YesNo));
  }).join();
  ASSERT_TRUE(file->ready());
  // The zero timeout means nothing is waited for. The expected value is wrapped explicitly, so an
  // empty answer is told apart from a timeout, which would give an empty optional.
  EXPECT_EQ(file->wait_for(std::chrono::milliseconds(0)), std::optional<od::PathAnswer>(od::PathAnswer{}));
  ASSERT_TRUE(message->ready());
  // The dialog offers only Yes and No, yet the answer is Cancel, because no button was chosen.
  EXPECT_EQ(message->wait_for(std::chrono::milliseconds(0)), od::MessageBoxAnswer::Cancel);
}

}  // namespace message_dialog_gtk_test
