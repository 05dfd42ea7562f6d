// The text reader: syntax errors with their positions, nesting budget, number kinds, strings.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::json {
namespace {

struct SyntaxCase {
  std::string text;
  std::string error;  // full text with position
};

void PrintTo(const SyntaxCase& c, std::ostream* os) { *os << '\'' << c.text << '\''; }

class SyntaxErrors : public ::testing::TestWithParam<SyntaxCase> {};

TEST_P(SyntaxErrors, TextAndPosition) {
  const auto& c = GetParam();
  auto tree = parse(c.text);
  ASSERT_FALSE(tree.has_value()) << c.text;
  EXPECT_EQ(tree.error().text(), c.error) << c.text;
  EXPECT_TRUE(tree.error().is_syntax());
  // The buffered reader and the skipper share the grammar: same error, same place.
  auto content = parse_content(c.text);
  ASSERT_FALSE(content.has_value());
  EXPECT_EQ(content.error().text(), c.error) << c.text;
}

INSTANTIATE_TEST_SUITE_P(
    All, SyntaxErrors,
    ::testing::Values(
        SyntaxCase{"", "EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   ", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"[", "EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"[1", "EOF while parsing a list at line 1 column 2"},
        SyntaxCase{"[1,", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"{", "EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{\"a\":", "EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        SyntaxCase{"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        SyntaxCase{"\"abc", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"{\"a\" 1}", "expected `:` at line 1 column 6"},
        SyntaxCase{"[1 2]", "expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"trUe", "expected ident at line 1 column 3"},
        SyntaxCase{"nul", "EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"x", "expected value at line 1 column 1"},
        SyntaxCase{"[1,]", "trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "trailing comma at line 1 column 8"},
        SyntaxCase{"{\"a\":1}x", "trailing characters at line 1 column 8"},
        SyntaxCase{"1 2", "trailing characters at line 1 column 3"},
        SyntaxCase{"{1:2}", "key must be a string at line 1 column 2"},
        SyntaxCase{"\"\\x\"", "invalid escape at line 1 column 3"},
        // The four characters of a hex escape are taken before they are checked.
        SyntaxCase{"\"\\u12g4\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\ug234\"", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\u12\"}", "invalid escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800\\u12x4\"", "invalid escape at line 1 column 13"},
        SyntaxCase{"\"\\u12", "EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"\"\\ud800\"", "unexpected end of hex escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800\\n\"", "unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        // Malformed UTF-8 is judged once the string is read: at its closing quote, and only
        // when no other error came first.
        SyntaxCase{"\"\xff\"", "invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xe2\x82\"", "invalid unicode code point at line 1 column 4"},
        SyntaxCase{"[\"ok\",\n \"a\xff" "b\\n\xc3\xa9" "c\"]", "invalid unicode code point at line 2 column 11"},
        SyntaxCase{"{\"k\xf5\":1}", "invalid unicode code point at line 1 column 5"},
        SyntaxCase{"\"\xff\\x\"", "invalid escape at line 1 column 4"},
        SyntaxCase{"\"\xff\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        SyntaxCase{"\"\xff" "ab", "EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        SyntaxCase{"01", "invalid number at line 1 column 2"},
        SyntaxCase{"-", "EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "invalid number at line 1 column 2"},
        SyntaxCase{"1.", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.a", "invalid number at line 1 column 3"},
        SyntaxCase{"1e", "EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1ea", "invalid number at line 1 column 3"},
        SyntaxCase{"+1", "expected value at line 1 column 1"},
        SyntaxCase{"1e400", "number out of range at line 1 column 5"},
        SyntaxCase{"-1e400", "number out of range at line 1 column 6"},
        // An exponent beyond 32 bits is out of range at the digit that takes it there.
        SyntaxCase{"1e2147483648", "number out of range at line 1 column 12"},
        SyntaxCase{"1e21474836480", "number out of range at line 1 column 12"},
        SyntaxCase{"[0.5e+99999999999999]", "number out of range at line 1 column 16"},
        SyntaxCase{"-1.5E3000000000000", "number out of range at line 1 column 15"},
        SyntaxCase{"1e2147483647", "number out of range at line 1 column 12"},
        SyntaxCase{"[\n1,\n]", "trailing comma at line 3 column 1"},
        SyntaxCase{"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"}));

TEST(NestingBudget, Reads127LevelsAndRefusesThe128th) {
  for (char open : {'[', '{'}) {
    auto nest = [&](int depth) {
      std::string s;
      for (int i = 0; i < depth; ++i) s += open == '[' ? "[" : "{\"a\":";
      s += "1";
      for (int i = 0; i < depth; ++i) s += open == '[' ? "]" : "}";
      return s;
    };
    EXPECT_TRUE(parse(nest(127)).has_value());
    EXPECT_TRUE(parse_content(nest(127)).has_value());
    auto deep = parse(nest(128));
    ASSERT_FALSE(deep.has_value());
    EXPECT_EQ(deep.error().code, Code::RecursionLimitExceeded);
    EXPECT_EQ(deep.error().message, "recursion limit exceeded");
    EXPECT_EQ(deep.error().line, 1u);
  }
  // Unclosed depth far beyond the budget fails the same way, without exhausting the stack.
  auto huge = parse(std::string(1'000'000, '['));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().text(), "recursion limit exceeded at line 1 column 128");
}

struct NumberCase {
  std::string text;
  Kind kind;
  uint64_t u = 0;
  int64_t i = 0;
  double f = 0;
};

TEST(Numbers, KindsAndValues) {
  const NumberCase cases[] = {
      {"0", Kind::U64, 0},
      {"2", Kind::U64, 2},
      {"18446744073709551615", Kind::U64, UINT64_MAX},
      {"18446744073709551616", Kind::F64, 0, 0, 18446744073709551616.0},
      {"-1", Kind::I64, 0, -1},
      {"-9223372036854775808", Kind::I64, 0, INT64_MIN},
      {"-9223372036854775809", Kind::F64, 0, 0, -9223372036854775809.0},
      {"-0", Kind::F64, 0, 0, -0.0},
      {"2.0", Kind::F64, 0, 0, 2.0},
      {"1e2", Kind::F64, 0, 0, 100.0},
      {"1E+2", Kind::F64, 0, 0, 100.0},
      {"-1.5e-3", Kind::F64, 0, 0, -0.0015},
      {"1e-400", Kind::F64, 0, 0, 0.0},
      // Exponents beyond 32 bits that read as zero: negative ones, or a zero number.
      {"1e-99999999999999", Kind::F64, 0, 0, 0.0},
      {"-2.5e-21474836480", Kind::F64, 0, 0, -0.0},
      {"0e99999999999999", Kind::F64, 0, 0, 0.0},
      {"-0.000e+99999999999999", Kind::F64, 0, 0, -0.0},
      {"0.1", Kind::F64, 0, 0, 0.1},
      {"1.7976931348623157e308", Kind::F64, 0, 0, 1.7976931348623157e308},
      {"123456789012345678901234567890", Kind::F64, 0, 0, 123456789012345678901234567890.0},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    ASSERT_TRUE(v.has_value()) << c.text << ": " << v.error().text();
    ASSERT_EQ(v->kind(), c.kind) << c.text;
    switch (c.kind) {
      case Kind::U64: EXPECT_EQ(v->as_u64(), c.u) << c.text; break;
      case Kind::I64: EXPECT_EQ(v->as_i64(), c.i) << c.text; break;
      default:
        EXPECT_EQ(v->as_f64(), c.f) << c.text;
        EXPECT_EQ(std::signbit(v->as_f64()), std::signbit(c.f)) << c.text;
    }
  }
}

TEST(Strings, EscapesAndUnicode) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("plain")", "plain"},
      {R"("q\"b\\s\/")", "q\"b\\s/"},
      {R"("\b\f\n\r\t")", "\b\f\n\r\t"},
      {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {R"("\u0000")", std::string(1, '\0')},
      {"\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\"", "h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"\"\x7f\"", "\x7f"},
  };
  for (const auto& [text, expected] : cases) {
    auto v = parse(text);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().text();
    EXPECT_EQ(v->as_string(), expected) << text;
  }
}

TEST(Trees, ObjectsSortedAndRepeatsKeepTheLastValue) {
  auto v = parse(R"({"b":1,"a":{"y":true,"x":null},"B":[1,"s"],"ab":2,"b":3})");
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(print(*v), R"({"B":[1,"s"],"a":{"x":null,"y":true},"ab":2,"b":3})");
}

// A tree read for records of a peer refuses a key that occurs twice in one object, at any depth,
// with the error a record read from text gives, at the repeated key (the first repeat in the
// text); the same key in different objects is no repeat. Keeping the last value stays the rule.
TEST(Trees, RefusingRepeatedKeysNamesTheFirstRepeatAtItsPlace) {
  struct Case {
    std::string text;
    std::string error;  // empty: the text reads, to the tree that keeping the last value gives
  };
  std::string many = "{";
  for (int i = 0; i < 100; ++i) many += "\"k" + std::to_string((i * 37) % 100) + "\":" + std::to_string(i) + ",";
  const std::string many_prefix = many + "\"k63\"";
  many += "\"k63\":true}";
  const std::vector<Case> cases = {
      {R"({"type":"RequestPermissionsTaskResult","granted":true,"granted":true})",
       "duplicate field `granted` at line 1 column 63"},
      {R"({"granted":null,"granted":true})", "duplicate field `granted` at line 1 column 25"},
      {R"({"a":{"x":1,"y":2,"x":3}})", "duplicate field `x` at line 1 column 21"},
      {R"({"b":1,"a":2,"a":3,"b":4})", "duplicate field `a` at line 1 column 16"},
      {R"({"ba":1,"b\u0061":2})", "duplicate field `ba` at line 1 column 17"},
      {"{\n  \"k\": 1,\n  \"k\": 2\n}", "duplicate field `k` at line 3 column 5"},
      {R"([{"a":1},{"a":2,"b":{"a":3}}])", ""},
      {R"({"a":{"a":{"a":[]}},"b":"a"})", ""},
      {many, "duplicate field `k63` at line 1 column " + std::to_string(many_prefix.size())},
  };
  for (const Case& c : cases) {
    auto refused = parse(c.text, RepeatedKeys::Refuse);
    auto kept = parse(c.text);
    ASSERT_TRUE(kept.has_value()) << c.text;
    if (c.error.empty()) {
      ASSERT_TRUE(refused.has_value()) << c.text << ": " << refused.error().text();
      EXPECT_EQ(*refused, *kept) << c.text;
    } else {
      ASSERT_FALSE(refused.has_value()) << c.text;
      EXPECT_EQ(refused.error().text(), c.error) << c.text;
      EXPECT_FALSE(refused.error().is_syntax());
    }
    // The same rule for a tree read as a whole value or inside a record from text.
    auto whole = from_text<Value>(c.text, RepeatedKeys::Refuse);
    EXPECT_EQ(whole.has_value(), c.error.empty()) << c.text;
    if (!whole) {
      EXPECT_EQ(whole.error().text(), c.error) << c.text;
    }
  }
  // A syntax error before the object closes is reported as it is.
  auto broken = parse(R"({"a":1,"a":2,})", RepeatedKeys::Refuse);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().text(), "trailing comma at line 1 column 14");
}

// Objects of every size and key shape read into the same tree as inserting their members one
// by one (key order, the last of repeated keys), and into content in document order.
TEST(Trees, ObjectsOfAnySizeMatchMemberByMemberInsertion) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> members;  // key as written, value text
  };
  auto numbered = [](std::string prefix, int n, int step, int modulo) {
    std::vector<std::pair<std::string, std::string>> m;
    for (int i = 0; i < n; ++i) m.emplace_back(prefix + std::to_string((i * step) % modulo), std::to_string(i));
    return m;
  };
  std::vector<Case> cases = {
      {"descending with repeats", numbered("k", 100, 97, 60)},
      {"distinct prefixes, 30 members", numbered("", 30, 7, 30)},
      {"one shared 8-byte prefix", numbered("abcdefgh", 40, 13, 25)},
      {"short keys sharing a prefix",
       {{"abcdefgh2", "1"}, {"abcdefgh1", "2"}, {"abcdefgh", "3"}, {"abcdefgh2", "4"}, {"B", "5"}, {"", "6"}}},
      {"escaped spellings of one key", {{"b\\u0061", "1"}, {"ba", "2"}, {"a\\n", "3"}, {"\\u00e9", "4"}, {"\xc3\xa9", "5"}}},
      {"nested values", {{"z", "[[1,{\"y\":2,\"x\":[]}],{}]"}, {"a", "{\"q\":{\"p\":null},\"q\":[true]}"}, {"m", "\"s\""}}},
  };
  for (const Case& c : cases) {
    std::string text = "{";
    Object expected;
    for (size_t i = 0; i < c.members.size(); ++i) {
      const auto& [key, value] = c.members[i];
      text += (i ? ",\"" : "\"") + key + "\":" + value;
      auto k = parse("\"" + key + "\"");
      auto v = parse(value);
      ASSERT_TRUE(k && v) << c.name;
      expected.insert(k->as_string(), *v);
    }
    text += "}";
    auto tree = parse(text);
    ASSERT_TRUE(tree.has_value()) << c.name << ": " << tree.error().text();
    EXPECT_EQ(*tree, Value(expected)) << c.name << ": " << print(*tree);
    auto content = parse_content(text);
    ASSERT_TRUE(content.has_value()) << c.name;
    EXPECT_EQ(content->as_map().size(), c.members.size()) << c.name;
    // Inside an array, next to other values, the object reads the same.
    auto wrapped = parse("[1," + text + ",\"x\"," + text + "]");
    ASSERT_TRUE(wrapped.has_value()) << c.name;
    EXPECT_EQ(wrapped->as_array().at(1), Value(expected)) << c.name;
    EXPECT_EQ(wrapped->as_array().at(3), Value(expected)) << c.name;
  }
}

TEST(Content, KeepsDocumentOrderAndRepeats) {
  auto c = parse_content(R"({"b":1,"a":2,"b":3})");
  ASSERT_TRUE(c.has_value());
  const auto& m = c->as_map();
  ASSERT_EQ(m.size(), 3u);
  EXPECT_EQ(m[0].first, "b");
  EXPECT_EQ(m[1].first, "a");
  EXPECT_EQ(m[2].first, "b");
  EXPECT_EQ(m[2].second.as_u64(), 3u);
}

TEST(Whitespace, OnlyTheFourJsonBlanksAreSkipped) {
  EXPECT_TRUE(parse(" \t\r\n[ 1 , 2 ]\n ").has_value());
  EXPECT_FALSE(parse("\v1").has_value());
  EXPECT_FALSE(parse("\xc2\xa0" "1").has_value());
}

// A malformed or truncated sequence is found wherever it stands among runs of ASCII, before,
// inside and after whole blocks of eight bytes; well-formed sequences there are accepted.
// A word is taken only when every one of its bytes is under the cursor: each length up to three
// eight-byte steps, with the one differing byte at each place, and with the text ending early.
TEST(Words, TakenOnlyWhenEveryByteMatches) {
  for (size_t n = 0; n <= 24; ++n) {
    std::string word;
    for (size_t i = 0; i < n; ++i) word.push_back(char('a' + i % 26));
    {
      const std::string text = word + "\"rest";
      TextReader r(text);
      EXPECT_TRUE(r.take_word(word)) << n;
      EXPECT_EQ(r.offset(), n);
    }
    for (size_t at = 0; at < n; ++at) {
      std::string text = word + "\"rest";
      text[at] = '#';
      TextReader r(text);
      EXPECT_FALSE(r.take_word(word)) << n << " " << at;
      EXPECT_EQ(r.offset(), 0u);
    }
    if (n > 0) {
      TextReader r(std::string_view(word).substr(0, n - 1));
      EXPECT_FALSE(r.take_word(word)) << n;
      EXPECT_EQ(r.offset(), 0u);
    }
  }
}

TEST(Utf8Validity, SequencesAmongAsciiRuns) {
  const struct {
    const char* bytes;
    bool valid;
  } kSequences[] = {
      {"\xc3\xa9", true},      {"\xe2\x82\xac", true}, {"\xf0\x9f\x98\x80", true},
      {"\xc3", false},         {"\x80", false},         {"\xed\xa0\x80", false},
      {"\xc0\xaf", false},     {"\xf4\x90\x80\x80", false}, {"\xff", false},
  };
  for (const auto& seq : kSequences) {
    for (size_t before : {0, 1, 7, 8, 9, 16, 23}) {
      for (size_t after : {0, 1, 8, 15}) {
        const std::string text = std::string(before, 'a') + seq.bytes + std::string(after, 'b');
        EXPECT_EQ(is_valid_utf8(text), seq.valid) << "before " << before << ", after " << after;
      }
    }
  }
  EXPECT_TRUE(is_valid_utf8(std::string(64, 'x')));
  EXPECT_TRUE(is_valid_utf8(""));
}

}  // namespace
}  // namespace ostrel::json
