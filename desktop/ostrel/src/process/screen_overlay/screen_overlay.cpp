/*
 * Covers both ends of the overlay requests. In the overlay role, a reader thread turns lines of
 * standard input into requests and passes them through a bounded channel to the main loop, which
 * logs them. On the sending side, a request goes into the slot's channel without waiting. Shutdown
 * follows the channel: the end of input ends the reader, its sender goes away, the loop runs out
 * and the thread is joined.
 */
#include "process/screen_overlay/screen_overlay.hpp"

#include <nlohmann/json.hpp>
#include <pthread.h>

#include <charconv>
#include <iostream>
#include <thread>

#include "ostrel/log/log.hpp"

namespace ostrel::process::screen_overlay {

namespace {
constexpr std::string_view kScreenOverlayTarget = "ostrel::process::screen_overlay";

std::string_view trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text of white space alone must leave here, as the length below needs a first and a last
  // character. For " a " both are at 1, so the length is 1 - 1 + 1 = 1.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}
}  // namespace

std::expected<ScreenOverlayProcessRequest, std::string> parse_overlay_request(std::string_view line) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(line);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  // The order matters: the object and string checks come before the conversion, which would throw
  // on another JSON type. A "type" that is not a string gets the same message as an absent one.
  if (!j.is_object() || !j.contains("type") || !j["type"].is_string()) return std::unexpected(std::string("missing field `type`"));
  const std::string type = j["type"];
  ScreenOverlayProcessRequest r;
  if (type == "ShowTip") {
    r.type = ScreenOverlayProcessRequest::Type::ShowTip;
  } else if (type == "ShowWarning") {
    r.type = ScreenOverlayProcessRequest::Type::ShowWarning;
  } else {
    return std::unexpected("unknown variant `" + type + "`, expected `ShowTip` or `ShowWarning`");
  }
  if (!j.contains("message") || !j["message"].is_string()) return std::unexpected(std::string("missing field `message`"));
  r.message = j["message"];
  return r;
}

std::optional<ScreenOverlayTarget> parse_overlay_target(const std::string& target, const std::string& target_id,
                                                        const std::optional<ScreenOverlayRegion>& region) {
  if (target == "screen") return ScreenTarget{target_id, region};
  if (target == "window") {
    std::string_view id = target_id;
    // std::from_chars takes no plus sign, so one is removed: "+42" gives 42, while "++5" gives 0.
    if (!id.empty() && id.front() == '+') id.remove_prefix(1);
    uint32_t value = 0;
    auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), value);
    // The whole text must be a number that fits 32 bits. "12a" stops early and "4294967296"
    // overflows, so both give 0, and the target is still accepted.
    if (ec != std::errc() || end != id.data() + id.size() || id.empty()) value = 0;
    return WindowTarget{value};
  }
  return std::nullopt;
}

void read_overlay_requests(std::istream& in, const async::Sender<ScreenOverlayProcessRequest>& requests) {
  std::string line;
  while (std::getline(in, line)) {
    const auto trimmed = trim(line);
    if (trimmed.empty()) continue;
    auto request = parse_overlay_request(trimmed);
    if (!request) {
      log::warn(kScreenOverlayTarget, "Failed to parse screen overlay request '{}': {}", trimmed, request.error());
      continue;
    }
    // A failed send means that nobody receives any more, so reading on would be pointless.
    if (auto sent = requests.blocking_send(std::move(*request)); !sent) {
      log::info(kScreenOverlayTarget, "Screen overlay request channel closed, stopping stdin thread: {}",
                sent.error().text());
      return;
    }
  }
  // The loop ends in the same way at the end of input and on a failure; only bad() tells a read
  // error apart.
  if (in.bad()) log::warn(kScreenOverlayTarget, "Failed to read screen overlay stdin: read error");
}

std::expected<void, std::string> send_overlay_request(const ScreenOverlaySlot& slot, ScreenOverlayProcessRequest request) {
  // Having no sender counts as success, so the caller cannot tell a dropped request from a queued
  // one.
  if (!slot.requests) return {};
  auto sent = slot.requests->try_send(std::move(request));
  if (sent) return {};
  if (sent.error().is_full()) return std::unexpected(std::string("Screen overlay request channel is full"));
  return std::unexpected(std::string("Screen overlay request channel is closed"));
}

std::expected<void, std::string> show_overlay_warning(const ScreenOverlaySlot& slot, std::string text) {
  return send_overlay_request(slot, {ScreenOverlayProcessRequest::Type::ShowWarning, std::move(text)});
}

int run_screen_overlay(const std::string& target, const std::string& target_id,
                       const std::optional<ScreenOverlayRegion>& region) {
  // Checked before the thread starts, so an unknown target returns 1 without touching standard
  // input.
  auto parsed = parse_overlay_target(target, target_id, region);
  if (!parsed) {
    log::error(kScreenOverlayTarget, "Invalid target: {}", target);
    return 1;
  }
  async::Channel<ScreenOverlayProcessRequest> channel(64);
  // The thread owns a copy of the sender, and the original is dropped right after. Were it kept,
  // the channel would stay open once the reader ended and the loop below would wait forever.
  std::thread reader([sender = channel.sender]() mutable {
    // Linux allows 15 characters in a thread name; this one has 13.
    pthread_setname_np(pthread_self(), "overlay-stdin");
    read_overlay_requests(std::cin, sender);
  });
  { auto drop = std::move(channel.sender); }
  // No overlay is drawn on this desktop yet: each request is logged, until the input ends.
  while (auto request = channel.receiver.blocking_recv()) {
    log::info(kScreenOverlayTarget, "Screen overlay {} not shown (no overlay on this desktop): {}",
              request->type == ScreenOverlayProcessRequest::Type::ShowTip ? "tip" : "warning", request->message);
  }
  // The loop ends once the reader's sender is gone, so this wait is short; destroying a thread
  // that is still joinable would terminate the process.
  reader.join();
  return 0;
}

}  // namespace ostrel::process::screen_overlay
