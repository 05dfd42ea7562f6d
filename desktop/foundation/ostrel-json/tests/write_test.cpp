/*
 * Checks how JSON text is produced, from the quoting of one string up to whole documents. Quoting
 * is compared with literal cases, a plain byte-by-byte routine and nlohmann's writer. The
 * streaming writer is driven call by call, where it has to place commas and colons itself and keep
 * the order of the calls, while trees print in key order. Random documents are built in two forms
 * at once, so that compact and indented printing can be compared with nlohmann's text.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"

namespace ostrel::json {
namespace {

std::string as_json_string(std::string_view s) {
  std::string out;
  append_quoted(out, s);
  return out;
}

TEST(Quoted, Escapes) {
  // The input is a std::string so that a case can hold a zero byte, which a C string would end at.
  struct Case {
    std::string in;
    const char* out;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b", R"("a\"b")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1f", R"("\u0001\u000b\u001f")"},
      {"\x1a\x1b", R"("\u001a\u001b")"},
      // Slash, DEL and everything outside ASCII are copied as they are.
      {"a/b", R"("a/b")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xff\xfe", "\"\xff\xfe\""},
      // Escapes between runs of plain text.
      {"x\ny\"z", R"("x\ny\"z")"},
  };
  // The input is shown in printable form, since many cases contain control bytes.
  for (const auto& c : cases) EXPECT_EQ(as_json_string(c.in), c.out) << "input " << testing::PrintToString(c.in);
}

TEST(Quoted, EveryAsciiByteMatchesTheReferenceWriter) {
  // nlohmann writes the same escapes (short forms, \u00xx lower case, no "\/").
  for (int c = 0; c < 0x80; ++c) {
    // The neighbours show that plain text is copied correctly right before and right after an
    // escape.
    const std::string s = std::string("a") + char(c) + "b";
    EXPECT_EQ(as_json_string(s), nlohmann::json(s).dump()) << "byte " << c;
  }
}

// Long texts, with the bytes to escape at every offset of the writer's eight-byte blocks, give
// the same text as escaping byte by byte.
TEST(Quoted, LongTextsMatchEscapingByteByByte) {
  // Simple enough to check by eye. The loop variable must be unsigned: as a signed char, a byte
  // such as 0xc3 would be negative, pass the test for being below 0x20 and be escaped.
  auto reference = [](std::string_view s) {
    std::string out = "\"";
    for (unsigned char c : s) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", c);
            out += buf;
          } else {
            out += char(c);
          }
      }
    }
    return out + "\"";
  };
  // Holds the values next to each limit: 0x1f, 0x20 and 0x21 around the end of the control range
  // and just below the quote, 0x5b and 0x5d on both sides of the backslash, and bytes with the
  // high bit set.
  const char alphabet[] = {'a', 'Z', ' ', '"', '\\', '\n', '\x00', '\x1f', '\x20', '\x21', '\x5b', '\x5d',
                           '\x7f', '\x80', '\xc3', '\xa9', '\xff', '/'};
  std::mt19937 rng(3);
  for (int i = 0; i < 5000; ++i) {
    // Every eighth text longer than the writer's stack buffer for short texts.
    std::string s(i % 8 == 0 ? 100 + rng() % 200 : rng() % 40, 'x');
    // Mostly plain text with a few special bytes, so that whole plain blocks occur.
    for (char& c : s) {
      if (rng() % 6 == 0) c = alphabet[rng() % std::size(alphabet)];
    }
    ASSERT_EQ(as_json_string(s), reference(s)) << testing::PrintToString(s);
  }
}

TEST(Quoted, AppendsToExistingText) {
  // The writer adds to the string and must leave the opening brace that is already there.
  std::string out = "{";
  append_quoted(out, "k");
  EXPECT_EQ(out, R"({"k")");
}

// ---- TextWriter ----------------------------------------------------------------------------

TEST(TextWriter, WritesKeysInCallOrderWithSeparators) {
  // Expected text starts with "zeta" before "alpha": the streaming writer doesn't sort, unlike a
  // tree object. The integers are the largest unsigned and the smallest signed 64-bit values.
  std::string out;
  TextWriter w(out);
  w.begin_object();
  w.key("zeta");
  w.u64(18446744073709551615u);
  w.key("alpha");
  w.i64(std::numeric_limits<int64_t>::min());
  w.key("list");
  w.begin_array();
  w.null();
  w.boolean(true);
  w.boolean(false);
  w.f64(1.0);
  // A float is written with the shortest text for its own width, 0.1, and not widened to a double
  // first, which would give 0.10000000149011612.
  w.f32(0.1f);
  // Non-finite numbers are written as null and still count as array elements, so the separators
  // around them stay right.
  w.f64(std::numeric_limits<double>::infinity());
  w.f32(std::numeric_limits<float>::quiet_NaN());
  w.begin_object();
  w.end_object();
  w.begin_array();
  w.end_array();
  w.string("x\ty");
  w.end_array();
  w.key("raw");
  // Raw text is copied unquoted but takes the place of a value: after -1, raw("2") gets its comma
  // and yields [-1,2].
  w.raw(R"({"a":[1,2]})");
  w.key("nested");
  w.begin_object();
  w.key("k\"");
  w.begin_array();
  w.i64(-1);
  w.raw("2");
  w.end_array();
  w.end_object();
  w.end_object();
  EXPECT_EQ(out,
            R"({"zeta":18446744073709551615,"alpha":-9223372036854775808,)"
            R"("list":[null,true,false,1.0,0.1,null,null,{},[],"x\ty"],)"
            R"("raw":{"a":[1,2]},"nested":{"k\"":[-1,2]}})");
}

// Keys as values are quoted, after a separator or not, plain or escaped, short or long.
TEST(TextWriter, KeysAreQuotedAsStrings) {
  // The long keys differ in whether an escape occurs; the line feed at offset 150 sits deep inside
  // otherwise plain text.
  const std::string long_plain(200, 'k');
  const std::string long_escaped = std::string(150, 'k') + "\n" + std::string(10, 'k');
  const std::string keys[] = {"", "a", "k\"", "tab\there", "\x01", "caf\xc3\xa9", long_plain, long_escaped};
  // In each pair the first key follows an opening brace, the second follows a comma, and the first
  // is written again inside a nested object.
  for (const auto& first : keys) {
    for (const auto& second : keys) {
      std::string out;
      TextWriter w(out);
      w.begin_object();
      w.key(first);
      w.null();
      w.key(second);
      w.begin_object();
      w.key(first);
      w.u64(1);
      w.end_object();
      w.end_object();
      std::string expected = "{";
      append_quoted(expected, first);
      expected += ":null,";
      append_quoted(expected, second);
      expected += ":{";
      append_quoted(expected, first);
      expected += ":1}}";
      EXPECT_EQ(out, expected) << testing::PrintToString(first) << " " << testing::PrintToString(second);
      // The expected text above is itself built with append_quoted, so this ties that function to
      // an independent writer.
      EXPECT_EQ(as_json_string(first), nlohmann::json(first).dump()) << testing::PrintToString(first);
    }
  }
}

// The precomputed texts of generated writers give the text of the generic calls wherever the
// object stands: at the top, as an array's first or later element, as a member's value, and
// followed by generic members and values.
TEST(TextWriter, PrecomputedObjectTextsMatchTheGenericCalls) {
  using Write = void (*)(TextWriter&);
  // Plain function pointers are enough because none of the lambdas captures anything; the shared
  // ones are static, so the lambdas in the table can call them.
  struct Case {
    const char* what;
    Write precomputed;
    Write generic;
  };
  // {"kind":"Clip","id":"c1","at":0.5} and {"kind":"Layout"} in both forms.
  static constexpr Write clip_fast = [](TextWriter& w) {
    // The text ends in the colon after "id", so the next call must write that member's value. The
    // opening brace, the "kind" member and the quotes are all in the constant.
    w.begin_object_to_key(R"({"kind":"Clip","id":)");
    w.string("c1");
    // Here the comma belongs to the constant itself, so this call is only right after a complete
    // member.
    w.next_key(R"(,"at":)");
    w.f64(0.5);
    w.end_object();
  };
  static constexpr Write clip_slow = [](TextWriter& w) {
    w.begin_object();
    w.key("kind");
    w.string("Clip");
    w.key("id");
    w.string("c1");
    w.key("at");
    w.f64(0.5);
    w.end_object();
  };
  // Ends after a complete member and leaves the object open. The caller may add members with key,
  // which must then write a comma, and has to call end_object; the generic form below leaves off
  // at the same point.
  static constexpr Write layout_fast = [](TextWriter& w) { w.begin_object_members(R"({"kind":"Layout")"); };
  static constexpr Write layout_slow = [](TextWriter& w) {
    w.begin_object();
    w.key("kind");
    w.string("Layout");
  };
  const Case cases[] = {
      {"top level", clip_fast, clip_slow},
      {"array elements",
       [](TextWriter& w) {
         w.begin_array();
         clip_fast(w);
         clip_fast(w);
         layout_fast(w);
         // Closes the object that the layout call left open, before the array is closed.
         w.end_object();
         w.end_array();
       },
       [](TextWriter& w) {
         w.begin_array();
         clip_slow(w);
         clip_slow(w);
         layout_slow(w);
         w.end_object();
         w.end_array();
       }},
      {"member values and generic members after them",
       [](TextWriter& w) {
         w.begin_object();
         w.key("a");
         clip_fast(w);
         w.key("b");
         layout_fast(w);
         // Goes into the still open Layout object, right after its precomputed member, and
         // therefore needs a comma.
         w.key("extra");
         w.begin_array();
         w.u64(1);
         w.end_array();
         w.key("more");
         clip_fast(w);
         // Closes the Layout object, so the key "c" that follows belongs to the outer one.
         w.end_object();
         w.key("c");
         w.null();
         w.end_object();
       },
       [](TextWriter& w) {
         w.begin_object();
         w.key("a");
         clip_slow(w);
         w.key("b");
         layout_slow(w);
         w.key("extra");
         w.begin_array();
         w.u64(1);
         w.end_array();
         w.key("more");
         clip_slow(w);
         w.end_object();
         w.key("c");
         w.null();
         w.end_object();
       }},
  };
  for (const auto& c : cases) {
    std::string fast, slow;
    TextWriter f(fast), s(slow);
    c.precomputed(f);
    c.generic(s);
    EXPECT_EQ(fast, slow) << c.what;
    // Equal texts could both be malformed in the same way, so the result must also be accepted by
    // another parser.
    EXPECT_TRUE(nlohmann::json::accept(fast)) << c.what << ": " << fast;
  }
}

TEST(TextWriter, TopLevelValuesAndAppending) {
  // Text already in the string gets no separator: the writer goes by its own calls and not by what
  // the string ends with.
  std::string out = "prefix:";
  TextWriter w(out);
  w.string("s");
  EXPECT_EQ(out, R"(prefix:"s")");
  EXPECT_EQ(&w.out(), &out);

  std::string arr;
  TextWriter a(arr);
  // Closing the first inner array must leave the outer one expecting a comma, giving [[1],[2]].
  a.begin_array();
  a.begin_array();
  a.u64(1);
  a.end_array();
  a.begin_array();
  a.u64(2);
  a.end_array();
  a.end_array();
  EXPECT_EQ(arr, "[[1],[2]]");
}

// ---- Trees ---------------------------------------------------------------------------------

Value sample_tree() {
  // Members are inserted out of key order at both levels, and the values cover each kind, both
  // empty containers, the largest unsigned integer and a float printed with an exponent.
  Object inner;
  inner.insert("b", Value(2));
  inner.insert("a", Value(-3));
  Object root;
  root.insert("text", Value("h\xc3\xa9\n"));
  root.insert("num", Value(Array{Value(0), Value(uint64_t(18446744073709551615u)), Value(-1.5), Value(1e16)}));
  root.insert("inner", Value(std::move(inner)));
  root.insert("empty_object", Value(Object{}));
  root.insert("empty_array", Value(Array{}));
  root.insert("flags", Value(Array{Value(true), Value(false), Value(nullptr)}));
  return Value(std::move(root));
}

TEST(Print, CompactInKeyOrder) {
  EXPECT_EQ(print(sample_tree()),
            R"({"empty_array":[],"empty_object":{},"flags":[true,false,null],"inner":{"a":-3,"b":2},)"
            R"("num":[0,18446744073709551615,-1.5,1e16],"text":"h)"
            "\xc3\xa9"
            R"(\n"})");
  std::string out = "x";
  // This overload appends to the given string. A whole float keeps its ".0", so its text still
  // shows that it is not an integer.
  print(Value(12.0), out);
  EXPECT_EQ(out, "x12.0");
  EXPECT_EQ(print(Value()), "null");
  EXPECT_EQ(print(Value(int64_t(-7))), "-7");
}

TEST(Print, PrettyForm) {
  // The default indent is two spaces per level. Empty containers stay on one line, and a space
  // follows each colon.
  EXPECT_EQ(print_pretty(sample_tree()),
            "{\n"
            "  \"empty_array\": [],\n"
            "  \"empty_object\": {},\n"
            "  \"flags\": [\n"
            "    true,\n"
            "    false,\n"
            "    null\n"
            "  ],\n"
            "  \"inner\": {\n"
            "    \"a\": -3,\n"
            "    \"b\": 2\n"
            "  },\n"
            "  \"num\": [\n"
            "    0,\n"
            "    18446744073709551615,\n"
            "    -1.5,\n"
            "    1e16\n"
            "  ],\n"
            "  \"text\": \"h\xc3\xa9\\n\"\n"
            "}");
  EXPECT_EQ(print_pretty(Value(Object{})), "{}");
  EXPECT_EQ(print_pretty(Value(Array{})), "[]");
  EXPECT_EQ(print_pretty(Value("s")), "\"s\"");
  // An indent of 0 still breaks lines; it only leaves out the leading spaces.
  EXPECT_EQ(print_pretty(Value(Array{Value(1)}), 0), "[\n1\n]");
  std::string out = ">";
  print_pretty(Value(Array{Value(1)}), out, 4);
  EXPECT_EQ(out, ">[\n    1\n]");
}

// Builds the same random document (no floats: their texts differ by design) as a tree and as
// an nlohmann value.
struct Twin {
  Value ours;
  nlohmann::json ref;
};

// Makes each random choice once and applies it to both forms, so any difference in the printed
// texts comes from the writers. The seed alone fixes the document.
class TwinBuilder {
 public:
  explicit TwinBuilder(uint32_t seed) : rng_(seed) {}

  Twin make(int depth) {
    // At depth 0 only the five scalar cases can be picked, which ends the recursion. A start depth
    // of 5 thus allows at most five containers inside one another.
    const int pick = depth <= 0 ? int(rng_() % 5) : int(rng_() % 7);
    switch (pick) {
      case 0: return {Value(), nullptr};
      case 1: {
        const bool b = rng_() & 1;
        return {Value(b), b};
      }
      case 2: {
        uint64_t u = rng_() % 1000;
        // About a third of the numbers get random upper 32 bits. The shift binds tighter than the
        // OR, and the low part is below 1000, so the halves don't overlap.
        if (rng_() % 3 == 0) u = uint64_t(rng_()) << 32 | u;
        return {Value(u), u};
      }
      case 3: {
        // Ranges from -1 to -100000 and is never zero or positive.
        const int64_t i = -1 - int64_t(rng_() % 100000);
        return {Value(i), i};
      }
      case 4: {
        std::string s = text();
        return {Value(s), s};
      }
      case 5: {
        Array a;
        // Created as an array explicitly: a default nlohmann value is null and would print as null
        // when no element is added.
        nlohmann::json r = nlohmann::json::array();
        const int n = int(rng_() % 5);
        for (int i = 0; i < n; ++i) {
          Twin t = make(depth - 1);
          a.push_back(std::move(t.ours));
          r.push_back(std::move(t.ref));
        }
        return {Value(std::move(a)), std::move(r)};
      }
      default: {
        Object o;
        nlohmann::json r = nlohmann::json::object();
        const int n = int(rng_() % 6);
        for (int i = 0; i < n; ++i) {
          // Short random keys often repeat, the empty one above all. Both forms then replace the
          // earlier value, so they still agree.
          const std::string k = text();
          Twin t = make(depth - 1);
          o.insert(k, std::move(t.ours));
          r[k] = std::move(t.ref);
        }
        return {Value(std::move(o)), std::move(r)};
      }
    }
  }

 private:
  // Joins zero to three pieces, so empty strings occur. Each piece is a whole UTF-8 character or
  // ASCII, which keeps the text valid for nlohmann's dump.
  std::string text() {
    static const char* const pieces[] = {"a", "B", "zz", "\"", "\\", "\n", "\t", "\x01", "\x1f", "/",
                                         "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", " ", "\x7f"};
    std::string s;
    const int n = int(rng_() % 4);
    for (int i = 0; i < n; ++i) s += pieces[rng_() % std::size(pieces)];
    return s;
  }
  std::mt19937 rng_;
};

TEST(Print, MatchesTheReferenceWriterOnDocumentsWithoutFloats) {
  for (uint32_t seed = 1; seed <= 300; ++seed) {
    TwinBuilder b(seed);
    const Twin t = b.make(5);
    // The texts can match byte for byte because nlohmann's default object is also ordered by key
    // bytes. The seed in the message is enough to rebuild a failing document.
    ASSERT_EQ(print(t.ours), t.ref.dump()) << "seed " << seed;
    ASSERT_EQ(print_pretty(t.ours), t.ref.dump(2)) << "seed " << seed;
    ASSERT_EQ(print_pretty(t.ours, 4), t.ref.dump(4)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace ostrel::json
