#pragma once
// Reading a text as a generated type two ways: as every caller reads it (records and tagged
// objects read straight from the text where they can be) and with every such direct read held
// back (the generic readers alone, each member of a tagged object buffered). The two must agree
// on everything: the value read, where the read ended, and an error's text and position.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "ostrel/json/read.hpp"

namespace ostrel::store::direct_read {

// Open reads around the cursor that hold every direct read back: more than any reader tries its
// direct reads under.
inline constexpr int kHeldBack = 8;

// "<value as compact text> up to <offset>" or "error: <message> at line L column C".
template <class T>
std::string outcome(std::string_view text, bool held_back) {
  json::TextReader r(text);
  if (held_back)
    for (int i = 0; i < kHeldBack; ++i) r.open_trial();
  json::TextDe de(r);
  T out{};
  auto st = json::Codec<T>::read(de, out);
  if (!st) return "error: " + r.fix_position(std::move(st.error())).text();
  std::string read = json::to_text(out) + " up to " + std::to_string(r.offset());
  if (auto end = r.finish(); !end) read += ", then error: " + end.error().text();
  return read;
}

struct DirectCase {
  std::string_view text;
  bool reads;  // the whole text reads as a value
};

// Each text reads the same both ways, and reads (or fails) as the case says.
template <class T>
void expect_same(std::initializer_list<DirectCase> cases) {
  for (const auto& c : cases) {
    const std::string direct = outcome<T>(c.text, false);
    EXPECT_EQ(direct, outcome<T>(c.text, true)) << c.text;
    const bool read = direct.rfind("error: ", 0) != 0 && direct.find(", then error: ") == std::string::npos;
    EXPECT_EQ(read, c.reads) << c.text << "\n" << direct;
  }
}

}  // namespace ostrel::store::direct_read
