#pragma once
// The storage behind the value tree: container blocks and the arena of a tree read from text.
// Private to the engine; the text reader builds trees directly in this form.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "ostrel/json/value.hpp"

namespace ostrel::json::detail {

// A container block: its header, then its elements (or members). A block on the heap has no
// arena; a block in an arena was allocated there and is freed with the arena.
struct ArrayRep {
  uint32_t size;
  uint32_t capacity;
  Arena* arena;
  Value* data() { return reinterpret_cast<Value*>(this + 1); }
};

struct ObjectRep {
  uint32_t size;
  uint32_t capacity;
  Arena* arena;
  Object::Member* data() { return reinterpret_cast<Object::Member*>(this + 1); }
};

static_assert(sizeof(ArrayRep) == 16 && sizeof(ObjectRep) == 16);
static_assert(sizeof(Object::Member) == 32);

// Bump allocation in chunks that grow geometrically. The arena lives in its first chunk and
// is owned by the container block it names as its root (the root of the tree read into it).
class Arena {
 public:
  static Arena* create(size_t first_chunk);
  // Frees every chunk, the arena itself included.
  void destroy() noexcept;

  void* allocate(size_t bytes, size_t align) {
    uintptr_t at = (reinterpret_cast<uintptr_t>(cur_) + (align - 1)) & ~uintptr_t(align - 1);
    if (at + bytes > reinterpret_cast<uintptr_t>(end_)) [[unlikely]] return allocate_slow(bytes, align);
    cur_ = reinterpret_cast<char*>(at + bytes);
    return reinterpret_cast<void*>(at);
  }

  const void* root = nullptr;
  // Set once anything may have changed in the tree (any access that can change it): the tree
  // may then hold values with storage of their own, which its destruction must visit. A tree
  // that was only read is dropped with its chunks, without a walk.
  bool touched = false;

 private:
  struct Chunk {
    Chunk* next;
    size_t size;
  };
  void* allocate_slow(size_t bytes, size_t align);

  Chunk* chunks_ = nullptr;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t next_size_ = 0;
};

// The two encodings of a string's 15 bytes (see value.hpp): inline, or a pointer and a length
// with the mode telling who owns the bytes (kHeapString or kArenaString).
inline void str_set_inline(char* raw, std::string_view s) {
  std::memset(raw, 0, 15);
  std::memcpy(raw, s.data(), s.size());
  raw[14] = char(uint8_t(s.size()));
}
inline void str_set_external(char* raw, const char* bytes, uint32_t n, uint8_t mode) {
  std::memcpy(raw, &bytes, 8);
  std::memcpy(raw + 8, &n, 4);
  raw[12] = raw[13] = 0;
  raw[14] = char(mode);
}

// The raw forms the text reader writes: a value's 16 bytes, and a member's 32 (its key's 16
// bytes followed by its value's).
struct RawValue {
  alignas(8) char b[16];
};

struct TreeAccess {
  static void set_scalar(RawValue& r, Kind k, uint64_t bits) {
    std::memcpy(r.b, &bits, 8);
    std::memset(r.b + 8, 0, 7);
    r.b[15] = char(k);
  }
  // A string (or key) whose bytes are inline or in `arena`.
  static void set_string(RawValue& r, std::string_view s, Arena& arena) {
    if (s.size() <= kInlineMax) {
      str_set_inline(r.b, s);
    } else {
      check_length(s.size());
      char* p = static_cast<char*>(arena.allocate(s.size(), 1));
      std::memcpy(p, s.data(), s.size());
      str_set_external(r.b, p, uint32_t(s.size()), kArenaString);
    }
    r.b[15] = char(Kind::String);
  }
  static std::string_view view(const RawValue& r) { return str_view(r.b); }
  static void check_length(size_t n);

  // A container of `n` raw values (or members, two raw values each) copied from `items`.
  static void set_array(RawValue& r, Arena& arena, const RawValue* items, size_t n) {
    ArrayRep* rep = nullptr;
    if (n) {
      rep = static_cast<ArrayRep*>(arena.allocate(sizeof(ArrayRep) + n * sizeof(Value), 8));
      rep->size = rep->capacity = uint32_t(n);
      rep->arena = &arena;
      std::memcpy(static_cast<void*>(rep->data()), items, n * sizeof(Value));
    }
    std::memcpy(r.b, &rep, 8);
    std::memset(r.b + 8, 0, 7);
    r.b[15] = char(Kind::Array);
  }
  static ObjectRep* new_object(RawValue& r, Arena& arena, size_t n) {
    ObjectRep* rep = nullptr;
    if (n) {
      rep = static_cast<ObjectRep*>(arena.allocate(sizeof(ObjectRep) + n * sizeof(Object::Member), 8));
      rep->size = rep->capacity = uint32_t(n);
      rep->arena = &arena;
    }
    std::memcpy(r.b, &rep, 8);
    std::memset(r.b + 8, 0, 7);
    r.b[15] = char(Kind::Object);
    return rep;
  }
  // Makes the container in `r` the owner of its arena and hands it over as a value.
  static Value adopt_root(const RawValue& r, Arena* arena) {
    void* rep;
    std::memcpy(&rep, r.b, 8);
    if (rep == nullptr) {
      arena->destroy();
    } else {
      arena->root = rep;
    }
    Value v;
    std::memcpy(static_cast<void*>(v.raw_), r.b, 16);
    return v;
  }
};

}  // namespace ostrel::json::detail
