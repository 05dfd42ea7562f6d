#include "shared/clipboard.hpp"

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace ostrel::app::clipboard {

namespace {

struct Contents {
  std::mutex mutex;
  bool open = false;
  std::optional<std::string> text;
  std::map<std::string, std::string, std::less<>> data;
};

Contents& contents() {
  static Contents c;
  return c;
}

constexpr int kOpenTries = 6;
constexpr std::chrono::milliseconds kOpenPause{5};

}  // namespace

std::string ClipboardError::text() const {
  switch (kind) {
    case ClipboardErrorKind::ContentNotAvailable: return "the clipboard holds no content of the requested format";
    case ClipboardErrorKind::ClipboardNotSupported: return "the clipboard is not supported here";
    case ClipboardErrorKind::ClipboardOccupied: return "the clipboard is held by another party";
    case ClipboardErrorKind::ConversionFailure: return "the content could not be converted for the clipboard";
    case ClipboardErrorKind::Unknown: return description;
  }
  return description;
}

OpenClipboard clipboard_open() {
  for (int attempt = 0; attempt < kOpenTries; ++attempt) {
    {
      std::lock_guard lock(contents().mutex);
      if (!contents().open) {
        contents().open = true;
        return OpenClipboard(true);
      }
    }
    std::this_thread::sleep_for(kOpenPause);
  }
  return OpenClipboard(false);
}

OpenClipboard::OpenClipboard(OpenClipboard&& other) noexcept
    : opened_(std::exchange(other.opened_, false)), written_(other.written_) {}

OpenClipboard::~OpenClipboard() {
  if (!opened_) return;
  std::lock_guard lock(contents().mutex);
  contents().open = false;
}

std::expected<void, ClipboardError> OpenClipboard::first_write() {
  if (!opened_) return std::unexpected(ClipboardError{ClipboardErrorKind::ClipboardOccupied, {}});
  if (!written_) {
    std::lock_guard lock(contents().mutex);
    contents().text.reset();
    contents().data.clear();
    written_ = true;
  }
  return {};
}

std::expected<void, ClipboardError> OpenClipboard::set_text(std::string_view text) {
  if (auto ready = first_write(); !ready) return ready;
  std::lock_guard lock(contents().mutex);
  contents().text = std::string(text);
  return {};
}

std::expected<void, ClipboardError> OpenClipboard::set_data(std::string_view format, std::string_view bytes) {
  if (auto ready = first_write(); !ready) return ready;
  if (format.empty()) return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "unable to register clipboard format"});
  std::lock_guard lock(contents().mutex);
  contents().data.insert_or_assign(std::string(format), std::string(bytes));
  return {};
}

std::expected<std::string, ClipboardError> clipboard_get_data(std::string_view format) {
  std::lock_guard lock(contents().mutex);
  auto found = contents().data.find(format);
  if (found == contents().data.end()) return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
  return found->second;
}

std::expected<std::string, ClipboardError> clipboard_get_text() {
  std::lock_guard lock(contents().mutex);
  if (!contents().text) return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
  return *contents().text;
}

}  // namespace ostrel::app::clipboard
