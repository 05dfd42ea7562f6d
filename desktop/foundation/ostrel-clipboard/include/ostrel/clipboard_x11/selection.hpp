#pragma once
// The X11 CLIPBOARD selection: this process owns it with the text and data it copied (served
// from a hidden window on a thread of its own), and reads what another client owns.
//
// Text is offered as UTF8_STRING, "text/plain;charset=utf-8" and STRING; data of a named format
// (such as "application/com.ostrel.clipboard") under the atom of that name. A reply larger
// than one X request is refused rather than sent in pieces.
//
// Contents copied with `exclude_from_monitoring` also offer the target
// "x-kde-passwordManagerHint" holding the text "secret", which clipboard managers take as the
// request not to keep or show them.
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::clipboard_x11 {

struct SelectionError {
  enum class Kind : uint8_t { ContentNotAvailable, ClipboardNotSupported, ClipboardOccupied, ConversionFailure, Unknown };
  Kind kind = Kind::ContentNotAvailable;
  std::string message;
};

template <class T>
using Result = std::expected<T, SelectionError>;

struct SelectionContents {
  std::optional<std::string> text;
  std::map<std::string, std::string, std::less<>> data;
  bool exclude_from_monitoring = false;
};

// The target and its content that ask clipboard managers to leave the contents alone.
inline constexpr std::string_view kMonitoringHintTarget = "x-kde-passwordManagerHint";
inline constexpr std::string_view kMonitoringHintValue = "secret";

class X11Selection {
 public:
  // ClipboardNotSupported when the X server cannot be reached.
  static Result<std::unique_ptr<X11Selection>> open(const char* display = nullptr);
  ~X11Selection();
  X11Selection(const X11Selection&) = delete;
  X11Selection& operator=(const X11Selection&) = delete;

  // Takes the selection with these contents. ClipboardOccupied when the server gave it to
  // another client. With `exclude_from_monitoring`, when the hint's target cannot be had from
  // the server the selection is not taken (the contents would otherwise be offered to clipboard
  // managers) and the error's message is "Failed to exclude data from clipboard monitoring".
  Result<void> set(SelectionContents contents);
  // The text, or the bytes of a format (nullopt: text). From this process's own contents while
  // it owns the selection; otherwise asked of the owner, waiting at most `timeout`
  // (ClipboardOccupied when the owner does not answer in time).
  Result<std::string> get(std::optional<std::string_view> format,
                          std::chrono::milliseconds timeout = std::chrono::milliseconds(1000));
  // Whether this process owns the selection now.
  bool owned() const;

  struct State;

 private:
  explicit X11Selection(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ostrel::clipboard_x11
