#pragma once
// Buffered content: a JSON value held in memory in document order. Unlike the value tree, an
// object keeps its entries in the order of the text and keeps repeated keys. Internally tagged
// values are buffered into content once their tag has been looked for.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ostrel/json/value.hpp"

namespace ostrel::json {

class Content;
using ContentSeq = std::vector<Content>;
using ContentEntry = std::pair<std::string, Content>;
using ContentMap = std::vector<ContentEntry>;

class Content {
 public:
  Content() = default;
  Content(std::nullptr_t) {}
  Content(bool b) : v_(b) {}
  Content(uint64_t u) : v_(u) {}
  Content(int64_t i) : v_(i) {}
  Content(double d) : v_(d) {}
  Content(std::string s) : v_(std::move(s)) {}
  Content(ContentSeq s) : v_(std::move(s)) {}
  Content(ContentMap m) : v_(std::move(m)) {}

  // The same kinds as `Value`: Null, Bool, U64, I64, F64, String, Array (sequence), Object (map).
  Kind kind() const { return Kind(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const ContentSeq& as_seq() const { return std::get<ContentSeq>(v_); }
  ContentSeq& as_seq() { return std::get<ContentSeq>(v_); }
  const ContentMap& as_map() const { return std::get<ContentMap>(v_); }
  ContentMap& as_map() { return std::get<ContentMap>(v_); }

  // Replaces the value with a string, reusing the storage of a string held now.
  void assign_string(std::string_view s) {
    if (auto* held = std::get_if<std::string>(&v_)) held->assign(s);
    else v_.emplace<std::string>(s);
  }

  friend bool operator==(const Content& a, const Content& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, ContentSeq, ContentMap> v_;
};

// Conversions between the two in-memory forms. A tree converts into content with its members in
// key order; content converts into a tree by inserting entries in order (a repeated key keeps
// the last value).
Content to_content(Value&& v);
Value to_value(Content&& c);

}  // namespace ostrel::json
