#include <fmt/format.h>

#include <bit>

#include "ostrel/capture/types.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {

Error Error::context(std::string context) const {
  std::vector<std::string> c;
  c.push_back(message);
  c.insert(c.end(), causes.begin(), causes.end());
  return Error(std::move(context), std::move(c));
}

std::string Error::with_causes() const {
  if (causes.empty()) return message;
  std::string out = message + "\n\nCaused by:";
  for (size_t i = 0; i < causes.size(); ++i) {
    out += causes.size() > 1 ? fmt::format("\n    {}: {}", i, causes[i]) : "\n    " + causes[i];
  }
  return out;
}

std::string Error::alternate() const {
  std::string out = message;
  for (const auto& c : causes) out += ": " + c;
  return out;
}

std::string CaptureBackendError::display() const {
  switch (kind) {
    case Kind::Disconnected: return "disconnected";
    case Kind::SckTimeout: return "sck timeout";
    case Kind::SckStreamError: return fmt::format("sck stream error: {}", code);
    case Kind::AvSessionRuntimeError: return fmt::format("av session runtime error: {}", code);
    case Kind::AvSessionInterrupted: return fmt::format("av session interrupted: {}", code);
    case Kind::Other: return other.message;
  }
  return {};
}

std::string CaptureBackendError::alternate() const { return kind == Kind::Other ? other.alternate() : display(); }

std::string ScreenCaptureRegion::debug() const {
  return fmt::format("ScreenCaptureRegion {{ x: {}, y: {}, width: {}, height: {} }}", x, y, width, height);
}

CaptureOptions capture_options_default() { return CaptureOptions{}; }

size_t channel_capacity(size_t requested) { return std::bit_ceil(requested == 0 ? size_t(1) : requested); }

void report_thread_error(std::string_view target, const std::string& logged, const ErrorSender* errors,
                         const SharedSource& source, const Error& error, std::string_view failed_send_prefix) {
  log::error(target, "{}", logged);
  if (!errors) return;
  auto packet = CaptureErrorPacket{source, std::make_shared<const CaptureBackendError>(CaptureBackendError::from(error))};
  if (auto sent = errors->send(std::move(packet)); !sent) {
    log::error(target, "{}{}", failed_send_prefix, sent.error().text());
  }
}

}  // namespace ostrel::capture
