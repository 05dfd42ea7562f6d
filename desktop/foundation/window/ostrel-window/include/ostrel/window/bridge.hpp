#pragma once
// The bridge between a page and the native side. From the page: one JSON object per posted
// message, tagged on "type": "ipc" carries a store command, "control" a window control request.
// To the page: `MainEventPayload`, the events the back end sends to every page, written with the
// keys of every object in byte order.
//
// Only pages of the application's own origin may talk to the bridge; a message from any other
// origin (a page the view was led to by a link or a redirect) is dropped with a warning.
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ostrel/json/value.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/window/framebuffer.hpp"

namespace ostrel::window {

inline constexpr std::string_view kIpcLogTarget = "ostrel_window::ipc";

using WindowNumber = uint32_t;

// A command from a page, with the window whose page sent it.
struct PageCommand {
  store::GenericCommand command;
  std::optional<WindowNumber> window_id;
};

// The window requests a page may ask for, each for the sending window.
namespace bridge_request {
struct UpdateFramebufferViews {
  std::vector<FramebufferView> views;
  WindowNumber window_id = 0;
  friend bool operator==(const UpdateFramebufferViews&, const UpdateFramebufferViews&) = default;
};
struct ToggleMaximizeWindow {
  WindowNumber window_id = 0;
  friend bool operator==(const ToggleMaximizeWindow&, const ToggleMaximizeWindow&) = default;
};
struct StartDraggingWindow {
  WindowNumber window_id = 0;
  friend bool operator==(const StartDraggingWindow&, const StartDraggingWindow&) = default;
};
struct CloseWindow {
  WindowNumber window_id = 0;
  friend bool operator==(const CloseWindow&, const CloseWindow&) = default;
};
struct MinimizeWindow {
  WindowNumber window_id = 0;
  friend bool operator==(const MinimizeWindow&, const MinimizeWindow&) = default;
};
struct Shortcut {
  bool ctrl = false, shift = false, meta = false, alt = false;
  std::string code;
  friend bool operator==(const Shortcut&, const Shortcut&) = default;
};
struct SetMinSize {
  int32_t width = 0, height = 0;
  WindowNumber window_id = 0;
  friend bool operator==(const SetMinSize&, const SetMinSize&) = default;
};
struct SetSize {
  int32_t width = 0, height = 0;
  WindowNumber window_id = 0;
  friend bool operator==(const SetSize&, const SetSize&) = default;
};
struct RefreshState {
  WindowNumber window_id = 0;
  friend bool operator==(const RefreshState&, const RefreshState&) = default;
};
}  // namespace bridge_request

using BridgeWindowRequest =
    std::variant<bridge_request::UpdateFramebufferViews, bridge_request::ToggleMaximizeWindow,
                 bridge_request::StartDraggingWindow, bridge_request::CloseWindow, bridge_request::MinimizeWindow,
                 bridge_request::Shortcut, bridge_request::SetMinSize, bridge_request::SetSize,
                 bridge_request::RefreshState>;

// What one window's bridge works with.
struct BridgeContext {
  WindowNumber window_id = 0;
  // The origin whose pages may send messages ("zudidavodoraru://app", or the development
  // server's "http://127.0.0.1:<port>").
  std::string allowed_origin;
  // Publishes on the page command channel; the error text when nobody subscribes.
  std::function<std::expected<void, std::string>(PageCommand)> send_page_command;
  // Posts to the window event loop; the error text when the loop has ended.
  std::function<std::expected<void, std::string>(BridgeWindowRequest)> post_request;
};

// A decoded message: the command's JSON (decoded as a command in a second step) or a request.
struct DecodedIpc {
  json::Value message;
};
using DecodedMessage = std::variant<DecodedIpc, BridgeWindowRequest>;

// The first step of handling a message: its JSON form. Requests get the window id given.
std::expected<DecodedMessage, std::string> decode_bridge_message(std::string_view body, WindowNumber window_id);

// Handles one posted message of the page at `origin`; every outcome is logged or forwarded
// (errors: "Failed to parse IPC request: ", "Failed to parse IPC message: ", "Failed to send IPC
// message: ", "Failed to forward IPC request: ", each followed by the cause).
void parse_ipc_message(const BridgeContext& context, std::string_view origin, std::string_view body);

// The origin of a URL: "scheme://host[:port]" (lower-case scheme), or empty when it has none.
std::string url_origin(std::string_view url);

// ---- events to the pages -------------------------------------------------------------------------

namespace main_event {
struct StoreSnapshot {
  store::Store snapshot;
};
struct StorePatch {
  std::vector<store::GenericPatchRecord> records;
};
struct HistoryUpdate {
  std::string project_id;
  uint32_t undo = 0;
  uint32_t redo = 0;
};
struct AudioStatsUpdate {
  std::string source_id;
  float peak = 0;
};
}  // namespace main_event
using MainEventPayload = std::variant<main_event::StoreSnapshot, main_event::StorePatch, main_event::HistoryUpdate,
                                      main_event::AudioStatsUpdate>;

// The payload as a JSON object tagged on "kind" (members kept in byte order of their keys).
std::expected<json::Value, std::string> write_main_event_payload(const MainEventPayload& payload);

}  // namespace ostrel::window
