// Value types of the windowing layer: diagnostic texts, error texts, icon checks, scale and
// constraint arithmetic, and the evdev and keysym tables.
#include <gtest/gtest.h>
#include <linux/input-event-codes.h>

#include <cmath>
#include <limits>
#include <set>

#include "ostrel/native_window/dpi.hpp"
#include "ostrel/native_window/events.hpp"
#include "ostrel/native_window/keymap.hpp"

namespace nw = ostrel::native_window;

namespace values_test {

// The texts are rendered while the table is built, so the loop at the end merely compares finished
// strings. A new printable shape needs one more row here.
TEST(DiagnosticText, FollowsTheOneRuleForEveryShape) {
  using M = nw::ModifiersState;
  struct Row {
    const char* rule;
    std::string text;
    std::string expected;
  };
  // The parts come back in the error text as place, code and message: "f", 118 and "t" give "os
  // error at f:118: t".
  nw::OsError os{118, "f", nw::PlatformError{"t"}};
  // Whole numbers in floating-point fields keep one decimal, so a y of 2 prints as 2.0, while an
  // integer such as byte_count prints bare. An absent optional prints as None. In the unnamed-bit
  // row, 0x1 has no modifier name, so it follows CONTROL in hex instead of being dropped.
  const std::vector<Row> rows = {
      {"modifiers in fixed order", nw::debug_text(M{M::SHIFT | M::ALT}), "ModifiersState(SHIFT | ALT)"},
      {"empty modifiers print 0x0", nw::debug_text(M{}), "ModifiersState(0x0)"},
      {"unnamed bits follow as hex", nw::debug_text(M{M::CONTROL | 0x1}), "ModifiersState(CONTROL | 0x1)"},
      {"window id nests its type name", nw::debug_text(nw::WindowId{1234}), "WindowId(WindowId(1234))"},
      {"named key", nw::debug_text(nw::Key{nw::NamedKey::Enter}), "Enter"},
      {"character key quotes its text", nw::debug_text(nw::Key::character("a")), "Character(\"a\")"},
      {"dead key without character", nw::debug_text(nw::Key{nw::KeyDead{}}), "Dead(None)"},
      {"dead key with character", nw::debug_text(nw::Key{nw::KeyDead{U'`'}}), "Dead(Some('`'))"},
      {"unidentified code with its platform code",
       nw::debug_text(nw::KeyCode::unidentified(nw::NativeKeyCode::gtk(200))), "Unidentified(Gtk(200))"},
      {"os error text", nw::error_text(os), "os error at f:118: t"},
      {"not supported text", nw::error_text(nw::OperationError{nw::NotSupportedError{}}),
       "the requested operation is not supported by Winloop"},
      {"not supported diagnostic form is the bare name", nw::debug_text(nw::NotSupportedError{}), "NotSupportedError"},
      {"io error carries the system message and code", nw::error_text(nw::PlatformError{2}),
       "No such file or directory (os error 2)"},
      {"cursor move prints records in braces",
       nw::debug_text(nw::WindowEvent{nw::window_event::CursorMoved{{}, {1.5, 2}, M{M::SHIFT}}}),
       "CursorMoved { device_id: DeviceId(DeviceId(0)), position: PhysicalPosition { x: 1.5, y: 2.0 }, modifiers: "
       "ModifiersState(SHIFT) }"},
      {"mouse wheel line delta", nw::debug_text(nw::ScrollDelta{nw::LineDelta{0, 1}}), "LineDelta(0.0, 1.0)"},
      {"other mouse button", nw::debug_text(nw::MouseButton{nw::MouseButton::Kind::Other, 2}), "Other(2)"},
      {"wait without deadline", nw::debug_text(nw::NewEventsCause{nw::cause::WaitCancelled{nw::Instant{}, std::nullopt}}),
       "WaitCancelled { start: Instant(0), requested_resume: None }"},
      {"icon error", nw::debug_text(nw::IconError{nw::icon_error::ByteCountNotDivisibleBy4{1023}}),
       "ByteCountNotDivisibleBy4 { byte_count: 1023 }"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the rule text
  // tells which row failed.
  for (const auto& row : rows) EXPECT_EQ(row.text, row.expected) << row.rule;
}

TEST(IconCheck, PixelCountMustMatchTheSixtyFourBitProduct) {
  struct Row {
    const char* rule;
    std::size_t bytes;
    uint32_t w, h;
    // Empty means that the buffer is accepted, matching check_icon_rgba, which returns the error
    // and not a success value.
    std::optional<nw::IconError> expected;
  };
  // A pixel takes four bytes. 1023 leaves a remainder of 3, so it fails before any pixel count is
  // compared; 1020 / 4 = 255 against 16 * 16 = 256 is one short. 65536 * 65536 is 4294967296,
  // which would wrap to 0 in 32 bits and then wrongly match the empty buffer, so the product has
  // to be formed in 64 bits.
  const std::vector<Row> rows = {
      {"not whole pixels", 1023, 16, 16, nw::icon_error::ByteCountNotDivisibleBy4{1023}},
      {"one pixel short", 1020, 16, 16, nw::icon_error::DimensionsVsPixelCount{16, 16, 256, 255}},
      {"a product that wraps in 32 bits is refused", 0, 65536, 65536,
       nw::icon_error::DimensionsVsPixelCount{65536, 65536, 4294967296u, 0}},
      {"exact buffer", 1024, 16, 16, std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    auto got = nw::check_icon_rgba(row.bytes, row.w, row.h);
    // This must be an ASSERT: the next block dereferences row.expected whenever got holds an
    // error, which is valid just when both agree on having one.
    ASSERT_EQ(got.has_value(), row.expected.has_value());
    if (got) {
      EXPECT_EQ(nw::debug_text(*got), nw::debug_text(*row.expected));
    }
  }
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Values outside the target type
// stop at its nearest limit, and NaN becomes 0, because a plain cast of such values would be
// undefined behaviour.
TEST(ScaleArithmetic, RoundingSaturatesAndClampingFollowsTheConstraints) {
  EXPECT_EQ(nw::round_to_i32(2.5), 3);
  EXPECT_EQ(nw::round_to_i32(-2.5), -3);
  EXPECT_EQ(nw::round_to_u32(std::nan("")), 0u);
  EXPECT_EQ(nw::round_to_u32(-7), 0u);
  EXPECT_EQ(nw::round_to_u32(1e12), 4294967295u);
  EXPECT_EQ(nw::round_to_i32(3000000000.0), 2147483647);
  EXPECT_EQ(nw::dpi_to_scale_factor(144), 1.5);
  // A physical pixel unit is held to the signed 32-bit range, so 3000000000 stops at 2147483647. A
  // logical unit keeps its fraction, as the 2.5 in the next check shows.
  EXPECT_EQ(nw::size_to_pixel_units(nw::Size::physical(3000000000u, 5)).first, nw::PixelUnit::physical(2147483647));
  EXPECT_EQ(nw::size_to_pixel_units(nw::Size::logical(2.5, 1)).first, nw::PixelUnit::logical(2.5));
  EXPECT_FALSE(nw::is_valid_scale_factor(0));
  EXPECT_FALSE(nw::is_valid_scale_factor(std::numeric_limits<double>::infinity()));
  // The smallest subnormal is positive and finite and is still refused, so testing for "greater
  // than zero and finite" would not be enough.
  EXPECT_FALSE(nw::is_valid_scale_factor(std::numeric_limits<double>::denorm_min()));

  using P = nw::PixelUnit;
  struct Row {
    const char* rule;
    nw::SizeConstraints c;
    nw::Size size;
    double scale;
    nw::Size expected;
  };
  // Logical limits are multiplied by the scale before they are compared: 400 * 1.25 = 500 raises a
  // width of 300. The physical maximum of 200 stays 200 at scale 2, where scaling it would give
  // 400 and leave the height at 300. In the contradictory row the width ends at 500, not 100, so
  // the minimum has the last word; std::clamp would be undefined with such limits.
  const std::vector<Row> rows = {
      {"no constraints clamp nothing", {}, nw::Size::physical(4294967295u, 0), 1.0, nw::Size::physical(4294967295u, 0)},
      {"a logical minimum scales", {.min_width = P::logical(400)}, nw::Size::physical(300, 300), 1.25,
       nw::Size::physical(500, 300)},
      {"a physical maximum does not scale", {.max_height = P::physical(200)}, nw::Size::physical(300, 300), 2.0,
       nw::Size::physical(300, 200)},
      {"a logical size scales first", {}, nw::Size::logical(100.5, 10), 2.0, nw::Size::physical(201, 20)},
      {"contradictory constraints give the minimum", {.min_width = P::physical(500), .max_width = P::physical(100)},
       nw::Size::physical(300, 1), 1.0, nw::Size::physical(500, 1)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.rule);
    EXPECT_EQ(nw::clamp_to_constraints(row.c, row.size, row.scale), row.expected);
  }
}

TEST(KeyTables, EvdevCodesMapToTheirNamedKeysAndBack) {
  struct Row {
    uint32_t evdev;
    nw::NamedKeyCode code;
  };
  // The evdev names differ from the key names in places: KEY_SYSRQ is the Print Screen key and
  // KEY_102ND the extra key reported as IntlBackslash.
  const std::vector<Row> rows = {
      {KEY_A, nw::NamedKeyCode::KeyA},         {KEY_1, nw::NamedKeyCode::Digit1},
      {KEY_ENTER, nw::NamedKeyCode::Enter},    {KEY_KPENTER, nw::NamedKeyCode::NumpadEnter},
      {KEY_LEFTMETA, nw::NamedKeyCode::SuperLeft}, {KEY_RIGHTALT, nw::NamedKeyCode::AltRight},
      {KEY_102ND, nw::NamedKeyCode::IntlBackslash}, {KEY_F24, nw::NamedKeyCode::F24},
      {KEY_GRAVE, nw::NamedKeyCode::Backquote}, {KEY_SYSRQ, nw::NamedKeyCode::PrintScreen},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(nw::key_code_from_evdev(row.evdev), nw::KeyCode{row.code}) << nw::key_code_name(row.code);
    // The reverse lookup returns an optional, so this comparison also fails when the named code
    // has no evdev counterpart.
    EXPECT_EQ(nw::evdev_from_key_code(row.code), row.evdev);
  }
  // X keycodes are the evdev code plus 8.
  EXPECT_EQ(nw::key_code_from_x_keycode(38), nw::KeyCode{nw::NamedKeyCode::KeyA});
  // An unmapped code is kept as an unidentified one that carries the X keycode, not the evdev
  // number: 0x2ff + 8 = 0x307.
  EXPECT_EQ(nw::key_code_from_evdev(0x2ff), nw::KeyCode::unidentified(nw::NativeKeyCode::gtk(0x307)));
  // No two evdev codes share a named code.
  std::set<uint32_t> seen;
  // Named codes without an evdev code are skipped. For the others, insert reports false in its
  // second member when the number was already taken by an earlier code.
  for (std::size_t i = 0; i < nw::kNamedKeyCodeCount; ++i) {
    auto e = nw::evdev_from_key_code(nw::NamedKeyCode(i));
    if (e) {
      EXPECT_TRUE(seen.insert(*e).second) << nw::key_code_name(nw::NamedKeyCode(i));
    }
  }
}

TEST(KeyTables, KeysymsGiveNamedKeysLocationsAndDeadCharacters) {
  struct Row {
    uint32_t keysym;
    std::optional<nw::NamedKey> key;
    nw::KeyLocation location;
  };
  // Name and location are decided independently: KP_7 has no named key because it types text, yet
  // its location is still Numpad. Enter shows the opposite case, one name with two locations.
  const std::vector<Row> rows = {
      {0xff0d, nw::NamedKey::Enter, nw::KeyLocation::Standard},      // Return
      {0xff8d, nw::NamedKey::Enter, nw::KeyLocation::Numpad},        // KP_Enter
      {0xffe1, nw::NamedKey::Shift, nw::KeyLocation::Left},          // Shift_L
      {0xffe4, nw::NamedKey::Control, nw::KeyLocation::Right},       // Control_R
      {0xffeb, nw::NamedKey::Super, nw::KeyLocation::Left},          // Super_L
      {0xfe03, nw::NamedKey::AltGraph, nw::KeyLocation::Standard},   // ISO_Level3_Shift
      {0x0020, nw::NamedKey::Space, nw::KeyLocation::Standard},      // space is named
      {0xffe0, nw::NamedKey::F35, nw::KeyLocation::Standard},        // F35
      {0x1008ff11, nw::NamedKey::AudioVolumeDown, nw::KeyLocation::Standard},
      {0x0061, std::nullopt, nw::KeyLocation::Standard},             // a: text, not a name
      {0xffb7, std::nullopt, nw::KeyLocation::Numpad},               // KP_7: text
  };
  for (const auto& row : rows) {
    // The trace prints the keysym in decimal, so a failure on 0xff0d is labelled 65293.
    SCOPED_TRACE(row.keysym);
    EXPECT_EQ(nw::named_key_from_keysym(row.keysym), row.key);
    EXPECT_EQ(nw::key_location_from_keysym(row.keysym), row.location);
  }
  EXPECT_TRUE(nw::is_dead_keysym(0xfe51));  // dead_acute
  // The character is the spacing acute U+00B4, not the combining mark U+0301 that would attach to
  // a neighbouring letter.
  EXPECT_EQ(nw::dead_key_character(0xfe51), U'\u00b4');
  EXPECT_FALSE(nw::is_dead_keysym(0x61));
  EXPECT_EQ(nw::named_key_name(nw::NamedKey::F35), "F35");
  // These two counts pin the sizes of the key lists, so a deliberate change of either list has to
  // update its number here. The second is also the loop bound in the evdev test.
  EXPECT_EQ(nw::kNamedKeyCount, 305u);
  EXPECT_EQ(nw::kNamedKeyCodeCount, 194u);
}

}  // namespace values_test

namespace values_test_synthetic {

namespace nw = ostrel::native_window;

// Focus changes replay the held keys: Caps Lock first; presses before the modifiers, releases
// after them; the modifiers in their fixed order.
TEST(SyntheticKeys, HeldKeysComeInTheirFocusChangeOrder) {
  // X keycodes: 38 KeyA, 56 KeyB, 50 ShiftLeft, 37 ControlLeft, 62 ShiftRight, 64 AltLeft, 66 CapsLock.
  struct Row {
    std::vector<uint32_t> held;
    nw::ButtonState state;
    std::vector<uint32_t> order;
  };
  // The held keys are given out of order on purpose. Ordinary keys come out by ascending keycode,
  // 38 before 56, but the modifiers do not: 64 precedes 62. A key listed twice is replayed once,
  // and no held keys give an empty order.
  const std::vector<Row> rows = {
      {{50, 38}, nw::ButtonState::Pressed, {38, 50}},
      {{50, 38}, nw::ButtonState::Released, {50, 38}},
      {{62, 64, 37, 50, 56, 38, 66}, nw::ButtonState::Pressed, {66, 38, 56, 37, 50, 64, 62}},
      {{62, 64, 37, 50, 56, 38, 66}, nw::ButtonState::Released, {66, 37, 50, 64, 62, 38, 56}},
      {{38, 38}, nw::ButtonState::Pressed, {38}},
      {{}, nw::ButtonState::Pressed, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(nw::synthetic_key_order(row.held, row.state), row.order);
}

}  // namespace values_test_synthetic

TEST(ThemeResolution, APreferenceWinsThenHighContrastThenTheDesktop) {
  using T = nw::Theme;
  struct Row {
    std::optional<T> preferred;
    bool prefer_dark;
    const char* name;
    T expected;
  };
  // The first row pair shows a stated preference beating both desktop settings. HighContrast stays
  // light even when dark is preferred, so the name is looked at before the flag there. Both the
  // "-dark" and the ":dark" ending make a theme dark without the flag, and an empty name falls
  // back to light.
  const Row rows[] = {
      {T::Dark, false, "Adwaita", T::Dark},           {T::Light, true, "Adwaita-dark", T::Light},
      {std::nullopt, false, "Adwaita", T::Light},     {std::nullopt, true, "Adwaita", T::Dark},
      {std::nullopt, false, "Adwaita-dark", T::Dark}, {std::nullopt, false, "Adwaita:dark", T::Dark},
      {std::nullopt, true, "HighContrast", T::Light}, {std::nullopt, false, "HighContrastInverse", T::Dark},
      {std::nullopt, false, "", T::Light},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(nw::resolve_theme(r.preferred, r.prefer_dark, r.name), r.expected) << r.name << " " << r.prefer_dark;
  }
}

TEST(ScaleArithmetic, PositionsBecomePhysicalPixels) {
  EXPECT_EQ(nw::to_physical(nw::Position::physical(-5, 7), 1.5), (nw::PixelPosition<int32_t>{-5, 7}));
  // Logical positions are scaled and then rounded: 100 * 1.5 = 150, and -2.5 * 1.5 = -3.75 becomes
  // -4. The physical position above ignores the scale, and the one below saturates at both ends of
  // the signed range.
  EXPECT_EQ(nw::to_physical(nw::Position::logical(100, -2.5), 1.5), (nw::PixelPosition<int32_t>{150, -4}));
  EXPECT_EQ(nw::to_physical(nw::Position::logical(3e9, -3e9), 1.0), (nw::PixelPosition<int32_t>{2147483647, -2147483648}));
}
