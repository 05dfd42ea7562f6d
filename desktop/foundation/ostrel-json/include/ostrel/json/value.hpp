#pragma once
// The JSON value tree: objects keep their members sorted by key in byte order, and inserting a
// key that is already present replaces its value. Numbers keep their kind: non-negative
// integer (u64), negative integer (i64, always below zero) or float (f64).
//
// A value is 16 bytes. Strings and keys of up to 14 bytes are kept inline; longer ones on the
// heap. A tree read from text keeps its containers and long strings in one arena that belongs
// to the tree's root, so that reading and dropping a document costs a few large allocations
// rather than one per string and container. The arena is invisible to callers: every value
// owns its data. Copying a value always gives a tree of its own; moving a value steals its
// storage when the storage is its own (a heap value, or the root of a read tree) and copies it
// when it is part of a read tree, so that nothing taken out of a tree depends on the tree.
#include <compare>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iosfwd>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::json {

class Value;
class Array;
class Object;

namespace detail {
class Arena;
struct ArrayRep;
struct ObjectRep;
struct TreeAccess;

// The 15 bytes of a string shared by string values and object keys: up to 14 bytes inline
// (byte 14 holds the length), or a pointer (bytes 0-7) and a 32-bit length (bytes 8-11) to
// bytes on the heap, owned, or in a read tree's arena. Byte 15 belongs to the holder.
inline constexpr uint8_t kInlineMax = 14;
inline constexpr uint8_t kHeapString = 0xFE;
inline constexpr uint8_t kArenaString = 0xFD;

std::string_view str_view(const char* raw);
void str_init(char* raw, std::string_view s);  // inline or heap
void str_release(char* raw);                   // frees heap bytes; leaves the empty string
void str_move(char* dst, char* src);           // steals heap bytes, copies arena bytes
}  // namespace detail

// An object member's key. It converts to std::string_view and compares as one.
class Key {
 public:
  Key() noexcept { clear_raw(); }
  Key(std::string_view s) { detail::str_init(raw_, s); }
  Key(const std::string& s) : Key(std::string_view(s)) {}
  Key(const char* s) : Key(std::string_view(s)) {}
  Key(const Key& o) : Key(o.view()) {}
  Key(Key&& o) noexcept { detail::str_move(raw_, o.raw_); }
  Key& operator=(const Key& o) {
    if (this != &o) {
      Key copy(o);
      swap(copy);
    }
    return *this;
  }
  Key& operator=(Key&& o) noexcept {
    if (this != &o) {
      detail::str_release(raw_);
      detail::str_move(raw_, o.raw_);
    }
    return *this;
  }
  ~Key() { detail::str_release(raw_); }

  std::string_view view() const { return detail::str_view(raw_); }
  operator std::string_view() const { return view(); }
  std::string str() const { return std::string(view()); }
  const char* data() const { return view().data(); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }

  friend bool operator==(const Key& a, const Key& b) { return a.view() == b.view(); }
  friend bool operator==(const Key& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const Key& a, const char* b) { return a.view() == std::string_view(b); }
  friend bool operator==(const Key& a, const std::string& b) { return a.view() == std::string_view(b); }
  friend std::strong_ordering operator<=>(const Key& a, const Key& b) { return a.view() <=> b.view(); }
  friend std::strong_ordering operator<=>(const Key& a, std::string_view b) { return a.view() <=> b; }
  friend std::ostream& operator<<(std::ostream& os, const Key& k);

 private:
  friend struct detail::TreeAccess;
  void clear_raw() {
    for (char& c : raw_) c = 0;
  }
  void swap(Key& o) noexcept {
    for (int i = 0; i < 16; ++i) std::swap(raw_[i], o.raw_[i]);
  }
  alignas(8) char raw_[16];
};

std::string operator+(const std::string& a, const Key& b);
std::string operator+(const Key& a, const std::string& b);
std::string operator+(const char* a, const Key& b);

enum class Kind : uint8_t { Null, Bool, U64, I64, F64, String, Array, Object };

class Value {
 public:
  Value() noexcept { clear_raw(); }
  Value(std::nullptr_t) noexcept : Value() {}
  Value(bool b) noexcept : Value() { set_scalar(Kind::Bool, uint64_t(b)); }
  Value(uint64_t u) noexcept : Value() { set_scalar(Kind::U64, u); }
  // Signed integers: a negative value is kept as i64, a non-negative one as u64.
  Value(int64_t i) noexcept : Value() { set_int(i); }
  Value(int i) noexcept : Value() { set_int(i); }
  Value(unsigned u) noexcept : Value() { set_scalar(Kind::U64, u); }
  // A float; a value that is not finite becomes null (a tree never holds NaN or infinity).
  Value(double d) noexcept;
  // A 32-bit float widened to double precision.
  Value(float f) noexcept : Value(double(f)) {}
  Value(std::string_view s) : Value() {
    detail::str_init(raw_, s);
    raw_[15] = char(Kind::String);
  }
  Value(const std::string& s) : Value(std::string_view(s)) {}
  Value(const char* s) : Value(std::string_view(s)) {}
  Value(Array a) noexcept;
  Value(Object o) noexcept;

  Value(const Value& o);
  Value(Value&& o) noexcept;
  Value& operator=(const Value& o);
  Value& operator=(Value&& o) noexcept;
  ~Value() {
    if (kind() >= Kind::String) release();
  }

  static Value f64(double d) { return Value(d); }

  Kind kind() const { return Kind(raw_[15]); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_number() const { return kind() == Kind::U64 || kind() == Kind::I64 || kind() == Kind::F64; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }

  // The accessors require the kind they name (checked: a wrong kind throws std::logic_error).
  bool as_bool() const { return scalar_bits(Kind::Bool) != 0; }
  uint64_t as_u64() const { return scalar_bits(Kind::U64); }
  int64_t as_i64() const { return int64_t(scalar_bits(Kind::I64)); }
  double as_f64() const;
  std::string_view as_string() const {
    check(Kind::String);
    return detail::str_view(raw_);
  }
  const Array& as_array() const;
  Array& as_array();
  const Object& as_object() const;
  Object& as_object();

  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::TreeAccess;
  void clear_raw() {
    for (char& c : raw_) c = 0;
  }
  void check(Kind k) const {
    if (kind() != k) [[unlikely]] wrong_kind();
  }
  [[noreturn]] void wrong_kind() const;
  uint64_t scalar_bits(Kind k) const;
  void set_scalar(Kind k, uint64_t bits);
  void set_int(int64_t i) {
    if (i < 0) set_scalar(Kind::I64, uint64_t(i));
    else set_scalar(Kind::U64, uint64_t(i));
  }
  void release() noexcept;
  void move_from(Value& o) noexcept;
  void copy_from(const Value& o);

  alignas(8) char raw_[16];
};

// An array of values with the part of std::vector's interface that trees need.
class Array {
 public:
  using value_type = Value;
  using iterator = Value*;
  using const_iterator = const Value*;
  using size_type = size_t;

  Array() noexcept = default;
  Array(std::initializer_list<Value> values);
  Array(const Array& o);
  Array(Array&& o) noexcept;
  Array& operator=(const Array& o);
  Array& operator=(Array&& o) noexcept;
  ~Array();

  size_t size() const;
  bool empty() const { return size() == 0; }
  const Value* data() const;
  Value* data();
  const Value* begin() const { return data(); }
  const Value* end() const { return data() + size(); }
  Value* begin() { return data(); }
  Value* end() { return data() + size(); }
  const Value& operator[](size_t i) const { return data()[i]; }
  Value& operator[](size_t i) { return data()[i]; }
  const Value& front() const { return data()[0]; }
  Value& front() { return data()[0]; }
  const Value& back() const { return data()[size() - 1]; }
  Value& back() { return data()[size() - 1]; }
  // Bounds-checked (std::out_of_range).
  const Value& at(size_t i) const;
  Value& at(size_t i);

  void reserve(size_t n);
  void push_back(Value v);
  template <class... A>
  Value& emplace_back(A&&... args);
  void pop_back();
  void clear();

  friend bool operator==(const Array& a, const Array& b);

 private:
  friend struct detail::TreeAccess;
  void grow(size_t need);
  Value* push_slot();
  detail::ArrayRep* rep_ = nullptr;
};

// Members sorted by key, bytewise (std::string_view's order, which compares as unsigned bytes
// and puts a prefix first: "B" < "a" < "ab" < "b"). Keys are unique.
class Object {
 public:
  using Member = std::pair<Key, Value>;
  using const_iterator = const Member*;
  using iterator = Member*;

  Object() noexcept = default;
  Object(const Object& o);
  Object(Object&& o) noexcept;
  Object& operator=(const Object& o);
  Object& operator=(Object&& o) noexcept;
  ~Object();

  // Inserts or replaces; returns true when a member was replaced.
  bool insert(std::string_view key, Value value);
  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool erase(std::string_view key);

  size_t size() const;
  bool empty() const { return size() == 0; }
  const Member* begin() const;
  const Member* end() const { return begin() + size(); }
  Member* begin();
  Member* end() { return begin() + size(); }
  std::span<const Member> members() const { return {begin(), size()}; }
  void reserve(size_t n);

  // Builds an object from members in any order: sorts them (stably) and keeps, for a key that
  // occurs more than once, the last occurrence.
  static Object from_unsorted(std::vector<Member> members);
  // The same over a range of a caller's scratch buffer: the members are moved out into an
  // object of exactly the size it needs, and the range is left holding moved-from members.
  static Object from_unsorted(std::span<Member> members);
  // Takes the members out (sorted order), leaving the object empty.
  std::vector<Member> take_members();

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::TreeAccess;
  void grow(size_t need);
  detail::ObjectRep* rep_ = nullptr;
};

static_assert(sizeof(Value) == 16);
static_assert(sizeof(Key) == 16);

template <class... A>
Value& Array::emplace_back(A&&... args) {
  Value v(std::forward<A>(args)...);
  Value* slot = push_slot();
  ::new (static_cast<void*>(slot)) Value(std::move(v));
  return *slot;
}

}  // namespace ostrel::json
