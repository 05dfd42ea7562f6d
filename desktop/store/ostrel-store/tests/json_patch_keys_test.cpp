// Every key of every node patch, present and absent, read on the three paths (JSON text, value
// tree, buffered content) alone and behind its "__patch_kind" tag, and written back.
//
// The values come from the node itself: a sample node with every optional set is written as a
// tree, and the value under a field's key is what the patch key of that field carries. A key's
// kind follows from the keys around it: `<k>_minsert` makes `k` a keyed map, `<k>_lappend` a
// list, and a field that the sample with every optional unset holds as null is set-or-clear.
// For each key the rows are the ones its kind must satisfy:
//   plain field or whole collection  value => written back; null => unchanged
//   set-or-clear field               value => written back; null => cleared (written as null)
//   map insertions                   entries => written back; {} => nothing; null => error
//   map removals, list removals      ids or indexes with a repeat => written back; [] => nothing;
//                                    null => error; a negative index => error
//   list insertions                  two pairs => written back; [] => nothing; null => error;
//                                    a pair of one element => error
//   list appends                     items => written back; [] => nothing; null => error
// and a patch with every key present, given in reverse order, is written with its keys in
// declaration order.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_patches.hpp"
#include "ostrel/store/gen/json_samples.hpp"
#include "ostrel/store/gen/names.hpp"
#include "ostrel/store/gen/patch_samples.hpp"

namespace ostrel::store {
namespace {

struct PatchKeyCase {
  std::string key;
  std::string input;     // the patch object without its tag
  bool ok = true;
  std::string expected;  // the patch printed from its tree without its tag, or the error
  // Read behind the tag only: a pair longer than two is refused by the path's own length rule,
  // which the tagged read (always buffered) fixes.
  bool tagged_only = false;
};

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::string object_of(std::string_view key, const json::Value& v) {
  json::Object o;
  o.insert(std::string(key), v);
  return json::print(json::Value(std::move(o)));
}

// The object text with the tag added in front (the patch kind reads it anywhere).
std::string tagged(std::string_view tag, std::string_view object) {
  const std::string head = "{\"__patch_kind\":\"" + std::string(tag) + "\"";
  return object == "{}" ? head + "}" : head + "," + std::string(object.substr(1));
}

// The printed tree with the tag, as the patch kind prints it (keys sorted: "__patch_kind" sorts
// before every lower-case key).
std::string tagged_print(std::string_view tag, std::string_view printed) { return tagged(tag, printed); }

template <class T>
std::string outcome(const json::Result<T>& r) {
  return r ? json::print(json::to_tree(*r)) : "error: " + r.error().message;
}

// Reads `input` as T on the three paths; returns one line per path that disagrees.
template <class T>
std::string problems_of(std::string_view input, bool ok, std::string_view expected) {
  const std::string want = ok ? std::string(expected) : "error: " + std::string(expected);
  std::string problems;
  auto check = [&](std::string_view path, const std::string& got) {
    if (got != want) problems += std::string(path) + ": got " + got + "\n";
  };
  check("text", outcome(json::from_text<T>(input)));
  auto tree = json::parse(input);
  check("tree", tree ? outcome(json::from_tree<T>(std::move(*tree))) : "input is not JSON");
  auto content = json::parse_content(input);
  check("buffered", content ? outcome(json::from_content<T>(std::move(*content))) : "input is not JSON");
  return problems;
}

const json::NameList* patch_names(std::string_view patch) {
  static const auto lists = json_patch_name_lists();
  const std::string expecting = "struct " + std::string(patch);
  for (const auto& l : lists)
    if (l.expecting == expecting) return &l;
  return nullptr;
}

template <class Node>
void check_node() {
  using Traits = PatchTraits<Node>;
  using Patch = typename Traits::Patch;
  const std::string tag(Traits::name);
  const std::string patch_name = tag + "Patch";
  SCOPED_TRACE(patch_name);

  Node full{};
  samples::Sampler with_values{true};
  samples::fill(with_values, full);
  Node bare{};
  samples::Sampler without_values{false};
  samples::fill(without_values, bare);
  const json::Value full_tree = json::to_tree(full);
  const json::Value bare_tree = json::to_tree(bare);
  const json::Object& values = full_tree.as_object();
  const json::Object& bare_values = bare_tree.as_object();

  const json::NameList* names = patch_names(patch_name);
  ASSERT_NE(names, nullptr);
  ASSERT_NE(names->record, nullptr);
  std::vector<std::string> keys;
  for (const auto& f : names->record->fields) keys.emplace_back(f.key);
  const std::set<std::string> key_set(keys.begin(), keys.end());

  std::vector<PatchKeyCase> cases;
  json::Object every_key;  // one value per key, for the order check
  for (const std::string& key : keys) {
    auto base_of = [&](std::string_view suffix) { return key.substr(0, key.size() - suffix.size()); };
    if (ends_with(key, "_minsert") && values.find(base_of("_minsert")) != nullptr &&
        key_set.count(base_of("_minsert") + "_mremove") == 1) {
      const json::Value& map = *values.find(base_of("_minsert"));
      ASSERT_TRUE(map.is_object() && !map.as_object().empty()) << key;
      cases.push_back({key, object_of(key, map), true, object_of(key, map)});
      cases.push_back({key, object_of(key, json::Value(json::Object{})), true, "{}"});
      cases.push_back({key, object_of(key, json::Value()), false, "invalid type: null, expected a map"});
      cases.push_back({key, object_of(key, json::Value(json::Array{})), false, "invalid type: sequence, expected a map"});
      every_key.insert(key, map);
    } else if (ends_with(key, "_mremove") && key_set.count(base_of("_mremove") + "_minsert") == 1) {
      const std::string ids = R"(["b","a","b"])";
      cases.push_back({key, "{\"" + key + "\":" + ids + "}", true, "{\"" + key + "\":" + ids + "}"});
      cases.push_back({key, "{\"" + key + "\":[]}", true, "{}"});
      cases.push_back({key, "{\"" + key + "\":null}", false, "invalid type: null, expected a sequence"});
      cases.push_back({key, "{\"" + key + "\":[1]}", false, "invalid type: integer `1`, expected a string"});
      every_key.insert(key, *json::parse(ids));
    } else if ((ends_with(key, "_linsert") || ends_with(key, "_lremove") || ends_with(key, "_lappend")) &&
               key_set.count(key.substr(0, key.size() - 8)) == 1 &&
               values.find(key.substr(0, key.size() - 8)) != nullptr) {
      const std::string base = key.substr(0, key.size() - 8);
      const json::Value& list = *values.find(base);
      ASSERT_TRUE(list.is_array() && !list.as_array().empty()) << key;
      const std::string item = json::print(list.as_array().front());
      std::string value;
      if (ends_with(key, "_linsert")) {
        value = "[[0," + item + "],[5," + item + "]]";
        cases.push_back({key, "{\"" + key + "\":[[0]]}", false, "invalid length 1, expected a tuple of size 2"});
        cases.push_back({key, "{\"" + key + "\":[[0," + item + ",1]]}", false,
                         "invalid length 3, expected 2 elements in sequence", true});
      } else if (ends_with(key, "_lremove")) {
        value = "[2,0,2]";
        cases.push_back({key, "{\"" + key + "\":[-1]}", false, "invalid value: integer `-1`, expected u32"});
      } else {
        value = json::print(list);
      }
      cases.push_back({key, "{\"" + key + "\":" + value + "}", true, "{\"" + key + "\":" + value + "}"});
      cases.push_back({key, "{\"" + key + "\":[]}", true, "{}"});
      cases.push_back({key, "{\"" + key + "\":null}", false, "invalid type: null, expected a sequence"});
      every_key.insert(key, *json::parse(value));
    } else {
      const json::Value* value = values.find(key);
      ASSERT_NE(value, nullptr) << "the patch key " << key << " is no field of the node";
      const json::Value* bare_value = bare_values.find(key);
      ASSERT_NE(bare_value, nullptr) << key;
      const bool set_or_clear = bare_value->is_null();
      cases.push_back({key, object_of(key, *value), true, object_of(key, *value)});
      cases.push_back({key, object_of(key, json::Value()), true, set_or_clear ? object_of(key, json::Value()) : "{}"});
      // An empty whole collection is written as such: it replaces the node's collection.
      if (value->is_array() && key_set.count(key + "_lappend") == 1)
        cases.push_back({key, object_of(key, json::Value(json::Array{})), true, object_of(key, json::Value(json::Array{}))});
      if (value->is_object() && key_set.count(key + "_minsert") == 1)
        cases.push_back({key, object_of(key, json::Value(json::Object{})), true, object_of(key, json::Value(json::Object{}))});
      every_key.insert(key, *value);
    }
  }
  cases.push_back({"", "{}", true, "{}"});

  for (const PatchKeyCase& c : cases) {
    SCOPED_TRACE(c.input);
    if (!c.tagged_only) {
      EXPECT_EQ(problems_of<Patch>(c.input, c.ok, c.expected), "") << patch_name << " key " << c.key;
    }
    const std::string kind_expected = c.ok ? tagged_print(tag, c.expected) : c.expected;
    EXPECT_EQ(problems_of<PatchKind>(tagged(tag, c.input), c.ok, kind_expected), "") << "PatchKind key " << c.key;
  }

  // Every key at once, given last key first: the text writer puts them back in declaration order.
  std::string reversed = "{";
  for (auto it = keys.rbegin(); it != keys.rend(); ++it) {
    if (reversed.size() > 1) reversed += ",";
    reversed += "\"" + *it + "\":" + json::print(*every_key.find(*it));
  }
  reversed += "}";
  auto patch = json::from_text<Patch>(reversed);
  ASSERT_TRUE(patch.has_value()) << patch.error().text() << "\n" << reversed;
  auto content = json::parse_content(json::to_text(*patch));
  ASSERT_TRUE(content.has_value());
  std::vector<std::string> written;
  for (const auto& [k, v] : content->as_map()) written.push_back(k);
  EXPECT_EQ(written, keys);
  EXPECT_EQ(json::print(json::to_tree(*patch)), json::print(json::Value(std::move(every_key))));
}

TEST(JsonPatchKeys, EveryKeyOfEveryNodePatchPresentAndAbsentOnEveryPath) {
  int nodes = 0;
  samples::for_each_node_type([&](auto type) {
    check_node<typename decltype(type)::type>();
    ++nodes;
  });
  EXPECT_EQ(nodes, 28);
}

// A float that is not finite is written as null: under a plain key the read gives the field back
// unchanged, under a set-or-clear key it gives the field cleared.
TEST(JsonPatchKeys, NonFiniteFloatsComeBackUnchangedOrCleared) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  TeleprompterPatch font;
  font.font_size = nan;
  EXPECT_EQ(json::to_text(font), R"({"font_size":null})");
  auto font_back = json::from_text<TeleprompterPatch>(json::to_text(font));
  ASSERT_TRUE(font_back.has_value());
  EXPECT_EQ(font_back->font_size, std::nullopt);

  SettingsPatch settings;
  settings.teleprompter_transparency = std::optional<double>(inf);
  ClipPatch clip;
  clip.duration = std::optional<double>(-inf);
  const std::string settings_text = json::print(json::to_tree(PatchKind(settings)));
  const std::string clip_text = json::print(json::to_tree(PatchKind(clip)));
  EXPECT_EQ(settings_text, R"({"__patch_kind":"Settings","teleprompter_transparency":null})");
  EXPECT_EQ(clip_text, R"({"__patch_kind":"Clip","duration":null})");
  auto settings_back = json::from_text<PatchKind>(settings_text);
  auto clip_back = json::from_text<PatchKind>(clip_text);
  ASSERT_TRUE(settings_back.has_value() && clip_back.has_value());
  SettingsPatch cleared_transparency;
  cleared_transparency.teleprompter_transparency = std::optional<double>();
  ClipPatch cleared_duration;
  cleared_duration.duration = std::optional<double>();
  EXPECT_TRUE(*settings_back == PatchKind(cleared_transparency));
  EXPECT_TRUE(*clip_back == PatchKind(cleared_duration));
}

}  // namespace
}  // namespace ostrel::store
