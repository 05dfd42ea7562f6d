// Every type of the store schema with a JSON form, through every path: the generated samples
// (every field set; optionals present in one sample and absent in the other; every variant of
// every enum; every command) are written as text and read back, turned into a tree that is
// printed and read back, read back from the tree and from buffered content, and copied.
#include <gtest/gtest.h>

#include <concepts>
#include <string>
#include <string_view>

#include "ostrel/json/read.hpp"
#include "ostrel/store/gen/json_samples.hpp"

namespace ostrel::store::samples {

// The rich-text placeholder holds any JSON value: a small document.
void fill(Sampler& s, rich_text::RichText& v) {
  json::Object paragraph;
  paragraph.insert("type", json::Value("paragraph"));
  paragraph.insert("text", json::Value("line " + std::to_string(s.next()) + " \"quoted\""));
  json::Object doc;
  doc.insert("type", json::Value("doc"));
  doc.insert("content", json::Value(json::Array{json::Value(std::move(paragraph))}));
  v.document = json::Value(std::move(doc));
}

}  // namespace ostrel::store::samples

namespace ostrel::store {
namespace {

template <class T>
void expect_round_trips(std::string_view name, const T& value, bool full) {
  SCOPED_TRACE(std::string(name) + (full ? " (optionals present)" : " (optionals absent)"));
  static_assert(std::equality_comparable<T>);
  const std::string text = json::to_text(value);

  auto from_text = json::from_text<T>(text);
  ASSERT_TRUE(from_text.has_value()) << from_text.error().text() << "\n" << text;
  EXPECT_TRUE(*from_text == value) << text;
  EXPECT_EQ(json::to_text(*from_text), text);

  auto content = json::parse_content(text);
  ASSERT_TRUE(content.has_value());
  auto from_content = json::from_content<T>(std::move(*content));
  ASSERT_TRUE(from_content.has_value()) << from_content.error().text();
  EXPECT_TRUE(*from_content == value) << text;

  const json::Value tree = json::to_tree(value);
  const std::string printed = json::print(tree);
  auto from_printed = json::from_text<T>(printed);
  ASSERT_TRUE(from_printed.has_value()) << from_printed.error().text() << "\n" << printed;
  EXPECT_TRUE(*from_printed == value) << printed;
  // The text and the tree hold the same data: reading the text as a tree gives the tree.
  EXPECT_EQ(json::print(*json::parse(text)), printed);

  auto from_tree = json::from_tree<T>(tree);
  ASSERT_TRUE(from_tree.has_value()) << from_tree.error().text() << "\n" << printed;
  EXPECT_TRUE(*from_tree == value) << printed;

  const T copy = value;
  EXPECT_TRUE(copy == value);
  EXPECT_EQ(json::to_text(copy), text);
}

TEST(JsonRoundTrip, EverySampleOfEveryType) {
  size_t count = 0;
  samples::for_each_sample([&](std::string_view name, const auto& value, bool full) {
    expect_round_trips(name, value, full);
    ++count;
  });
  // Both flavours of every record, node, newtype, enum variant and command.
  EXPECT_GT(count, 2 * (command_kind_count + 150));
}

}  // namespace
}  // namespace ostrel::store
