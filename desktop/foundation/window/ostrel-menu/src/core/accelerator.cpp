// Accelerator codes, names, canonical texts, ids and the native key table.
#include "ostrel/menu/accelerator.hpp"

#include <fmt/format.h>

#include <array>
#include <cstring>

namespace ostrel::menu {
namespace {

// Indexed directly by the enum value in accelerator_code_name, and parse_accelerator_code turns an
// index back into a code, so the order of the .def entries must match the order of
// AcceleratorCode.
constexpr std::array<std::string_view, kAcceleratorCodeCount> kAcceleratorNames = {
#define OSTREL_ACCELERATOR_CODE(n) #n,
#include "ostrel/menu/accelerator_codes.def"
#undef OSTREL_ACCELERATOR_CODE
};

// Rotates left. b must stay within 1 to 63, because a count of 0 would shift right by the full 64
// bits, which is undefined.
constexpr uint64_t rotl(uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// The four working words of SipHash. The additions, rotations and xors in round() depend on each
// other's results, so reordering them changes the hash and with it the id of every accelerator.
struct SipState {
  uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
};

// The keysym of each key an accelerator may use (the same set the menu accepts everywhere).
struct KeysymRow {
  AcceleratorCode code;
  uint32_t keysym;
};
using C = AcceleratorCode;
// Digits, letters and F1 to F24 are absent here because keysym_of computes them. A code in neither
// place has no native form, and children_insert refuses an entry that uses it.
constexpr KeysymRow kKeysyms[] = {
    {C::Backquote, 0x60}, {C::Backslash, 0x5c}, {C::BracketLeft, 0x5b}, {C::BracketRight, 0x5d}, {C::Comma, 0x2c},
    {C::Equal, 0x3d}, {C::Minus, 0x2d}, {C::Period, 0x2e}, {C::Quote, 0x27}, {C::Semicolon, 0x3b}, {C::Slash, 0x2f},
    {C::Backspace, 0xff08}, {C::Tab, 0xff09}, {C::Enter, 0xff0d}, {C::Pause, 0xff13}, {C::CapsLock, 0xffe5},
    {C::KanaMode, 0xff2d}, {C::Convert, 0xff23}, {C::NonConvert, 0xff22}, {C::Escape, 0xff1b}, {C::Space, 0x20},
    {C::PageUp, 0xff55}, {C::PageDown, 0xff56}, {C::End, 0xff57}, {C::Home, 0xff50}, {C::ArrowLeft, 0xff51},
    {C::ArrowUp, 0xff52}, {C::ArrowRight, 0xff53}, {C::ArrowDown, 0xff54}, {C::PrintScreen, 0xff61},
    {C::Insert, 0xff63}, {C::Delete, 0xffff}, {C::Help, 0xff6a}, {C::ContextMenu, 0xff67}, {C::NumLock, 0xff7f},
    {C::ScrollLock, 0xff14}, {C::BrowserBack, 0x1008ff26}, {C::BrowserForward, 0x1008ff27},
    {C::BrowserRefresh, 0x1008ff29}, {C::BrowserStop, 0x1008ff28}, {C::BrowserSearch, 0x1008ff1b},
    {C::BrowserFavorites, 0x1008ff30}, {C::BrowserHome, 0x1008ff18}, {C::AudioVolumeMute, 0x1008ff12},
    {C::AudioVolumeDown, 0x1008ff11}, {C::AudioVolumeUp, 0x1008ff13}, {C::MediaTrackNext, 0x1008ff17},
    {C::MediaTrackPrevious, 0x1008ff16}, {C::MediaStop, 0x1008ff15}, {C::MediaPlayPause, 0x1008ff14},
    {C::LaunchMail, 0x1008ff19},
};

// The range tests rely on Digit0 to Digit9, KeyA to KeyZ and F1 to F24 each being consecutive in
// the enum. Letters give the lower-case keysym whatever the modifiers: KeyC is 0x61 + 2 = 0x63. F4
// is 0xffbe + 3 = 0xffc1.
std::optional<uint32_t> keysym_of(AcceleratorCode code) {
  const auto v = static_cast<unsigned>(code);
  if (v >= unsigned(C::Digit0) && v <= unsigned(C::Digit9)) return 0x30 + (v - unsigned(C::Digit0));
  if (v >= unsigned(C::KeyA) && v <= unsigned(C::KeyZ)) return 0x61 + (v - unsigned(C::KeyA));
  if (v >= unsigned(C::F1) && v <= unsigned(C::F24)) return 0xffbe + (v - unsigned(C::F1));
  for (const auto& row : kKeysyms) {
    if (row.code == code) return row.keysym;
  }
  return std::nullopt;
}

std::string key_text(AcceleratorCode code) {
  const auto v = static_cast<unsigned>(code);
  if (v >= unsigned(C::Digit0) && v <= unsigned(C::Digit9)) return std::string(1, char('0' + v - unsigned(C::Digit0)));
  if (v >= unsigned(C::KeyA) && v <= unsigned(C::KeyZ)) return std::string(1, char('A' + v - unsigned(C::KeyA)));
  switch (code) {
    case C::Backquote: return "`";
    case C::Backslash: return "\\";
    case C::BracketLeft: return "[";
    case C::BracketRight: return "]";
    case C::Comma: return ",";
    case C::Equal: return "=";
    case C::Minus: return "-";
    case C::Period: return ".";
    case C::Quote: return "'";
    case C::Semicolon: return ";";
    case C::Slash: return "/";
    case C::Space: return "Space";
    case C::Tab: return "Tab";
    case C::Delete: return "Del";
    case C::Insert: return "Ins";
    case C::PageDown: return "PgDn";
    case C::PageUp: return "PgUp";
    case C::ArrowDown: return "Down";
    case C::ArrowLeft: return "Left";
    case C::ArrowRight: return "Right";
    case C::ArrowUp: return "Up";
    case C::Escape: return "Esc";
    // Keys without a short form show their code name, so F5 reads "F5" and Enter reads "Enter".
    default: return std::string(accelerator_code_name(code));
  }
}

}  // namespace

std::string_view accelerator_code_name(AcceleratorCode code) { return kAcceleratorNames[static_cast<std::size_t>(code)]; }

// Matching is exact and case-sensitive. The canonical names are tried first, then a few aliases
// that map onto an existing code, so an alias never comes back out of accelerator_code_name.
std::expected<AcceleratorCode, UnrecognizedCode> parse_accelerator_code(std::string_view text) {
  for (std::size_t i = 0; i < kAcceleratorCodeCount; ++i) {
    if (kAcceleratorNames[i] == text) return AcceleratorCode(i);
  }
  if (text == "OSLeft") return AcceleratorCode::MetaLeft;
  if (text == "OSRight") return AcceleratorCode::MetaRight;
  if (text == "VolumeDown") return AcceleratorCode::AudioVolumeDown;
  if (text == "VolumeMute") return AcceleratorCode::AudioVolumeMute;
  if (text == "VolumeUp") return AcceleratorCode::AudioVolumeUp;
  return std::unexpected(UnrecognizedCode{});
}

std::string error_text(const AcceleratorParseError& e) {
  if (const auto* u = std::get_if<accelerator_error::UnsupportedKey>(&e)) {
    return fmt::format(
        "This key: \"{}\" is not recognized as a valid key for an accelerator; if you think it should be, please "
        "report it to the developers.",
        u->key);
  }
  if (const auto* t = std::get_if<accelerator_error::EmptyToken>(&e)) {
    return "Found empty token while parsing accelerator: " + t->text;
  }
  // The last alternative is fetched with std::get, which throws if the variant holds anything
  // else, so a new error type needs its own branch above.
  return fmt::format(
      "Invalid accelerator format: \"{}\", an accelerator should have the modifiers first and only one main key, for "
      "example: \"Shift + Alt + K\"",
      std::get<accelerator_error::InvalidFormat>(e).text);
}

uint64_t siphash(uint64_t k0, uint64_t k1, std::string_view bytes, int c_rounds, int d_rounds) {
  SipState s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
             k1 ^ 0x7465646279746573ULL};
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t m = 0;
    // Bytes are assembled lowest first, which gives the same hash on big-endian and little-endian
    // machines.
    for (int b = 0; b < 8; ++b) m |= uint64_t(uint8_t(bytes[i + b])) << (8 * b);
    s.v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) s.round();
    s.v0 ^= m;
  }
  // The final block carries the low byte of the length on top and the 0 to 7 leftover bytes below.
  // For "abc" it is 3 << 56 | 0x636261. It is mixed in even when nothing is left over, so an empty
  // input is hashed too.
  uint64_t last = uint64_t(n & 0xff) << 56;
  for (int b = 0; i + b < n; ++b) last |= uint64_t(uint8_t(bytes[i + b])) << (8 * b);
  s.v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) s.round();
  s.v0 ^= last;
  s.v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

uint64_t siphash13(uint64_t k0, uint64_t k1, std::string_view bytes) { return siphash(k0, k1, bytes, 1, 3); }

// This text is the input of the id hash, so its modifier order and spelling are fixed. It differs
// from accelerator_text: Ctrl and Shift with K give "shift+control+KeyK" here and "Ctrl+Shift+K"
// there.
std::string accelerator_canonical_text(const Accelerator& a) {
  std::string text;
  if (a.modifiers & kShift) text += "shift+";
  if (a.modifiers & kControl) text += "control+";
  if (a.modifiers & kAlt) text += "alt+";
  if (a.modifiers & kSuper) text += "super+";
  text += accelerator_code_name(a.key);
  return text;
}

Accelerator accelerator_new(std::optional<AcceleratorModifiers> modifiers, AcceleratorCode key) {
  AcceleratorModifiers m = modifiers.value_or(0);
  // Meta is folded into Super before hashing, so both spellings of a shortcut get the same text,
  // "super+KeyC" for example, and the same id.
  if (m & kMeta) m = (m & ~kMeta) | kSuper;
  Accelerator a{m, 0, key};
  std::string input = accelerator_canonical_text(a);
  // The extra byte is part of the hashed input, so dropping it would change every id.
  input.push_back(char(0xff));
  // Only the low 32 bits of the 64-bit hash are kept.
  a.id = uint32_t(siphash13(0, 0, input));
  return a;
}

std::string accelerator_text(const Accelerator& a) {
  std::string text;
  if (a.modifiers & kControl) text += "Ctrl+";
  if (a.modifiers & kShift) text += "Shift+";
  if (a.modifiers & kAlt) text += "Alt+";
  if (a.modifiers & kSuper) text += "Windows+";
  return text + key_text(a.key);
}

// Fails only for a key without a keysym. Modifiers are translated bit by bit into the mask that
// fill_menu_shell casts to GdkModifierType: Shift and Alt give 0x1 | 0x8 = 0x9. Shift does not
// alter the keysym, so Shift+C is 0x63 with mask 0x1.
std::expected<NativeAccelerator, AcceleratorParseError> accelerator_to_native(const Accelerator& a) {
  auto keysym = keysym_of(a.key);
  if (!keysym) return std::unexpected(accelerator_error::UnsupportedKey{std::string(accelerator_code_name(a.key))});
  uint32_t mods = 0;
  if (a.modifiers & kShift) mods |= 0x1;
  if (a.modifiers & kControl) mods |= 0x4;
  if (a.modifiers & kAlt) mods |= 0x8;
  if (a.modifiers & kSuper) mods |= 0x4000000;
  return NativeAccelerator{*keysym, mods};
}

}  // namespace ostrel::menu
