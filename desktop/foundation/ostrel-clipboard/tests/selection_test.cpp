// The CLIPBOARD selection between two X clients of a private Xvfb server.
#include <gtest/gtest.h>
#include <poll.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ostrel/clipboard_x11/selection.hpp"
#include "../../../media/ostrel-capture/tests/xvfb.hpp"

namespace ostrel::clipboard_x11 {
namespace {

using K = SelectionError::Kind;

// The names of the targets the CLIPBOARD owner offers, read by a plain X client (the list is
// 32-bit atoms, which X11Selection::get does not read). Waits for the owner's answer.
std::vector<std::string> offered_targets() {
  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  auto intern = [c](std::string_view name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(name.size()), name.data()), nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  };
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                    XCB_COPY_FROM_PARENT, 0, nullptr);
  const xcb_atom_t property = intern("TEST_TARGETS");
  // The owner writes its list into `property` on `w` and then sends SelectionNotify, so the
  // property is read only after that event.
  xcb_convert_selection(c, w, intern("CLIPBOARD"), intern("TARGETS"), property, XCB_CURRENT_TIME);
  xcb_flush(c);
  std::vector<std::string> names;
  // Returns null when the connection breaks, which ends the loop with an empty list.
  while (xcb_generic_event_t* ev = xcb_wait_for_event(c)) {
    const bool notify = (ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
    std::free(ev);
    if (!notify) continue;
    auto* p = xcb_get_property_reply(c, xcb_get_property(c, 1, w, property, XCB_ATOM_ATOM, 0, 1024), nullptr);
    if (p) {
      const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(p));
      // The length is in bytes and an atom takes 4: a list of five atoms is 20 bytes long.
      for (int i = 0; i < xcb_get_property_value_length(p) / 4; ++i) {
        auto* n = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, atoms[i]), nullptr);
        names.emplace_back(xcb_get_atom_name_name(n), size_t(xcb_get_atom_name_name_length(n)));
        std::free(n);
      }
      std::free(p);
    }
    break;
  }
  xcb_disconnect(c);
  return names;
}

// Follows the selection from nobody to `a` and then to `b`, checking at each stage what the other
// client can read.
TEST(X11Selection, TextAndPrivateFormatBetweenTwoClients) {
  OSTREL_START_XVFB(server);
  auto a = X11Selection::open();
  auto b = X11Selection::open();
  ASSERT_TRUE(a && b);
  EXPECT_EQ((*b)->get(std::nullopt).error().kind, K::ContentNotAvailable);  // nobody owns it

  SelectionContents contents;
  contents.text = "héllo";
  // The explicit length keeps the zero byte: 7 bytes of JSON, the zero and the "z" make 9. Built
  // from the bare literal, the string would end after 7, and the test would not show that data
  // passes through zero bytes.
  contents.data["application/com.ostrel.clipboard"] = std::string("{\"k\":1}\0z", 9);
  ASSERT_TRUE((*a)->set(contents));
  EXPECT_TRUE((*a)->owned());
  EXPECT_EQ((*b)->get(std::nullopt).value(), "héllo");
  EXPECT_EQ((*b)->get("application/com.ostrel.clipboard").value(), std::string("{\"k\":1}\0z", 9));
  // `a` has no entry of that name, so it answers with property None, which `get` reports as
  // ContentNotAvailable.
  EXPECT_EQ((*b)->get("image/png").error().kind, K::ContentNotAvailable);

  // b copies: a loses the selection and reads b's text from b.
  SelectionContents other;
  other.text = "from b";
  ASSERT_TRUE((*b)->set(other));
  // `get` first asks the server who the owner is, so `a` drops its stored "héllo" and turns to `b`
  // even if its SelectionClear has not been handled yet.
  EXPECT_EQ((*a)->get(std::nullopt).value(), "from b");
  EXPECT_FALSE((*a)->owned());
  // `b` offers text alone; an answer here would mean that the old contents of `a` were still in
  // use.
  EXPECT_EQ((*a)->get("application/com.ostrel.clipboard").error().kind, K::ContentNotAvailable);
}

TEST(X11Selection, TheMonitoringHintIsOfferedOnlyWhenExclusionIsAsked) {
  OSTREL_START_XVFB(server);
  auto a = X11Selection::open();
  auto b = X11Selection::open();
  ASSERT_TRUE(a && b);
  struct Case {
    bool exclude;
    bool text;
  };
  // The two cases without the hint stand first and last, so the last one also shows that a hint
  // from an earlier `set` does not linger. With both flags true the owner lists six targets:
  // TARGETS, three for text, the private format and the hint; with both false it lists two.
  for (const Case c : {Case{false, true}, Case{true, true}, Case{true, false}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "exclude " << c.exclude << " text " << c.text);
    SelectionContents contents;
    if (c.text) contents.text = "password";
    contents.data["application/com.ostrel.clipboard"] = "{}";
    contents.exclude_from_monitoring = c.exclude;
    ASSERT_TRUE((*a)->set(contents));
    const auto targets = offered_targets();
    const bool offered = std::find(targets.begin(), targets.end(), "x-kde-passwordManagerHint") != targets.end();
    EXPECT_EQ(offered, c.exclude);
    // Read by name like any other format, through the lookup in `data`.
    auto hint = (*b)->get("x-kde-passwordManagerHint");
    if (c.exclude) {
      EXPECT_EQ(hint.value(), "secret");
    } else {
      EXPECT_EQ(hint.error().kind, K::ContentNotAvailable);
    }
    // The contents themselves are offered either way.
    EXPECT_EQ((*b)->get("application/com.ostrel.clipboard").value(), "{}");
    EXPECT_EQ(std::find(targets.begin(), targets.end(), "UTF8_STRING") != targets.end(), c.text);
    if (c.text) {
      EXPECT_EQ((*b)->get(std::nullopt).value(), "password");
    }
  }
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
  // The server sends SelectionRequest to this client whatever its event mask; the events simply
  // stay unread.
  xcb_set_selection_owner(c, w, atom->atom, XCB_CURRENT_TIME);
  std::free(atom);
  // A round trip: its reply shows that the server has handled the claim above. Without it the
  // reader could still find no owner and report ContentNotAvailable.
  std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
  auto reader = X11Selection::open();
  ASSERT_TRUE(reader);
  // A short timeout, since this call has to wait it out in full.
  EXPECT_EQ((*reader)->get(std::nullopt, std::chrono::milliseconds(50)).error().kind, K::ClipboardOccupied);
  xcb_disconnect(c);
  // No server listens on this display, so `open` fails at the connection.
  EXPECT_EQ(X11Selection::open(":999").error().kind, K::ClipboardNotSupported);
}

}  // namespace
}  // namespace ostrel::clipboard_x11
