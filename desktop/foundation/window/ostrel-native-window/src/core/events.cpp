// Diagnostic text forms and error texts of the event data model, and the icon buffer check.
#include "ostrel/native_window/events.hpp"

#include <cstring>

namespace ostrel::native_window {
namespace {

// Renders events, ids and errors as nested text for diagnostics, and holds two small decisions:
// which theme applies and whether an icon buffer fits its dimensions. Each composite value formats
// its parts through the debug_text overload of their type, and the variants reach their overload
// through std::visit or a chain of get_if tests. The functions keep no state and return new
// strings, so they can be called in any order. The error_text functions give readable messages,
// while debug_text shows the structure of the same errors.
template <class C>
std::string position_text(const PixelPosition<C>& p) {
  // The branch is chosen at compile time: floating coordinates go through debug_float like the
  // other floating values here, and integers are printed directly.
  if constexpr (std::is_floating_point_v<C>) {
    return fmt::format("PhysicalPosition {{ x: {}, y: {} }}", debug_float(p.x), debug_float(p.y));
  } else {
    return fmt::format("PhysicalPosition {{ x: {}, y: {} }}", p.x, p.y);
  }
}
std::string size_text(const PixelSize<uint32_t>& s) {
  return fmt::format("PhysicalSize {{ width: {}, height: {} }}", s.width, s.height);
}
// The runner's default clock is the steady clock, so these nanoseconds serve to compare instants
// with each other and do not give a time of day.
std::string instant_text(Instant t) {
  return fmt::format("Instant({})", std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

// std::visit needs a call operator for each alternative of WindowEvent, so a new event type does
// not compile until it has a text here. Doubled braces in the format strings print as single ones.
struct WindowEventText {
  std::string operator()(const window_event::Resized& e) const { return fmt::format("Resized({})", size_text(e.size)); }
  std::string operator()(const window_event::Moved& e) const { return fmt::format("Moved({})", position_text(e.position)); }
  std::string operator()(const window_event::CloseRequested&) const { return "CloseRequested"; }
  std::string operator()(const window_event::Destroyed&) const { return "Destroyed"; }
  std::string operator()(const window_event::DroppedFile& e) const {
    return fmt::format("DroppedFile({})", debug_quoted(e.path.string()));
  }
  std::string operator()(const window_event::HoveredFile& e) const {
    return fmt::format("HoveredFile({})", debug_quoted(e.path.string()));
  }
  std::string operator()(const window_event::HoveredFileCancelled&) const { return "HoveredFileCancelled"; }
  std::string operator()(const window_event::ReceivedImeText& e) const {
    return fmt::format("ReceivedImeText({})", debug_quoted(e.text));
  }
  std::string operator()(const window_event::Focused& e) const { return fmt::format("Focused({})", e.focused); }
  std::string operator()(const window_event::KeyboardInput& e) const {
    return fmt::format("KeyboardInput {{ device_id: {}, event: {}, is_synthetic: {} }}", debug_text(e.device_id),
                       debug_text(e.event), e.is_synthetic);
  }
  std::string operator()(const window_event::ModifiersChanged& e) const {
    return fmt::format("ModifiersChanged({})", debug_text(e.modifiers));
  }
  std::string operator()(const window_event::CursorMoved& e) const {
    return fmt::format("CursorMoved {{ device_id: {}, position: {}, modifiers: {} }}", debug_text(e.device_id),
                       position_text(e.position), debug_text(e.modifiers));
  }
  std::string operator()(const window_event::CursorEntered& e) const {
    return fmt::format("CursorEntered {{ device_id: {} }}", debug_text(e.device_id));
  }
  std::string operator()(const window_event::CursorLeft& e) const {
    return fmt::format("CursorLeft {{ device_id: {} }}", debug_text(e.device_id));
  }
  std::string operator()(const window_event::MouseWheel& e) const {
    return fmt::format("MouseWheel {{ device_id: {}, delta: {}, phase: {}, modifiers: {} }}", debug_text(e.device_id),
                       debug_text(e.delta), debug_text(e.phase), debug_text(e.modifiers));
  }
  std::string operator()(const window_event::MouseInput& e) const {
    return fmt::format("MouseInput {{ device_id: {}, state: {}, button: {}, modifiers: {} }}", debug_text(e.device_id),
                       debug_text(e.state), debug_text(e.button), debug_text(e.modifiers));
  }
  std::string operator()(const window_event::TouchpadPressure& e) const {
    return fmt::format("TouchpadPressure {{ device_id: {}, pressure: {}, stage: {} }}", debug_text(e.device_id),
                       debug_float(e.pressure), e.stage);
  }
  std::string operator()(const window_event::AxisMotion& e) const {
    return fmt::format("AxisMotion {{ device_id: {}, axis: {}, value: {} }}", debug_text(e.device_id), e.axis,
                       debug_float(e.value));
  }
  std::string operator()(const window_event::TouchEvent& e) const { return fmt::format("Touch({})", debug_text(e.touch)); }
  std::string operator()(const window_event::ScaleFactorChanged& e) const {
    // new_inner_size is a pointer and is read at this moment, so the text must be made while the
    // pointed-to size is alive. In the runner's drain_pending it points at a local that the
    // handler may change, and the text then shows the changed size. A null pointer prints None.
    return fmt::format("ScaleFactorChanged {{ scale_factor: {}, new_inner_size: {} }}", debug_float(e.scale_factor),
                       e.new_inner_size ? size_text(*e.new_inner_size) : std::string("None"));
  }
  std::string operator()(const window_event::ThemeChanged& e) const {
    return fmt::format("ThemeChanged({})", debug_text(e.theme));
  }
  std::string operator()(const window_event::DecorationsClick&) const { return "DecorationsClick"; }
  std::string operator()(const window_event::FullscreenChanged& e) const {
    return fmt::format("FullscreenChanged({})", e.fullscreen);
  }
};

// The same visitor pattern for events that come from a device and not through a window; the device
// id is added by the caller, in debug_text_non_user.
struct DeviceEventText {
  std::string operator()(const device_event::Added&) const { return "Added"; }
  std::string operator()(const device_event::Removed&) const { return "Removed"; }
  std::string operator()(const device_event::MouseMotion& e) const {
    return fmt::format("MouseMotion {{ delta: ({}, {}) }}", debug_float(e.delta.first), debug_float(e.delta.second));
  }
  std::string operator()(const device_event::MouseWheel& e) const {
    return fmt::format("MouseWheel {{ delta: {} }}", debug_text(e.delta));
  }
  std::string operator()(const device_event::Motion& e) const {
    return fmt::format("Motion {{ axis: {}, value: {} }}", e.axis, debug_float(e.value));
  }
  std::string operator()(const device_event::Button& e) const {
    return fmt::format("Button {{ button: {}, state: {} }}", e.button, debug_text(e.state));
  }
  std::string operator()(const device_event::Key& e) const { return fmt::format("Key({})", debug_text(e.event)); }
  std::string operator()(const device_event::Text& e) const {
    return fmt::format("Text {{ codepoint: {} }}", debug_char(e.codepoint));
  }
};

}  // namespace

// The name is written twice, as a wrapper inside a wrapper: id 7 gives WindowId(WindowId(7)).
// Device ids have the same form.
std::string debug_text(WindowId id) { return fmt::format("WindowId(WindowId({}))", id.value); }
std::string debug_text(DeviceId id) { return fmt::format("DeviceId(DeviceId({}))", id.value); }

std::string debug_text(const NewEventsCause& c) {
  struct V {
    std::string operator()(const cause::ResumeTimeReached& r) const {
      return fmt::format("ResumeTimeReached {{ start: {}, requested_resume: {} }}", instant_text(r.start),
                         instant_text(r.requested_resume));
    }
    std::string operator()(const cause::WaitCancelled& w) const {
      // The deadline is optional: the runner fills it when a WaitUntil was cut short and leaves it
      // empty after a plain Wait. The two cases print as Some(Instant(...)) and None.
      return fmt::format("WaitCancelled {{ start: {}, requested_resume: {} }}", instant_text(w.start),
                         w.requested_resume ? fmt::format("Some({})", instant_text(*w.requested_resume))
                                            : std::string("None"));
    }
    std::string operator()(const cause::Poll&) const { return "Poll"; }
    std::string operator()(const cause::Init&) const { return "Init"; }
  };
  return std::visit(V{}, c);
}

std::string debug_text(TouchPhase p) {
  // There is no default label, so compilers that check switches can report a missing enumerator.
  // The return after the switch covers a value outside the enum.
  switch (p) {
    case TouchPhase::Started: return "Started";
    case TouchPhase::Moved: return "Moved";
    case TouchPhase::Ended: return "Ended";
    case TouchPhase::Cancelled: return "Cancelled";
  }
  return "Started";
}
// The order of the tests decides: an explicit preference beats everything, then the plain
// high-contrast theme is settled, and only then do the dark setting and the name's ending count.
// For example, "Adwaita-dark" gives Dark even with the setting off.
Theme resolve_theme(std::optional<Theme> preferred, bool prefer_dark_setting, std::string_view name) {
  if (preferred) return *preferred;
  // HighContrastInverse begins with the same letters, so it has to be excluded here to reach the
  // dark test below. Plain HighContrast is Light even when the dark setting is on. The comparison
  // is case-sensitive.
  if (name.starts_with("HighContrast") && !name.starts_with("HighContrastInverse")) return Theme::Light;
  const bool dark_variant = name.ends_with("-dark") || name.ends_with(":dark") || name.starts_with("HighContrastInverse");
  return prefer_dark_setting || dark_variant ? Theme::Dark : Theme::Light;
}

std::string debug_text(Theme t) { return t == Theme::Light ? "Light" : "Dark"; }
std::string debug_text(const MouseButton& b) {
  switch (b.kind) {
    case MouseButton::Kind::Left: return "Left";
    case MouseButton::Kind::Right: return "Right";
    case MouseButton::Kind::Middle: return "Middle";
    case MouseButton::Kind::Other: return fmt::format("Other({})", b.other);
  }
  return "Left";
}
std::string debug_text(const ScrollDelta& d) {
  if (const auto* l = std::get_if<LineDelta>(&d)) {
    return fmt::format("LineDelta({}, {})", debug_float(l->x), debug_float(l->y));
  }
  return fmt::format("PixelDelta({})", position_text(std::get<PixelDelta>(d).position));
}
std::string debug_text(const Force& f) {
  // A normalized force is a single number; the calibrated form below also has its maximum and an
  // optional angle.
  if (const auto* n = std::get_if<ForceNormalized>(&f)) return fmt::format("Normalized({})", debug_float(n->value));
  const auto& c = std::get<ForceCalibrated>(f);
  return fmt::format("Calibrated {{ force: {}, max_possible_force: {}, altitude_angle: {} }}", debug_float(c.force),
                     debug_float(c.max_possible_force),
                     c.altitude_angle ? fmt::format("Some({})", debug_float(*c.altitude_angle)) : std::string("None"));
}
std::string debug_text(const Touch& t) {
  return fmt::format("Touch {{ device_id: {}, phase: {}, location: {}, force: {}, id: {} }}", debug_text(t.device_id),
                     debug_text(t.phase), position_text(t.location),
                     t.force ? fmt::format("Some({})", debug_text(*t.force)) : std::string("None"), t.id);
}
std::string debug_text(const WindowEvent& e) { return std::visit(WindowEventText{}, e); }
std::string debug_text(const DeviceEvent& e) { return std::visit(DeviceEventText{}, e); }

// A PlatformError holds either a fixed text, returned unchanged, or a system error number, which
// is looked up.
std::string error_text(const PlatformError& e) {
  if (const auto* text = std::get_if<const char*>(&e.value)) return *text;
  const int code = std::get<int>(e.value);
  char buffer[256];
  // This relies on the GNU form of strerror_r, which returns the message pointer. That pointer may
  // refer to a static string instead of the buffer, so the result must be used and not the buffer.
  // It is copied into the returned string before the buffer goes out of scope. On Linux, code 2
  // gives "No such file or directory (os error 2)".
  const char* message = strerror_r(code, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, code);
}
std::string error_text(const OsError& e) { return fmt::format("os error at {}:{}: {}", e.file, e.line, error_text(e.error)); }
std::string error_text(const NotSupportedError&) { return "the requested operation is not supported by Winloop"; }
std::string error_text(const OperationError& e) {
  // The generic lambda picks the overload by the type held, so a new alternative needs an
  // error_text of its own.
  return std::visit([](const auto& v) { return error_text(v); }, e);
}

// Unlike error_text, this prints the bare number without looking up its message: code 2 gives
// IoError(Os { code: 2 }).
std::string debug_text(const PlatformError& e) {
  if (const auto* text = std::get_if<const char*>(&e.value)) return fmt::format("CreationError({})", debug_quoted(*text));
  return fmt::format("IoError(Os {{ code: {} }})", std::get<int>(e.value));
}
std::string debug_text(const OsError& e) {
  return fmt::format("OsError {{ line: {}, file: {}, error: {} }}", e.line, debug_quoted(e.file), debug_text(e.error));
}
std::string debug_text(const NotSupportedError&) { return "NotSupportedError"; }
std::string debug_text(const OperationError& e) {
  if (std::holds_alternative<NotSupportedError>(e)) return "NotSupported(NotSupportedError)";
  return fmt::format("Os({})", debug_text(std::get<OsError>(e)));
}
std::string debug_text(const IconError& e) {
  if (const auto* b = std::get_if<icon_error::ByteCountNotDivisibleBy4>(&e)) {
    return fmt::format("ByteCountNotDivisibleBy4 {{ byte_count: {} }}", b->byte_count);
  }
  if (const auto* d = std::get_if<icon_error::DimensionsVsPixelCount>(&e)) {
    return fmt::format("DimensionsVsPixelCount {{ width: {}, height: {}, width_x_height: {}, pixel_count: {} }}",
                       d->width, d->height, d->width_x_height, d->pixel_count);
  }
  // The last alternative is taken without a test. If IconError gained another one, std::get would
  // throw std::bad_variant_access here until a branch was added above.
  return fmt::format("OsError({})", debug_text(std::get<OsError>(e)));
}

// An empty result means the buffer fits. A 16 x 16 icon needs 256 pixels, so 1024 bytes pass, 1020
// bytes report 255 pixels against 256, and 1026 bytes fail the first test. Zero bytes pass when
// the width or height is 0.
std::optional<IconError> check_icon_rgba(std::size_t byte_count, uint32_t width, uint32_t height) {
  // This comes before the division by 4, which would silently drop the leftover bytes.
  if (byte_count % 4 != 0) return icon_error::ByteCountNotDivisibleBy4{byte_count};
  // Both factors are widened before multiplying. In 32 bits, 65536 x 65536 would wrap to 0 and
  // match an empty buffer; in 64 bits the product of two uint32_t values always fits.
  const uint64_t product = uint64_t(width) * uint64_t(height);
  const std::size_t pixels = byte_count / 4;
  if (product != pixels) return icon_error::DimensionsVsPixelCount{width, height, std::size_t(product), pixels};
  return std::nullopt;
}

// These overloads take the event structs that do not depend on the loop's user type, so they can
// be ordinary functions and not templates.
std::string debug_text_non_user(const event::NewEvents& e) { return fmt::format("NewEvents({})", debug_text(e.cause)); }
std::string debug_text_non_user(const event::Window& e) {
  return fmt::format("WindowEvent {{ window_id: {}, event: {} }}", debug_text(e.window_id), debug_text(e.event));
}
std::string debug_text_non_user(const event::Device& e) {
  return fmt::format("DeviceEvent {{ device_id: {}, event: {} }}", debug_text(e.device_id), debug_text(e.event));
}
std::string debug_text_non_user(const event::Suspended&) { return "Suspended"; }
std::string debug_text_non_user(const event::Resumed&) { return "Resumed"; }
std::string debug_text_non_user(const event::MainEventsCleared&) { return "MainEventsCleared"; }
std::string debug_text_non_user(const event::RedrawRequested& e) {
  return fmt::format("RedrawRequested({})", debug_text(e.window_id));
}
std::string debug_text_non_user(const event::RedrawEventsCleared&) { return "RedrawEventsCleared"; }
std::string debug_text_non_user(const event::LoopDestroyed&) { return "LoopDestroyed"; }
std::string debug_text_non_user(const event::Opened& e) {
  std::string urls;
  // The right-hand side is evaluated before the append, so the string is still empty for the first
  // URL and it gets no separator. An empty list prints as [].
  for (const auto& u : e.urls) urls += (urls.empty() ? "" : ", ") + debug_quoted(u);
  return fmt::format("Opened {{ urls: [{}] }}", urls);
}
std::string debug_text_non_user(const event::Reopen& e) {
  return fmt::format("Reopen {{ has_visible_windows: {} }}", e.has_visible_windows);
}

}  // namespace ostrel::native_window
