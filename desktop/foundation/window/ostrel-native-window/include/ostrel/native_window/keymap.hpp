#pragma once
// The fixed key tables of the X11 back end: the Linux evdev code of a key (the X keycode less 8)
// to its physical `KeyCode`, and an X keysym to its named logical key and location. Pure tables;
// the GTK key assembly combines them with GDK's keymap.
//
//   KeyCode c = key_code_from_x_keycode(38);          // KeyA (evdev 30)
//   std::optional<NamedKey> k = named_key_from_keysym(0xff0d);   // Enter
#include <cstdint>
#include <optional>
#include <vector>

#include "ostrel/native_window/keyboard.hpp"

namespace ostrel::native_window {

// A code without a name gives `Unidentified(Gtk(x keycode))`.
KeyCode key_code_from_evdev(uint32_t evdev);
inline KeyCode key_code_from_x_keycode(uint32_t x_keycode) {
  if (x_keycode < 8) return KeyCode::unidentified(NativeKeyCode::gtk(uint16_t(x_keycode)));
  return key_code_from_evdev(x_keycode - 8);
}
// The evdev code of a named key code (the inverse, for tests and input synthesis), or none.
std::optional<uint32_t> evdev_from_key_code(NamedKeyCode code);

// Keysyms with a named key (Return, Tab, arrows, F1-F35, modifiers, keypad functions, media keys).
// Keysyms that stand for text have none: their text comes from the keysym's character.
std::optional<NamedKey> named_key_from_keysym(uint32_t keysym);
// Left/Right for the doubled modifier keys, Numpad for keypad keysyms, otherwise Standard.
KeyLocation key_location_from_keysym(uint32_t keysym);
// Keysym of a dead key to the character it combines (dead_acute gives U+00B4), or none.
std::optional<char32_t> dead_key_character(uint32_t keysym);
bool is_dead_keysym(uint32_t keysym);

// The order of the synthetic key events a focus change sends for the keys held at that moment
// (X keycodes): Caps Lock first, then for presses the other keys in ascending code order before
// the modifiers (left Control, left Shift, left Alt, right Control, right Shift, right Alt), for
// releases the modifiers first. Duplicates are dropped.
std::vector<uint32_t> synthetic_key_order(std::vector<uint32_t> held_x_keycodes, ButtonState state);

}  // namespace ostrel::native_window
