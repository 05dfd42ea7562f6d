#pragma once
// Reading a JSON input as a store type from each of the three sources (text, value tree, buffered
// content), and comparing the outcome of each with the expected message ("" when it reads).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json.hpp"

namespace ostrel::store {
namespace {

constexpr const char* kOk = "";

// The message of reading `text` as T from each source ("" when it reads). Text errors carry a
// position, which the message leaves out; tree and buffered errors carry none.
template <class T>
std::string via_text(std::string_view text) {
  auto r = json::from_text<T>(text);
  if (r) return kOk;
  EXPECT_TRUE(r.error().has_position()) << text;
  return r.error().message;
}
template <class T>
std::string via_tree(std::string_view text) {
  auto tree = json::parse(text);
  EXPECT_TRUE(tree.has_value()) << text;
  if (!tree) return "unparsable";
  auto r = json::from_tree<T>(std::move(*tree));
  if (r) return kOk;
  EXPECT_FALSE(r.error().has_position()) << text;
  return r.error().message;
}
template <class T>
std::string via_content(std::string_view text) {
  auto content = json::parse_content(text);
  EXPECT_TRUE(content.has_value()) << text;
  if (!content) return "unparsable";
  auto r = json::from_content<T>(std::move(*content));
  if (r) return kOk;
  EXPECT_FALSE(r.error().has_position()) << text;
  return r.error().message;
}

struct Case {
  std::string input;
  std::string text;     // result of the text read
  std::string tree;     // of the tree read
  std::string content;  // of the buffered read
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

}  // namespace
}  // namespace ostrel::store
