// Accelerator codes, their names and parsing, canonical texts, ids, menu texts and native keys.
#include <gtest/gtest.h>

#include "ostrel/menu/accelerator.hpp"

namespace om = ostrel::menu;
using om::AcceleratorCode;

namespace accelerator_test {

// Each index below the count is cast to a code, named, and parsed back. Two codes sharing one name
// would fail here, since the parser can return only one of them.
TEST(AcceleratorCode, EveryNameRoundTripsAndOnlyExactNamesOrAliasesParse) {
  for (std::size_t i = 0; i < om::kAcceleratorCodeCount; ++i) {
    const auto code = AcceleratorCode(i);
    EXPECT_EQ(om::parse_accelerator_code(om::accelerator_code_name(code)), code) << i;
  }
  struct Row {
    const char* input;
    std::optional<AcceleratorCode> expected;
  };
  // Parsing is exact: case counts, a leading space is not trimmed, and a printed character such as
  // "a" or "+" is not a code name. The OS and Volume rows are aliases for codes that have another
  // name.
  const std::vector<Row> rows = {
      {"KeyA", AcceleratorCode::KeyA}, {"keya", std::nullopt}, {"KEYA", std::nullopt}, {" KeyA", std::nullopt},
      {"", std::nullopt}, {"a", std::nullopt}, {"+", std::nullopt}, {"F35", AcceleratorCode::F35}, {"F36", std::nullopt},
      {"Unidentified", AcceleratorCode::Unidentified}, {"OSLeft", AcceleratorCode::MetaLeft},
      {"OSRight", AcceleratorCode::MetaRight}, {"VolumeUp", AcceleratorCode::AudioVolumeUp},
      {"VolumeDown", AcceleratorCode::AudioVolumeDown}, {"VolumeMute", AcceleratorCode::AudioVolumeMute},
  };
  for (const auto& row : rows) {
    auto got = om::parse_accelerator_code(row.input);
    if (row.expected) {
      EXPECT_EQ(got, *row.expected) << row.input;
    } else {
      ASSERT_FALSE(got.has_value()) << row.input;
      // Every rejected input, the empty one included, reports the same text.
      EXPECT_EQ(om::error_text(got.error()), "Unrecognized code");
    }
  }
  // Aliases work in one direction only, so the loop over names above can't reach them: "OSLeft"
  // parses, but the code it gives is named "MetaLeft".
  EXPECT_EQ(om::accelerator_code_name(*om::parse_accelerator_code("OSLeft")), "MetaLeft");
  // Pins the numeric value: a code inserted or removed ahead of this one shifts it and fails here.
  EXPECT_EQ(static_cast<int>(AcceleratorCode::ZoomToggle), 214);
}

TEST(Accelerator, TextsAndIdsFollowTheFoldedModifiers) {
  struct Row {
    om::AcceleratorModifiers mods;
    AcceleratorCode key;
    const char* text;
    const char* canonical;
  };
  // The two texts order modifiers differently. Menu text runs Ctrl, Shift, Alt, Windows, while
  // canonical text runs shift, control, alt, super, so Control with Shift and S gives
  // "Ctrl+Shift+S" but "shift+control+KeyS".
  const std::vector<Row> rows = {
      {om::kMeta, AcceleratorCode::KeyK, "Windows+K", "super+KeyK"},
      {om::kControl | om::kShift, AcceleratorCode::KeyS, "Ctrl+Shift+S", "shift+control+KeyS"},
      {om::kAlt, AcceleratorCode::F4, "Alt+F4", "alt+F4"},
      {0, AcceleratorCode::Escape, "Esc", "Escape"},
      {om::kControl | om::kAlt, AcceleratorCode::ArrowUp, "Ctrl+Alt+Up", "control+alt+ArrowUp"},
      {om::kControl, AcceleratorCode::Backquote, "Ctrl+`", "control+Backquote"},
      {0, AcceleratorCode::Numpad1, "Numpad1", "Numpad1"},
      {om::kShift | om::kControl | om::kAlt | om::kSuper, AcceleratorCode::Delete, "Ctrl+Shift+Alt+Windows+Del",
       "shift+control+alt+super+Delete"},
  };
  for (const auto& row : rows) {
    const auto a = om::accelerator_new(row.mods, row.key);
    EXPECT_EQ(om::accelerator_text(a), row.text);
    EXPECT_EQ(om::accelerator_canonical_text(a), row.canonical);
    // Meta is folded into Super on construction, so the stored modifiers never carry the Meta bit.
    EXPECT_EQ(a.modifiers & om::kMeta, 0u);
    std::string input = row.canonical;
    // The id is the low 32 bits of the hash, under a zero key, of the canonical text plus one 0xff
    // byte. Any change to the canonical spelling or modifier order therefore changes ids.
    input.push_back(char(0xff));
    EXPECT_EQ(a.id, uint32_t(om::siphash13(0, 0, input))) << row.canonical;
  }
  EXPECT_EQ(om::accelerator_new(om::kMeta, AcceleratorCode::KeyK).id,
            om::accelerator_new(om::kSuper, AcceleratorCode::KeyK).id);
  EXPECT_NE(om::accelerator_new(om::kControl, AcceleratorCode::KeyK).id,
            om::accelerator_new(om::kAlt, AcceleratorCode::KeyK).id);
  EXPECT_EQ(om::accelerator_new(std::nullopt, AcceleratorCode::KeyK), om::accelerator_new(0, AcceleratorCode::KeyK));
}

TEST(Accelerator, SipHashMatchesTheReferenceVector) {
  // The reference SipHash-2-4 vector: key 00..0f, message 00..0e.
  std::string message;
  for (int i = 0; i < 15; ++i) message.push_back(char(i));
  // The key's sixteen bytes are read as two little-endian words, so 00 to 07 become
  // 0x0706050403020100. Fifteen message bytes make one full eight-byte block and a seven-byte
  // tail; the empty message below has neither.
  EXPECT_EQ(om::siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, message, 2, 4), 0xa129ca6149be45e5ULL);
  EXPECT_EQ(om::siphash(0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL, "", 2, 4), 0x726fdb47dd0e0e31ULL);
}

TEST(Accelerator, NativeFormCoversTheSupportedKeysOnly) {
  struct Row {
    AcceleratorCode key;
    om::AcceleratorModifiers mods;
    std::optional<om::NativeAccelerator> expected;
  };
  // Letters map to their lower-case character code even with Shift held: KeyS gives 0x73, and
  // Shift appears only in the mask. Function keys are accepted up to F24 and refused from F25.
  const std::vector<Row> rows = {
      {AcceleratorCode::KeyS, om::kControl | om::kShift, om::NativeAccelerator{0x73, 0x5}},
      {AcceleratorCode::Digit9, om::kAlt, om::NativeAccelerator{0x39, 0x8}},
      {AcceleratorCode::F24, 0, om::NativeAccelerator{0xffd5, 0}},
      {AcceleratorCode::Escape, om::kSuper, om::NativeAccelerator{0xff1b, 0x4000000}},
      {AcceleratorCode::Numpad1, 0, std::nullopt},
      {AcceleratorCode::F25, 0, std::nullopt},
      {AcceleratorCode::ShiftLeft, 0, std::nullopt},
  };
  for (const auto& row : rows) {
    auto got = om::accelerator_to_native(om::accelerator_new(row.mods, row.key));
    if (row.expected) {
      EXPECT_EQ(got, *row.expected) << om::accelerator_code_name(row.key);
    } else {
      ASSERT_FALSE(got.has_value());
      // The error carries the code's name, which its text must then show in double quotes.
      EXPECT_EQ(got.error(), om::AcceleratorParseError{om::accelerator_error::UnsupportedKey{
                                 std::string(om::accelerator_code_name(row.key))}});
      EXPECT_NE(om::error_text(got.error()).find("\"" + std::string(om::accelerator_code_name(row.key)) + "\""),
                std::string::npos);
    }
  }
}

}  // namespace accelerator_test
