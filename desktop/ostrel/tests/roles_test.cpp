// The screen-picker and screen-overlay roles: the picker's answer line and status, the overlay's
// targets, request lines and slot.
#include <gtest/gtest.h>

#include <sstream>

#include "process/screen_overlay/screen_overlay.hpp"
#include "process/screen_picker/screen_picker.hpp"

namespace ostrel::process {
namespace {

namespace sp = ostrel::screen_picker;
using screen_overlay::ScreenOverlayProcessRequest;

// Drives two process roles through plain function calls: a picker outcome becomes one output line
// with an exit status, argument strings become an overlay target, and text lines become requests
// on a channel. The reader and the slot are the two senders on such a channel: the reader parses a
// stream and skips what it can't use, the slot passes on a single request and reports at once when
// it can't. The tests share no state.
TEST(ScreenPickerRole, AnswerLinesAndStatus) {
  using Outcome = std::expected<std::optional<sp::ScreenPickerSelection>, std::string>;
  auto canceled = screen_picker::picker_answer(Outcome(std::nullopt));
  EXPECT_EQ(canceled.line, "\"Canceled\"\n");
  EXPECT_EQ(canceled.status, 0);
  auto failed = screen_picker::picker_answer(Outcome(std::unexpected(std::string("UI Error: x"))));
  EXPECT_EQ(failed.line, "{\"Error\":\"UI Error: x\"}\n");
  // Only a failure gives status 1; a cancelled pick counts as a valid answer and ends with 0.
  EXPECT_EQ(failed.status, 1);
  sp::RegionSelection r;
  r.display_id = "screen";
  r.physical_width = 416;
  auto picked = screen_picker::picker_answer(Outcome(sp::ScreenPickerSelection{r}));
  EXPECT_EQ(picked.status, 0);
  // Searching backwards from position 0 can match only at the start, so this is a prefix test that
  // leaves the fields after display_id open.
  EXPECT_EQ(picked.line.rfind("{\"Success\":{\"Region\":{\"display_id\":\"screen\"", 0), 0u);
  EXPECT_EQ(picked.line.back(), '\n');
  EXPECT_EQ(screen_picker::run_screen_picker_process("Region"), 1);
}

TEST(ScreenOverlayRole, TargetsTable) {
  using namespace screen_overlay;
  // An id may carry a plus sign. Text, an empty string and 99999999999, which is above the 32-bit
  // maximum of 4294967295, still give a window target, with id 0.
  EXPECT_EQ(parse_overlay_target("window", "+158010", std::nullopt), (ScreenOverlayTarget{WindowTarget{158010}}));
  EXPECT_EQ(parse_overlay_target("window", "abc", std::nullopt), (ScreenOverlayTarget{WindowTarget{0}}));
  EXPECT_EQ(parse_overlay_target("window", "99999999999", std::nullopt), (ScreenOverlayTarget{WindowTarget{0}}));
  EXPECT_EQ(parse_overlay_target("window", "", std::nullopt), (ScreenOverlayTarget{WindowTarget{0}}));
  ScreenOverlayRegion region{1, 2, 3, 4};
  EXPECT_EQ(parse_overlay_target("screen", "uuid-1", region), (ScreenOverlayTarget{ScreenTarget{"uuid-1", region}}));
  // Unlike a bad id, an unknown kind gives no target at all, and the run returns 1.
  EXPECT_FALSE(parse_overlay_target("monitor", "1", std::nullopt));
  EXPECT_EQ(run_screen_overlay("monitor", "1", std::nullopt), 1);
}

TEST(ScreenOverlayRole, RequestLinesAreReadBadOnesSkipped) {
  // Only the first and last of the six lines get through. The blank line, the unknown type, the
  // absent message and the text after the closing brace are each dropped without ending the read;
  // outer spaces and key order don't matter.
  std::istringstream in(
      "{\"type\":\"ShowTip\",\"message\":\"Avoid resizing the window while recording.\"}\n"
      "   \n"
      "{\"type\":\"ShowBanner\",\"message\":\"x\"}\n"
      "{\"type\":\"ShowWarning\"}\n"
      "{\"type\":\"ShowWarning\",\"message\":\"a\"} trailing\n"
      "  {\"message\":\"Window resized while recording, quality may be affected.\",\"type\":\"ShowWarning\"}  \n");
  // Room for 8 requests exceeds the six lines, so a full queue can't be why one is absent.
  async::Channel<ScreenOverlayProcessRequest> channel(8);
  screen_overlay::read_overlay_requests(in, channel.sender);
  auto first = channel.receiver.try_recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (ScreenOverlayProcessRequest{ScreenOverlayProcessRequest::Type::ShowTip,
                                                 "Avoid resizing the window while recording."}));
  auto second = channel.receiver.try_recv();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->type, ScreenOverlayProcessRequest::Type::ShowWarning);
  EXPECT_FALSE(channel.receiver.try_recv());

  // A closed channel stops the reader.
  std::istringstream more("{\"type\":\"ShowTip\",\"message\":\"a\"}\n{\"type\":\"ShowTip\",\"message\":\"b\"}\n");
  async::Channel<ScreenOverlayProcessRequest> closed(8);
  { auto drop = std::move(closed.receiver); }
  screen_overlay::read_overlay_requests(more, closed.sender);
  std::string rest;
  // The reader took line "a", could not send it and returned, so "b" must still be in the stream.
  std::getline(more, rest);
  EXPECT_EQ(rest, "{\"type\":\"ShowTip\",\"message\":\"b\"}");
}

TEST(ScreenOverlayRole, SlotSendsWithoutWaiting) {
  using namespace screen_overlay;
  ScreenOverlaySlot empty;
  // A slot without a sender reports success and drops the request.
  EXPECT_TRUE(send_overlay_request(empty, {ScreenOverlayProcessRequest::Type::ShowTip, "dropped"}));
  async::Channel<ScreenOverlayProcessRequest> channel(1);
  ScreenOverlaySlot slot{{}, channel.sender};
  EXPECT_TRUE(show_overlay_warning(slot, "one"));
  // With capacity 1, "one" fills the queue; "two" is refused and does not replace it.
  EXPECT_EQ(show_overlay_warning(slot, "two").error(), "Screen overlay request channel is full");
  EXPECT_EQ(channel.receiver.try_recv()->message, "one");
  { auto drop = std::move(channel.receiver); }
  // Receiving "one" freed the only place, so this error can come only from the dropped receiver.
  EXPECT_EQ(show_overlay_warning(slot, "three").error(), "Screen overlay request channel is closed");
}

}  // namespace
}  // namespace ostrel::process
