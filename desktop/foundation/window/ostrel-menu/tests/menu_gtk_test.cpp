// GTK menus under Xvfb: a menu-bar item clicked through XTest sends its MenuEvent, its
// accelerator sends it too, and a check item flips before its event is sent. A helper thread
// waits on the menu channel and wakes the loop with a user event, so each step waits for the
// event it expects.
#include <X11/keysym.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <mutex>
#include <thread>

#include "ostrel/menu/menu_gtk.hpp"
#include "x_session.hpp"

namespace nw = ostrel::native_window;
namespace om = ostrel::menu;

namespace menu_gtk_test {

struct Wake {
  std::string id;
};
std::string debug_text(const Wake& w) { return "Wake(" + w.id + ")"; }

TEST(MenuMnemonics, AmpersandsBecomeGtkMnemonics) {
  EXPECT_EQ(om::gtk_mnemonic_label("&Copy"), "_Copy");
  EXPECT_EQ(om::gtk_mnemonic_label("Cu&t"), "Cu_t");
  EXPECT_EQ(om::gtk_mnemonic_label("Fish && Chips"), "Fish & Chips");
  EXPECT_EQ(om::gtk_mnemonic_label("snake_case"), "snake__case");
}

TEST(GtkMenuBar, ClicksAndAcceleratorsSendTheirMenuEvents) {
  OSTREL_NATIVE_WINDOW_XVFB(x);
  ASSERT_TRUE(x->set_layout("us"));
  nw::testing::Input input;
  ASSERT_TRUE(input.ok());
  while (om::menu_event_receiver().try_recv()) {
  }
  auto loop = nw::EventLoop<Wake>::create({.any_thread = true});
  ASSERT_TRUE(loop);
  auto window = nw::NativeWindow::create(
      (*loop)->target(), {.title = "menus", .inner_size = nw::Size::physical(400, 300),
                          .position = nw::PixelPosition<int32_t>{100, 100}});
  ASSERT_TRUE(window);
  auto& w = **window;
  g_signal_connect(w.gtk_window(), "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer d) -> gboolean {
                     static_cast<nw::NativeWindow*>(d)->focus();
                     return FALSE;
                   }),
                   &w);
  om::Menu menu = om::menu_new();
  auto save = om::menu_item_new("&Save", true, om::accelerator_new(om::kControl, om::AcceleratorCode::KeyS),
                                om::MenuId{"save"});
  auto transcript = om::check_menu_item_new("Transcript", true, false, std::nullopt, om::MenuId{"transcript"});
  ASSERT_TRUE(menu.append(save));
  ASSERT_TRUE(menu.append(transcript));
  auto bar = om::MenuBar::attach(w, menu, om::default_predefined_actions(w, nullptr));
  ASSERT_TRUE(bar);
  EXPECT_FALSE(om::MenuBar::attach(w, menu, {}));  // attached once only

  auto proxy = (*loop)->create_proxy();
  std::thread waiter([proxy] {
    for (int i = 0; i < 3; ++i) {
      auto e = om::menu_event_receiver().recv(std::chrono::seconds(60));
      (void)proxy.send(Wake{e ? e->id.value : "timeout"});
    }
  });

  auto click_item = [&](int index) {
    GList* items = gtk_container_get_children(GTK_CONTAINER((*bar)->widget()));
    GtkWidget* item = GTK_WIDGET(g_list_nth_data(items, guint(index)));
    g_list_free(items);
    int x0 = 0, y0 = 0, wx = 0, wy = 0;
    gtk_widget_translate_coordinates(item, GTK_WIDGET(w.gtk_window()), 0, 0, &x0, &y0);
    gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w.gtk_window())), &wx, &wy);
    GtkAllocation a;
    gtk_widget_get_allocation(item, &a);
    input.move(wx + x0 + a.width / 2, wy + y0 + a.height / 2);
    // A menu bar takes a release soon after the press as "open and stay open"; this click is a
    // slow one, its release processed by the server 600 ms after the press.
    input.button(1, true);
    XTestFakeButtonEvent(input.display(), 1, False, 600);
    XFlush(input.display());
  };

  std::vector<std::string> got;
  bool checked_when_sent = false;
  int step = 0;
  bool focused = false;
  // The bar has its real size once it is drawn.
  struct Drawn {
    nw::EventLoopProxy<Wake>* proxy;
    bool sent = false;
  } drawn{&proxy};
  g_signal_connect((*bar)->widget(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer d) -> gboolean {
                     auto* self = static_cast<Drawn*>(d);
                     if (!self->sent) {
                       self->sent = true;
                       (void)self->proxy->send(Wake{"drawn"});
                     }
                     return FALSE;
                   }),
                   &drawn);
  (*loop)->run([&](nw::Event<Wake> e, const nw::EventLoopTarget&, nw::LoopControl& c) {
    c = nw::control::Wait{};
    auto* wake = std::get_if<nw::event::User<Wake>>(&e.value);
    if (step == 0) {
      auto* we = std::get_if<nw::event::Window>(&e.value);
      auto* f = we ? std::get_if<nw::window_event::Focused>(&we->event) : nullptr;
      if (f && f->focused) focused = true;
      if (focused && drawn.sent && (f || (wake && wake->value.id == "drawn"))) {
        step = 1;
        click_item(0);
      }
      return;
    }
    if (!wake || wake->value.id == "drawn") return;
    got.push_back(wake->value.id);
    if (step == 1) {
      step = 2;
      input.key(input.keycode(XK_Control_L), true);
      input.tap(input.keycode(XK_s));
      input.key(input.keycode(XK_Control_L), false);
    } else if (step == 2) {
      step = 3;
      click_item(1);
    } else {
      checked_when_sent = transcript->checked;
      c = nw::control::Exit{0};
    }
  });
  waiter.join();
  EXPECT_EQ(got, (std::vector<std::string>{"save", "save", "transcript"}));
  EXPECT_TRUE(checked_when_sent);
  bar->reset();
  window->reset();
}

}  // namespace menu_gtk_test
