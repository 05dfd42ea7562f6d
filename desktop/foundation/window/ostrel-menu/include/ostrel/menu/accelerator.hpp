#pragma once
// Menu accelerators: the physical key codes with their names ("KeyA", "F5"), parsing those names
// back, and `Accelerator` (modifiers + key) with its canonical text, its id (derived from the
// canonical text, so equal combinations have equal ids) and its menu text ("Ctrl+Shift+S").
//
//   auto code = parse_accelerator_code("KeyS");                   // AcceleratorCode::KeyS
//   Accelerator a = accelerator_new(kControl | kShift, *code);
//   accelerator_text(a);                                           // "Ctrl+Shift+S"
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::menu {

enum class AcceleratorCode : uint8_t {
#define OSTREL_ACCELERATOR_CODE(n) n,
#include "ostrel/menu/accelerator_codes.def"
#undef OSTREL_ACCELERATOR_CODE
};
inline constexpr std::size_t kAcceleratorCodeCount = 215;

struct UnrecognizedCode {
  bool operator==(const UnrecognizedCode&) const = default;
};
inline std::string_view error_text(UnrecognizedCode) { return "Unrecognized code"; }

std::string_view accelerator_code_name(AcceleratorCode code);
// Exact, case-sensitive match of a name, plus "OSLeft", "OSRight", "VolumeDown", "VolumeMute"
// and "VolumeUp".
std::expected<AcceleratorCode, UnrecognizedCode> parse_accelerator_code(std::string_view text);

using AcceleratorModifiers = uint32_t;
inline constexpr AcceleratorModifiers kAlt = 0x1;
inline constexpr AcceleratorModifiers kControl = 0x8;
inline constexpr AcceleratorModifiers kMeta = 0x40;
inline constexpr AcceleratorModifiers kShift = 0x200;
inline constexpr AcceleratorModifiers kSuper = 0x2000;

struct Accelerator {
  AcceleratorModifiers modifiers = 0;  // META is folded into SUPER
  uint32_t id = 0;
  AcceleratorCode key = AcceleratorCode::Unidentified;
  bool operator==(const Accelerator&) const = default;
};

namespace accelerator_error {
struct UnsupportedKey { std::string key; bool operator==(const UnsupportedKey&) const = default; };
struct EmptyToken { std::string text; bool operator==(const EmptyToken&) const = default; };
struct InvalidFormat { std::string text; bool operator==(const InvalidFormat&) const = default; };
}  // namespace accelerator_error
using AcceleratorParseError =
    std::variant<accelerator_error::UnsupportedKey, accelerator_error::EmptyToken, accelerator_error::InvalidFormat>;
std::string error_text(const AcceleratorParseError& e);

Accelerator accelerator_new(std::optional<AcceleratorModifiers> modifiers, AcceleratorCode key);
// "shift+control+alt+super+<name>" (the order of the id's input).
std::string accelerator_canonical_text(const Accelerator& a);
// "Ctrl+Shift+Alt+Windows+<key text>".
std::string accelerator_text(const Accelerator& a);

// SipHash with c compression and d finalisation rounds; the id uses SipHash-1-3.
uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view bytes, int c_rounds, int d_rounds);
uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes);

// The native form an accelerator takes in a menu: the key's X keysym and the GDK modifier mask
// (shift 1, control 4, alt 8, super 0x4000000). Keys outside the supported table (modifier keys,
// numpad keys, F25-F35, ...) give `UnsupportedKey` with the key's name.
struct NativeAccelerator {
  uint32_t keysym = 0;
  uint32_t gdk_modifiers = 0;
  bool operator==(const NativeAccelerator&) const = default;
};
std::expected<NativeAccelerator, AcceleratorParseError> accelerator_to_native(const Accelerator& a);

}  // namespace ostrel::menu
