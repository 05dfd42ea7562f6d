// GTK menus under Xvfb: a menu-bar item clicked through XTest sends its MenuEvent, its
// accelerator sends it too, a check item flips before its event is sent, and a context menu's
// entry with the same id sends an event that names the context menu, not the bar. A helper thread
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

// A popup menu's window, once mapped: its first item is clicked through XTest.
gboolean click_first_popup_item(GtkWidget* top, GdkEvent*, gpointer in) {
  GtkWidget* menu = gtk_bin_get_child(GTK_BIN(top));
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  GtkWidget* item = GTK_WIDGET(items->data);
  g_list_free(items);
  int ox = 0, oy = 0, ix = 0, iy = 0;
  gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
  gtk_widget_translate_coordinates(item, top, 0, 0, &ix, &iy);
  GtkAllocation a;
  gtk_widget_get_allocation(item, &a);
  auto* input = static_cast<nw::testing::Input*>(in);
  input->move(ox + ix + a.width / 2, oy + iy + a.height / 2);
  input->click(1);
  return FALSE;
}

TEST(ContextMenuPoint, LogicalPointsScaleAndRoundPhysicalOnesStay) {
  EXPECT_EQ(om::context_menu_point({nw::PixelPosition<int32_t>{10, -3}}, 1.5), (nw::PixelPosition<int32_t>{10, -3}));
  EXPECT_EQ(om::context_menu_point({om::LogicalPoint{10.5, 20}}, 1.5), (nw::PixelPosition<int32_t>{16, 30}));
  EXPECT_EQ(om::context_menu_point({om::LogicalPoint{-1.5, 0.25}}, 1.0), (nw::PixelPosition<int32_t>{-2, 0}));
  EXPECT_EQ(om::context_menu_point({om::LogicalPoint{3e9, 0}}, 1.0), (nw::PixelPosition<int32_t>{2147483647, 0}));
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
  om::Menu context = om::menu_new();
  ASSERT_TRUE(context.append(om::menu_item_new("Save frame", true, std::nullopt, om::MenuId{"save"})));
  auto bar = om::MenuBar::attach(w, menu, om::default_predefined_actions(w, nullptr));
  ASSERT_TRUE(bar);
  EXPECT_FALSE(om::MenuBar::attach(w, menu, {}));  // attached once only

  auto proxy = (*loop)->create_proxy();
  std::thread waiter([proxy] {
    for (int i = 0; i < 4; ++i) {
      auto e = om::menu_event_receiver().recv(std::chrono::seconds(60));
      (void)proxy.send(Wake{e ? e->id.value + "@" + e->menu.value : "timeout"});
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
    } else if (step == 3) {
      step = 4;
      checked_when_sent = transcript->checked;
      // A context menu whose entry has the same id as the bar's: its click names its own menu.
      om::show_context_menu(w, context, om::default_predefined_actions(w, nullptr));
      // Its item is clicked once the popup is on screen.
      GList* tops = gtk_window_list_toplevels();
      for (GList* l = tops; l; l = l->next) {
        GtkWidget* top = GTK_WIDGET(l->data);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(top));
        if (!child || !GTK_IS_MENU(child) || !gtk_widget_get_visible(top)) continue;
        g_signal_connect(top, "map-event", G_CALLBACK(click_first_popup_item), &input);
      }
      g_list_free(tops);
    } else {
      c = nw::control::Exit{0};
    }
  });
  waiter.join();
  const std::string bar_id = menu.id().value, context_id = context.id().value;
  EXPECT_NE(bar_id, context_id);
  EXPECT_EQ(got, (std::vector<std::string>{"save@" + bar_id, "save@" + bar_id, "transcript@" + bar_id,
                                           "save@" + context_id}));
  EXPECT_TRUE(checked_when_sent);
  bar->reset();
  window->reset();
}

}  // namespace menu_gtk_test
