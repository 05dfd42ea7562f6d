#pragma once
// The JSON value tree: objects keep their members sorted by key in byte order, and inserting a
// key that is already present replaces its value. Numbers keep their kind: non-negative
// integer (u64), negative integer (i64, always below zero) or float (f64).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::json {

class Value;
namespace detail {
class TreeAssembler;
}

using Array = std::vector<Value>;

// Members sorted by key, bytewise (std::string's operator<, which compares as unsigned bytes
// and puts a prefix first: "B" < "a" < "ab" < "b"). Keys are unique.
class Object {
 public:
  using Member = std::pair<std::string, Value>;
  using const_iterator = std::vector<Member>::const_iterator;
  using iterator = std::vector<Member>::iterator;

  Object() = default;

  // Inserts or replaces; returns true when a member was replaced.
  bool insert(std::string key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool erase(std::string_view key);

  // Defined below, once Value is complete.
  size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  iterator begin();
  iterator end();
  const std::vector<Member>& members() const;
  void reserve(size_t n);

  // Builds an object from members in any order: sorts them (stably) and keeps, for a key that
  // occurs more than once, the last occurrence. Used by the text reader.
  static Object from_unsorted(std::vector<Member> members);
  // The same over a range of a caller's scratch buffer (for example a reader's stack of pending
  // members): the members are moved out into an object of exactly the size it needs, and the
  // range is left holding moved-from members.
  static Object from_unsorted(std::span<Member> members);
  // Takes the members out (sorted order), leaving the object empty.
  std::vector<Member> take_members();

  friend bool operator==(const Object& a, const Object& b);

 private:
  // The text reader builds objects with their members already in order.
  friend class detail::TreeAssembler;
  std::vector<Member> members_;
};

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(uint64_t u) : v_(u) {}
  // Signed integers: a negative value is kept as i64, a non-negative one as u64.
  Value(int64_t i) { set_int(i); }
  Value(int i) { set_int(i); }
  Value(unsigned u) : v_(uint64_t(u)) {}
  // A float; a value that is not finite becomes null (a tree never holds NaN or infinity).
  Value(double d);
  // A 32-bit float widened to double precision.
  Value(float f) : Value(double(f)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::in_place_type<std::string>, s) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  static Value f64(double d) { return Value(d); }

  Kind kind() const { return Kind(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  bool as_bool() const { return std::get<bool>(v_); }
  uint64_t as_u64() const { return std::get<uint64_t>(v_); }
  int64_t as_i64() const { return std::get<int64_t>(v_); }
  double as_f64() const { return std::get<double>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  void set_int(int64_t i) {
    if (i < 0) v_ = i; else v_ = uint64_t(i);
  }
  std::variant<std::monostate, bool, uint64_t, int64_t, double, std::string, Array, Object> v_;
};

inline size_t Object::size() const { return members_.size(); }
inline bool Object::empty() const { return members_.empty(); }
inline Object::const_iterator Object::begin() const { return members_.begin(); }
inline Object::const_iterator Object::end() const { return members_.end(); }
inline Object::iterator Object::begin() { return members_.begin(); }
inline Object::iterator Object::end() { return members_.end(); }
inline const std::vector<Object::Member>& Object::members() const { return members_; }
inline void Object::reserve(size_t n) { members_.reserve(n); }
inline std::vector<Object::Member> Object::take_members() { return std::move(members_); }
inline bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

}  // namespace ostrel::json
