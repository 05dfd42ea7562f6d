/*
 * Compares the debug text of floats, strings, integers, containers, paths and JSON with exact
 * expected strings, for floats and strings in tables. One further test sends random bit patterns
 * through the float writer and parses the text back. The tests share no state.
 */
#include "ostrel/store_core/debug_text.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>

#include "ostrel/json/value.hpp"

namespace ostrel::store_core {
namespace {

TEST(DebugFloat, ShortestFormWithAPointAndExponentsAtTheEnds) {
  struct Row {
    double value;
    const char* text;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The rows sit on both sides of each switch of form: 0.0001 is plain and 0.00001 has an
  // exponent, 9999999999999998.0 is the last double below 1e16, and 1e16 itself has an exponent.
  const Row rows[] = {
      {18.0, "18.0"},
      {0.25, "0.25"},
      {1920.0, "1920.0"},
      {-120.0, "-120.0"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {123.456, "123.456"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-5"},
      {0.000025, "2.5e-5"},
      {-0.000025, "-2.5e-5"},
      {1e15, "1000000000000000.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {1e16, "1e16"},
      {2.5e16, "2.5e16"},
      {1.2345e20, "1.2345e20"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {nan, "NaN"},
      {inf, "inf"},
      {-inf, "-inf"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(debug_text(row.value), row.text) << row.text;
  }
}

TEST(DebugFloat, SinglePrecisionUsesItsOwnShortestDigits) {
  struct Row {
    float value;
    const char* text;
  };
  // 0.1f is not the double 0.1, so its row fails if the value is widened before its digits are
  // taken.
  const Row rows[] = {{0.1f, "0.1"}, {18.0f, "18.0"}, {1e-5f, "1e-5"}, {3.4028235e38f, "3.4028235e38"}, {-0.0f, "-0.0"}};
  for (const Row& row : rows) {
    EXPECT_EQ(debug_text(row.value), row.text) << row.text;
  }
}

TEST(DebugFloat, EveryTextReadsBackAsTheSameValue) {
  // The fixed seed gives the same bit patterns on each run, so a failure can be repeated.
  std::mt19937_64 gen(12345);
  std::uniform_int_distribution<std::uint64_t> bits;
  for (int i = 0; i < 20000; ++i) {
    std::uint64_t b = bits(gen);
    double value;
    static_assert(sizeof value == sizeof b);
    // Random bits, rather than random numbers from a range, reach every exponent, both signs and
    // subnormal values.
    std::memcpy(&value, &b, sizeof value);
    // NaN is not equal to itself, and the text "inf" has neither a point nor an exponent, so the
    // checks below do not apply to them.
    if (!std::isfinite(value)) continue;
    const std::string text = debug_text(value);
    // strtod returns the nearest double, so equality shows that the text kept enough digits.
    ASSERT_EQ(std::strtod(text.c_str(), nullptr), value) << text;
    const bool exponent = text.find('e') != std::string::npos;
    // Without an exponent the point must be there, or a whole value such as 18 would read as an
    // integer.
    if (!exponent) {
      EXPECT_NE(text.find('.'), std::string::npos) << text;
    }
    const double magnitude = std::abs(value);
    // States the rule in both directions: an exponent appears exactly when the magnitude is
    // outside the range from 1e-4 up to, but not including, 1e16.
    EXPECT_EQ(exponent, magnitude < 1e-4 || magnitude >= 1e16) << text;
  }
}

TEST(DebugString, QuotesBackslashesAndControlsAreEscaped) {
  struct Row {
    // A std::string, since one row holds a zero byte: built with length 7, it keeps the "end" that
    // a C string would lose.
    std::string text;
    const char* debug;
  };
  // The malformed rows cover different refusals: C0 AF is an overlong slash, ED A0 80 a surrogate,
  // F4 90 80 80 the value 0x110000 just above the limit, and the others are cut short or begin
  // with a byte that cannot lead.
  const Row rows[] = {
      {"", R"("")"},
      {"plain", R"("plain")"},
      {"say \"hi\"\nbye", R"("say \"hi\"\nbye")"},
      {"'", R"("'")"},
      {"C:\\dir\\file", R"("C:\\dir\\file")"},
      {"tab\there\rcr", R"("tab\there\rcr")"},
      {std::string("nul\0end", 7), R"("nul\0end")"},
      {"\x01\x1b[31m\x1f\x7f", R"("\u{1}\u{1b}[31m\u{1f}\u{7f}")"},
      // Non-ASCII letters stay, C1 controls and invisible formatting characters do not.
      {"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac", "\"caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x8e\xac\""},
      {"\xc2\x85", R"("\u{85}")"},
      {"a\xe2\x80\x8b" "b\xe2\x80\xaeq\xe2\x80\xa8\xef\xbb\xbf", R"("a\u{200b}b\u{202e}q\u{2028}\u{feff}")"},
      // Bytes outside well-formed UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},
      {"\xe2\x82x", R"("\xe2\x82x")"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(debug_text(row.text), row.debug) << row.debug;
  }
}

TEST(DebugScalars, IntegersAndBooleans) {
  EXPECT_EQ(debug_text(std::int32_t{-120}), "-120");
  EXPECT_EQ(debug_text(std::int32_t{3}), "3");
  // The lowest value has no positive counterpart in its type, so writing it by negating first
  // would overflow.
  EXPECT_EQ(debug_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
  // Passing through a signed type would turn this into -1.
  EXPECT_EQ(debug_text(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(debug_text(std::size_t{0}), "0");
  EXPECT_EQ(debug_text(true), "true");
  EXPECT_EQ(debug_text(false), "false");
}

TEST(DebugContainers, OptionalsListsMapsPairsAndSharedValues) {
  EXPECT_EQ(debug_text(std::optional<double>{}), "None");
  EXPECT_EQ(debug_text(std::optional<double>{0.5}), "Some(0.5)");
  EXPECT_EQ(debug_text(std::optional<std::string>{""}), R"(Some(""))");
  // The outer optional is set and the inner one empty, the state that SetOrClear uses for a
  // cleared field; it must stay apart from a plain None.
  EXPECT_EQ(debug_text(std::optional<std::optional<bool>>{std::optional<bool>{}}), "Some(None)");
  EXPECT_EQ(debug_text(std::vector<std::int32_t>{}), "[]");
  EXPECT_EQ(debug_text(std::vector<std::string>{"a", "b\"c"}), R"(["a", "b\"c"])");
  // vector<bool> hands out proxy objects or plain bools rather than references to bool, so it can
  // take another overload than other vectors.
  EXPECT_EQ(debug_text(std::vector<bool>{true, false}), "[true, false]");
  EXPECT_EQ(debug_text(std::vector<std::vector<double>>{{1.0}, {}, {0.25, 2.0}}), "[[1.0], [], [0.25, 2.0]]");
  EXPECT_EQ(debug_text(std::map<std::string, double>{}), "{}");
  // The entries are given as b, a but expected as a, b, because the map iterates in key order.
  EXPECT_EQ(debug_text(std::map<std::string, std::optional<std::int32_t>>{{"b", 2}, {"a", std::nullopt}}),
            R"({"a": None, "b": Some(2)})");
  EXPECT_EQ(debug_text(std::pair<std::size_t, std::string>{2, "x"}), R"((2, "x"))");
  EXPECT_EQ(debug_text(std::vector<std::pair<std::size_t, double>>{{0, 1.0}, {3, 1e-5}}), "[(0, 1.0), (3, 1e-5)]");
  // A shared pointer shows the value it points to, with no wrapper around it; an empty one gives
  // null and not None.
  EXPECT_EQ(debug_text(std::make_shared<const std::vector<std::int32_t>>(std::vector<std::int32_t>{7})), "[7]");
  EXPECT_EQ(debug_text(std::shared_ptr<const double>{}), "null");
}

TEST(DebugScalars, PathsAsTextAndJsonAsCompactJson) {
  EXPECT_EQ(debug_text(std::filesystem::path("/tmp/a \"b\".mp4")), R"("/tmp/a \"b\".mp4")");
  EXPECT_EQ(debug_text(std::optional<std::filesystem::path>{}), "None");
  json::Object object;
  object.insert("a", json::Value(json::Array{1, "x", nullptr}));
  // JSON keeps its own compact form, with no space after a colon or comma, while the vector in the
  // next check separates its items with a comma and a space.
  EXPECT_EQ(debug_text(json::Value(std::move(object))), R"({"a":[1,"x",null]})");
  EXPECT_EQ(debug_text(std::vector<json::Value>{json::Value(true), json::Value(0.5)}), "[true, 0.5]");
}

TEST(DebugContainers, AppendingKeepsWhatIsThere) {
  std::string out = "Failed to build command ";
  append_debug_text(out, std::optional<std::string>{"kind"});
  EXPECT_EQ(out, R"(Failed to build command Some("kind"))");
}

}  // namespace
}  // namespace ostrel::store_core
