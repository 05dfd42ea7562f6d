// The JSON forms of features.schema: every kind of field and declaration that the generator
// handles but the store schema does not use (usize, u64, i64, f32, paths, pairs, any-JSON
// values, shared values, boxes, renamed keys and variants, defaults, externally tagged enums,
// an enum without variants, another tag key, commands tagged on their own key).
// The samples of features.schema are compiled here, in the one file of this test.
#define OSTREL_STORE_SAMPLES_IMPLEMENTATION
#include "ostrel/store/gen/json_samples.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "../direct_read.hpp"
#include "../round_trip.hpp"

namespace ostrel::store {
namespace {

constexpr const char* kOk = "";

template <class T>
concept HasCodec = requires { sizeof(json::Codec<T>); };

// The message of reading `text` as T ("" when it reads) from text, from a tree and from
// buffered content.
template <class T>
std::string via_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  return r ? kOk : r.error().message;
}
template <class T>
std::string via_tree(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return "unparsable";
  auto r = json::from_tree<T>(std::move(*tree));
  return r ? kOk : r.error().message;
}
template <class T>
std::string via_content(std::string_view text) {
  auto content = json::parse_content(text);
  if (!content) return "unparsable";
  auto r = json::from_content<T>(std::move(*content));
  return r ? kOk : r.error().message;
}

struct Case {
  std::string input;
  std::string text, tree, content;
};
Case same(std::string input, std::string result) { return {input, result, result, result}; }

template <class T>
void check_cases(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(via_text<T>(c.input), c.text) << "text: " << c.input;
    EXPECT_EQ(via_tree<T>(c.input), c.tree) << "tree: " << c.input;
    EXPECT_EQ(via_content<T>(c.input), c.content) << "content: " << c.input;
  }
}

template <class T>
T read_ok(std::string_view text) {
  auto r = json::from_text<T>(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().text());
  return r ? std::move(*r) : T{};
}

TEST(JsonFeatures, EverySampleRoundTrips) { EXPECT_GT((test::check_samples_part<0, 1>()), 30u); }

TEST(JsonFeatures, IntegerWidthsAndUsizeTexts) {
  // A valid object with the value of one field replaced.
  auto numbers = [](std::string_view field, std::string_view value) {
    const std::pair<std::string_view, std::string_view> fields[] = {
        {"small", "1"}, {"big", "-2"}, {"count", "3"}, {"total", "4"}, {"size", "5"}, {"sizes", "[6]"},
        {"maybe_size", "null"}, {"sized_map", R"({"a":7})"}, {"size_pair", R"([8,"x"])"}, {"ratio", "0.5"},
        {"exact", "1"}};
    std::string out = "{";
    for (const auto& [name, text] : fields) {
      if (out.size() > 1) out += ",";
      out += "\"" + std::string(name) + "\":" + std::string(name == field ? value : text);
    }
    return out + "}";
  };
  EXPECT_EQ(via_text<Numbers>(numbers("", "")), kOk);
  for (const auto& [field, value, error] : std::initializer_list<std::tuple<std::string, std::string, std::string>>{
           {"size", "-1", "invalid value: integer `-1`, expected usize"},
           {"size", "1.5", "invalid type: floating point `1.5`, expected usize"},
           {"size", "18446744073709551615", kOk},
           {"sizes", R"([1,"x"])", "invalid type: string \"x\", expected usize"},
           {"maybe_size", "true", "invalid type: boolean `true`, expected usize"},
           {"maybe_size", "7", kOk},
           {"sized_map", R"({"a":-7})", "invalid value: integer `-7`, expected usize"},
           {"size_pair", R"([-8,"x"])", "invalid value: integer `-8`, expected usize"},
           {"size_pair", R"([8])", "invalid length 1, expected a tuple of size 2"},
           {"total", "-1", "invalid value: integer `-1`, expected u64"},
           {"count", "4294967296", "invalid value: integer `4294967296`, expected u32"},
           {"big", "9223372036854775808", "invalid value: integer `9223372036854775808`, expected i64"},
           {"big", "-9223372036854775808", kOk},
           {"small", "-2147483649", "invalid value: integer `-2147483649`, expected i32"},
           {"ratio", "\"x\"", "invalid type: string \"x\", expected f32"},
           {"exact", "null", "invalid type: null, expected f64"},
       }) {
    const std::string text = numbers(field, value);
    EXPECT_EQ(via_text<Numbers>(text), error) << text;
    EXPECT_EQ(via_tree<Numbers>(text), error) << text;
  }
  EXPECT_EQ(read_ok<Numbers>(numbers("size", "18446744073709551615")).size, std::numeric_limits<std::size_t>::max());
  EXPECT_EQ(via_text<Count>("-1"), "invalid value: integer `-1`, expected usize");
  EXPECT_EQ(read_ok<Count>("12").value, 12u);
}

TEST(JsonFeatures, FloatsOfThirtyTwoBitsAreWidenedInTrees) {
  Numbers n;
  n.ratio = 0.1f;
  const std::string text = json::to_text(n);
  EXPECT_NE(text.find(R"("ratio":0.1,)"), std::string::npos) << text;
  const std::string printed = json::print(json::to_tree(n));
  EXPECT_NE(printed.find(R"("ratio":0.10000000149011612,)"), std::string::npos) << printed;
  EXPECT_EQ(read_ok<Numbers>(text).ratio, 0.1f);
  EXPECT_EQ(read_ok<Numbers>(printed).ratio, 0.1f);
  n.ratio = std::numeric_limits<float>::quiet_NaN();
  n.exact = -std::numeric_limits<double>::infinity();
  EXPECT_NE(json::to_text(n).find(R"("ratio":null,"exact":null})"), std::string::npos);
  EXPECT_TRUE(json::to_tree(n).as_object().find("ratio")->is_null());
  // A number beyond the range of f32 reads as infinity.
  auto big = read_ok<Numbers>(R"({"small":1,"big":-2,"count":3,"total":4,"size":5,"sizes":[],"maybe_size":null,)"
                              R"("sized_map":{},"size_pair":[8,"x"],"ratio":1e39,"exact":1})");
  EXPECT_TRUE(std::isinf(big.ratio));
}

TEST(JsonFeatures, RenamedKeysPathsPairsAnyValuesAndSharedValues) {
  Files f;
  f.main_file = "/a/b c.mov";
  f.other_files = {"x", "/y"};
  f.raw_meta = *json::parse(R"({"z":[1,{"b":null,"a":true}],"y":-1.5})");
  f.span = {3, 0.25};
  f.shared_note = std::make_shared<const Note>(Note{"n"});
  f.label_text = "l";
  const std::string text = json::to_text(f);
  EXPECT_EQ(text, R"({"mainFile":"/a/b c.mov","otherFiles":["x","/y"],"backupFile":null,)"
                  R"("rawMeta":{"y":-1.5,"z":[1,{"a":true,"b":null}]},"span":[3,0.25],"sharedNote":{"text":"n"},)"
                  R"("label":"l"})");
  EXPECT_EQ(json::print(json::to_tree(f)),
            R"({"backupFile":null,"label":"l","mainFile":"/a/b c.mov","otherFiles":["x","/y"],)"
            R"("rawMeta":{"y":-1.5,"z":[1,{"a":true,"b":null}]},"sharedNote":{"text":"n"},"span":[3,0.25]})");
  auto back = read_ok<Files>(text);
  EXPECT_EQ(json::to_text(back), text);
  EXPECT_NE(back.shared_note, f.shared_note);  // a new value, equal to the old one
  // The declared field names are not keys.
  EXPECT_EQ(via_text<Files>(R"({"main_file":"a"})"), "missing field `mainFile`");
  const std::string bad_path = R"({"mainFile":5,"otherFiles":[],"backupFile":null,"rawMeta":null,"span":[1,2],)"
                               R"("sharedNote":{"text":""},"label":""})";
  EXPECT_EQ(via_text<Files>(bad_path), "invalid type: integer `5`, expected path string");
  EXPECT_EQ(via_tree<Files>(bad_path), "invalid type: integer `5`, expected path string");
  std::string bad_span = bad_path;
  bad_span.replace(bad_span.find("5"), 1, "\"a\"");
  bad_span.replace(bad_span.find("[1,2]"), 5, "[1,2,3]");
  EXPECT_EQ(via_text<Files>(bad_span), "trailing characters");
  EXPECT_EQ(via_tree<Files>(bad_span), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(via_content<Files>(bad_span), "invalid length 3, expected 2 elements in sequence");
  // A path that is not UTF-8 is written with replacement characters, so the text stays JSON.
  f.main_file = std::filesystem::path(std::string("a\xff" "b\xc3"));
  const std::string lossy = json::to_text(f);
  EXPECT_NE(lossy.find("\"mainFile\":\"a\xEF\xBF\xBD" "b\xEF\xBF\xBD\""), std::string::npos);
  EXPECT_EQ(read_ok<Files>(lossy).main_file.native(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
}

TEST(JsonFeatures, DefaultedFieldsMayBeAbsent) {
  const Legacy defaults = read_ok<Legacy>(R"({"r":1,"g":2,"b":3})");
  EXPECT_EQ(defaults, (Legacy{1, 2, 3, 255, Mode::Fast, "unnamed", {}}));
  EXPECT_EQ(read_ok<Legacy>("[1,2,3]"), defaults);
  EXPECT_EQ(read_ok<Legacy>(R"([1,2,3,4,{"kind":"Slow"}])"), (Legacy{1, 2, 3, 4, Mode::Slow, "unnamed", {}}));
  check_cases<Legacy>({
      same("[1,2]", "invalid length 2, expected struct Legacy with 7 elements"),
      same(R"({"r":1,"g":2,"b":3,"a":null})", "invalid type: null, expected i32"),
      same(R"({"g":2,"b":3})", "missing field `r`"),
      same(R"([1,2,3,4,{"kind":"Slow"},"n",["t"]])", kOk),
  });
  // Writers write every field, defaulted ones included.
  EXPECT_EQ(json::to_text(defaults), R"({"r":1,"g":2,"b":3,"a":255,"mode":{"kind":"Fast"},"name":"unnamed","tags":[]})");
}

TEST(JsonFeatures, ExternallyTaggedEnums) {
  check_cases<Message>({
      same(R"("Exit")", kOk),
      same(R"({"Exit":null})", kOk),
      same(R"({"Args":{"b":1,"a":[2]}})", kOk),
      same(R"({"Payload":{"text":"x"}})", kOk),
      same(R"({"Resize":{"width":1,"height":2}})", kOk),
      same(R"({"Resize":[1,2]})", kOk),
      same(R"({"Count":5})", kOk),
      same(R"("Args")", "invalid type: unit variant, expected newtype variant"),
      same(R"("Resize")", "invalid type: unit variant, expected struct variant"),
      same(R"({"Exit":{}})", "invalid type: map, expected unit"),
      same(R"({"Count":-1})", "invalid value: integer `-1`, expected usize"),
      same(R"({"Resize":{"width":1}})", "missing field `height`"),
      same(R"({"Resize":[1]})", "invalid length 1, expected struct variant Message::Resize with 2 elements"),
      same(R"({"Payload":{}})", "missing field `text`"),
      same(R"("exit")", "unknown variant `exit`, expected one of `Args`, `Payload`, `Exit`, `Resize`, `Count`"),
      {R"({"Args":1,"Exit":null})", "expected value", "invalid value: map, expected map with a single key",
       "invalid value: map, expected map with a single key"},
      {R"([])", "expected value", "invalid type: sequence, expected string or map",
       "invalid type: sequence, expected string or map"},
  });
  EXPECT_EQ(json::to_text(Message{Message::Exit{}}), R"("Exit")");
  EXPECT_EQ(json::to_text(Message{Message::Resize{1, 2}}), R"({"Resize":{"width":1,"height":2}})");
  EXPECT_EQ(json::print(json::to_tree(Message{Message::Resize{1, 2}})), R"({"Resize":{"height":2,"width":1}})");
  EXPECT_EQ(json::to_text(Message{Note{"t"}}), R"({"Payload":{"text":"t"}})");
  EXPECT_EQ(json::to_text(Message{Message::Count{9}}), R"({"Count":9})");
  EXPECT_EQ(read_ok<Message>(R"({"Count":9})").get_if<Message::Count>()->value, 9u);
  EXPECT_EQ(json::to_text(Signal::Stop), R"("Stop")");
  EXPECT_EQ(read_ok<Signal>(R"("Stop")"), Signal::Stop);
  EXPECT_EQ(via_text<Signal>(R"({"Stop":1})"), "invalid type: integer `1`, expected unit");
  EXPECT_EQ(via_text<Empty>(R"("x")"), "unknown variant `x`, there are no variants");
  EXPECT_EQ(via_tree<Empty>(R"({"x":1})"), "unknown variant `x`, there are no variants");
}

TEST(JsonFeatures, OtherTagKeysAndRenamedVariants) {
  check_cases<Control>({
      same(R"({"type":"set-min-size","width":1,"height":2})", kOk),
      same(R"({"type":"close"})", kOk),
      same(R"({"type":"show-note","text":"x"})", kOk),
      same(R"({"type":"PING"})", kOk),
      same(R"({"kind":"close"})", "missing field `type`"),
      same(R"({"type":"Close"})",
           "unknown variant `Close`, expected one of `set-min-size`, `close`, `show-note`, `PING`"),
      same(R"(["set-min-size",1])", "invalid length 1, expected struct variant Control::SetMinSize with 2 elements"),
      same(R"(["show-note"])", "invalid length 0, expected struct Note with 1 element"),
      same(R"("close")", "invalid type: string \"close\", expected internally tagged enum Control"),
  });
  EXPECT_EQ(json::to_text(Control{Control::SetMinSize{1, 2}}), R"({"type":"set-min-size","width":1,"height":2})");
  EXPECT_EQ(json::to_text(Control{Note{"n"}}), R"({"type":"show-note","text":"n"})");
  EXPECT_EQ(json::print(json::to_tree(Control{Note{"n"}})), R"({"text":"n","type":"show-note"})");
  EXPECT_EQ(json::to_text(Level::High), R"({"kind":"high"})");
  EXPECT_EQ(via_text<Level>(R"({"kind":"High"})"), "unknown variant `High`, expected `low` or `high`");
}

TEST(JsonFeatures, CommandsOnTheirOwnTagKey) {
  EXPECT_EQ(json::to_text(Op{cmd::Exit{}}), R"({"op":"exit"})");
  EXPECT_EQ(json::to_text(Op{cmd::DoIt{3, std::nullopt}}), R"({"op":"do.it","count":3,"note":null})");
  EXPECT_EQ(json::to_text(Op{cmd::ControlSend{Control{Control::Close{}}}}),
            R"({"op":"control.send","control":{"type":"close"}})");
  check_cases<Op>({
      same(R"({"op":"do.it","count":3})", kOk),
      same(R"({"op":"do.it","count":-1})", "invalid value: integer `-1`, expected usize"),
      same(R"({"op":"do.it"})", "missing field `count`"),
      same(R"({"kind":"exit"})", "missing field `op`"),
      same(R"({"op":"nope"})", "unknown variant `nope`, expected one of `exit`, `do.it`, `control.send`"),
      same(R"(["do.it"])", "invalid length 0, expected struct variant Op::DoIt with 2 elements"),
  });
}

TEST(JsonFeatures, RecursiveValuesAndTypesWithoutJson) {
  Tree root{"root", {Tree{"a", {}, std::nullopt}}, Box<Tree>(Tree{"up", {}, std::nullopt})};
  const std::string text = json::to_text(root);
  EXPECT_EQ(text, R"({"name":"root","children":[{"name":"a","children":[],"parent":null}],)"
                  R"("parent":{"name":"up","children":[],"parent":null}})");
  EXPECT_TRUE(read_ok<Tree>(text) == root);
  // A box that was moved from is written as null rather than read through.
  Tree moved = root;
  Box<Tree> taken = std::move(*moved.parent);
  EXPECT_NE(json::to_text(moved).find(R"("parent":null})"), std::string::npos);
  EXPECT_EQ(json::to_text(*taken), R"({"name":"up","children":[],"parent":null})");
  // `@nojson` types have no codec.
  static_assert(!HasCodec<Secret>);
  static_assert(HasCodec<Note> && HasCodec<Op> && HasCodec<Empty>);
}

// Records and tagged objects read straight from the text read as the generic readers read them,
// with every form of field: defaults, usize texts, renamed keys, any-JSON values, another tag key,
// newtype variants and values that hold themselves, nested to the nesting limit.
TEST(JsonFeatures, DirectReadsReadAsTheGenericReaders) {
  using Case = direct_read::DirectCase;
  using direct_read::expect_same;
  expect_same<Legacy>({
      Case{R"({"r":1,"g":2,"b":3})", true},
      Case{R"({"tags":["t"],"b":3,"g":2,"r":1,"mode":{"kind":"Slow"},"name":"n","a":4})", true},
      Case{R"({"r":1,"g":2,"b":3,"a":null})", false},
      Case{R"({"r":1,"g":2,"b":3,"mode":{"kind":"Slow","kind":"Fast"}})", false},
      Case{R"({"g":2,"b":3})", false},
      Case{"[1,2,3]", true},
  });
  expect_same<Numbers>({
      Case{R"({"small":1,"big":-2,"count":3,"total":4,"size":5,"sizes":[6],"maybe_size":null,"sized_map":{"a":7},)"
           R"("size_pair":[8,"x"],"ratio":0.5,"exact":1})",
           true},
      Case{R"({"small":1,"big":-2,"count":3,"total":4,"size":-5,"sizes":[6],"maybe_size":null,"sized_map":{},)"
           R"("size_pair":[8,"x"],"ratio":0.5,"exact":1})",
           false},
      Case{R"({"small":1,"big":-2,"count":3,"total":4,"size":5,"sizes":[6],"maybe_size":null,"sized_map":{},)"
           R"("size_pair":[8,"x",9],"ratio":0.5,"exact":1})",
           false},
  });
  expect_same<Files>({
      Case{R"({"mainFile":"/a","otherFiles":[],"backupFile":null,"rawMeta":{"z":[1,{"b":null}],"z":2},)"
           R"("span":[3,0.25],"sharedNote":{"text":"n"},"label":"l"})",
           true},
      Case{R"({"main_file":"/a"})", false},
      Case{R"({"mainFile":"/a","otherFiles":[],"backupFile":null,"rawMeta":{"z":},"span":[3,0.25],)"
           R"("sharedNote":{"text":"n"},"label":"l"})",
           false},
  });
  expect_same<Control>({
      Case{R"({"type":"set-min-size","width":1,"height":2})", true},
      Case{R"({"width":1,"type":"set-min-size","height":2})", true},
      Case{R"({"type":"set-min-size","width":1})", false},
      Case{R"({"type":"close","width":[1,2],"note":{}})", true},
      Case{R"({"type":"close","type":"close"})", false},
      Case{R"({"type":"show-note","text":"x"})", true},
      Case{R"({"type":"show-note"})", false},
      Case{R"({"type":"PING"})", true},
      Case{R"({"type":"ping"})", false},
      Case{R"({"kind":"close"})", false},
  });
  // Values that hold themselves: deep enough to fail at the nesting limit, and failing at the
  // bottom of many levels read directly.
  auto nested = [](int depth, std::string_view bottom) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"name":"n","children":[)";
    text += bottom;
    for (int i = 0; i < depth; ++i) text += "]}";
    return text;
  };
  const std::string deep = nested(130, "");
  const std::string failing = nested(20, R"({"children":[]})");
  const std::string reading = nested(20, R"({"name":"leaf","children":[],"parent":{"name":"p","children":[]}})");
  expect_same<Tree>({Case{deep, false}, Case{failing, false}, Case{reading, true}});
}

}  // namespace
}  // namespace ostrel::store
