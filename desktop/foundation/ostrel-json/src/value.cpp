// The value tree's sorted objects and the conversions between trees and buffered content.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "ostrel/json/content.hpp"
#include "ostrel/json/value.hpp"
#include "key_order.hpp"

namespace ostrel::json {
namespace {

using Member = Object::Member;

struct KeyLess {
  bool operator()(const Member& m, std::string_view key) const { return std::string_view(m.first) < key; }
};

using detail::OrderKey;

// Sort buffers up to this size live on the stack.
constexpr size_t kStackKeys = 64;

struct MemberKey {
  const Member* members;
  std::string_view operator()(size_t i) const { return members[i].first; }
};

class KeyBuffer {
 public:
  explicit KeyBuffer(size_t n) {
    if (n > kStackKeys) {
      heap_.reset(new OrderKey[n]);
      data_ = heap_.get();
    }
  }
  OrderKey* data() { return data_; }

 private:
  OrderKey stack_[kStackKeys];
  std::unique_ptr<OrderKey[]> heap_;
  OrderKey* data_ = stack_;
};

}  // namespace

bool Object::insert(std::string key, Value value) {
  // Writers usually insert in ascending key order: appending is the common case.
  if (members_.empty() || members_.back().first < key) {
    members_.emplace_back(std::move(key), std::move(value));
    return false;
  }
  auto it = std::lower_bound(members_.begin(), members_.end(), std::string_view(key), KeyLess{});
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return true;
  }
  members_.emplace(it, std::move(key), std::move(value));
  return false;
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return nullptr;
  return &it->second;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key, KeyLess{});
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

Object Object::from_unsorted(std::vector<Member> members) {
  Object out;
  const size_t n = members.size();
  KeyBuffer buf(n);
  OrderKey* keys = buf.data();
  // Already strictly ascending (text written from a tree, or by a sorted writer): keep it.
  if (n < 2 || detail::prepare_order(MemberKey{members.data()}, n, keys)) {
    out.members_ = std::move(members);
    return out;
  }
  const size_t kept = detail::sort_and_dedupe(MemberKey{members.data()}, keys, n);
  out.members_.reserve(kept);
  for (size_t i = 0; i < kept; ++i) out.members_.push_back(std::move(members[keys[i].index]));
  return out;
}

Object Object::from_unsorted(std::span<Member> members) {
  Object out;
  const size_t n = members.size();
  out.members_.reserve(n);
  KeyBuffer buf(n);
  OrderKey* keys = buf.data();
  if (n < 2 || detail::prepare_order(MemberKey{members.data()}, n, keys)) {
    for (Member& m : members) out.members_.push_back(std::move(m));
    return out;
  }
  const size_t kept = detail::sort_and_dedupe(MemberKey{members.data()}, keys, n);
  for (size_t i = 0; i < kept; ++i) out.members_.push_back(std::move(members[keys[i].index]));
  return out;
}

Value::Value(double d) {
  if (std::isfinite(d)) v_ = d;
}

Content to_content(Value&& v) {
  switch (v.kind()) {
    case Kind::Null: return Content();
    case Kind::Bool: return Content(v.as_bool());
    case Kind::U64: return Content(v.as_u64());
    case Kind::I64: return Content(v.as_i64());
    case Kind::F64: return Content(v.as_f64());
    case Kind::String: return Content(std::move(v.as_string()));
    case Kind::Array: {
      Array& a = v.as_array();
      ContentSeq seq;
      seq.reserve(a.size());
      for (Value& e : a) seq.push_back(to_content(std::move(e)));
      return Content(std::move(seq));
    }
    case Kind::Object: {
      std::vector<Object::Member> members = v.as_object().take_members();
      ContentMap map;
      map.reserve(members.size());
      for (auto& [key, value] : members) map.emplace_back(std::move(key), to_content(std::move(value)));
      return Content(std::move(map));
    }
  }
  return Content();
}

Value to_value(Content&& c) {
  switch (c.kind()) {
    case Kind::Null: return Value();
    case Kind::Bool: return Value(c.as_bool());
    case Kind::U64: return Value(c.as_u64());
    case Kind::I64: return Value(c.as_i64());
    case Kind::F64: return Value(c.as_f64());
    case Kind::String: return Value(std::move(c.as_string()));
    case Kind::Array: {
      ContentSeq& seq = c.as_seq();
      Array a;
      a.reserve(seq.size());
      for (Content& e : seq) a.push_back(to_value(std::move(e)));
      return Value(std::move(a));
    }
    case Kind::Object: {
      ContentMap& map = c.as_map();
      std::vector<Object::Member> members;
      members.reserve(map.size());
      for (auto& [key, value] : map) members.emplace_back(std::move(key), to_value(std::move(value)));
      return Value(Object::from_unsorted(std::move(members)));
    }
  }
  return Value();
}

}  // namespace ostrel::json
