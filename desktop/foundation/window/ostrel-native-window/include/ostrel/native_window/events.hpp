#pragma once
// The event data model of the windowing layer: `Event<U>` (U is the user event the proxy
// carries), the window events, the raw device events, the cause of a new batch, the identifiers
// and the error types, each with the diagnostic text form `debug_text`. All positions and sizes
// are physical pixels. The types are plain values; `ScaleFactorChanged` alone lends the handler
// a writable size that belongs to the producer.
//
//   std::visit(overloaded{[](const WindowEventOf& w) {...}, ...}, event.value);
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "ostrel/native_window/keyboard.hpp"

namespace ostrel::native_window {

using Instant = std::chrono::steady_clock::time_point;

template <class C>
struct PixelPosition {
  C x{};
  C y{};
  bool operator==(const PixelPosition&) const = default;
};
template <class C>
struct PixelSize {
  C width{};
  C height{};
  bool operator==(const PixelSize&) const = default;
};

// The platform window id: the X11 window of the GTK back end.
struct WindowId {
  intptr_t value = 0;
  bool operator==(const WindowId&) const = default;
  auto operator<=>(const WindowId&) const = default;
};
struct DeviceId {
  intptr_t value = 0;
  bool operator==(const DeviceId&) const = default;
};

namespace cause {
struct ResumeTimeReached {
  Instant start;
  Instant requested_resume;
  bool operator==(const ResumeTimeReached&) const = default;
};
struct WaitCancelled {
  Instant start;
  std::optional<Instant> requested_resume;
  bool operator==(const WaitCancelled&) const = default;
};
struct Poll {
  bool operator==(const Poll&) const = default;
};
struct Init {
  bool operator==(const Init&) const = default;
};
}  // namespace cause
using NewEventsCause = std::variant<cause::ResumeTimeReached, cause::WaitCancelled, cause::Poll, cause::Init>;

enum class TouchPhase : uint8_t { Started, Moved, Ended, Cancelled };
enum class Theme : uint8_t { Light, Dark };
// The theme in force: the preferred one, or else the desktop's: dark when GTK is asked to prefer
// dark variants or its theme is a dark variant ("Adwaita-dark", "Adwaita:dark"), light under a
// high-contrast theme whatever else is asked.
Theme resolve_theme(std::optional<Theme> preferred, bool prefer_dark_setting, std::string_view theme_name);

struct MouseButton {
  enum class Kind : uint8_t { Left, Right, Middle, Other };
  Kind kind = Kind::Left;
  uint16_t other = 0;  // for Other: 1 is the first extra button
  bool operator==(const MouseButton&) const = default;
};

struct LineDelta {
  float x = 0;
  float y = 0;
  bool operator==(const LineDelta&) const = default;
};
struct PixelDelta {
  PixelPosition<double> position;
  bool operator==(const PixelDelta&) const = default;
};
using ScrollDelta = std::variant<LineDelta, PixelDelta>;

struct ForceCalibrated {
  double force = 0;
  double max_possible_force = 0;
  std::optional<double> altitude_angle;
  bool operator==(const ForceCalibrated&) const = default;
};
struct ForceNormalized {
  double value = 0;
  bool operator==(const ForceNormalized&) const = default;
};
using Force = std::variant<ForceCalibrated, ForceNormalized>;

struct Touch {
  DeviceId device_id;
  TouchPhase phase = TouchPhase::Started;
  PixelPosition<double> location;
  std::optional<Force> force;
  uint64_t id = 0;
  bool operator==(const Touch&) const = default;
};

namespace window_event {
struct Resized { PixelSize<uint32_t> size; bool operator==(const Resized&) const = default; };
struct Moved { PixelPosition<int32_t> position; bool operator==(const Moved&) const = default; };
struct CloseRequested { bool operator==(const CloseRequested&) const = default; };
struct Destroyed { bool operator==(const Destroyed&) const = default; };
struct DroppedFile { std::filesystem::path path; bool operator==(const DroppedFile&) const = default; };
struct HoveredFile { std::filesystem::path path; bool operator==(const HoveredFile&) const = default; };
struct HoveredFileCancelled { bool operator==(const HoveredFileCancelled&) const = default; };
struct ReceivedImeText { std::string text; bool operator==(const ReceivedImeText&) const = default; };
struct Focused { bool focused = false; bool operator==(const Focused&) const = default; };
struct KeyboardInput {
  DeviceId device_id;
  KeyEvent event;
  bool is_synthetic = false;
  bool operator==(const KeyboardInput&) const = default;
};
struct ModifiersChanged { ModifiersState modifiers; bool operator==(const ModifiersChanged&) const = default; };
struct CursorMoved {
  DeviceId device_id;
  PixelPosition<double> position;
  ModifiersState modifiers;
  bool operator==(const CursorMoved&) const = default;
};
struct CursorEntered { DeviceId device_id; bool operator==(const CursorEntered&) const = default; };
struct CursorLeft { DeviceId device_id; bool operator==(const CursorLeft&) const = default; };
struct MouseWheel {
  DeviceId device_id;
  ScrollDelta delta;
  TouchPhase phase = TouchPhase::Moved;
  ModifiersState modifiers;
  bool operator==(const MouseWheel&) const = default;
};
struct MouseInput {
  DeviceId device_id;
  ButtonState state = ButtonState::Pressed;
  MouseButton button;
  ModifiersState modifiers;
  bool operator==(const MouseInput&) const = default;
};
struct TouchpadPressure {
  DeviceId device_id;
  float pressure = 0;
  int64_t stage = 0;
  bool operator==(const TouchpadPressure&) const = default;
};
struct AxisMotion {
  DeviceId device_id;
  uint32_t axis = 0;
  double value = 0;
  bool operator==(const AxisMotion&) const = default;
};
struct TouchEvent { Touch touch; bool operator==(const TouchEvent&) const = default; };
// The producer owns `*new_inner_size`; the handler may overwrite it during the call.
struct ScaleFactorChanged {
  double scale_factor = 1;
  PixelSize<uint32_t>* new_inner_size = nullptr;
  bool operator==(const ScaleFactorChanged& o) const {
    return scale_factor == o.scale_factor && (new_inner_size == o.new_inner_size ||
                                              (new_inner_size && o.new_inner_size && *new_inner_size == *o.new_inner_size));
  }
};
struct ThemeChanged { Theme theme = Theme::Light; bool operator==(const ThemeChanged&) const = default; };
struct DecorationsClick { bool operator==(const DecorationsClick&) const = default; };
struct FullscreenChanged { bool fullscreen = false; bool operator==(const FullscreenChanged&) const = default; };
}  // namespace window_event

using WindowEvent = std::variant<
    window_event::Resized, window_event::Moved, window_event::CloseRequested, window_event::Destroyed,
    window_event::DroppedFile, window_event::HoveredFile, window_event::HoveredFileCancelled,
    window_event::ReceivedImeText, window_event::Focused, window_event::KeyboardInput, window_event::ModifiersChanged,
    window_event::CursorMoved, window_event::CursorEntered, window_event::CursorLeft, window_event::MouseWheel,
    window_event::MouseInput, window_event::TouchpadPressure, window_event::AxisMotion, window_event::TouchEvent,
    window_event::ScaleFactorChanged, window_event::ThemeChanged, window_event::DecorationsClick,
    window_event::FullscreenChanged>;

namespace device_event {
struct Added { bool operator==(const Added&) const = default; };
struct Removed { bool operator==(const Removed&) const = default; };
struct MouseMotion { std::pair<double, double> delta; bool operator==(const MouseMotion&) const = default; };
struct MouseWheel { ScrollDelta delta; bool operator==(const MouseWheel&) const = default; };
struct Motion { uint32_t axis = 0; double value = 0; bool operator==(const Motion&) const = default; };
struct Button { uint32_t button = 0; ButtonState state = ButtonState::Pressed; bool operator==(const Button&) const = default; };
struct Key { RawKeyEvent event; bool operator==(const Key&) const = default; };
struct Text { char32_t codepoint = 0; bool operator==(const Text&) const = default; };
}  // namespace device_event
using DeviceEvent = std::variant<device_event::Added, device_event::Removed, device_event::MouseMotion,
                                 device_event::MouseWheel, device_event::Motion, device_event::Button,
                                 device_event::Key, device_event::Text>;

namespace event {
struct NewEvents { NewEventsCause cause; bool operator==(const NewEvents&) const = default; };
struct Window { WindowId window_id; WindowEvent event; bool operator==(const Window&) const = default; };
struct Device { DeviceId device_id; DeviceEvent event; bool operator==(const Device&) const = default; };
template <class U>
struct User { U value; bool operator==(const User&) const = default; };
struct Suspended { bool operator==(const Suspended&) const = default; };
struct Resumed { bool operator==(const Resumed&) const = default; };
struct MainEventsCleared { bool operator==(const MainEventsCleared&) const = default; };
struct RedrawRequested { WindowId window_id; bool operator==(const RedrawRequested&) const = default; };
struct RedrawEventsCleared { bool operator==(const RedrawEventsCleared&) const = default; };
struct LoopDestroyed { bool operator==(const LoopDestroyed&) const = default; };
struct Opened { std::vector<std::string> urls; bool operator==(const Opened&) const = default; };
struct Reopen { bool has_visible_windows = false; bool operator==(const Reopen&) const = default; };
}  // namespace event

template <class U>
struct Event {
  std::variant<event::NewEvents, event::Window, event::Device, event::User<U>, event::Suspended, event::Resumed,
               event::MainEventsCleared, event::RedrawRequested, event::RedrawEventsCleared, event::LoopDestroyed,
               event::Opened, event::Reopen>
      value;
  template <class T>
  Event(T v) : value(std::move(v)) {}  // NOLINT: every variant is an event
  bool operator==(const Event&) const = default;
};

// Errors.
struct PlatformError {
  // CreationError: a static text of our own; IoError: an errno value.
  std::variant<const char*, int> value;
};
struct OsError {
  uint32_t line = 0;
  const char* file = "";
  PlatformError error;
};
#define OSTREL_OS_ERROR(platform_error) ::ostrel::native_window::OsError{__LINE__, __FILE__, (platform_error)}
struct NotSupportedError {};
using OperationError = std::variant<NotSupportedError, OsError>;

namespace icon_error {
struct ByteCountNotDivisibleBy4 { std::size_t byte_count = 0; bool operator==(const ByteCountNotDivisibleBy4&) const = default; };
struct DimensionsVsPixelCount {
  uint32_t width = 0;
  uint32_t height = 0;
  std::size_t width_x_height = 0;
  std::size_t pixel_count = 0;
  bool operator==(const DimensionsVsPixelCount&) const = default;
};
}  // namespace icon_error
using IconError = std::variant<icon_error::ByteCountNotDivisibleBy4, icon_error::DimensionsVsPixelCount, OsError>;

// Checks a 32-bit RGBA icon buffer against its dimensions (the product is 64-bit wide, so a
// 65536 x 65536 icon can never pass with an empty buffer).
std::optional<IconError> check_icon_rgba(std::size_t byte_count, uint32_t width, uint32_t height);

// Texts.
std::string error_text(const PlatformError& e);
std::string error_text(const OsError& e);
std::string error_text(const NotSupportedError& e);
std::string error_text(const OperationError& e);

// Diagnostic text forms.
std::string debug_text(WindowId id);
std::string debug_text(DeviceId id);
std::string debug_text(const NewEventsCause& cause);
std::string debug_text(TouchPhase phase);
std::string debug_text(Theme theme);
std::string debug_text(const MouseButton& button);
std::string debug_text(const ScrollDelta& delta);
std::string debug_text(const Force& force);
std::string debug_text(const Touch& touch);
std::string debug_text(const WindowEvent& event);
std::string debug_text(const DeviceEvent& event);
std::string debug_text(const OsError& error);
std::string debug_text(const PlatformError& error);
std::string debug_text(const NotSupportedError& error);
std::string debug_text(const OperationError& error);
std::string debug_text(const IconError& error);
// The event forms without the user event; `debug_text(Event<U>)` delegates here.
std::string debug_text_non_user(const event::NewEvents& e);
std::string debug_text_non_user(const event::Window& e);
std::string debug_text_non_user(const event::Device& e);
std::string debug_text_non_user(const event::Suspended&);
std::string debug_text_non_user(const event::Resumed&);
std::string debug_text_non_user(const event::MainEventsCleared&);
std::string debug_text_non_user(const event::RedrawRequested& e);
std::string debug_text_non_user(const event::RedrawEventsCleared&);
std::string debug_text_non_user(const event::LoopDestroyed&);
std::string debug_text_non_user(const event::Opened& e);
std::string debug_text_non_user(const event::Reopen& e);

// The user event prints through its own `debug_text` (found by argument-dependent lookup).
template <class U>
std::string debug_text(const Event<U>& e) {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, event::User<U>>) {
          return fmt::format("UserEvent({})", debug_text(v.value));
        } else {
          return debug_text_non_user(v);
        }
      },
      e.value);
}

}  // namespace ostrel::native_window
