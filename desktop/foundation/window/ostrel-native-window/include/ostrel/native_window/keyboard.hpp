#pragma once
// Keyboard values of the windowing layer: the logical key (`Key`), the physical key (`KeyCode`),
// the platform code of unnamed keys (`NativeKeyCode`), the key location, the press state, the
// modifier set and the two key records (`KeyEvent` for window input, `RawKeyEvent` for device
// input). Every type has equality and the diagnostic text form `debug_text` of the windowing
// layer (a variant prints its name, a payload in parentheses, a record its fields in braces).
//
//   KeyEvent e = ...;
//   if (e.logical_key == Key{NamedKey::Enter}) ...
//   ostrel::log::debug(target, "{}", debug_text(e));
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace ostrel::native_window {

enum class NamedKey : uint16_t {
#define OSTREL_NAMED_KEY(n) n,
#include "ostrel/native_window/named_keys.def"
#undef OSTREL_NAMED_KEY
};
inline constexpr std::size_t kNamedKeyCount = static_cast<std::size_t>(NamedKey::F35) + 1;
std::string_view named_key_name(NamedKey key);

enum class NamedKeyCode : uint8_t {
#define OSTREL_KEY_CODE(n) n,
#include "ostrel/native_window/key_codes.def"
#undef OSTREL_KEY_CODE
};
inline constexpr std::size_t kNamedKeyCodeCount = static_cast<std::size_t>(NamedKeyCode::F35) + 1;
std::string_view key_code_name(NamedKeyCode code);

// The platform code of a key without a name.
struct NativeKeyCode {
  enum class Kind : uint8_t { Unidentified, Windows, MacOS, Gtk, Android };
  Kind kind = Kind::Unidentified;
  uint32_t code = 0;  // u16 for Windows, MacOS and Gtk; u32 for Android
  static NativeKeyCode unidentified() { return {}; }
  static NativeKeyCode gtk(uint16_t c) { return {Kind::Gtk, c}; }
  static NativeKeyCode windows(uint16_t c) { return {Kind::Windows, c}; }
  bool operator==(const NativeKeyCode&) const = default;
};

// The physical key: a named code, or `Unidentified` with the platform code.
struct KeyCode {
  std::variant<NamedKeyCode, NativeKeyCode> value;
  KeyCode() : value(NativeKeyCode{}) {}
  KeyCode(NamedKeyCode c) : value(c) {}  // NOLINT: a named code is a key code
  static KeyCode unidentified(NativeKeyCode n) {
    KeyCode k;
    k.value = n;
    return k;
  }
  bool is_named() const { return std::holds_alternative<NamedKeyCode>(value); }
  bool operator==(const KeyCode&) const = default;
};

struct KeyCharacter {
  std::string text;
  bool operator==(const KeyCharacter&) const = default;
};
struct KeyUnidentified {
  NativeKeyCode code;
  bool operator==(const KeyUnidentified&) const = default;
};
struct KeyDead {
  std::optional<char32_t> ch;
  bool operator==(const KeyDead&) const = default;
};

// The logical key under the active layout.
struct Key {
  std::variant<KeyCharacter, KeyUnidentified, KeyDead, NamedKey> value;
  Key() : value(KeyUnidentified{}) {}
  Key(NamedKey k) : value(k) {}            // NOLINT
  Key(KeyCharacter c) : value(std::move(c)) {}  // NOLINT
  Key(KeyUnidentified u) : value(u) {}     // NOLINT
  Key(KeyDead d) : value(d) {}             // NOLINT
  static Key character(std::string text) { return Key{KeyCharacter{std::move(text)}}; }
  bool operator==(const Key&) const = default;
};

enum class KeyLocation : uint8_t { Standard, Left, Right, Numpad };
enum class ButtonState : uint8_t { Pressed, Released };

// A set of held modifiers; each modifier is the top bit of its own group of three.
struct ModifiersState {
  static constexpr uint32_t SHIFT = 0x4;
  static constexpr uint32_t CONTROL = 0x20;
  static constexpr uint32_t ALT = 0x100;
  static constexpr uint32_t SUPER = 0x800;
  uint32_t bits = 0;
  bool contains(uint32_t b) const { return (bits & b) == b; }
  bool empty() const { return bits == 0; }
  ModifiersState operator|(ModifiersState o) const { return {bits | o.bits}; }
  ModifiersState operator&(ModifiersState o) const { return {bits & o.bits}; }
  bool operator==(const ModifiersState&) const = default;
};

struct KeyEventExtra {
  std::optional<std::string> text_with_all_modifiers;
  Key key_without_modifiers;
  bool operator==(const KeyEventExtra&) const = default;
};

struct KeyEvent {
  KeyCode physical_key;
  Key logical_key;
  std::optional<std::string> text;
  KeyLocation location = KeyLocation::Standard;
  ButtonState state = ButtonState::Pressed;
  bool repeat = false;
  KeyEventExtra platform_specific;
  bool operator==(const KeyEvent&) const = default;
};

struct RawKeyEvent {
  KeyCode physical_key;
  ButtonState state = ButtonState::Pressed;
  bool operator==(const RawKeyEvent&) const = default;
};

std::string debug_text(NamedKey key);
std::string debug_text(NamedKeyCode code);
std::string debug_text(const NativeKeyCode& code);
std::string debug_text(const KeyCode& code);
std::string debug_text(const Key& key);
std::string debug_text(KeyLocation location);
std::string debug_text(ButtonState state);
std::string debug_text(ModifiersState modifiers);
std::string debug_text(const KeyEventExtra& extra);
std::string debug_text(const KeyEvent& event);
std::string debug_text(const RawKeyEvent& event);

// Text forms of the general rule, shared by the event types.
std::string debug_quoted(std::string_view text);
std::string debug_char(char32_t ch);
std::string debug_float(double value);

}  // namespace ostrel::native_window
