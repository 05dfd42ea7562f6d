/*
 * Keeps one process-wide store of text and named formats, with a flag that lets one opening write
 * at a time. clipboard_open takes the flag, the setters fill the store, and the destructor
 * releases the flag and publishes a copy to the X11 selection. Reads go to the selection when
 * there is one and to the store otherwise, so on a desktop new content can be read back only after
 * the OpenClipboard is destroyed.
 */
#include "shared/clipboard.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "ostrel/clipboard_x11/selection.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::clipboard {

namespace {

// The mutex guards all the other fields. An absent text means no text was written, which differs
// from an empty one. The transparent comparator lets the map be searched with a string_view
// without building a string.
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

constexpr std::string_view kClipboardTarget = "ostrel::shared::clipboard";

// The desktop's selection, opened once; null without a reachable X display.
clipboard_x11::X11Selection* desktop_selection() {
  // The static initializer runs once and its outcome is kept, failure included. After a failed
  // open the process stays with its own store, and the warning is not repeated.
  static std::unique_ptr<clipboard_x11::X11Selection> selection = []() -> std::unique_ptr<clipboard_x11::X11Selection> {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) return nullptr;
    auto opened = clipboard_x11::X11Selection::open();
    if (!opened) {
      log::warn(kClipboardTarget, "Clipboard stays within the application: {}", opened.error().message);
      return nullptr;
    }
    return std::move(*opened);
  }();
  return selection.get();
}

// The message is kept for Unknown only; the other kinds have fixed sentences in
// ClipboardError::text.
ClipboardError from_selection(const clipboard_x11::SelectionError& e) {
  using K = clipboard_x11::SelectionError::Kind;
  switch (e.kind) {
    case K::ContentNotAvailable: return {ClipboardErrorKind::ContentNotAvailable, {}};
    case K::ClipboardNotSupported: return {ClipboardErrorKind::ClipboardNotSupported, {}};
    case K::ClipboardOccupied: return {ClipboardErrorKind::ClipboardOccupied, {}};
    case K::ConversionFailure: return {ClipboardErrorKind::ConversionFailure, {}};
    case K::Unknown: break;
  }
  return {ClipboardErrorKind::Unknown, e.message};
}

// Each failed try is followed by a pause, the last one too, so an occupied clipboard blocks the
// calling thread for about 6 x 5 = 30 ms.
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
      // The inner scope drops the lock before the sleep; otherwise the current holder could not
      // close meanwhile.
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
    : exclude_from_monitoring(other.exclude_from_monitoring),
      opened_(std::exchange(other.opened_, false)),
      written_(other.written_) {}

OpenClipboard::~OpenClipboard() {
  if (!opened_) return;
  clipboard_x11::SelectionContents published;
  {
    std::lock_guard lock(contents().mutex);
    contents().open = false;
    // An opening that wrote nothing leaves the desktop clipboard as it was.
    if (!written_) return;
    // Copied, not moved, because the store still answers reads when there is no display. The
    // selection is set after the lock is released.
    published.text = contents().text;
    published.exclude_from_monitoring = exclude_from_monitoring;
    for (const auto& [format, bytes] : contents().data) published.data.emplace(format, bytes);
  }
  if (auto* selection = desktop_selection()) {
    // A destructor cannot return the failure, so it is only logged.
    if (auto set = selection->set(std::move(published)); !set) {
      log::error(kClipboardTarget, "Failed to put the copied content on the desktop clipboard: {}",
                 set.error().message);
    }
  }
}

std::expected<void, ClipboardError> OpenClipboard::first_write() {
  if (!opened_) return std::unexpected(ClipboardError{ClipboardErrorKind::ClipboardOccupied, {}});
  // Clears once per opening, so text and several formats written in the same opening are kept
  // together.
  if (!written_) {
    std::lock_guard lock(contents().mutex);
    contents().text.reset();
    contents().data.clear();
    written_ = true;
  }
  return {};
}

std::expected<void, ClipboardError> OpenClipboard::set_text(std::string_view text) {
  // first_write locks the same non-recursive mutex, so it must finish before the lock below is
  // taken.
  if (auto ready = first_write(); !ready) return ready;
  std::lock_guard lock(contents().mutex);
  contents().text = std::string(text);
  return {};
}

std::expected<void, ClipboardError> OpenClipboard::set_data(std::string_view format, std::string_view bytes) {
  if (auto ready = first_write(); !ready) return ready;
  if (format.empty()) return std::unexpected(ClipboardError{ClipboardErrorKind::Unknown, "unable to register clipboard format"});
  std::lock_guard lock(contents().mutex);
  // A second write of the same format replaces the first.
  contents().data.insert_or_assign(std::string(format), std::string(bytes));
  return {};
}

std::expected<std::string, ClipboardError> clipboard_get_data(std::string_view format) {
  if (auto* selection = desktop_selection()) {
    auto got = selection->get(format);
    // An error of the selection is returned as it is, without falling back to the store.
    if (!got) return std::unexpected(from_selection(got.error()));
    return std::move(*got);
  }
  std::lock_guard lock(contents().mutex);
  auto found = contents().data.find(format);
  if (found == contents().data.end()) return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
  return found->second;
}

std::expected<std::string, ClipboardError> clipboard_get_text() {
  if (auto* selection = desktop_selection()) {
    auto got = selection->get(std::nullopt);
    if (!got) return std::unexpected(from_selection(got.error()));
    return std::move(*got);
  }
  std::lock_guard lock(contents().mutex);
  if (!contents().text) return std::unexpected(ClipboardError{ClipboardErrorKind::ContentNotAvailable, {}});
  return *contents().text;
}

}  // namespace ostrel::app::clipboard
