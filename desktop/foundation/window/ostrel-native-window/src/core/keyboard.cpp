// Names and diagnostic text forms of the keyboard values.
#include "ostrel/native_window/keyboard.hpp"

#include <fmt/format.h>

#include <array>

namespace ostrel::native_window {
namespace {

// Turns key codes, logical keys, modifiers and whole key events into text for diagnostics. The
// debug_text overloads build on one another: an event formats its fields through the overloads for
// their types, which end in the two name tables or the quoting helpers. Both tables are generated
// from .def lists, and enum values index them directly, so the order of each list has to match its
// enum. No call changes shared state.
constexpr std::array<std::string_view, kNamedKeyCount> kNamedKeyNames = {
#define OSTREL_NAMED_KEY(n) #n,
#include "ostrel/native_window/named_keys.def"
#undef OSTREL_NAMED_KEY
};
constexpr std::array<std::string_view, kNamedKeyCodeCount> kKeyCodeNames = {
#define OSTREL_KEY_CODE(n) #n,
#include "ostrel/native_window/key_codes.def"
#undef OSTREL_KEY_CODE
};

}  // namespace

// The enum value is the index and is not range-checked, so key has to be a declared enumerator.
// The view points at a string literal and stays valid for the whole run.
std::string_view named_key_name(NamedKey key) { return kNamedKeyNames[static_cast<std::size_t>(key)]; }
std::string_view key_code_name(NamedKeyCode code) { return kKeyCodeNames[static_cast<std::size_t>(code)]; }

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Only quotes and backslashes get a backslash: a"b comes out as "a\"b", while a newline passes
    // through unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string debug_char(char32_t ch) {
  std::string s;
  // UTF-8 of one scalar value.
  if (ch < 0x80) {
    s += char(ch);
  } else if (ch < 0x800) {
    // Two bytes carry 11 bits: U+02D8 gives 0xC0 | 0x0B = 0xCB, then 0x80 | 0x18 = 0x98.
    s += char(0xC0 | (ch >> 6));
    s += char(0x80 | (ch & 0x3F));
  } else if (ch < 0x10000) {
    s += char(0xE0 | (ch >> 12));
    s += char(0x80 | ((ch >> 6) & 0x3F));
    s += char(0x80 | (ch & 0x3F));
  } else {
    s += char(0xF0 | (ch >> 18));
    s += char(0x80 | ((ch >> 12) & 0x3F));
    s += char(0x80 | ((ch >> 6) & 0x3F));
    s += char(0x80 | (ch & 0x3F));
  }
  return "'" + s + "'";
}

std::string debug_float(double value) {
  std::string s = fmt::format("{}", value);
  // Keeps whole numbers recognisable as floats: 1.0 formats as "1" and becomes "1.0". The n in the
  // set catches "nan" and "inf", which take no suffix.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

std::string debug_text(NamedKey key) { return std::string(named_key_name(key)); }
std::string debug_text(NamedKeyCode code) { return std::string(key_code_name(code)); }

std::string debug_text(const NativeKeyCode& code) {
  switch (code.kind) {
    case NativeKeyCode::Kind::Unidentified: return "Unidentified";
    case NativeKeyCode::Kind::Windows: return fmt::format("Windows({})", code.code);
    case NativeKeyCode::Kind::MacOS: return fmt::format("MacOS({})", code.code);
    case NativeKeyCode::Kind::Gtk: return fmt::format("Gtk({})", code.code);
    case NativeKeyCode::Kind::Android: return fmt::format("Android({})", code.code);
  }
  return "Unidentified";
}

std::string debug_text(const KeyCode& code) {
  if (const auto* n = std::get_if<NamedKeyCode>(&code.value)) return debug_text(*n);
  // A code without a name wraps its native form, as in Unidentified(Gtk(120)).
  return fmt::format("Unidentified({})", debug_text(std::get<NativeKeyCode>(code.value)));
}

std::string debug_text(const Key& key) {
  // Holds one overload per kind of key; an alternative added to the variant with no matching
  // overload stops std::visit from compiling.
  struct V {
    std::string operator()(const KeyCharacter& c) const { return fmt::format("Character({})", debug_quoted(c.text)); }
    std::string operator()(const KeyUnidentified& u) const { return fmt::format("Unidentified({})", debug_text(u.code)); }
    std::string operator()(const KeyDead& d) const {
      return d.ch ? fmt::format("Dead(Some({}))", debug_char(*d.ch)) : std::string("Dead(None)");
    }
    std::string operator()(NamedKey n) const { return debug_text(n); }
  };
  return std::visit(V{}, key.value);
}

std::string debug_text(KeyLocation location) {
  switch (location) {
    case KeyLocation::Standard: return "Standard";
    case KeyLocation::Left: return "Left";
    case KeyLocation::Right: return "Right";
    case KeyLocation::Numpad: return "Numpad";
  }
  return "Standard";
}

std::string debug_text(ButtonState state) { return state == ButtonState::Pressed ? "Pressed" : "Released"; }

std::string debug_text(ModifiersState modifiers) {
  std::string inner;
  uint32_t rest = modifiers.bits;
  for (auto [bit, name] : {std::pair{ModifiersState::SHIFT, "SHIFT"}, std::pair{ModifiersState::CONTROL, "CONTROL"},
                           std::pair{ModifiersState::ALT, "ALT"}, std::pair{ModifiersState::SUPER, "SUPER"}}) {
    if (rest & bit) {
      if (!inner.empty()) inner += " | ";
      inner += name;
      // Clearing each named bit leaves only the unnamed ones in rest for the hex part.
      rest &= ~bit;
    }
  }
  // Also taken for an empty set, so the parentheses are never blank: no bits give
  // ModifiersState(0x0), while SHIFT and CONTROL give ModifiersState(SHIFT | CONTROL).
  if (rest != 0 || modifiers.bits == 0) {
    if (!inner.empty()) inner += " | ";
    inner += fmt::format("{:#x}", rest);
  }
  return "ModifiersState(" + inner + ")";
}

namespace {
std::string debug_optional_text(const std::optional<std::string>& t) {
  // Some("") and None differ, so empty text can be told from absent text.
  return t ? fmt::format("Some({})", debug_quoted(*t)) : std::string("None");
}
}  // namespace

std::string debug_text(const KeyEventExtra& extra) {
  return fmt::format("KeyEventExtra {{ text_with_all_modifiers: {}, key_without_modifiers: {} }}",
                     debug_optional_text(extra.text_with_all_modifiers), debug_text(extra.key_without_modifiers));
}

std::string debug_text(const KeyEvent& e) {
  return fmt::format(
      "KeyEvent {{ physical_key: {}, logical_key: {}, text: {}, location: {}, state: {}, repeat: {}, "
      "platform_specific: {} }}",
      debug_text(e.physical_key), debug_text(e.logical_key), debug_optional_text(e.text), debug_text(e.location),
      debug_text(e.state), e.repeat, debug_text(e.platform_specific));
}

std::string debug_text(const RawKeyEvent& e) {
  return fmt::format("RawKeyEvent {{ physical_key: {}, state: {} }}", debug_text(e.physical_key), debug_text(e.state));
}

}  // namespace ostrel::native_window
