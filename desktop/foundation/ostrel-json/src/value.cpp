// The value tree's storage, its sorted objects and the conversions between trees and buffered
// content.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <stdexcept>

#include "ostrel/json/content.hpp"
#include "ostrel/json/value.hpp"
#include "key_order.hpp"
#include "tree.hpp"

namespace ostrel::json {

// ---- strings ---------------------------------------------------------------------------------

namespace detail {

namespace {

// The bytes are copied out with memcpy because raw is plain char storage, not a pointer object.
// The result means something only when byte 14 holds an external mode; an inline string keeps its
// text in these same bytes.
const char* str_ptr(const char* raw) {
  const char* p;
  std::memcpy(&p, raw, 8);
  return p;
}
uint32_t str_len(const char* raw) {
  uint32_t n;
  std::memcpy(&n, raw + 8, 4);
  return n;
}
// Byte 14 is either an inline length or an external mode, so one read tells both the encoding and,
// for short strings, the size.
uint8_t str_mode(const char* raw) { return uint8_t(raw[14]); }
// Fifteen zero bytes read as an inline string of length 0, so a cleared string is a valid empty
// one. Byte 15 is left alone because a value keeps its kind there.
void str_clear(char* raw) { std::memset(raw, 0, 15); }

}  // namespace

// Lengths are stored in 32 bits, so this has to run before a size is narrowed to uint32_t.
void TreeAccess::check_length(size_t n) {
  if (n > UINT32_MAX) throw std::length_error("JSON string longer than 4 GiB");
}

// The test relies on both external modes being greater than kInlineMax. For a 5-byte string byte
// 14 is 5 and the view covers raw[0] to raw[4]; such a view points into raw itself and dies when
// those bytes move or change.
std::string_view str_view(const char* raw) {
  const uint8_t m = str_mode(raw);
  if (m <= kInlineMax) return std::string_view(raw, m);
  return std::string_view(str_ptr(raw), str_len(raw));
}

// Overwrites raw without releasing what it held, so the caller must pass storage that owns
// nothing. The length check and the allocation both come before the first write, so a throw leaves
// raw as it was.
void str_init(char* raw, std::string_view s) {
  if (s.size() <= kInlineMax) {
    str_set_inline(raw, s);
    return;
  }
  TreeAccess::check_length(s.size());
  char* p = static_cast<char*>(::operator new(s.size()));
  std::memcpy(p, s.data(), s.size());
  str_set_external(raw, p, uint32_t(s.size()), kHeapString);
}

// Arena bytes are not freed here, since they go with their chunk. Clearing afterwards makes a
// second release do nothing.
void str_release(char* raw) {
  if (str_mode(raw) == kHeapString) ::operator delete(const_cast<char*>(str_ptr(raw)));
  str_clear(raw);
}

// Like str_init, this expects dst to own nothing. Inline and heap strings change hands bitwise,
// and src must then be cleared or two strings would free the same bytes.
void str_move(char* dst, char* src) {
  // The destination may outlive the arena, so it gets a heap copy. The source keeps its text in
  // this case.
  if (str_mode(src) == kArenaString) {
    str_init(dst, str_view(src));
    return;
  }
  std::memcpy(dst, src, 15);
  str_clear(src);
}

// ---- arena -----------------------------------------------------------------------------------

namespace {
constexpr size_t kMinChunk = 512;
constexpr size_t kMaxChunk = size_t(8) << 20;
}  // namespace

Arena* Arena::create(size_t first_chunk) {
  // A request for 100 bytes gets a 512-byte chunk, and the next chunk is then planned at 1024. A
  // very large hint is cut to 8 MiB, and further chunks are added on demand.
  const size_t size = std::clamp(first_chunk, kMinChunk, kMaxChunk);
  void* mem = std::malloc(size);
  if (!mem) throw std::bad_alloc();
  auto* chunk = static_cast<Chunk*>(mem);
  chunk->next = nullptr;
  chunk->size = size;
  char* at = static_cast<char*>(mem) + sizeof(Chunk);
  // The arena is built right behind the header of its own first chunk, so freeing that chunk frees
  // the arena too and no separate delete may follow.
  auto* arena = ::new (static_cast<void*>(at)) Arena();
  arena->chunks_ = chunk;
  arena->cur_ = at + sizeof(Arena);
  arena->end_ = static_cast<char*>(mem) + size;
  arena->next_size_ = std::min(size * 2, kMaxChunk);
  return arena;
}

// Starts a new chunk when the current one can't hold the request; whatever was left in the old
// chunk stays unused until the arena is destroyed.
void* Arena::allocate_slow(size_t bytes, size_t align) {
  // Adding align covers the worst padding at the start of the chunk, so the allocate call at the
  // end is sure to fit and can't come back here. With next_size_ at 1024, a request of 5000 bytes
  // aligned to 8 needs 5000 + 8 + 16 = 5024 and gets a chunk of that size, beyond the planned one.
  const size_t need = bytes + align + sizeof(Chunk);
  const size_t size = std::max(next_size_, need);
  void* mem = std::malloc(size);
  if (!mem) throw std::bad_alloc();
  auto* chunk = static_cast<Chunk*>(mem);
  // New chunks go to the front, which keeps the chunk holding the arena last in the list.
  chunk->next = chunks_;
  chunk->size = size;
  chunks_ = chunk;
  cur_ = static_cast<char*>(mem) + sizeof(Chunk);
  end_ = static_cast<char*>(mem) + size;
  // Growth follows the planned size, not the size just allocated, so one huge request doesn't
  // inflate the chunks after it.
  next_size_ = std::min(next_size_ * 2, kMaxChunk);
  return allocate(bytes, align);
}

void Arena::destroy() noexcept {
  // The arena lives in the oldest chunk, the last of the list.
  Chunk* c = chunks_;
  while (c) {
    // The link is read before its chunk is freed. The last free also ends this arena, so the loop
    // works on locals and no member may be used after it.
    Chunk* next = c->next;
    std::free(c);
    c = next;
  }
}

}  // namespace detail

using detail::Arena;
using detail::ArrayRep;
using detail::ObjectRep;
using Member = Object::Member;

std::ostream& operator<<(std::ostream& os, const Key& k) { return os << k.view(); }
std::string operator+(const std::string& a, const Key& b) {
  std::string out = a;
  out += b.view();
  return out;
}
std::string operator+(const Key& a, const std::string& b) {
  std::string out(a.view());
  out += b;
  return out;
}
std::string operator+(const char* a, const Key& b) { return std::string(a) + b; }

namespace {

// True for a heap block and for the root of a read tree. Other arena blocks belong to the tree,
// and a container that points to one must not hand it away or free it.
template <class Rep>
bool owns_storage(const Rep* rep) {
  return rep->arena == nullptr || rep->arena->root == rep;
}

// A block for `capacity` items of `Item`: in `arena` when one is given, else on the heap.
template <class Rep, class Item>
Rep* allocate_rep(size_t capacity, Arena* arena) {
  // Size and capacity are 32-bit fields, so a larger count would be cut short when stored.
  if (capacity > UINT32_MAX) throw std::length_error("JSON container too large");
  const size_t bytes = sizeof(Rep) + capacity * sizeof(Item);
  void* mem = arena ? arena->allocate(bytes, 8) : ::operator new(bytes);
  auto* rep = static_cast<Rep*>(mem);
  // The block starts empty whatever its capacity. Callers raise size as they construct items, so
  // size always tells how many items need destroying.
  rep->size = 0;
  rep->capacity = uint32_t(capacity);
  rep->arena = arena;
  return rep;
}

// Notes that a block of a read tree may be changed through the access being given.
template <class Rep>
Rep* touch(Rep* rep) {
  // One flag serves the whole arena, so access to a deeply nested block is also seen when the root
  // is released. Null passes through, which lets callers touch an empty container.
  if (rep && rep->arena) rep->arena->touched = true;
  return rep;
}

// The root of a read tree that was never changed: its arena goes whole.
template <class Rep>
bool drop_untouched_root(Rep* rep) {
  // Skipping the item destructors loses nothing here, because the reader put strings and blocks in
  // the arena and no later access could have added heap storage. A false result means the caller
  // must destroy the items itself.
  if (rep->arena == nullptr || rep->arena->root != rep || rep->arena->touched) return false;
  rep->arena->destroy();
  return true;
}

// Expects the items to be destroyed already. For an arena block that isn't the root nothing is
// freed; its memory waits for the arena.
template <class Rep>
void free_rep(Rep* rep) {
  if (rep->arena == nullptr) {
    ::operator delete(rep);
  } else if (rep->arena->root == rep) {
    rep->arena->destroy();
  }
}

// Moves a block's items to a larger block in the same place (heap or arena); items are moved
// bitwise, which values and members allow.
template <class Rep, class Item>
Rep* regrow(Rep* rep, size_t need) {
  const size_t old = rep ? rep->capacity : 0;
  // Capacity at least doubles, starting from 4, so repeated appends stay cheap. A first push needs
  // 1 and gets 4, the fifth needs 5 and gets 8, and a reserve of 100 from there gets exactly 100.
  size_t cap = std::max<size_t>(need, old ? old * 2 : 4);
  Arena* arena = rep ? rep->arena : nullptr;
  Rep* next = allocate_rep<Rep, Item>(cap, arena);
  if (rep) {
    next->size = rep->size;
    // The old items are not destroyed after the copy: their storage now belongs to the copies in
    // the new block. Pointers to items and views of inline strings taken earlier no longer hold.
    std::memcpy(static_cast<void*>(next->data()), static_cast<const void*>(rep->data()), rep->size * sizeof(Item));
    if (arena == nullptr) {
      ::operator delete(rep);
    } else if (arena->root == rep) {
      // The arena knows its owner by block address. Without this update the new block would no
      // longer count as the root, and nothing would free the arena.
      arena->root = next;
    }
  }
  return next;
}

// A heap copy of a block's items (none for an empty block).
template <class Rep, class Item>
Rep* copy_block(const Rep* src) {
  // An empty source gives no block at all, so reserved capacity is not carried over to a copy.
  if (src == nullptr || src->size == 0) return nullptr;
  Rep* rep = allocate_rep<Rep, Item>(src->size, nullptr);
  const Item* from = const_cast<Rep*>(src)->data();
  try {
    for (uint32_t i = 0; i < src->size; ++i) {
      ::new (static_cast<void*>(rep->data() + i)) Item(from[i]);
      // Raised only after an item is complete, so the handler below destroys exactly the items
      // that were built.
      ++rep->size;
    }
  } catch (...) {
    for (uint32_t i = 0; i < rep->size; ++i) rep->data()[i].~Item();
    ::operator delete(rep);
    throw;
  }
  return rep;
}

// The block a moved container takes from `from`, which is left empty: the block itself when it
// is the container's own, a heap copy when it is part of a read tree (the tree keeps its block).
template <class Rep, class Item>
Rep* take_block(Rep*& from) {
  if (from == nullptr) return nullptr;
  // The new container may outlive the arena, so it gets a deep heap copy. `from` keeps its block
  // and items in this case, so a caller can't rely on the source being empty after a move.
  if (!owns_storage(from)) return copy_block<Rep, Item>(from);
  // When the block is an arena's root, the whole arena changes owner with it; root still matches
  // because the address is unchanged.
  Rep* taken = from;
  from = nullptr;
  return taken;
}

// Ends a container's hold on its block: its items are destroyed and the block freed, or the
// whole arena goes at once when the block is the untouched root of a read tree.
template <class Rep, class Item>
void release_block(Rep*& rep) {
  if (rep == nullptr) return;
  if (!drop_untouched_root(rep)) {
    Item* d = rep->data();
    // Items go before the block, since nested containers in the same arena still read its root
    // while they are released.
    for (uint32_t i = 0, n = rep->size; i < n; ++i) d[i].~Item();
    free_rep(rep);
  }
  rep = nullptr;
}

}  // namespace

// ---- arrays ----------------------------------------------------------------------------------

Array::Array(std::initializer_list<Value> values) {
  if (values.size() == 0) return;
  rep_ = allocate_rep<ArrayRep, Value>(values.size(), nullptr);
  for (const Value& v : values) {
    ::new (static_cast<void*>(rep_->data() + rep_->size)) Value(v);
    ++rep_->size;
  }
}

Array::Array(const Array& o) : rep_(copy_block<ArrayRep, Value>(o.rep_)) {}

Array::Array(Array&& o) noexcept : rep_(take_block<ArrayRep, Value>(o.rep_)) {}

Array& Array::operator=(const Array& o) {
  if (this != &o) {
    // The copy is complete before anything is given up, so a throw leaves this array unchanged.
    Array copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Array& Array::operator=(Array&& o) noexcept {
  if (this != &o) {
    // Taken before the release because `o` may sit inside one of this array's own elements, which
    // the release destroys.
    ArrayRep* taken = take_block<ArrayRep, Value>(o.rep_);
    release_block<ArrayRep, Value>(rep_);
    rep_ = taken;
  }
  return *this;
}

Array::~Array() { release_block<ArrayRep, Value>(rep_); }

size_t Array::size() const { return rep_ ? rep_->size : 0; }
const Value* Array::data() const { return rep_ ? rep_->data() : nullptr; }
// The caller can write through this pointer, so the tree counts as touched even if nothing is
// changed. Read through the const overload to keep the quick release.
Value* Array::data() { return rep_ ? touch(rep_)->data() : nullptr; }

const Value& Array::at(size_t i) const {
  if (i >= size()) throw std::out_of_range("JSON array index out of range");
  return data()[i];
}
Value& Array::at(size_t i) {
  if (i >= size()) throw std::out_of_range("JSON array index out of range");
  return data()[i];
}

void Array::grow(size_t need) { rep_ = regrow<ArrayRep, Value>(touch(rep_), need); }

// Never shrinks, and leaves the block untouched when it is already large enough.
void Array::reserve(size_t n) {
  if (n > (rep_ ? rep_->capacity : 0)) grow(n);
}

// The returned slot is raw memory that already counts in size. The caller must construct a value
// there at once, before anything can walk or destroy the array.
Value* Array::push_slot() {
  touch(rep_);
  const size_t n = size();
  if (!rep_ || n == rep_->capacity) grow(n + 1);
  return rep_->data() + rep_->size++;
}

// The value is taken by value, so pushing an element of this same array works: it is copied out
// before growth can free the old block.
void Array::push_back(Value v) {
  Value* slot = push_slot();
  ::new (static_cast<void*>(slot)) Value(std::move(v));
}

// The array must not be empty; there is no check, and size - 1 would wrap.
void Array::pop_back() {
  touch(rep_);
  rep_->data()[rep_->size - 1].~Value();
  --rep_->size;
}

// Keeps the block and its capacity for reuse; only the items are destroyed.
void Array::clear() {
  if (!touch(rep_)) return;
  Value* d = rep_->data();
  for (uint32_t i = 0, n = rep_->size; i < n; ++i) d[i].~Value();
  rep_->size = 0;
}

bool operator==(const Array& a, const Array& b) {
  if (a.size() != b.size()) return false;
  return std::equal(a.begin(), a.end(), b.begin());
}

// ---- objects ---------------------------------------------------------------------------------

namespace {

// Compares keys byte by byte, with a shorter key before a longer one it begins. Lookups depend on
// members being stored in exactly this order.
struct KeyLess {
  bool operator()(const Member& m, std::string_view key) const { return m.first.view() < key; }
};

using detail::OrderKey;

// Sort buffers up to this size live on the stack.
constexpr size_t kStackKeys = 64;

struct MemberKey {
  const Member* members;
  std::string_view operator()(size_t i) const { return members[i].first.view(); }
};

class KeyBuffer {
 public:
  explicit KeyBuffer(size_t n) {
    // Up to 64 keys use stack_, which data_ already points to when the body runs; 65 or more move
    // to the heap.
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

Object::Object(const Object& o) : rep_(copy_block<ObjectRep, Member>(o.rep_)) {}

Object::Object(Object&& o) noexcept : rep_(take_block<ObjectRep, Member>(o.rep_)) {}

Object& Object::operator=(const Object& o) {
  if (this != &o) {
    Object copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Object& Object::operator=(Object&& o) noexcept {
  if (this != &o) {
    ObjectRep* taken = take_block<ObjectRep, Member>(o.rep_);
    release_block<ObjectRep, Member>(rep_);
    rep_ = taken;
  }
  return *this;
}

Object::~Object() { release_block<ObjectRep, Member>(rep_); }

size_t Object::size() const { return rep_ ? rep_->size : 0; }
const Member* Object::begin() const { return rep_ ? rep_->data() : nullptr; }
Member* Object::begin() { return rep_ ? touch(rep_)->data() : nullptr; }

void Object::grow(size_t need) { rep_ = regrow<ObjectRep, Member>(touch(rep_), need); }

void Object::reserve(size_t n) {
  if (n > (rep_ ? rep_->capacity : 0)) grow(n);
}

// Returns true when an existing key had its value replaced and false when a member was added. With
// keys a and c, "d" is appended, "b" goes in at index 1 after c moves up, and "c" replaces.
bool Object::insert(std::string_view key, Value value) {
  // Writers usually insert in ascending key order: appending is the common case.
  const size_t n = size();
  Member* pos = end();
  if (n != 0 && !(begin()[n - 1].first.view() < key)) {
    pos = std::lower_bound(begin(), end(), key, KeyLess{});
    if (pos != end() && pos->first.view() == key) {
      pos->second = std::move(value);
      return true;
    }
  }
  // Kept as an index because growing moves the block and leaves pos dangling.
  const size_t at = size_t(pos - begin());
  Key k(key);  // before the block moves: `key` may be a view of a member
  if (!rep_ || n == rep_->capacity) grow(n + 1);
  Member* d = rep_->data();
  // Opens the gap by shifting the tail bitwise. The bytes left at `at` are a stale duplicate, so
  // the new member is constructed over them without destroying anything.
  std::memmove(static_cast<void*>(d + at + 1), static_cast<const void*>(d + at), (n - at) * sizeof(Member));
  ::new (static_cast<void*>(d + at)) Member(std::move(k), std::move(value));
  ++rep_->size;
  return false;
}

const Value* Object::find(std::string_view key) const {
  // The search stops at the first key not less than the one wanted, so the key must still be
  // compared for equality. An absent key gives null.
  const Member* it = std::lower_bound(begin(), end(), key, KeyLess{});
  if (it == end() || it->first.view() != key) return nullptr;
  return &it->second;
}

Value* Object::find(std::string_view key) {
  // The result lets the caller change the value, so the tree is marked first, even when the key
  // turns out to be absent.
  touch(rep_);
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

bool Object::erase(std::string_view key) {
  Member* it = std::lower_bound(begin(), end(), key, KeyLess{});
  if (it == end() || it->first.view() != key) return false;
  // `key` may be a view of this member's own key, so it must not be used from here on. Once
  // destroyed, the member is overwritten by the tail, and the slot freed at the end is dropped
  // from size without another destructor call.
  it->~Member();
  const size_t tail = size_t(end() - it - 1);
  std::memmove(static_cast<void*>(it), static_cast<const void*>(it + 1), tail * sizeof(Member));
  --rep_->size;
  return true;
}

Object Object::from_unsorted(std::vector<Member> members) {
  return from_unsorted(std::span<Member>(members));
}

// Moves the members out of the caller's span, which keeps its moved-from shells. The ordering
// works on small key records, so the members themselves move once, straight to their final place.
Object Object::from_unsorted(std::span<Member> members) {
  Object out;
  const size_t n = members.size();
  if (n == 0) return out;
  KeyBuffer buf(n);
  OrderKey* keys = buf.data();
  size_t kept = n;
  if (!detail::prepare_order(MemberKey{members.data()}, n, keys))
    kept = detail::sort_and_dedupe(MemberKey{members.data()}, keys, n);
  out.rep_ = allocate_rep<ObjectRep, Member>(kept, nullptr);
  // Each record's index names the source position: with indexes 2, 0, 1 the third member comes
  // first.
  for (size_t i = 0; i < kept; ++i) {
    ::new (static_cast<void*>(out.rep_->data() + i)) Member(std::move(members[keys[i].index]));
    ++out.rep_->size;
  }
  return out;
}

std::vector<Member> Object::take_members() {
  std::vector<Member> out;
  out.reserve(size());
  // Moving out of a read tree copies arena strings and nested blocks to the heap, so the result
  // doesn't depend on the arena that the assignment below may free.
  for (Member& m : *this) out.emplace_back(std::move(m));
  *this = Object();
  return out;
}

bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  // Pairwise comparison is enough because members are kept sorted by key: two objects filled in
  // different orders still line up.
  return std::equal(a.begin(), a.end(), b.begin());
}

// ---- values ----------------------------------------------------------------------------------

namespace {
// These four read the container that lives in a value's raw bytes. The kind byte must already say
// which one it is, as nothing is checked here.
Array& array_in(char* raw) { return *std::launder(reinterpret_cast<Array*>(raw)); }
const Array& array_in(const char* raw) { return *std::launder(reinterpret_cast<const Array*>(raw)); }
Object& object_in(char* raw) { return *std::launder(reinterpret_cast<Object*>(raw)); }
const Object& object_in(const char* raw) { return *std::launder(reinterpret_cast<const Object*>(raw)); }
}  // namespace

Value::Value(double d) noexcept : Value() {
  // JSON has no NaN or infinity, so those stay as the null value the delegated constructor made.
  if (std::isfinite(d)) set_scalar(Kind::F64, std::bit_cast<uint64_t>(d));
}

Value::Value(Array a) noexcept : Value() {
  ::new (static_cast<void*>(raw_)) Array(std::move(a));
  raw_[15] = char(Kind::Array);
}

Value::Value(Object o) noexcept : Value() {
  ::new (static_cast<void*>(raw_)) Object(std::move(o));
  raw_[15] = char(Kind::Object);
}

// Copying may throw. The kind byte is written last in copy_from, so the destructor then sees a
// null value and not a half-built string or container.
Value::Value(const Value& o) : Value() { copy_from(o); }
Value::Value(Value&& o) noexcept : Value() { move_from(o); }

Value& Value::operator=(const Value& o) {
  if (this != &o) {
    Value copy(o);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& o) noexcept {
  if (this != &o) {
    // Taken first: `o` may be part of this value.
    Value taken(std::move(o));
    // Depends on the order of Kind: String and the containers come after the scalars, which own no
    // storage.
    if (kind() >= Kind::String) release();
    // The 16 bytes change hands as they are, so `taken` is cleared next; otherwise its destructor
    // would release the same storage.
    std::memcpy(static_cast<void*>(raw_), taken.raw_, 16);
    taken.clear_raw();
  }
  return *this;
}

// Writes bytes 0-7 and the kind but not bytes 8-14, so it expects a fresh value that owns nothing.
void Value::set_scalar(Kind k, uint64_t bits) {
  std::memcpy(raw_, &bits, 8);
  raw_[15] = char(k);
}

uint64_t Value::scalar_bits(Kind k) const {
  check(k);
  uint64_t bits;
  std::memcpy(&bits, raw_, 8);
  return bits;
}

double Value::as_f64() const { return std::bit_cast<double>(scalar_bits(Kind::F64)); }

void Value::wrong_kind() const { throw std::logic_error("JSON value accessed as the wrong kind"); }

const Array& Value::as_array() const {
  check(Kind::Array);
  return array_in(raw_);
}
// Doesn't mark a read tree as touched by itself; the container's own non-const calls do that.
Array& Value::as_array() {
  check(Kind::Array);
  return array_in(raw_);
}
const Object& Value::as_object() const {
  check(Kind::Object);
  return object_in(raw_);
}
Object& Value::as_object() {
  check(Kind::Object);
  return object_in(raw_);
}

void Value::release() noexcept {
  switch (kind()) {
    case Kind::String: detail::str_release(raw_); break;
    case Kind::Array: array_in(raw_).~Array(); break;
    case Kind::Object: object_in(raw_).~Object(); break;
    default: break;
  }
  clear_raw();
}

// The two below fill bytes 0-14 by kind and then take the kind byte (a scalar is its 16 bytes).
void Value::move_from(Value& o) noexcept {
  // The source keeps its kind byte: a moved-from string or container is still of that kind, not
  // null, and a scalar keeps its value.
  switch (o.kind()) {
    case Kind::String: detail::str_move(raw_, o.raw_); break;
    case Kind::Array: ::new (static_cast<void*>(raw_)) Array(std::move(array_in(o.raw_))); break;
    case Kind::Object: ::new (static_cast<void*>(raw_)) Object(std::move(object_in(o.raw_))); break;
    default: std::memcpy(static_cast<void*>(raw_), o.raw_, 15); break;
  }
  raw_[15] = o.raw_[15];
}

// Copies go to the heap at every level, so a copy of a read tree is independent of its arena.
void Value::copy_from(const Value& o) {
  switch (o.kind()) {
    case Kind::String: detail::str_init(raw_, detail::str_view(o.raw_)); break;
    case Kind::Array: ::new (static_cast<void*>(raw_)) Array(array_in(o.raw_)); break;
    case Kind::Object: ::new (static_cast<void*>(raw_)) Object(object_in(o.raw_)); break;
    default: std::memcpy(static_cast<void*>(raw_), o.raw_, 15); break;
  }
  raw_[15] = o.raw_[15];
}

bool operator==(const Value& a, const Value& b) {
  // Numbers of different kinds are unequal even when they have the same value: 1 as U64 differs
  // from 1.0 as F64.
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case Kind::Null: return true;
    case Kind::Bool: return a.as_bool() == b.as_bool();
    case Kind::U64: return a.as_u64() == b.as_u64();
    case Kind::I64: return a.as_i64() == b.as_i64();
    case Kind::F64: return a.as_f64() == b.as_f64();
    case Kind::String: return a.as_string() == b.as_string();
    case Kind::Array: return a.as_array() == b.as_array();
    case Kind::Object: return a.as_object() == b.as_object();
  }
  return false;
}

// ---- conversions -----------------------------------------------------------------------------

Content to_content(Value&& v) {
  switch (v.kind()) {
    case Kind::Null: return Content();
    case Kind::Bool: return Content(v.as_bool());
    case Kind::U64: return Content(v.as_u64());
    case Kind::I64: return Content(v.as_i64());
    case Kind::F64: return Content(v.as_f64());
    case Kind::String: return Content(std::string(v.as_string()));
    case Kind::Array: {
      Array& a = v.as_array();
      ContentSeq seq;
      seq.reserve(a.size());
      // Recurses once per nesting level. The elements are moved from but stay in the array until
      // the caller destroys `v`.
      for (Value& e : a) seq.push_back(to_content(std::move(e)));
      return Content(std::move(seq));
    }
    case Kind::Object: {
      Object& o = v.as_object();
      ContentMap map;
      map.reserve(o.size());
      // Keys come out in sorted order, since that is how the object stores them.
      for (auto& [key, value] : o) map.emplace_back(std::string(key.view()), to_content(std::move(value)));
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
    // A non-finite number in the content becomes null through the double constructor.
    case Kind::F64: return Value(c.as_f64());
    case Kind::String: return Value(std::string_view(c.as_string()));
    case Kind::Array: {
      ContentSeq& seq = c.as_seq();
      Array a;
      a.reserve(seq.size());
      for (Content& e : seq) a.push_back(to_value(std::move(e)));
      return Value(std::move(a));
    }
    case Kind::Object: {
      ContentMap& map = c.as_map();
      // Content entries may be in any order, so they are gathered first and ordered in one pass,
      // which avoids shifting the tail for each insert.
      std::vector<Object::Member> members;
      members.reserve(map.size());
      for (auto& [key, value] : map) members.emplace_back(Key(key), to_value(std::move(value)));
      return Value(Object::from_unsorted(std::span<Member>(members)));
    }
  }
  return Value();
}

}  // namespace ostrel::json
