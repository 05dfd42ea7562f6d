// The evdev and keysym tables of the X11 back end.
#include "ostrel/native_window/keymap.hpp"

#include <linux/input-event-codes.h>
#define XK_MISCELLANY
#define XK_LATIN1
#define XK_XKB_KEYS
#define XK_KATAKANA
#define XK_KOREAN
#include <X11/XF86keysym.h>
#include <X11/keysymdef.h>

#include <algorithm>
#include <array>
#include <utility>

namespace ostrel::native_window {
namespace {

// Translates between Linux input codes, X keysyms and the library's own key values, and orders a
// set of held keys for synthetic events. Physical keys go through one table that is searched in
// both directions; logical keys, dead-key characters and left, right or numpad location are
// derived separately from the keysym. The lookups scan constant tables from the top, take the
// first match and keep no state. Codes come in two numberings: the physical table uses evdev
// codes, while synthetic_key_order works on X keycodes, which are 8 higher.
struct EvdevRow {
  uint32_t evdev;
  NamedKeyCode code;
};
// Linux input codes of the named physical keys. F13-F24 follow the kernel's numbering; the keys
// the kernel has no code for (F25-F35, the numpad memory keys) stay unnamed.
constexpr EvdevRow kEvdevRows[] = {
    {KEY_GRAVE, NamedKeyCode::Backquote},
    {KEY_BACKSLASH, NamedKeyCode::Backslash},
    {KEY_LEFTBRACE, NamedKeyCode::BracketLeft},
    {KEY_RIGHTBRACE, NamedKeyCode::BracketRight},
    {KEY_COMMA, NamedKeyCode::Comma},
    {KEY_0, NamedKeyCode::Digit0},
    {KEY_1, NamedKeyCode::Digit1},
    {KEY_2, NamedKeyCode::Digit2},
    {KEY_3, NamedKeyCode::Digit3},
    {KEY_4, NamedKeyCode::Digit4},
    {KEY_5, NamedKeyCode::Digit5},
    {KEY_6, NamedKeyCode::Digit6},
    {KEY_7, NamedKeyCode::Digit7},
    {KEY_8, NamedKeyCode::Digit8},
    {KEY_9, NamedKeyCode::Digit9},
    {KEY_EQUAL, NamedKeyCode::Equal},
    {KEY_102ND, NamedKeyCode::IntlBackslash},
    {KEY_RO, NamedKeyCode::IntlRo},
    {KEY_YEN, NamedKeyCode::IntlYen},
    {KEY_A, NamedKeyCode::KeyA},
    {KEY_B, NamedKeyCode::KeyB},
    {KEY_C, NamedKeyCode::KeyC},
    {KEY_D, NamedKeyCode::KeyD},
    {KEY_E, NamedKeyCode::KeyE},
    {KEY_F, NamedKeyCode::KeyF},
    {KEY_G, NamedKeyCode::KeyG},
    {KEY_H, NamedKeyCode::KeyH},
    {KEY_I, NamedKeyCode::KeyI},
    {KEY_J, NamedKeyCode::KeyJ},
    {KEY_K, NamedKeyCode::KeyK},
    {KEY_L, NamedKeyCode::KeyL},
    {KEY_M, NamedKeyCode::KeyM},
    {KEY_N, NamedKeyCode::KeyN},
    {KEY_O, NamedKeyCode::KeyO},
    {KEY_P, NamedKeyCode::KeyP},
    {KEY_Q, NamedKeyCode::KeyQ},
    {KEY_R, NamedKeyCode::KeyR},
    {KEY_S, NamedKeyCode::KeyS},
    {KEY_T, NamedKeyCode::KeyT},
    {KEY_U, NamedKeyCode::KeyU},
    {KEY_V, NamedKeyCode::KeyV},
    {KEY_W, NamedKeyCode::KeyW},
    {KEY_X, NamedKeyCode::KeyX},
    {KEY_Y, NamedKeyCode::KeyY},
    {KEY_Z, NamedKeyCode::KeyZ},
    {KEY_MINUS, NamedKeyCode::Minus},
    {KEY_DOT, NamedKeyCode::Period},
    {KEY_APOSTROPHE, NamedKeyCode::Quote},
    {KEY_SEMICOLON, NamedKeyCode::Semicolon},
    {KEY_SLASH, NamedKeyCode::Slash},
    {KEY_LEFTALT, NamedKeyCode::AltLeft},
    {KEY_RIGHTALT, NamedKeyCode::AltRight},
    {KEY_BACKSPACE, NamedKeyCode::Backspace},
    {KEY_CAPSLOCK, NamedKeyCode::CapsLock},
    {KEY_COMPOSE, NamedKeyCode::ContextMenu},
    {KEY_LEFTCTRL, NamedKeyCode::ControlLeft},
    {KEY_RIGHTCTRL, NamedKeyCode::ControlRight},
    {KEY_ENTER, NamedKeyCode::Enter},
    {KEY_LEFTMETA, NamedKeyCode::SuperLeft},
    {KEY_RIGHTMETA, NamedKeyCode::SuperRight},
    {KEY_LEFTSHIFT, NamedKeyCode::ShiftLeft},
    {KEY_RIGHTSHIFT, NamedKeyCode::ShiftRight},
    {KEY_SPACE, NamedKeyCode::Space},
    {KEY_TAB, NamedKeyCode::Tab},
    {KEY_HENKAN, NamedKeyCode::Convert},
    {KEY_KATAKANAHIRAGANA, NamedKeyCode::KanaMode},
    {KEY_HANGEUL, NamedKeyCode::Lang1},
    {KEY_HANJA, NamedKeyCode::Lang2},
    {KEY_KATAKANA, NamedKeyCode::Lang3},
    {KEY_HIRAGANA, NamedKeyCode::Lang4},
    {KEY_ZENKAKUHANKAKU, NamedKeyCode::Lang5},
    {KEY_MUHENKAN, NamedKeyCode::NonConvert},
    {KEY_DELETE, NamedKeyCode::Delete},
    {KEY_END, NamedKeyCode::End},
    {KEY_HELP, NamedKeyCode::Help},
    {KEY_HOME, NamedKeyCode::Home},
    {KEY_INSERT, NamedKeyCode::Insert},
    {KEY_PAGEDOWN, NamedKeyCode::PageDown},
    {KEY_PAGEUP, NamedKeyCode::PageUp},
    {KEY_DOWN, NamedKeyCode::ArrowDown},
    {KEY_LEFT, NamedKeyCode::ArrowLeft},
    {KEY_RIGHT, NamedKeyCode::ArrowRight},
    {KEY_UP, NamedKeyCode::ArrowUp},
    {KEY_NUMLOCK, NamedKeyCode::NumLock},
    {KEY_KP0, NamedKeyCode::Numpad0},
    {KEY_KP1, NamedKeyCode::Numpad1},
    {KEY_KP2, NamedKeyCode::Numpad2},
    {KEY_KP3, NamedKeyCode::Numpad3},
    {KEY_KP4, NamedKeyCode::Numpad4},
    {KEY_KP5, NamedKeyCode::Numpad5},
    {KEY_KP6, NamedKeyCode::Numpad6},
    {KEY_KP7, NamedKeyCode::Numpad7},
    {KEY_KP8, NamedKeyCode::Numpad8},
    {KEY_KP9, NamedKeyCode::Numpad9},
    {KEY_KPPLUS, NamedKeyCode::NumpadAdd},
    {KEY_KPCOMMA, NamedKeyCode::NumpadComma},
    {KEY_KPDOT, NamedKeyCode::NumpadDecimal},
    {KEY_KPSLASH, NamedKeyCode::NumpadDivide},
    {KEY_KPENTER, NamedKeyCode::NumpadEnter},
    {KEY_KPEQUAL, NamedKeyCode::NumpadEqual},
    {KEY_KPASTERISK, NamedKeyCode::NumpadMultiply},
    {KEY_KPLEFTPAREN, NamedKeyCode::NumpadParenLeft},
    {KEY_KPRIGHTPAREN, NamedKeyCode::NumpadParenRight},
    {KEY_KPMINUS, NamedKeyCode::NumpadSubtract},
    {KEY_ESC, NamedKeyCode::Escape},
    {KEY_FN, NamedKeyCode::Fn},
    {KEY_SYSRQ, NamedKeyCode::PrintScreen},
    {KEY_SCROLLLOCK, NamedKeyCode::ScrollLock},
    {KEY_PAUSE, NamedKeyCode::Pause},
    {KEY_BACK, NamedKeyCode::BrowserBack},
    {KEY_BOOKMARKS, NamedKeyCode::BrowserFavorites},
    {KEY_FORWARD, NamedKeyCode::BrowserForward},
    {KEY_HOMEPAGE, NamedKeyCode::BrowserHome},
    {KEY_REFRESH, NamedKeyCode::BrowserRefresh},
    {KEY_SEARCH, NamedKeyCode::BrowserSearch},
    {KEY_STOP, NamedKeyCode::BrowserStop},
    {KEY_EJECTCD, NamedKeyCode::Eject},
    {KEY_COMPUTER, NamedKeyCode::LaunchApp1},
    {KEY_CALC, NamedKeyCode::LaunchApp2},
    {KEY_MAIL, NamedKeyCode::LaunchMail},
    {KEY_PLAYPAUSE, NamedKeyCode::MediaPlayPause},
    {KEY_MEDIA, NamedKeyCode::MediaSelect},
    {KEY_STOPCD, NamedKeyCode::MediaStop},
    {KEY_NEXTSONG, NamedKeyCode::MediaTrackNext},
    {KEY_PREVIOUSSONG, NamedKeyCode::MediaTrackPrevious},
    {KEY_POWER, NamedKeyCode::Power},
    {KEY_SLEEP, NamedKeyCode::Sleep},
    {KEY_VOLUMEDOWN, NamedKeyCode::AudioVolumeDown},
    {KEY_MUTE, NamedKeyCode::AudioVolumeMute},
    {KEY_VOLUMEUP, NamedKeyCode::AudioVolumeUp},
    {KEY_WAKEUP, NamedKeyCode::WakeUp},
    {KEY_AGAIN, NamedKeyCode::Again},
    {KEY_COPY, NamedKeyCode::Copy},
    {KEY_CUT, NamedKeyCode::Cut},
    {KEY_FIND, NamedKeyCode::Find},
    {KEY_OPEN, NamedKeyCode::Open},
    {KEY_PASTE, NamedKeyCode::Paste},
    {KEY_PROPS, NamedKeyCode::Props},
    {KEY_SELECT, NamedKeyCode::Select},
    {KEY_UNDO, NamedKeyCode::Undo},
    {KEY_SUSPEND, NamedKeyCode::Suspend},
    {KEY_F1, NamedKeyCode::F1},
    {KEY_F2, NamedKeyCode::F2},
    {KEY_F3, NamedKeyCode::F3},
    {KEY_F4, NamedKeyCode::F4},
    {KEY_F5, NamedKeyCode::F5},
    {KEY_F6, NamedKeyCode::F6},
    {KEY_F7, NamedKeyCode::F7},
    {KEY_F8, NamedKeyCode::F8},
    {KEY_F9, NamedKeyCode::F9},
    {KEY_F10, NamedKeyCode::F10},
    {KEY_F11, NamedKeyCode::F11},
    {KEY_F12, NamedKeyCode::F12},
    {KEY_F13, NamedKeyCode::F13},
    {KEY_F14, NamedKeyCode::F14},
    {KEY_F15, NamedKeyCode::F15},
    {KEY_F16, NamedKeyCode::F16},
    {KEY_F17, NamedKeyCode::F17},
    {KEY_F18, NamedKeyCode::F18},
    {KEY_F19, NamedKeyCode::F19},
    {KEY_F20, NamedKeyCode::F20},
    {KEY_F21, NamedKeyCode::F21},
    {KEY_F22, NamedKeyCode::F22},
    {KEY_F23, NamedKeyCode::F23},
    {KEY_F24, NamedKeyCode::F24},
};

// Many rows may share one key, but a second row for the same keysym would never be reached,
// because the lookup stops at the first match.
struct KeysymRow {
  uint32_t keysym;
  NamedKey key;
};
// Maps by meaning, not by position: both Shift keys become Shift, Meta becomes Alt, and keypad
// Home becomes Home; key_location_from_keysym recovers the side or the keypad. Letters and digits
// have no row, though Space does. The XK_ groups defined before the includes supply these names,
// for instance XK_XKB_KEYS the ISO ones and XK_KOREAN the Hangul ones, so dropping a group breaks
// the build.
constexpr KeysymRow kKeysymRows[] = {
    {XK_Return, NamedKey::Enter},
    {XK_KP_Enter, NamedKey::Enter},
    {XK_ISO_Enter, NamedKey::Enter},
    {XK_Tab, NamedKey::Tab},
    {XK_ISO_Left_Tab, NamedKey::Tab},
    {XK_KP_Tab, NamedKey::Tab},
    {XK_space, NamedKey::Space},
    {XK_KP_Space, NamedKey::Space},
    {XK_BackSpace, NamedKey::Backspace},
    {XK_Escape, NamedKey::Escape},
    {XK_Delete, NamedKey::Delete},
    {XK_KP_Delete, NamedKey::Delete},
    {XK_Insert, NamedKey::Insert},
    {XK_KP_Insert, NamedKey::Insert},
    {XK_Home, NamedKey::Home},
    {XK_KP_Home, NamedKey::Home},
    {XK_End, NamedKey::End},
    {XK_KP_End, NamedKey::End},
    {XK_Page_Up, NamedKey::PageUp},
    {XK_KP_Page_Up, NamedKey::PageUp},
    {XK_Page_Down, NamedKey::PageDown},
    {XK_KP_Page_Down, NamedKey::PageDown},
    {XK_Left, NamedKey::ArrowLeft},
    {XK_KP_Left, NamedKey::ArrowLeft},
    {XK_Right, NamedKey::ArrowRight},
    {XK_KP_Right, NamedKey::ArrowRight},
    {XK_Up, NamedKey::ArrowUp},
    {XK_KP_Up, NamedKey::ArrowUp},
    {XK_Down, NamedKey::ArrowDown},
    {XK_KP_Down, NamedKey::ArrowDown},
    {XK_Shift_L, NamedKey::Shift},
    {XK_Shift_R, NamedKey::Shift},
    {XK_Control_L, NamedKey::Control},
    {XK_Control_R, NamedKey::Control},
    {XK_Alt_L, NamedKey::Alt},
    {XK_Alt_R, NamedKey::Alt},
    {XK_Meta_L, NamedKey::Alt},
    {XK_Meta_R, NamedKey::Alt},
    {XK_Super_L, NamedKey::Super},
    {XK_Super_R, NamedKey::Super},
    {XK_Hyper_L, NamedKey::Hyper},
    {XK_Hyper_R, NamedKey::Hyper},
    {XK_ISO_Level3_Shift, NamedKey::AltGraph},
    {XK_Mode_switch, NamedKey::ModeChange},
    {XK_Caps_Lock, NamedKey::CapsLock},
    {XK_Num_Lock, NamedKey::NumLock},
    {XK_Scroll_Lock, NamedKey::ScrollLock},
    {XK_Pause, NamedKey::Pause},
    {XK_Print, NamedKey::PrintScreen},
    {XK_Sys_Req, NamedKey::PrintScreen},
    {XK_Menu, NamedKey::ContextMenu},
    {XK_Help, NamedKey::Help},
    {XK_Find, NamedKey::Find},
    {XK_Cancel, NamedKey::Cancel},
    {XK_Execute, NamedKey::Execute},
    {XK_Select, NamedKey::Select},
    {XK_Undo, NamedKey::Undo},
    {XK_Redo, NamedKey::Redo},
    {XK_Clear, NamedKey::Clear},
    {XK_KP_Begin, NamedKey::Clear},
    {XK_Multi_key, NamedKey::Compose},
    {XK_Codeinput, NamedKey::CodeInput},
    {XK_Kanji, NamedKey::KanjiMode},
    {XK_Muhenkan, NamedKey::NonConvert},
    {XK_Henkan, NamedKey::Convert},
    {XK_Hiragana, NamedKey::Hiragana},
    {XK_Katakana, NamedKey::Katakana},
    {XK_Hiragana_Katakana, NamedKey::HiraganaKatakana},
    {XK_Zenkaku, NamedKey::Zenkaku},
    {XK_Hankaku, NamedKey::Hankaku},
    {XK_Zenkaku_Hankaku, NamedKey::ZenkakuHankaku},
    {XK_Romaji, NamedKey::Romaji},
    {XK_Kana_Lock, NamedKey::KanaMode},
    {XK_Eisu_toggle, NamedKey::Eisu},
    {XK_Hangul, NamedKey::HangulMode},
    {XK_Hangul_Hanja, NamedKey::HanjaMode},
    {XK_ISO_Next_Group, NamedKey::GroupNext},
    {XK_ISO_Prev_Group, NamedKey::GroupPrevious},
    {XK_ISO_First_Group, NamedKey::GroupFirst},
    {XK_ISO_Last_Group, NamedKey::GroupLast},
    {XK_F1, NamedKey::F1},
    {XK_F2, NamedKey::F2},
    {XK_F3, NamedKey::F3},
    {XK_F4, NamedKey::F4},
    {XK_F5, NamedKey::F5},
    {XK_F6, NamedKey::F6},
    {XK_F7, NamedKey::F7},
    {XK_F8, NamedKey::F8},
    {XK_F9, NamedKey::F9},
    {XK_F10, NamedKey::F10},
    {XK_F11, NamedKey::F11},
    {XK_F12, NamedKey::F12},
    {XK_F13, NamedKey::F13},
    {XK_F14, NamedKey::F14},
    {XK_F15, NamedKey::F15},
    {XK_F16, NamedKey::F16},
    {XK_F17, NamedKey::F17},
    {XK_F18, NamedKey::F18},
    {XK_F19, NamedKey::F19},
    {XK_F20, NamedKey::F20},
    {XK_F21, NamedKey::F21},
    {XK_F22, NamedKey::F22},
    {XK_F23, NamedKey::F23},
    {XK_F24, NamedKey::F24},
    {XK_F25, NamedKey::F25},
    {XK_F26, NamedKey::F26},
    {XK_F27, NamedKey::F27},
    {XK_F28, NamedKey::F28},
    {XK_F29, NamedKey::F29},
    {XK_F30, NamedKey::F30},
    {XK_F31, NamedKey::F31},
    {XK_F32, NamedKey::F32},
    {XK_F33, NamedKey::F33},
    {XK_F34, NamedKey::F34},
    {XK_F35, NamedKey::F35},
    {XF86XK_AudioLowerVolume, NamedKey::AudioVolumeDown},
    {XF86XK_AudioRaiseVolume, NamedKey::AudioVolumeUp},
    {XF86XK_AudioMute, NamedKey::AudioVolumeMute},
    {XF86XK_AudioPlay, NamedKey::MediaPlay},
    {XF86XK_AudioPause, NamedKey::MediaPause},
    {XF86XK_AudioStop, NamedKey::MediaStop},
    {XF86XK_AudioNext, NamedKey::MediaTrackNext},
    {XF86XK_AudioPrev, NamedKey::MediaTrackPrevious},
    {XF86XK_AudioRecord, NamedKey::MediaRecord},
    {XF86XK_AudioRewind, NamedKey::MediaRewind},
    {XF86XK_AudioForward, NamedKey::MediaFastForward},
    {XF86XK_Back, NamedKey::BrowserBack},
    {XF86XK_Forward, NamedKey::BrowserForward},
    {XF86XK_Refresh, NamedKey::BrowserRefresh},
    {XF86XK_Stop, NamedKey::BrowserStop},
    {XF86XK_Search, NamedKey::BrowserSearch},
    {XF86XK_Favorites, NamedKey::BrowserFavorites},
    {XF86XK_HomePage, NamedKey::BrowserHome},
    {XF86XK_Mail, NamedKey::LaunchMail},
    {XF86XK_Calculator, NamedKey::LaunchApplication2},
    {XF86XK_MyComputer, NamedKey::LaunchApplication1},
    {XF86XK_Eject, NamedKey::Eject},
    {XF86XK_PowerOff, NamedKey::PowerOff},
    {XF86XK_Sleep, NamedKey::Standby},
    {XF86XK_WakeUp, NamedKey::WakeUp},
    {XF86XK_MonBrightnessUp, NamedKey::BrightnessUp},
    {XF86XK_MonBrightnessDown, NamedKey::BrightnessDown},
    {XF86XK_Copy, NamedKey::Copy},
    {XF86XK_Cut, NamedKey::Cut},
    {XF86XK_Paste, NamedKey::Paste},
    {XF86XK_Open, NamedKey::Open},
    {XF86XK_Save, NamedKey::Save},
    {XF86XK_New, NamedKey::New},
    {XF86XK_Close, NamedKey::Close},
    {XF86XK_ZoomIn, NamedKey::ZoomIn},
    {XF86XK_ZoomOut, NamedKey::ZoomOut},
    {XF86XK_AudioMicMute, NamedKey::MicrophoneVolumeMute},
    {XF86XK_LogOff, NamedKey::LogOff},
    {XF86XK_ScreenSaver, NamedKey::LaunchScreenSaver},
    {XF86XK_WWW, NamedKey::LaunchWebBrowser},
    {XF86XK_Calendar, NamedKey::LaunchCalendar},
    {XF86XK_Music, NamedKey::LaunchMusicPlayer},
    {XF86XK_Spell, NamedKey::SpellCheck},
    {XF86XK_Reply, NamedKey::MailReply},
    {XF86XK_MailForward, NamedKey::MailForward},
    {XF86XK_Send, NamedKey::MailSend},
    {XF86XK_Phone, NamedKey::LaunchPhone},
    {XF86XK_WebCam, NamedKey::LaunchWebCam},
};

// Pairs a dead keysym with the standalone form of its accent, not the combining mark:
// XK_dead_acute goes with U+00B4, not U+0301.
struct DeadRow {
  uint32_t keysym;
  char32_t ch;
};
// Covers only part of the range that is_dead_keysym accepts. XK_dead_belowdot, for one, has no
// row, so it counts as dead but yields no character.
constexpr DeadRow kDeadRows[] = {
    {XK_dead_grave, U'\x60'},
    {XK_dead_acute, U'\xb4'},
    {XK_dead_circumflex, U'\x5e'},
    {XK_dead_tilde, U'\x7e'},
    {XK_dead_macron, U'\xaf'},
    {XK_dead_breve, U'\x2d8'},
    {XK_dead_abovedot, U'\x2d9'},
    {XK_dead_diaeresis, U'\xa8'},
    {XK_dead_abovering, U'\x2da'},
    {XK_dead_doubleacute, U'\x2dd'},
    {XK_dead_caron, U'\x2c7'},
    {XK_dead_cedilla, U'\xb8'},
    {XK_dead_ogonek, U'\x2db'},
    {XK_dead_iota, U'\x37a'},
};

}  // namespace

// Looks up a physical key by its kernel code, independent of the keyboard layout: KEY_A, which is
// 30, gives KeyA even where the layout prints another letter on that key. It always returns a
// value, since an unlisted code falls back to an unidentified one that keeps the number.
KeyCode key_code_from_evdev(uint32_t evdev) {
  for (const auto& row : kEvdevRows) {
    if (row.evdev == evdev) return row.code;
  }
  // The fallback stores the X keycode, not the evdev code, hence the 8: KEY_MACRO is 112, has no
  // row and is kept as 120. The cast keeps only the low 16 bits.
  return KeyCode::unidentified(NativeKeyCode::gtk(uint16_t(evdev + 8)));
}

// Reverses key_code_from_evdev. No evdev code or named key appears twice in the table, so a listed
// key survives the round trip: KeyA gives 30 and 30 gives KeyA. The result is an evdev code, so 8
// must be added to get an X keycode. Named keys without a row, such as F25, give nullopt.
std::optional<uint32_t> evdev_from_key_code(NamedKeyCode code) {
  for (const auto& row : kEvdevRows) {
    if (row.code == code) return row.evdev;
  }
  return std::nullopt;
}

// An empty result means the keysym has no named key, as with letters; it is not an error. The
// keysym has to match exactly, so XK_Tab and XK_ISO_Left_Tab each need their own row to give Tab.
std::optional<NamedKey> named_key_from_keysym(uint32_t keysym) {
  for (const auto& row : kKeysymRows) {
    if (row.keysym == keysym) return row.key;
  }
  return std::nullopt;
}

// Tells apart keys that named_key_from_keysym merges: XK_Return and XK_KP_Enter both become Enter,
// but the first is Standard here and the second Numpad. Only the paired modifiers give Left or
// Right; XK_ISO_Level3_Shift has no pair and is Standard.
KeyLocation key_location_from_keysym(uint32_t keysym) {
  switch (keysym) {
    case XK_Shift_L: case XK_Control_L: case XK_Alt_L: case XK_Meta_L: case XK_Super_L: case XK_Hyper_L:
      return KeyLocation::Left;
    case XK_Shift_R: case XK_Control_R: case XK_Alt_R: case XK_Meta_R: case XK_Super_R: case XK_Hyper_R:
      return KeyLocation::Right;
    default:
      break;
  }
  // Both ends are inclusive. The range holds the keypad's navigation keysyms as well as its
  // digits, so the location stays Numpad whether Num Lock makes a key send XK_KP_Home or XK_KP_7.
  if (keysym >= XK_KP_Space && keysym <= XK_KP_9) return KeyLocation::Numpad;
  return KeyLocation::Standard;
}

// Returns nullopt both for keysyms that are not dead and for dead ones without a row, so an empty
// result alone does not show that a key is not dead; is_dead_keysym answers that.
std::optional<char32_t> dead_key_character(uint32_t keysym) {
  for (const auto& row : kDeadRows) {
    if (row.keysym == keysym) return row.ch;
  }
  return std::nullopt;
}

// Tests a numeric range with both ends included instead of searching kDeadRows, so dead keys with
// no known character are recognised too.
bool is_dead_keysym(uint32_t keysym) { return keysym >= XK_dead_grave && keysym <= 0xfe8f; }

// Takes X keycodes in any order, with repeats allowed, and returns each one once in a fixed order.
// Caps Lock comes first in either state; presses then list ordinary keys before modifiers, and
// releases list modifiers before ordinary keys. With X keycodes 50 (left Shift), 38 (A), 66 (Caps
// Lock) and 37 (left Control), a press gives 66, 38, 37, 50 and a release gives 66, 37, 50, 38. An
// empty input gives an empty result.
std::vector<uint32_t> synthetic_key_order(std::vector<uint32_t> held, ButtonState state) {
  std::sort(held.begin(), held.end());
  // std::unique drops only neighbouring repeats, so the sort has to come first. The sort also
  // fixes the order of the ordinary keys.
  held.erase(std::unique(held.begin(), held.end()), held.end());
  // This sequence is the output order of the modifiers, so moving an entry changes the result.
  // Keys left out, such as SuperLeft and Num Lock, are handled as ordinary keys.
  static constexpr NamedKeyCode modifier_order[] = {NamedKeyCode::ControlLeft, NamedKeyCode::ShiftLeft,
                                                    NamedKeyCode::AltLeft,     NamedKeyCode::ControlRight,
                                                    NamedKeyCode::ShiftRight,  NamedKeyCode::AltRight};
  // Gives an empty optional for a keycode without a name, so the comparisons below are simply
  // false for it.
  auto named = [](uint32_t x) -> std::optional<NamedKeyCode> {
    const KeyCode c = key_code_from_x_keycode(x);
    if (const auto* n = std::get_if<NamedKeyCode>(&c.value)) return *n;
    return std::nullopt;
  };
  std::vector<uint32_t> caps, others, modifiers;
  for (const uint32_t x : held) {
    const auto n = named(x);
    // Caps Lock is taken out before the modifier test so that it lands in its own group. In the
    // next test, !n has to come before *n, because an unnamed key has nothing to dereference; such
    // keys join the others.
    if (n == NamedKeyCode::CapsLock) {
      caps.push_back(x);
    } else if (!n || std::find(std::begin(modifier_order), std::end(modifier_order), *n) == std::end(modifier_order)) {
      others.push_back(x);
    }
  }
  // Walking modifier_order on the outside makes its sequence win over keycode order: left Alt (64)
  // comes out before right Shift (62), although held has 62 first.
  for (const NamedKeyCode m : modifier_order) {
    for (const uint32_t x : held) {
      if (named(x) == m) modifiers.push_back(x);
    }
  }
  std::vector<uint32_t> out = caps;
  // Only the order of these two groups depends on the state. Both names are references to the
  // local vectors, so nothing is copied until the inserts.
  const auto& first = state == ButtonState::Pressed ? others : modifiers;
  const auto& second = state == ButtonState::Pressed ? modifiers : others;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

}  // namespace ostrel::native_window
