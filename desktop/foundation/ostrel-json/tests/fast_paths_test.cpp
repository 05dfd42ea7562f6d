// The reader's short ways through the forms the writer writes (short decimals, strings without
// escapes, a unit variant's lone tag): where they take a value they take what the general reader
// takes, to the same place in the text; everywhere else they take nothing and leave the text to it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::json {
namespace {

// The double read_f64 makes of what parse_number() reads, and where it ended; none when it fails.
struct Parsed {
  double value = 0;
  size_t end = 0;
};
std::optional<Parsed> parsed_number(std::string_view text) {
  TextReader r(text);
  auto n = r.parse_number();
  if (!n) return std::nullopt;
  switch (n->kind) {
    case Kind::U64: return Parsed{double(n->u), r.offset()};
    case Kind::I64: return Parsed{double(n->i), r.offset()};
    default: return Parsed{n->f, r.offset()};
  }
}

// Checks take_short_decimal() on `text` against parse_number(); true when it took the number.
bool short_decimal_agrees(std::string_view text) {
  TextReader r(text);
  double value = 0;
  if (!r.take_short_decimal(value)) {
    EXPECT_EQ(r.offset(), 0u) << text;
    return false;
  }
  const auto expected = parsed_number(text);
  EXPECT_TRUE(expected.has_value()) << text;
  if (!expected) return true;
  EXPECT_EQ(std::bit_cast<uint64_t>(value), std::bit_cast<uint64_t>(expected->value)) << text;
  EXPECT_EQ(r.offset(), expected->end) << text;
  return true;
}

TEST(ShortDecimals, TakenExactlyAsTheNumberParserReadsThem) {
  struct Case {
    std::string_view text;
    bool taken;
  };
  const Case cases[] = {
      {"0", true},
      {"2", true},
      {"-0", true},
      {"-0.0", true},
      {"0.5", true},
      {"2.5,", true},
      {"1.25}", true},
      {"1700000000.5]", true},
      {"0.1", true},
      {"0.30000000000000004", false},  // more than 15 digits
      {"-12.75 ", true},
      {"123456789012345", true},
      {"1234567890123456", false},
      {"9007199254740993", false},
      {"0.000000000000001", true},
      {"99999999999999.9", true},
      {"999999999999999.9", false},
      {"1.50", true},
      {"-1", true},
      // What the number parser refuses or reads otherwise is left to it.
      {"01", false},
      {"-01.5", false},
      {"1.", false},
      {"1.x", false},
      {".5", false},
      {"-", false},
      {"-x", false},
      {"1e3", false},
      {"1.5E-3", false},
      {"1.5.2", false},
      {"2.5e", false},
  };
  for (const auto& c : cases) EXPECT_EQ(short_decimal_agrees(c.text), c.taken) << c.text;
}

TEST(ShortDecimals, WrittenNumbersReadBackAsTheNumberParserReadsThem) {
  std::mt19937_64 random(20261229);
  TextWriter::NonFinite keep = TextWriter::NonFinite::Null;
  size_t taken = 0, total = 0;
  auto check = [&](double v) {
    std::string text;
    TextWriter w(text);
    w.set_non_finite(keep);
    w.f64(v);
    text += ",";
    ++total;
    if (short_decimal_agrees(text)) ++taken;
  };
  for (int i = 0; i < 20000; ++i) {
    // Any double, from its bits.
    const double any = std::bit_cast<double>(random());
    if (std::isfinite(any)) check(any);
    // Values of a few decimals, as timelines hold them: times, ratios, factors.
    const int decimals = int(random() % 7);
    const double scale = std::pow(10.0, decimals);
    const double few = double(int64_t(random() % 20000000000) - 10000000000) / scale;
    check(few);
    check(double(random() % 100000) / 100.0);
    check(double(random() >> 11) / double(uint64_t{1} << 53));
  }
  // The short way takes the bulk of the numbers of a few decimals.
  EXPECT_GT(taken, total / 3);
}

// Checks take_plain_string() on `text` against parse_string(); true when it took the string.
bool plain_string_agrees(std::string_view text) {
  TextReader r(text);
  std::string_view plain;
  if (!r.take_plain_string(plain)) {
    EXPECT_EQ(r.offset(), 0u) << text;
    return false;
  }
  TextReader g(text);
  auto s = g.parse_string();
  EXPECT_TRUE(s.has_value()) << text;
  if (!s) return true;
  EXPECT_EQ(plain, *s) << text;
  EXPECT_EQ(r.offset(), g.offset()) << text;
  EXPECT_TRUE(r.in_text(plain)) << text;
  return true;
}

TEST(PlainStrings, TakenExactlyAsTheStringParserReadsThem) {
  // Every length around the eight-byte steps, and a byte that needs a look at every place.
  const std::string_view stops[] = {"\\n", "\\\"", "\x01", "\x1f", "\xc3\xa9", "\x80", "\xff"};
  for (size_t n = 0; n <= 20; ++n) {
    std::string body;
    for (size_t i = 0; i < n; ++i) body.push_back(char(i % 2 == 0 ? 'a' + i % 26 : 0x20 + i * 7 % 95));
    for (char& c : body)
      if (c == '"' || c == '\\') c = '~';
    EXPECT_TRUE(plain_string_agrees("\"" + body + "\"")) << n;
    EXPECT_TRUE(plain_string_agrees("\"" + body + "\",\"next\"")) << n;
    EXPECT_TRUE(plain_string_agrees("\"" + body + "\x7f\"")) << n;
    // No closing quote: the end of the text.
    EXPECT_FALSE(plain_string_agrees("\"" + body)) << n;
    for (size_t at = 0; at <= n; ++at)
      for (std::string_view stop : stops) {
        const std::string text = "\"" + body.substr(0, at) + std::string(stop) + body.substr(at) + "\"";
        EXPECT_FALSE(plain_string_agrees(text)) << text;
      }
  }
}

TEST(LoneTags, ReadAsTheirObjectIsReadWhateverItsForm) {
  static constexpr std::string_view names[] = {"Idle", "Paused"};
  const VariantsDesc desc{"internally tagged enum Status", names};
  struct Case {
    std::string_view text;
    std::optional<size_t> index;
    size_t end;  // where the cursor stands after a read (the start of the text when none)
  };
  const Case cases[] = {
      {R"({"kind":"Paused"})", 1, 17},
      {R"({"kind":"Idle"},{"kind":"Paused"})", 0, 15},
      {R"(  {"kind":"Idle"})", 0, 17},
      {R"({ "kind":"Idle"})", 0, 16},
      {R"({"kind" : "Idle" })", 0, 18},
      {"{\"kind\":\n\"Idle\"}", 0, 16},
      {R"({"kind":"Id\u006ce"})", 0, 20},
      {R"({"k\u0069nd":"Idle"})", 0, 20},
      {R"({"kind":"Idle","x":1})", std::nullopt, 0},
      {R"({"kind":"Nope"})", std::nullopt, 0},
      {R"({"kind":"idle"})", std::nullopt, 0},
      {R"({"kinds":"Idle"})", std::nullopt, 0},
      {R"({"kin":"Idle"})", std::nullopt, 0},
      {R"({"kind":"Idle")", std::nullopt, 0},
      {R"({"kind":"Idle"])", std::nullopt, 0},
      {R"({"kind":"Idle)", std::nullopt, 0},
      {R"({"kind":Idle})", std::nullopt, 0},
      {R"({"kind":0})", std::nullopt, 0},
      {R"({"kind")", std::nullopt, 0},
      {R"({)", std::nullopt, 0},
      {R"(["Idle"])", std::nullopt, 0},
  };
  for (const auto& c : cases) {
    TextReader r(c.text);
    EXPECT_EQ(read_lone_tag(r, "kind", desc), c.index) << c.text;
    EXPECT_EQ(r.offset(), c.end) << c.text;
    // The nesting budget is as it was: the reader still refuses the 128th level and no sooner.
    for (int level = 1; level < kNestingBudget; ++level) ASSERT_TRUE(r.enter()) << c.text;
    EXPECT_FALSE(r.enter()) << c.text;
  }
  // A tag whose key needs an escape is decoded and compared.
  TextReader escaped(R"({"k\"y":"Idle"})");
  EXPECT_EQ(read_lone_tag(escaped, "k\"y", desc), 0u);
  TextReader raw(R"({"k"y":"Idle"})");
  EXPECT_EQ(read_lone_tag(raw, "k\"y", desc), std::nullopt);
  EXPECT_EQ(raw.offset(), 0u);
}

TEST(LoneTags, NotReadWhereTheirLevelExceedsTheNestingBudget) {
  static constexpr std::string_view names[] = {"Idle"};
  const VariantsDesc desc{"internally tagged enum Status", names};
  for (int spent : {kNestingBudget - 3, kNestingBudget - 2, kNestingBudget - 1}) {
    TextReader r(R"({"kind":"Idle"})");
    for (int i = 0; i < spent; ++i) ASSERT_TRUE(r.enter());
    const bool fits = spent < kNestingBudget - 1;
    EXPECT_EQ(read_lone_tag(r, "kind", desc).has_value(), fits) << spent;
    EXPECT_EQ(r.offset(), fits ? 15u : 0u) << spent;
  }
}

}  // namespace
}  // namespace ostrel::json
