// The field keys and variant names that the generated readers identify, held against the lists
// in tests/json_tables/name_lists.txt. The names and matchers come from the generated
// descriptors themselves (`json_name_lists`, `json_patch_name_lists`), so a schema change that
// renames, reorders, adds or drops a name shows here, and so does a matcher that disagrees with
// its own list.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "ostrel/capture_support/gen/json.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/gen/json_patches.hpp"
#include "ostrel/store/gen/json_samples.hpp"
#include "ostrel/store/gen/names.hpp"

#ifndef OSTREL_STORE_JSON_TABLES
#error "OSTREL_STORE_JSON_TABLES names the folder of the golden tables"
#endif

namespace ostrel::store {
namespace {

// The store's own descriptors and those of the capture types it imports.
std::vector<json::NameList> all_lists() {
  auto lists = json_name_lists();
  const auto imported = capture_support::json_name_lists();
  lists.insert(lists.end(), imported.begin(), imported.end());
  const auto patches = json_patch_name_lists();
  lists.insert(lists.end(), patches.begin(), patches.end());
  return lists;
}

std::vector<std::string> names_of(const json::NameList& l) {
  std::vector<std::string> out;
  if (l.record != nullptr)
    for (const auto& f : l.record->fields) out.emplace_back(f.key);
  else
    for (const auto& n : l.variants->names) out.emplace_back(n);
  return out;
}

size_t match(const json::NameList& l, std::string_view name) {
  return l.record != nullptr ? l.record->match_key(name) : l.variants->match_name(name);
}

std::string joined(const std::vector<std::string>& names) {
  std::string s;
  for (const auto& n : names) s += (s.empty() ? "" : " ") + n;
  return s;
}

TEST(JsonNames, EveryMatcherAgreesWithItsList) {
  const auto lists = all_lists();
  ASSERT_FALSE(lists.empty());
  std::map<std::string_view, int> seen;
  for (const auto& l : lists) {
    ASSERT_TRUE((l.record != nullptr) != (l.variants != nullptr)) << l.expecting;
    EXPECT_EQ(++seen[l.expecting], 1) << "two descriptors expect " << l.expecting;
    const auto names = names_of(l);
    for (size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(match(l, names[i]), i) << l.expecting << ": " << names[i];
      // Exact bytes only: a longer, shorter, differently cased or padded key is not the name.
      EXPECT_EQ(match(l, names[i] + "_"), names.size()) << l.expecting << ": " << names[i];
      EXPECT_EQ(match(l, " " + names[i]), names.size()) << l.expecting << ": " << names[i];
      EXPECT_NE(match(l, names[i].substr(0, names[i].size() - 1)), i) << l.expecting << ": " << names[i];
      std::string upper = names[i];
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (upper != names[i]) {
        EXPECT_EQ(match(l, upper), names.size()) << l.expecting << ": " << upper;
      }
    }
    EXPECT_EQ(match(l, ""), names.size()) << l.expecting;
  }
}

// Each row of name_lists.txt names a type and its names in position order: `fields T: ...` for
// a record, node patch or struct variant (`E::V`), `variants E: ...` for an enum.
TEST(JsonNames, ListsMatchTheDocumentedNames) {
  std::map<std::string, json::NameList, std::less<>> by_expecting;
  for (const auto& l : all_lists()) by_expecting.emplace(std::string(l.expecting), l);

  std::ifstream in(std::filesystem::path(OSTREL_STORE_JSON_TABLES) / "name_lists.txt");
  ASSERT_TRUE(in.good());
  std::string line;
  int n = 0, rows = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(": ");
    const auto space = line.find(' ');
    ASSERT_TRUE(colon != std::string::npos && space < colon) << "name_lists.txt:" << n << ": " << line;
    const std::string kind = line.substr(0, space);
    const std::string type = line.substr(space + 1, colon - space - 1);
    std::vector<std::string> expected;
    std::istringstream words(line.substr(colon + 2));
    for (std::string w; words >> w;) expected.push_back(w);

    std::vector<std::string> candidates;
    if (kind == "fields") {
      candidates = {(type.find("::") != std::string::npos ? "struct variant " : "struct ") + type};
    } else if (kind == "variants") {
      candidates = {"internally tagged enum " + type, "enum " + type};
    } else {
      ADD_FAILURE() << "name_lists.txt:" << n << ": unknown kind " << kind;
      continue;
    }
    const json::NameList* found = nullptr;
    for (const auto& c : candidates)
      if (auto it = by_expecting.find(c); it != by_expecting.end()) found = &it->second;
    if (found == nullptr) {
      ADD_FAILURE() << "name_lists.txt:" << n << ": no reader of " << type;
      continue;
    }
    EXPECT_EQ(found->record != nullptr, kind == "fields") << "name_lists.txt:" << n << ": " << type;
    EXPECT_EQ(joined(names_of(*found)), joined(expected)) << "name_lists.txt:" << n << ": " << type;
    ++rows;
  }
  EXPECT_GT(rows, 0);
}

// Each row of command_keys.txt is a dotted command name and its payload keys, in any order;
// together the rows name every command kind once.
TEST(JsonNames, EveryCommandKindHasTheDocumentedPayloadKeys) {
  std::map<std::string, json::NameList, std::less<>> by_expecting;
  for (const auto& l : all_lists()) by_expecting.emplace(std::string(l.expecting), l);

  std::ifstream in(std::filesystem::path(OSTREL_STORE_JSON_TABLES) / "command_keys.txt");
  ASSERT_TRUE(in.good());
  std::vector<bool> seen(command_kind_count, false);
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    if (line.empty() || line.front() == '#') continue;
    const auto colon = line.find(':');
    ASSERT_NE(colon, std::string::npos) << "command_keys.txt:" << n;
    const std::string dotted = line.substr(0, colon);
    const auto id = parse_command_kind_name(dotted);
    if (!id) {
      ADD_FAILURE() << "command_keys.txt:" << n << ": no command kind " << dotted;
      continue;
    }
    EXPECT_FALSE(seen[static_cast<size_t>(*id)]) << "command_keys.txt:" << n << ": twice " << dotted;
    seen[static_cast<size_t>(*id)] = true;
    std::vector<std::string> expected;
    std::istringstream words(line.substr(colon + 1));
    for (std::string w; words >> w;) expected.push_back(w);
    std::sort(expected.begin(), expected.end());

    std::vector<std::string> keys;
    const auto it = by_expecting.find("struct variant CommandKind::" + std::string(command_kind_variant_name(*id)));
    if (it != by_expecting.end()) keys = names_of(it->second);
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(joined(keys), joined(expected)) << "command_keys.txt:" << n << ": " << dotted;
  }
  for (size_t i = 0; i < seen.size(); ++i)
    EXPECT_TRUE(seen[i]) << "no row for " << command_kind_name(static_cast<CommandKindId>(i));
}

// Every command kind by its position: a sample of each kind, its dotted tag replaced by the
// kind's position, reads back from buffered content as the same command; from a value tree the
// position is refused.
TEST(JsonNames, EveryCommandKindIsSelectedByItsPositionInBufferedContent) {
  for (size_t i = 0; i < command_kind_count; ++i) {
    samples::Sampler sampler{.full = true, .depth = 1};
    CommandKind kind;
    samples::fill_variant(sampler, kind, i);
    const std::string text = json::to_text(kind);
    auto content = json::parse_content(text);
    ASSERT_TRUE(content.has_value()) << text;
    auto& entries = content->as_map();
    ASSERT_FALSE(entries.empty());
    ASSERT_EQ(entries.front().first, "kind") << text;
    entries.front().second = json::Content(uint64_t(i));
    auto back = json::from_content<CommandKind>(std::move(*content));
    ASSERT_TRUE(back.has_value()) << back.error().text() << " reading " << text;
    EXPECT_EQ(json::to_text(*back), text);

    auto tree = json::parse(text);
    ASSERT_TRUE(tree.has_value());
    tree->as_object().insert("kind", json::Value(uint64_t(i)));
    auto refused = json::from_tree<CommandKind>(std::move(*tree));
    ASSERT_FALSE(refused.has_value()) << text;
    EXPECT_EQ(refused.error().message, "invalid type: integer `" + std::to_string(i) + "`, expected variant identifier");
  }
}

}  // namespace
}  // namespace ostrel::store
