#pragma once
// The screen picker as a child process: our own executable in its "screen-picker" role, whose
// one JSON result is read from its standard output.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/json/error.hpp"
#include "ostrel/main_process/gen/screen_picker.hpp"
#include "util/error.hpp"

namespace ostrel::app::runtime::helpers {

enum class ScreenPickerMode { Screen, Window, Region };
// "screen", "window", "region".
std::string_view screen_picker_mode_word(ScreenPickerMode mode);

// A picked region, in physical pixels of its display.
struct ScreenPickerRegion {
  std::string display_id;
  std::int32_t physical_x = 0;
  std::int32_t physical_y = 0;
  std::uint32_t physical_width = 0;
  std::uint32_t physical_height = 0;
};
// A picked display or window: the handler of a region request only needs to know it is one.
struct ScreenPickerOtherSelection {
  std::string kind;
};
using ScreenPickerSelection = std::variant<ScreenPickerRegion, ScreenPickerOtherSelection>;

// How long the picker may stay open before it is ended; the user draws the region meanwhile.
inline constexpr std::chrono::minutes kScreenPickerTimeout{5};

struct ScreenPickerLaunch {
  // Our own executable when empty.
  std::string executable;
  std::chrono::milliseconds timeout = kScreenPickerTimeout;
  // Cancelled at shutdown: the child is ended.
  async::CancellationToken stop;
};

// What the picker prints: `Success` with the selection, `Error` with a message, or `Canceled`.
using ScreenPickerResult = main_process::ScreenPickerOutput;

// Reads the picker's text: exactly one JSON value in the externally tagged form ("Canceled" as a
// string, or an object of one member named after the variant: {"Success": selection},
// {"Error": "message"}, {"Canceled": null}), with only JSON white space around it. Every other
// text is the JSON reader's error with its position.
std::expected<ScreenPickerResult, json::Error> parse_screen_picker_result(std::string_view text);

// The exact output of the picker: one JSON value, only white space around it. None for
// "Canceled"; the error "Failed to get screen picker result: <message>" for {"Error": ...}.
std::expected<std::optional<ScreenPickerSelection>, ContextError> parse_screen_picker_output(std::string_view text);

// Starts the picker, waits for it to end (killing it past the time-out or at `stop`) and reads
// its result.
asio::awaitable<std::expected<std::optional<ScreenPickerSelection>, ContextError>> launch_screen_picker(
    ScreenPickerMode mode, ScreenPickerLaunch launch);

}  // namespace ostrel::app::runtime::helpers
