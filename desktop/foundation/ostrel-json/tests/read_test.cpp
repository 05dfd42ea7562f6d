// The typed reading vocabulary over its three sources (text, value tree, buffered content):
// records, internally and externally tagged enums, field values, pairs and maps.
#include <gtest/gtest.h>

#include <map>

#include "fixture_types.hpp"

namespace ostrel::json {
namespace {

using namespace fixture;

// Runs one JSON text through three routes to a typed value: straight from text, by way of a value
// tree, and by way of buffered content, then compares the error messages. The via_ helpers reduce
// a read to its message, check_cases holds each against its own expected column, and same fills
// the columns when the sources agree. Because these helpers drop the value that was read, separate
// assertions check values, variant choice and full error positions. The expectations differ mainly
// where a source has lost or kept repeated keys, or knows an array's full length before the typed
// read begins.
constexpr const char* kOk = "";

// The message of reading `text` as T from each source ("" when it reads). Text errors must
// carry a position; tree and buffered errors must not.
template <class T>
std::string via_text(std::string_view text) {
  // Parsing and typing happen in this one call, so a syntax error can come back here as well as a
  // data error. The other two helpers parse first, which is why malformed input belongs in tests
  // that read from text.
  auto r = from_text<T>(text);
  if (r) return kOk;
  EXPECT_TRUE(r.error().has_position()) << text;
  return r.error().message;
}
template <class T>
std::string via_tree(std::string_view text) {
  // The text must be well-formed JSON, because the typed read starts from a finished tree. By then
  // an object holds one value per key, so a duplicate field error of the outer record can't arise
  // on this route.
  auto tree = parse(text);
  EXPECT_TRUE(tree.has_value()) << text;
  auto r = from_tree<T>(std::move(*tree));
  if (r) return kOk;
  EXPECT_FALSE(r.error().has_position());
  return r.error().message;
}
template <class T>
std::string via_content(std::string_view text) {
  // Buffering keeps object entries in document order with repeats, so duplicates are still found
  // here, yet the text positions are gone by the time from_content runs.
  auto content = parse_content(text);
  EXPECT_TRUE(content.has_value()) << text;
  auto r = from_content<T>(std::move(*content));
  if (r) return kOk;
  EXPECT_FALSE(r.error().has_position());
  return r.error().message;
}

// Expected outcome of one input per source, with kOk standing for a successful read. Only messages
// are compared, so a case that reads to the wrong value would still pass; tests that care about
// the value assert it separately.
struct Case {
  std::string input;
  std::string text;     // result of the text read
  std::string tree;     // of the tree read
  std::string content;  // of the buffered read
};

template <class T>
void check_cases(std::initializer_list<Case> cases) {
  // The checks are non-fatal, so one mismatch doesn't hide later cases, and the prefix in the
  // failure output tells which source disagreed.
  for (const auto& c : cases) {
    EXPECT_EQ(via_text<T>(c.input), c.text) << "text: " << c.input;
    EXPECT_EQ(via_tree<T>(c.input), c.tree) << "tree: " << c.input;
    EXPECT_EQ(via_content<T>(c.input), c.content) << "content: " << c.input;
  }
}

// Cases where every source agrees.
Case same(std::string input, std::string result) { return {input, result, result, result}; }

// Covers a record with one optional field followed by two required ones. Keys are matched by exact
// spelling, so "Width" counts as unknown and is ignored, as is an unknown key that occurs twice.
// For {} the message names width, the first required field in declaration order, and not the
// optional template before it.
TEST(Records, ObjectAndArrayForms) {
  // Reading from text, the record takes its three elements and then meets a fourth where the array
  // should close, so it can't state a length. The tree and the buffered content already hold the
  // whole array and report 4.
  const std::string long_text = "trailing characters";
  check_cases<RenderTarget>({
      same(R"({"template":"youtube","width":1920,"height":1080})", kOk),
      same(R"({"height":1,"width":2})", kOk),  // optional field absent
      same(R"({"template":null,"width":2,"height":1})", kOk),
      same(R"({"x":[1,{"deep":[]}],"width":2,"x":3,"height":1,"Width":"ignored"})", kOk),
      same(R"({})", "missing field `width`"),
      same(R"({"template":"a"})", "missing field `width`"),
      same(R"({"width":1})", "missing field `height`"),
      same(R"({"width":null,"height":1})", "invalid type: null, expected i32"),
      // A tree already kept the last of repeated keys; text and buffered content see both.
      {R"({"width":1,"height":1,"width":2})", "duplicate field `width`", kOk, "duplicate field `width`"},
      {R"({"width":null,"height":1,"width":2})", "invalid type: null, expected i32", kOk,
       "invalid type: null, expected i32"},
      {R"({"template":null,"template":"x","width":1,"height":1})", "duplicate field `template`", kOk,
       "duplicate field `template`"},
      same(R"([null,1920,1080])", kOk),
      same(R"(["youtube",1920])", "invalid length 2, expected struct RenderTarget with 3 elements"),
      same(R"([])", "invalid length 0, expected struct RenderTarget with 3 elements"),
      {R"([null,1920,1080,1])", long_text, "invalid length 4, expected fewer elements in array",
       "invalid length 4, expected 3 elements in sequence"},
      same(R"("youtube")", "invalid type: string \"youtube\", expected struct RenderTarget"),
      same(R"(5)", "invalid type: integer `5`, expected struct RenderTarget"),
      same(R"(null)", "invalid type: null, expected struct RenderTarget"),
  });
  // Keys out of declaration order and blanks around the object must not change the result, so the
  // value itself is compared here.
  auto r = from_text<RenderTarget>(R"( {"width":1920,"height":1080,"template":"youtube"} )");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, (RenderTarget{"youtube", 1920, 1080}));
}

TEST(Records, LongArrayFromTextIsTrailingCharactersOrTrailingComma) {
  // In [null,1,2,3] the third element ends at column 9 and the comma is column 10, so the error
  // points at the surplus 3 in column 11.
  EXPECT_EQ(from_text<RenderTarget>("[null,1,2,3]").error().text(), "trailing characters at line 1 column 11");
  // With the same prefix, a closing bracket right after the comma is told apart from a surplus
  // element, and column 11 is that bracket.
  EXPECT_EQ(from_text<RenderTarget>("[null,1,2,]").error().text(), "trailing comma at line 1 column 11");
}

TEST(Records, DefaultedTrailingFieldAndEmptyRecord) {
  // Leaving out the last field gives 255, in the object form and in the array form alike. The
  // array may therefore have three or four elements.
  EXPECT_EQ(*from_text<CompatColor>(R"({"r":1,"g":2,"b":3})"), (CompatColor{1, 2, 3, 255}));
  EXPECT_EQ(*from_text<CompatColor>("[1,2,3]"), (CompatColor{1, 2, 3, 255}));
  EXPECT_EQ(*from_text<CompatColor>("[1,2,3,4]"), (CompatColor{1, 2, 3, 4}));
  // The default stands in for an absent field, not for null, which is still read as an i32 and
  // fails. [1,2] lacks b, which has no default, and the message counts all 4 fields although 3
  // elements would have been enough.
  check_cases<CompatColor>({
      same(R"({"r":1,"g":2,"b":3,"a":null})", "invalid type: null, expected i32"),
      same("[1,2]", "invalid length 2, expected struct CompatColor with 4 elements"),
  });
  // A record without fields ignores unknown keys but not surplus array elements: the object form
  // accepts any content shown here, while the array form must be empty.
  check_cases<EmptyDialog>({
      same("{}", kOk),
      same(R"({"anything":[1,2]})", kOk),
      same("[]", kOk),
      {"[1]", "trailing characters", "invalid length 1, expected fewer elements in array",
       "invalid length 1, expected 0 elements in sequence"},
  });
}

TEST(FieldValues, NumbersBooleansStrings) {
  struct Row {
    std::string input;
    std::string error;
  };
  // Pastes v unquoted into the width field, so the caller decides the JSON type: 1 is a number,
  // while "1" with its own quotes is a string.
  auto i32 = [](std::string v) { return "{\"width\":" + v + ",\"height\":1}"; };
  // An integer outside the range is an invalid value, while another kind of token is an invalid
  // type. So 2147483648, one above the i32 maximum, gives the first, and 1.0 and 1e16 give the
  // second although both are whole numbers. In the last row the escaped template reads without
  // error, and the failure comes from width.
  for (const auto& [input, error] : std::initializer_list<Row>{
           {i32("2147483647"), kOk},
           {i32("-2147483648"), kOk},
           {i32("2147483648"), "invalid value: integer `2147483648`, expected i32"},
           {i32("-2147483649"), "invalid value: integer `-2147483649`, expected i32"},
           {i32("1.0"), "invalid type: floating point `1.0`, expected i32"},
           {i32("1e16"), "invalid type: floating point `1e16`, expected i32"},
           {i32("true"), "invalid type: boolean `true`, expected i32"},
           {i32("\"1\""), "invalid type: string \"1\", expected i32"},
           {i32("[1]"), "invalid type: sequence, expected i32"},
           {i32("{}"), "invalid type: map, expected i32"},
           {R"({"template":5,"width":1,"height":1})", "invalid type: integer `5`, expected a string"},
           {R"({"template":"a\"b\\c\td","width":1.5,"height":1})", "invalid type: floating point `1.5`, expected i32"},
       }) {
    // One expected message serves both sources, since these rows contain no repeated keys or
    // surplus elements on which they would differ.
    EXPECT_EQ(via_text<RenderTarget>(input), error) << input;
    EXPECT_EQ(via_tree<RenderTarget>(input), error) << input;
  }

  // Integers are accepted where a floating point value is wanted, but not the reverse: 2.0 is
  // refused for Usize below.
  EXPECT_EQ(*from_text<double>("2"), 2.0);
  EXPECT_EQ(*from_text<double>("-3"), -3.0);
  EXPECT_EQ(from_text<double>("null").error().message, "invalid type: null, expected f64");
  EXPECT_EQ(from_text<float>("\"x\"").error().message, "invalid type: string \"x\", expected f32");
  EXPECT_EQ(from_text<uint32_t>("-1").error().message, "invalid value: integer `-1`, expected u32");
  // This is one above the int64_t maximum. It still fits an unsigned 64-bit integer, so it is
  // named as an integer with an invalid value and not as a floating point number.
  EXPECT_EQ(from_text<int64_t>("9223372036854775808").error().message,
            "invalid value: integer `9223372036854775808`, expected i64");
  EXPECT_EQ(from_text<Usize>("2.0").error().message, "invalid type: floating point `2.0`, expected usize");
  EXPECT_EQ(from_text<bool>("1").error().message, "invalid type: integer `1`, expected a boolean");
  EXPECT_EQ(from_text<bool>("\"true\"").error().message, "invalid type: string \"true\", expected a boolean");
  // The explicit length 8 is needed because the expected text contains a zero byte; built from the
  // pointer alone, the string would stop after the first 6 characters.
  EXPECT_EQ(from_text<std::string>("\"q\\\"\\\\\\t\\n\\r\\u0000\\u0001\"").value(), std::string("q\"\\\t\n\r\0\x01", 8));
  EXPECT_EQ(from_tree<std::string>(Value(int64_t(-5))).error().message, "invalid type: integer `-5`, expected a string");
  // The found-value text of a string escapes quotes, backslashes and control characters.
  EXPECT_EQ(from_text<int32_t>(R"("a\"b\\c\td\u0000\u0007")").error().message,
            "invalid type: string \"a\\\"b\\\\c\\td\\0\\u{7}\", expected i32");
}

TEST(FieldValues, OptionalsListsMapsPairs) {
  EXPECT_EQ(from_text<std::optional<int32_t>>("null").value(), std::nullopt);
  EXPECT_EQ(from_text<std::optional<int32_t>>("3").value(), 3);
  // A leading n commits the optional to reading null, so a cut-off literal is a syntax error and
  // doesn't turn into an empty optional.
  EXPECT_EQ(from_text<std::optional<int32_t>>("nul").error().message, "EOF while parsing a value");
  EXPECT_EQ(from_text<std::vector<int32_t>>("[1,2,3]").value(), (std::vector<int32_t>{1, 2, 3}));
  // The message of a failing element comes through unchanged, without its index in the list.
  EXPECT_EQ(from_text<std::vector<int32_t>>("[1,\"2\"]").error().message, "invalid type: string \"2\", expected i32");
  EXPECT_EQ(from_text<std::vector<int32_t>>("{}").error().message, "invalid type: map, expected a sequence");
  EXPECT_EQ(from_text<std::vector<int32_t>>("null").error().message, "invalid type: null, expected a sequence");

  using IdMap = std::map<std::string, int32_t>;
  // A map target lets the later value replace the earlier one even when read from text, so b ends
  // as 3. A record field repeated in the same way would be a duplicate error.
  EXPECT_EQ(from_text<IdMap>(R"({"b":1,"a":2,"b":3})").value(), (IdMap{{"a", 2}, {"b", 3}}));
  EXPECT_EQ(from_text<IdMap>("[]").error().message, "invalid type: sequence, expected a map");

  using Pair = std::pair<int32_t, double>;
  EXPECT_EQ(from_text<Pair>("[1,2]").value(), (Pair{1, 2.0}));
  // A pair has no object form and no default elements, so exactly two are required. As with
  // records, a surplus element gives a different message from each source.
  check_cases<Pair>({
      same("[]", "invalid length 0, expected a tuple of size 2"),
      same("[1]", "invalid length 1, expected a tuple of size 2"),
      same("{}", "invalid type: map, expected a tuple of size 2"),
      {"[1,2,3]", "trailing characters", "invalid length 3, expected fewer elements in array",
       "invalid length 3, expected 2 elements in sequence"},
  });
}

TEST(TaggedEnums, UnitVariants) {
  // The tag may stand anywhere in an object but must come first in an array. Lengths count what
  // follows the tag, so ["Idle",1] reports 1, not 2. A tag is checked as soon as it is met: "idle"
  // followed by "Idle" fails as an unknown variant before the repeat is noticed, while the tree
  // has kept just the valid one. The "kind" nested under "more" is not taken for a second tag.
  check_cases<PlayerStatus>({
      same(R"({"kind":"Idle"})", kOk),
      same(R"({"extra":0,"kind":"Paused","more":{"kind":1}})", kOk),
      same(R"(["End"])", kOk),
      same(R"(["Idle",1])", "invalid length 1, expected 0 elements in sequence"),
      same(R"({})", "missing field `kind`"),
      same(R"({"Kind":"Idle"})", "missing field `kind`"),
      same(R"([])", "missing field `kind`"),
      {R"({"kind":"Idle","kind":"Idle"})", "duplicate field `kind`", kOk, "duplicate field `kind`"},
      {R"({"kind":"idle","kind":"Idle"})",
       "unknown variant `idle`, expected one of `Idle`, `Loading`, `Playing`, `Paused`, `End`", kOk,
       "unknown variant `idle`, expected one of `Idle`, `Loading`, `Playing`, `Paused`, `End`"},
      same(R"("Idle")", "invalid type: string \"Idle\", expected internally tagged enum PlayerStatus"),
      same(R"(null)", "invalid type: null, expected internally tagged enum PlayerStatus"),
      same(R"(true)", "invalid type: boolean `true`, expected internally tagged enum PlayerStatus"),
      // Integer tags select a variant only in buffered content.
      {R"({"kind":4})", "invalid type: integer `4`, expected variant identifier",
       "invalid type: integer `4`, expected variant identifier", kOk},
      {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier",
       "invalid type: integer `5`, expected variant identifier",
       "invalid value: integer `5`, expected variant index 0 <= i < 5"},
      same(R"({"kind":-1})", "invalid type: integer `-1`, expected variant identifier"),
      same(R"({"kind":1.5})", "invalid type: floating point `1.5`, expected variant identifier"),
      same(R"({"kind":null})", "invalid type: null, expected variant identifier"),
  });
  // Indexes count from zero in declaration order: Idle is 0, so 4 is End. The table above shows
  // only that the read succeeds, not which variant it picks.
  EXPECT_EQ(from_content<PlayerStatus>(*parse_content(R"({"kind":4})")).value(), PlayerStatus::End);
  // The list of names is worded by its size: "or" joins two, a single name stands alone, and
  // longer lists begin with "one of".
  EXPECT_EQ(via_text<FitBehavior>(R"({"kind":"cover"})"), "unknown variant `cover`, expected `Cover` or `Padding`");
  EXPECT_EQ(via_text<SupportedConfiguration>(R"({"kind":"Screen"})"), "unknown variant `Screen`, expected `Camera`");
}

TEST(TaggedEnums, StructVariants) {
  // Payload fields behave like record fields, and the tag may come before or after them. In the
  // array form the tag is left out of the count, so ["Recovering"] has length 0 and
  // ["Recovering",0.5,1] has length 2.
  check_cases<MediaStatus>({
      same(R"({"progress":0.5,"kind":"Recovering"})", kOk),
      same(R"({"kind":"Recovering","progress":1})", kOk),
      same(R"(["Recovering",0.5])", kOk),
      same(R"(["Recovering"])", "invalid length 0, expected struct variant MediaStatus::Recovering with 1 element"),
      same(R"(["Recovering",0.5,1])", "invalid length 2, expected 1 element in sequence"),
      same(R"({"kind":"Recovering"})", "missing field `progress`"),
      {R"({"kind":"Recovering","progress":0.5,"progress":0.6})", "duplicate field `progress`", kOk,
       "duplicate field `progress`"},
      // The first failure wins: a bad first value before a repeat, a repeat before a bad value
      // (a tree has kept only the last value).
      {R"({"kind":"Error","error":5,"error":"x"})", "invalid type: integer `5`, expected a string", kOk,
       "invalid type: integer `5`, expected a string"},
      {R"({"kind":"Error","error":"x","error":5})", "duplicate field `error`",
       "invalid type: integer `5`, expected a string", "duplicate field `error`"},
      {R"({"kind":"Error","error":null,"error":"x"})", "invalid type: null, expected a string", kOk,
       "invalid type: null, expected a string"},
  });
  // Variant names containing dots are matched as whole strings. The array form of
  // request.recorder.open takes start_countdown before target, so with only true given the second
  // element is missing and the length is 1.
  check_cases<Command>({
      same(R"({"kind":"request.open_url","url":"https://x"})", kOk),
      same(R"({"kind":"request.open_url","other":[1,2],"url":"u"})", kOk),
      same(R"({"kind":"request.open_url"})", "missing field `url`"),
      {R"({"kind":"request.open_url","url":"a","url":"b"})", "duplicate field `url`", kOk, "duplicate field `url`"},
      same(R"(["request.open_url"])", "invalid length 0, expected struct variant CommandKind::RequestOpenUrl with 1 element"),
      same(R"(["request.open_url","a","b"])", "invalid length 2, expected 1 element in sequence"),
      same(R"({"kind":"request.recorder.open","start_countdown":true})", "missing field `target`"),
      same(R"(["request.recorder.open",true])",
           "invalid length 1, expected struct variant CommandKind::RequestRecorderOpen with 2 elements"),
      same(R"(["request.recorder.open",true,"screen"])", kOk),
      same(R"({"kind":"request.unknown"})",
           "unknown variant `request.unknown`, expected one of `request.undo`, `request.redo`, `request.open_url`, "
           "`request.recorder.open`"),
  });
}

TEST(TaggedEnums, TreeCollapsesRepeatsAndSortsKeysWhileTextKeepsThem) {
  // A page message arrives as a tree: the repeated "kind" already kept its last value.
  const std::string repeated = R"({"kind":{"kind":"request.undo"},"kind":{"kind":"request.redo"}})";
  auto tree = from_tree<Envelope>(*parse(repeated));
  ASSERT_TRUE(tree.has_value());
  // Index 1 is request.redo, the second variant, which proves that the later of the two "kind"
  // values survived.
  EXPECT_EQ(tree->kind.v.index(), 1u);
  EXPECT_EQ(via_text<Envelope>(repeated), "duplicate field `kind`");
  // Inside a tagged value the entries are buffered in document order, repeats kept.
  EXPECT_EQ(via_tree<Command>(R"({"kind":"request.open_url","url":"a","url":"b"})"), kOk);
  // The same text that read without error from a tree fails here, because both url entries are
  // still in the buffer.
  EXPECT_EQ(via_content<Command>(R"({"kind":"request.open_url","url":"a","url":"b"})"), "duplicate field `url`");
  // In a tree the keys are met in byte order, so the error of "interaction" comes first.
  const std::string two_errors = R"({"kind":{"kind":"request.undo"},"transaction":1.5,"interaction":1})";
  // Byte order puts "interaction" before "kind" and "transaction", so its wrong type is reported
  // although it is last in the text. Read from text, "transaction" is met first and its 1.5 is the
  // error.
  EXPECT_EQ(via_tree<Envelope>(two_errors), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(via_text<Envelope>(two_errors), "invalid type: floating point `1.5`, expected u32");
  // A nested enum inside the payload of a tree-read command is buffered: integer tags work there.
  EXPECT_EQ(via_tree<Envelope>(R"({"kind":{"kind":2,"url":"u"}})"), "invalid type: integer `2`, expected variant identifier");
}

TEST(TaggedEnums, NewtypeVariantsReadTheWrappedRecordWithItsOwnTexts) {
  // The wrapped record supplies the wording, so a short array is reported against struct ClipScope
  // and not against a struct variant. The unit variant Root ignores extra keys in an object but
  // refuses extra elements in an array.
  check_cases<Scope>({
      same(R"({"kind":"Root"})", kOk),
      same(R"({"kind":"Root","extra":1})", kOk),
      same(R"(["Root"])", kOk),
      same(R"(["Root",1])", "invalid length 1, expected 0 elements in sequence"),
      same(R"({"project_id":"p","kind":"Clip","clip_id":"c"})", kOk),
      same(R"(["Clip","c","p"])", kOk),
      same(R"({"kind":"Clip","project_id":"p"})", "missing field `clip_id`"),
      same(R"(["Clip","c"])", "invalid length 1, expected struct ClipScope with 2 elements"),
      same(R"({"kind":"Clip","clip_id":7,"project_id":"p"})", "invalid type: integer `7`, expected a string"),
  });
  auto clip = from_text<Scope>(R"({"project_id":"p","kind":"Clip","clip_id":"c"})");
  ASSERT_TRUE(clip.has_value());
  // Both fields are strings, so swapping them would cause no read error; comparing the values
  // rules that out.
  EXPECT_EQ(std::get<ClipScope>(clip->v).clip_id, "c");
  EXPECT_EQ(std::get<ClipScope>(clip->v).project_id, "p");
}

TEST(ExternalEnums, NamesAndSingleKeyObjects) {
  // A variant without payload may be a bare name or a key holding null, while one with a payload
  // needs the object form, so "Args" alone fails. {"Payload":null} reads because null is accepted
  // as the payload there. When the shape itself is wrong, the text reader gives the syntax message
  // "expected value", whereas the other sources can name what they found.
  check_cases<Message>({
      same(R"("Exit")", kOk),
      same(R"({"Exit":null})", kOk),
      same(R"({"Args":{"b":1,"a":[2]}})", kOk),
      same(R"({"Payload":null})", kOk),
      same(R"("Args")", "invalid type: unit variant, expected newtype variant"),
      same(R"({"Exit":{}})", "invalid type: map, expected unit"),
      same(R"("exit")", "unknown variant `exit`, expected one of `Args`, `Payload`, `Exit`"),
      same(R"({"Nope":1})", "unknown variant `Nope`, expected one of `Args`, `Payload`, `Exit`"),
      {R"({"Args":1,"Exit":null})", "expected value", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"({})", "expected value", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"(5)", "expected value", "invalid type: integer `5`, expected string or map",
       "invalid type: integer `5`, expected string or map"},
      {R"([])", "expected value", "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected string or map"},
  });
  auto m = from_text<Message>(R"({"Args":{"b":1,"a":[2]}})");
  ASSERT_TRUE(m.has_value());
  // The payload printed back has its keys sorted, so "a" comes first although the text had "b"
  // first.
  EXPECT_EQ(print(std::get<Message::Args>(m->v).args), R"({"a":[2],"b":1})");
  // An enum without variants refuses any name; the bare string is tried from text and the
  // single-key object from a tree.
  EXPECT_EQ(via_text<Nothing>(R"("x")"), "unknown variant `x`, there are no variants");
  EXPECT_EQ(via_tree<Nothing>(R"({"x":1})"), "unknown variant `x`, there are no variants");
}

TEST(TextPositions, DataErrorsCarryTheCursorPosition) {
  auto r = from_text<RenderTarget>("{\n  \"width\": 1,\n  \"height\": true\n}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "invalid type: boolean `true`, expected i32 at line 3 column 16");
  auto missing = from_text<RenderTarget>(R"({"width":1})");
  // The closing brace is character 11, so column 10 shows that the missing field is reported
  // before the brace is consumed.
  EXPECT_EQ(missing.error().text(), "missing field `height` at line 1 column 10");
  // Syntax errors inside a buffered tagged value keep their own position.
  auto bad = from_text<MediaStatus>(R"({"kind":"Recovering","progress":[1,]})");
  // Column 36 is the bracket after the comma. The payload is buffered before it is typed, yet the
  // position comes from the original text.
  EXPECT_EQ(bad.error().text(), "trailing comma at line 1 column 36");
}

TEST(TextPositions, NestingBudgetAppliesToTypedReads) {
  // The outer object takes one level of the budget, so 127 arrays inside it make 128 and are
  // refused, while the 126 below make 127 and pass. The unknown key "x" is counted even though the
  // variant ignores its value.
  std::string deep = "{\"kind\":\"Idle\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_EQ(via_text<PlayerStatus>(deep), "recursion limit exceeded");
  std::string ok = "{\"kind\":\"Idle\",\"x\":" + std::string(126, '[') + std::string(126, ']') + "}";
  EXPECT_EQ(via_text<PlayerStatus>(ok), kOk);
}

TEST(Writers, RecordsInDeclarationOrderTreesInKeyOrder) {
  RenderTarget t{std::nullopt, 1920, 1080};
  // An empty optional is written as null and not left out, so the output names each field of the
  // record.
  EXPECT_EQ(to_text(t), R"({"template":null,"width":1920,"height":1080})");
  EXPECT_EQ(print(to_tree(t)), R"({"height":1080,"template":null,"width":1920})");
  EXPECT_EQ(to_text(PlayerStatus::Paused), R"({"kind":"Paused"})");
  // Both forms read back to the same value.
  EXPECT_EQ(*from_text<RenderTarget>(to_text(t)), t);
  // Key order plays no part in reading a record, so the sorted output of the tree gives back the
  // same value.
  EXPECT_EQ(*from_text<RenderTarget>(print(to_tree(t))), t);
}

}  // namespace
}  // namespace ostrel::json
