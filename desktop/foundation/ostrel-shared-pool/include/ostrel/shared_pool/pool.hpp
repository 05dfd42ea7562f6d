#pragma once
// The shared-memory frame pool: a producer hands out recycled named buffers and sends their small
// SharedBufferRef to another process, whose consumer resolves it into a read-only view.
//
// Every producer names its buffers with a part of its own ("<pid>-<random>"), and creates each
// name exclusively: two producers of one scope (a restarted service whose predecessor is still
// ending, a second instance, parallel tests) never share a buffer, and a name that exists already
// is refused rather than opened.
//
// A buffer is handed out again only when the producer gave it back, its reuse delay has passed
// since its last hand-out, and no consumer holds its consumer lock ("ostrel-shm-<buffer name>").
// Its first 4 bytes hold the version stamped at hand-out, so a stale reference is recognised.
//
// No torn reads: the producer stamps a reused slot's new version while it holds the consumer lock,
// and a consumer checks the version again after taking that lock. A consumer that holds the lock
// therefore always sees the version of the frame it asked for, and the producer cannot reuse the
// slot until the view is given up.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "ostrel/json/read.hpp"
#include "ostrel/named_lock/named_lock.hpp"
#include "ostrel/shared_pool/shared_memory.hpp"

namespace ostrel::shared_pool {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Buffer sizes must stay below this (512 MiB, the limit of an IPC frame). A reference is outside
// input (it arrives inside a packet): a larger size, however it came, is refused before any
// mapping is made or looked up.
inline constexpr uint64_t kMaxBufferSize = uint64_t(1) << 29;

struct SharedPoolError {
  std::string message;
  friend bool operator==(const SharedPoolError&, const SharedPoolError&) = default;
};

template <class T>
using Result = std::expected<T, SharedPoolError>;

struct SharedPoolConfig {
  unsigned __int128 reuse_delay_ms = 1000;
  std::string scope = "default";
  bool wait_on_drop = false;
};

SharedPoolConfig shared_pool_config_default();

// `producer` names the producer that made the buffer. It travels as the key "producer" after the
// four others; a reference without it (an older writer) reads with an empty producer, names no
// buffer that any producer still makes, and is refused by `shared_buffer_ref_check`.
struct SharedBufferRef {
  std::string scope;
  uint64_t size = 0;
  uint64_t index = 0;
  uint32_t version = 0;
  std::string producer;
  friend bool operator==(const SharedBufferRef&, const SharedBufferRef&) = default;
};

// Refuses a scope with ':' ("Scope cannot contain ':'"), then '_', then '/' (the scope is part
// of a shared-memory object name, where '/' is not allowed).
Result<SharedBufferRef> shared_buffer_ref_new(std::string scope, uint64_t size, uint64_t index, uint32_t version);
// The producer part of buffer names: 1 to 64 ASCII letters, digits and '-'. "Shared buffer
// reference names no producer" when empty.
Result<void> check_producer_name(std::string_view producer);
// A reference from outside (inside a packet): its scope and its producer must be ones a pool
// would make, before any name is built from them.
Result<void> shared_buffer_ref_check(const SharedBufferRef& ref);
// "<scope>_<producer>_<size>_<index>" ("<scope>_<size>_<index>" for a reference without producer).
std::string buffer_name(const SharedBufferRef& ref);
// "ostrel-shm-<buffer name>".
std::string consumer_lock_name(const SharedBufferRef& ref);

class SharedPoolProducer;
class SharedPoolConsumer;

// A handed-out buffer (producer side). Giving it up returns it to the pool.
class SharedBuffer {
 public:
  SharedBuffer(SharedBufferRef ref, SharedMemory memory, std::shared_ptr<SharedPoolProducer> producer)
      : ref_(std::move(ref)), memory_(std::move(memory)), producer_(std::move(producer)) {}
  SharedBuffer(SharedBuffer&&) noexcept = default;
  SharedBuffer& operator=(SharedBuffer&& other) noexcept;
  SharedBuffer(const SharedBuffer&) = delete;
  SharedBuffer& operator=(const SharedBuffer&) = delete;
  ~SharedBuffer();

  const SharedBufferRef& ref() const { return ref_; }
  size_t len() const { return size_t(ref_.size); }
  std::span<const uint8_t> data() const { return {memory_->base() + 4, len()}; }
  std::span<uint8_t> data_mut() { return {memory_->base() + 4, len()}; }
  // The descriptor of the whole mapping (the version header, then the payload at offset 4), for
  // handing the buffer to another writer such as the X server; it stays owned by the buffer.
  int fd() const { return memory_->fd(); }

 private:
  void drop();
  SharedBufferRef ref_;
  std::optional<SharedMemory> memory_;
  std::shared_ptr<SharedPoolProducer> producer_;
};

// A resolved reference (consumer side), holding the consumer lock while it lives.
class SharedBufferView {
 public:
  SharedBufferView(SharedBufferRef ref, SharedMemory memory, named_lock::NamedLockGuard guard,
                   std::shared_ptr<SharedPoolConsumer> consumer)
      : ref_(std::move(ref)), memory_(std::move(memory)), guard_(std::move(guard)), consumer_(std::move(consumer)) {}
  SharedBufferView(SharedBufferView&&) noexcept = default;
  SharedBufferView& operator=(SharedBufferView&& other) noexcept;
  SharedBufferView(const SharedBufferView&) = delete;
  SharedBufferView& operator=(const SharedBufferView&) = delete;
  ~SharedBufferView();

  const SharedBufferRef& ref() const { return ref_; }
  size_t len() const { return size_t(ref_.size); }
  std::span<const uint8_t> data() const { return {memory_->base() + 4, len()}; }

 private:
  void drop();
  SharedBufferRef ref_;
  std::optional<SharedMemory> memory_;
  std::optional<named_lock::NamedLockGuard> guard_;
  std::shared_ptr<SharedPoolConsumer> consumer_;
};

struct SharedPoolSlot {
  std::optional<SharedMemory> mapping;  // absent while handed out
  std::chrono::steady_clock::time_point handed_out_at;
  std::shared_ptr<named_lock::NamedLock> consumer_lock;
  uint32_t version = 0;
  bool in_use = false;
  std::string name;  // the buffer name, unlinked when the producer goes
};

class SharedPoolProducer {
 public:
  SharedPoolProducer(SharedPoolConfig config, Clock clock);
  ~SharedPoolProducer();
  SharedPoolProducer(const SharedPoolProducer&) = delete;
  SharedPoolProducer& operator=(const SharedPoolProducer&) = delete;

  const SharedPoolConfig& config() const { return config_; }
  // The producer part of this pool's buffer names, unique to this pool on the machine.
  const std::string& id() const { return id_; }
  // How many slots of this size exist (for tests and statistics).
  size_t slot_count(uint64_t size);

 private:
  friend Result<SharedBuffer> shared_pool_allocate(const std::shared_ptr<SharedPoolProducer>&, uint64_t);
  friend class SharedBuffer;
  Result<void> free(const SharedBufferRef& ref, SharedMemory mapping);

  std::mutex mutex_;
  bool poisoned_ = false;
  SharedPoolConfig config_;
  Clock clock_;
  std::string id_;
  std::map<uint64_t, std::vector<SharedPoolSlot>> slots_;
};

struct SharedPoolEntry {
  std::optional<SharedMemory> cached;
  std::optional<std::chrono::steady_clock::time_point> released_at;
  bool in_use = false;
};

class SharedPoolConsumer {
 public:
  explicit SharedPoolConsumer(Clock clock) : clock_(std::move(clock)) {}

  // Test seam: runs between the first version check and the consumer lock of an open.
  std::function<void()> before_lock_for_test;
  // Whether an entry of this reference holds a cached mapping.
  bool has_cached_mapping(const SharedBufferRef& ref);

 private:
  friend Result<std::optional<SharedBufferView>> shared_pool_consumer_open(const std::shared_ptr<SharedPoolConsumer>&,
                                                                           const SharedBufferRef&);
  friend Result<void> shared_pool_consumer_release_idle(const std::shared_ptr<SharedPoolConsumer>&);
  friend class SharedBufferView;
  using Key = std::tuple<std::string, std::string, uint64_t, uint64_t>;  // scope, producer, size, index

  std::mutex mutex_;
  bool poisoned_ = false;
  Clock clock_;
  std::map<Key, SharedPoolEntry> entries_;
};

std::shared_ptr<SharedPoolProducer> shared_pool_producer_new(SharedPoolConfig config, Clock clock = {});
Result<SharedBuffer> shared_pool_allocate(const std::shared_ptr<SharedPoolProducer>& producer, uint64_t size);

std::shared_ptr<SharedPoolConsumer> shared_pool_consumer_new(Clock clock = {});
// A view, nothing when the buffer is gone or stale, or an error.
Result<std::optional<SharedBufferView>> shared_pool_consumer_open(const std::shared_ptr<SharedPoolConsumer>& consumer,
                                                                  const SharedBufferRef& ref);
// Closes cached mappings idle for more than 1000 ms.
Result<void> shared_pool_consumer_release_idle(const std::shared_ptr<SharedPoolConsumer>& consumer);

// Removes the names that producers of the pools "capture-", "playback-" and "player-" followed
// by `scope_word` left behind when they crashed: shared-memory objects and consumer-lock files.
// Only safe while the single-instance lock of that scope is held. Returns how many were removed.
size_t shared_pool_remove_stale(std::string_view scope_word);

}  // namespace ostrel::shared_pool

namespace ostrel::json {

template <>
struct Codec<shared_pool::SharedBufferRef> {
  static constexpr FieldDesc kFields[] = {{"scope", FieldRule::Required},
                                          {"size", FieldRule::Required},
                                          {"index", FieldRule::Required},
                                          {"version", FieldRule::Required},
                                          {"producer", FieldRule::Defaulted}};
  static constexpr RecordDesc kDesc{"struct SharedBufferRef", "struct SharedBufferRef with 4 elements", kFields};

  template <class D>
  static Status read(D& de, shared_pool::SharedBufferRef& out) {
    return read_record(de, kDesc, [&](size_t index, auto& field) -> Status {
      switch (index) {
        case 0: return Codec<std::string>::read(field, out.scope);
        case 1: return Codec<uint64_t>::read(field, out.size);
        case 2: return Codec<uint64_t>::read(field, out.index);
        case 3: return Codec<uint32_t>::read(field, out.version);
        default: return Codec<std::string>::read(field, out.producer);
      }
    });
  }
  static void write(TextWriter& w, const shared_pool::SharedBufferRef& r) {
    w.begin_object();
    w.key("scope");
    w.string(r.scope);
    w.key("size");
    w.u64(r.size);
    w.key("index");
    w.u64(r.index);
    w.key("version");
    w.u64(r.version);
    if (!r.producer.empty()) {
      w.key("producer");
      w.string(r.producer);
    }
    w.end_object();
  }
  static Value to_tree(const shared_pool::SharedBufferRef& r) {
    Object o;
    o.insert("scope", Value(r.scope));
    o.insert("size", Value(r.size));
    o.insert("index", Value(r.index));
    o.insert("version", Value(uint64_t(r.version)));
    if (!r.producer.empty()) o.insert("producer", Value(r.producer));
    return Value(std::move(o));
  }
};

}  // namespace ostrel::json
