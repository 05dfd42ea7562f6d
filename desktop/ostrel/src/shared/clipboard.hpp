#pragma once
// The clipboard as the main thread uses it: open for writing, place text and data of named
// formats, read data back, close. The first write after opening empties the clipboard.
//
// On an X11 desktop (DISPLAY set and reachable) what is written goes onto the CLIPBOARD selection
// when the clipboard is closed, and reads ask the selection's owner. Without a display it is the
// clipboard of this process only: what is copied can be pasted back within the application, and
// other programs do not see it. It is used from the main thread (through the main runner's jobs).
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::app::clipboard {

enum class ClipboardErrorKind { ContentNotAvailable, ClipboardNotSupported, ClipboardOccupied, ConversionFailure, Unknown };

struct ClipboardError {
  ClipboardErrorKind kind = ClipboardErrorKind::Unknown;
  std::string description;  // Unknown
  std::string text() const;
  friend bool operator==(const ClipboardError&, const ClipboardError&) = default;
};

// An open clipboard; closes when destroyed.
class OpenClipboard {
 public:
  OpenClipboard(OpenClipboard&& other) noexcept;
  OpenClipboard& operator=(OpenClipboard&&) = delete;
  ~OpenClipboard();

  std::expected<void, ClipboardError> set_text(std::string_view text);
  std::expected<void, ClipboardError> set_data(std::string_view format, std::string_view bytes);

  // Also ask clipboard managers not to keep or show what this opening writes (on X11 the
  // selection then offers "x-kde-passwordManagerHint" holding "secret"). Off when opened.
  bool exclude_from_monitoring = false;

 private:
  friend OpenClipboard clipboard_open();
  explicit OpenClipboard(bool opened) : opened_(opened) {}
  std::expected<void, ClipboardError> first_write();
  bool opened_ = false;
  bool written_ = false;
};

// Tries up to 6 times, 5 ms apart; when every try fails, each write fails with
// ClipboardOccupied.
OpenClipboard clipboard_open();
// The bytes under a format; ContentNotAvailable when there are none.
std::expected<std::string, ClipboardError> clipboard_get_data(std::string_view format);
// The text; ContentNotAvailable when there is none.
std::expected<std::string, ClipboardError> clipboard_get_text();

}  // namespace ostrel::app::clipboard
