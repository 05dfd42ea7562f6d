// The CLIPBOARD selection between two X clients of a private Xvfb server.
#include <gtest/gtest.h>

#include "ostrel/clipboard_x11/selection.hpp"
#include "../../../media/ostrel-capture/tests/xvfb.hpp"

namespace ostrel::clipboard_x11 {
namespace {

using K = SelectionError::Kind;

TEST(X11Selection, TextAndPrivateFormatBetweenTwoClients) {
  OSTREL_START_XVFB(server);
  auto a = X11Selection::open();
  auto b = X11Selection::open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*b)->get(std::nullopt).error().kind, K::ContentNotAvailable);  // nobody owns it

  SelectionContents contents;
  contents.text = "héllo";
  contents.data["application/com.ostrel.clipboard"] = std::string("{\"k\":1}\0z", 9);
  ASSERT_TRUE((*a)->set(contents));
  EXPECT_TRUE((*a)->owned());
  EXPECT_EQ((*b)->get(std::nullopt).value(), "héllo");
  EXPECT_EQ((*b)->get("application/com.ostrel.clipboard").value(), std::string("{\"k\":1}\0z", 9));
  EXPECT_EQ((*b)->get("image/png").error().kind, K::ContentNotAvailable);

  // b copies: a loses the selection and reads b's text from b.
  SelectionContents other;
  other.text = "from b";
  ASSERT_TRUE((*b)->set(other));
  EXPECT_EQ((*a)->get(std::nullopt).value(), "from b");
  EXPECT_FALSE((*a)->owned());
  EXPECT_EQ((*a)->get("application/com.ostrel.clipboard").error().kind, K::ContentNotAvailable);
}

TEST(X11Selection, AnOwnerThatDoesNotAnswerIsOccupied) {
  OSTREL_START_XVFB(server);
  // A client that takes the selection and never serves requests.
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 9, "CLIPBOARD"), nullptr);
  xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  auto reader = X11Selection::open();
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->get(std::nullopt, std::chrono::milliseconds(50)).error().kind, K::ClipboardOccupied);
  xcb_disconnect(c);
  EXPECT_EQ(X11Selection::open(":999").error().kind, K::ClipboardNotSupported);
}

}  // namespace
}  // namespace ostrel::clipboard_x11
