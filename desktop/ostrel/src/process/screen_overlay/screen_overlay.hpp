#pragma once
// The `screen-overlay` role: requests to show tips and warnings over a captured screen, read as
// JSON lines from standard input. Nothing is drawn on this desktop yet: requests are read and
// logged, so a sender never meets a closed pipe.
#include <cstdint>
#include <expected>
#include <istream>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"

namespace ostrel::process::screen_overlay {

struct ScreenOverlayProcessRequest {
  enum class Type : uint8_t { ShowTip, ShowWarning };
  Type type = Type::ShowTip;
  std::string message;
  friend bool operator==(const ScreenOverlayProcessRequest&, const ScreenOverlayProcessRequest&) = default;
};

// One line: {"type":"ShowTip"|"ShowWarning","message":"..."}; white space after it only.
std::expected<ScreenOverlayProcessRequest, std::string> parse_overlay_request(std::string_view line);

struct ScreenOverlayRegion {
  int32_t x = 0, y = 0, width = 0, height = 0;
  friend bool operator==(const ScreenOverlayRegion&, const ScreenOverlayRegion&) = default;
};
struct ScreenTarget {
  std::string display_id;
  std::optional<ScreenOverlayRegion> region;
  friend bool operator==(const ScreenTarget&, const ScreenTarget&) = default;
};
struct WindowTarget {
  uint32_t window_id = 0;
  friend bool operator==(const WindowTarget&, const WindowTarget&) = default;
};
using ScreenOverlayTarget = std::variant<ScreenTarget, WindowTarget>;

// "screen" or "window" (the id as an unsigned decimal, "+" allowed, anything else 0); none for
// another target.
std::optional<ScreenOverlayTarget> parse_overlay_target(const std::string& target, const std::string& target_id,
                                                        const std::optional<ScreenOverlayRegion>& region);

// Reads requests until the end of input, a read error or a closed channel; bad lines are logged
// and skipped.
void read_overlay_requests(std::istream& in, const async::Sender<ScreenOverlayProcessRequest>& requests);

// What the capture service keeps per screen source.
struct ScreenOverlaySlot {
  async::CancellationToken cancel;
  std::optional<async::Sender<ScreenOverlayProcessRequest>> requests;
};
// Dropped without a sender; queued without waiting; "Screen overlay request channel is full" /
// "Screen overlay request channel is closed".
std::expected<void, std::string> send_overlay_request(const ScreenOverlaySlot& slot, ScreenOverlayProcessRequest request);
std::expected<void, std::string> show_overlay_warning(const ScreenOverlaySlot& slot, std::string text);

// The role's entry; the exit status.
int run_screen_overlay(const std::string& target, const std::string& target_id,
                       const std::optional<ScreenOverlayRegion>& region);

}  // namespace ostrel::process::screen_overlay
