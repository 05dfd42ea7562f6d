/*
 * Passes buffers between processes: a producer hands out named shared-memory buffers, and a
 * consumer maps them from a reference. Both sides derive the object name and the lock name from
 * that reference, and compare its version with the one in the mapping's first 4 bytes. Allocation
 * reuses an idle slot after a delay, stamping a new version under the consumer lock; opening
 * checks the version before and after taking that lock. A dropped buffer or view returns its
 * mapping to its pool for the next use. Each pool guards its table with a mutex and a poison flag.
 */
#include "ostrel/shared_pool/pool.hpp"

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <exception>
#include <random>
#include <thread>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::shared_pool {

namespace {

constexpr std::string_view kProducerPool = "ostrel_shared_pool::producer::pool";
constexpr std::string_view kProducerBuffer = "ostrel_shared_pool::producer::buffer";
constexpr std::string_view kConsumerPool = "ostrel_shared_pool::consumer::pool";
constexpr std::string_view kConsumerView = "ostrel_shared_pool::consumer::view";
constexpr std::string_view kPoison = "poisoned lock: another task failed inside";
// A released consumer mapping stays cached for this long before shared_pool_consumer_release_idle
// may close it.
constexpr uint64_t kIdleMs = 1000;

using TimePoint = std::chrono::steady_clock::time_point;

// Marks a pool's mutex poisoned when an exception leaves the section that holds it, so that
// later users get an error instead of a half-updated pool.
class PoisonOnUnwind {
 public:
  // The count at entry is kept because this can be built in a destructor that already runs during
  // unwinding; only an exception started after this point raises the count above it.
  explicit PoisonOnUnwind(bool& poisoned) : poisoned_(poisoned), uncaught_(std::uncaught_exceptions()) {}
  ~PoisonOnUnwind() {
    if (std::uncaught_exceptions() > uncaught_) poisoned_ = true;
  }

 private:
  bool& poisoned_;
  int uncaught_;
};

// An empty clock means steady_clock; a caller's own clock drives the reuse delay and the idle time
// instead.
Clock or_steady(Clock clock) {
  if (clock) return clock;
  return [] { return std::chrono::steady_clock::now(); };
}

std::unexpected<SharedPoolError> fail(std::string message) { return std::unexpected(SharedPoolError{std::move(message)}); }

// Whole milliseconds from `then` to `now`; zero when `then` lies after `now`.
uint64_t elapsed_ms(TimePoint then, TimePoint now) {
  // The result is unsigned, so a negative difference would become a huge one: -1 ms would read as
  // 2^64 - 1 and make every delay look expired.
  if (then >= now) return 0;
  return uint64_t(std::chrono::duration_cast<std::chrono::milliseconds>(now - then).count());
}

// The version sits in the first 4 bytes, in the machine's byte order, so the mapping must be at
// least 4 bytes long. memcpy avoids reading the raw bytes through a uint32_t pointer.
uint32_t read_version(const SharedMemory& m) {
  uint32_t v;
  std::memcpy(&v, m.base(), 4);
  return v;
}

void write_version(SharedMemory& m, uint32_t v) { std::memcpy(m.base(), &v, 4); }

// Producer and consumer both get the lock name from consumer_lock_name, so they contend for the
// same lock without exchanging anything but the reference.
Result<std::shared_ptr<named_lock::NamedLock>> consumer_lock_create(const SharedBufferRef& ref, bool multithreaded) {
  auto lock = named_lock::named_lock_create(consumer_lock_name(ref), multithreaded);
  if (!lock) return fail(lock.error().text());
  return std::move(*lock);
}

// Refuses a size of 0 or one too large for a buffer (size + 4 must not wrap).
Result<void> check_size(uint64_t size) {
  if (size == 0) return fail("Size must be greater than 0");
  if (size >= kMaxBufferSize) {
    return fail("Size must be less than " + std::to_string(kMaxBufferSize) + ", got " + std::to_string(size));
  }
  return {};
}

// Creates the buffer's mapping of size + 4 bytes. The name must be new: an object that already
// has it belongs to someone else (another producer, or a name planted under ours), and writing
// frames into it would show them in another process's buffers.
Result<SharedMemory> shared_pool_create_mapping(const std::string& name, uint64_t size) {
  // Checked before the addition below, which reserves the 4 extra bytes for the version.
  if (auto ok = check_size(size); !ok) return std::unexpected(ok.error());
  auto created = shared_memory_create(name, size_t(size) + 4);
  if (!created) return fail(created.error().text() + ": " + name);
  return std::move(*created);
}

// "<pid>-<8 hex digits>": the pid keeps producers of distinct processes apart, the random part
// producers of one process and a pid that the system gave out again.
std::string new_producer_id() {
  // One engine per thread, so drawing a number needs no lock.
  thread_local std::mt19937 rng(std::random_device{}());
  static constexpr char kHex[] = "0123456789abcdef";
  uint32_t r = uint32_t(rng());
  std::string id = std::to_string(::getpid()) + "-";
  // Takes the lowest 4 bits first, so the digits come out reversed: r = 0x1234abcd appends
  // "dcba4321". Digits and '-' are all that check_producer_name accepts from this format, so the
  // id passes it.
  for (int i = 0; i < 8; ++i, r >>= 4) id += kHex[r & 0xF];
  return id;
}

}  // namespace

SharedPoolConfig shared_pool_config_default() { return SharedPoolConfig{}; }

// Leaves the producer part empty; the allocator fills it in afterwards. '_' is refused because
// buffer_name separates its fields with it, and '/' because the scope ends up in an object name
// and a file path.
Result<SharedBufferRef> shared_buffer_ref_new(std::string scope, uint64_t size, uint64_t index, uint32_t version) {
  if (scope.find(':') != std::string::npos) return fail("Scope cannot contain ':'");
  if (scope.find('_') != std::string::npos) return fail("Scope cannot contain '_'");
  if (scope.find('/') != std::string::npos) return fail("Scope cannot contain '/'");
  return SharedBufferRef{std::move(scope), size, index, version};
}

// The allowed characters exclude '_' and '/', so a producer name can neither shift the fields of
// buffer_name nor add a path component.
Result<void> check_producer_name(std::string_view producer) {
  if (producer.empty()) return fail("Shared buffer reference names no producer");
  if (producer.size() > 64) return fail("Producer name is longer than 64 characters");
  for (char c : producer) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!ok) return fail("Producer name may hold only letters, digits and '-'");
  }
  return {};
}

// Stricter than shared_pool_consumer_open, which also takes a reference with an empty producer.
Result<void> shared_buffer_ref_check(const SharedBufferRef& ref) {
  if (auto scope = shared_buffer_ref_new(ref.scope, ref.size, ref.index, ref.version); !scope) {
    return std::unexpected(scope.error());
  }
  return check_producer_name(ref.producer);
}

// Scope "capture-7", producer "123-0a1b2c3d", size 4096 and index 2 give
// "capture-7_123-0a1b2c3d_4096_2"; without a producer it is "capture-7_4096_2". The version is
// left out on purpose of reuse: a slot keeps its object and its lock name while its version
// changes.
std::string buffer_name(const SharedBufferRef& ref) {
  const std::string tail = std::to_string(ref.size) + "_" + std::to_string(ref.index);
  if (ref.producer.empty()) return ref.scope + "_" + tail;
  return ref.scope + "_" + ref.producer + "_" + tail;
}

// shared_pool_remove_stale looks for this same lead when it deletes lock files, so the two must
// change together.
std::string consumer_lock_name(const SharedBufferRef& ref) { return "ostrel-shm-" + buffer_name(ref); }

// ---- producer ---------------------------------------------------------------------------------

SharedPoolProducer::SharedPoolProducer(SharedPoolConfig config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)), id_(new_producer_id()) {}

std::shared_ptr<SharedPoolProducer> shared_pool_producer_new(SharedPoolConfig config, Clock clock) {
  return std::make_shared<SharedPoolProducer>(std::move(config), or_steady(std::move(clock)));
}

// Counts free and used slots alike. It uses find, so asking about an unknown size adds no list.
size_t SharedPoolProducer::slot_count(uint64_t size) {
  std::lock_guard lock(mutex_);
  auto it = slots_.find(size);
  return it == slots_.end() ? 0 : it->second.size();
}

// Tries the slots of exactly this size in index order and makes a new one when none can be reused.
// The returned buffer owns the mapping; the slot gets it back through free when the buffer is
// dropped.
Result<SharedBuffer> shared_pool_allocate(const std::shared_ptr<SharedPoolProducer>& producer, uint64_t size) {
  SharedPoolProducer& p = *producer;
  std::lock_guard lock(p.mutex_);
  if (p.poisoned_) return fail("Failed to lock shared pool for allocate operation: " + std::string(kPoison));
  PoisonOnUnwind poison(p.poisoned_);
  // Before the slot list: a refused size leaves no trace.
  if (size >= kMaxBufferSize) return std::unexpected(check_size(size).error());
  auto& list = p.slots_[size];
  // Read once, so all slots are judged against the same moment.
  const TimePoint now = p.clock_();

  for (size_t index = 0; index < list.size(); ++index) {
    SharedPoolSlot& slot = list[index];
    if (slot.in_use) continue;
    // The delay runs from the hand-out, not from the free, and leaves a consumer time to open the
    // reference it was sent. With a delay of 500 ms, a slot handed out 499 ms ago is skipped and
    // one handed out 500 ms ago qualifies.
    if (elapsed_ms(slot.handed_out_at, now) < p.config_.reuse_delay_ms) continue;
    auto tried = named_lock::named_lock_try_lock(slot.consumer_lock);
    if (!tried) {
      // A consumer still has a view of this slot, so the search moves on; any other lock error
      // ends the whole allocation.
      if (tried.error().kind == named_lock::NamedLockErrorKind::WouldBlock) continue;
      return fail("Failed to check consumer lock status: " + tried.error().text());
    }
    // Kept in an optional so that the lock can be released early, right after the new version is
    // written.
    std::optional<named_lock::NamedLockGuard> held(std::move(*tried));
    if (!slot.mapping) return fail("Shared memory not found for buffer index " + std::to_string(index));
    SharedMemory mapping = std::move(*slot.mapping);
    slot.mapping.reset();
    // The object keeps its name across reuse, so the version is what tells the new contents from
    // the old.
    const uint32_t version = slot.version + 1;  // wraps from the largest value to 0
    // Stamped while the consumer lock is held: a consumer that takes the lock afterwards sees
    // the new version and refuses its stale reference.
    write_version(mapping, version);
    held.reset();
    auto ref = shared_buffer_ref_new(p.config_.scope, size, index, version);
    if (!ref) return std::unexpected(ref.error());  // the mapping closes; the slot keeps none
    ref->producer = p.id_;
    // The slot is marked as handed out only once nothing can fail any more.
    slot.in_use = true;
    slot.handed_out_at = now;
    slot.version = version;
    return SharedBuffer(std::move(*ref), std::move(mapping), producer);
  }

  // The index is the slot's position in the list, and free finds the slot by it, so slots must not
  // be removed or reordered.
  const uint64_t index = list.size();
  thread_local std::mt19937 rng(std::random_device{}());
  // A random start makes it unlikely that a reference to an earlier object of the same name
  // matches this one.
  const uint32_t version = uint32_t(rng());
  auto ref = shared_buffer_ref_new(p.config_.scope, size, index, version);
  if (!ref) return std::unexpected(ref.error());
  ref->producer = p.id_;
  const std::string name = buffer_name(*ref);
  auto mapping = shared_pool_create_mapping(name, size);
  if (!mapping) return std::unexpected(mapping.error());
  // Stamped before the reference leaves this function, so whoever receives it finds a matching
  // version.
  write_version(*mapping, version);
  auto consumer_lock = consumer_lock_create(*ref, false);
  if (!consumer_lock) {
    shared_memory_unlink(name);  // no slot will remember the name
    return std::unexpected(consumer_lock.error());
  }
  // Added last, so a failure above leaves no slot behind. The slot starts without a mapping
  // because the returned buffer carries it.
  list.push_back(SharedPoolSlot{std::nullopt, now, std::move(*consumer_lock), version, true, name});
  return SharedBuffer(std::move(*ref), std::move(*mapping), producer);
}

// The caller must hold mutex_, as SharedBuffer::drop does. The mapping is taken by value, so it is
// closed if an error is returned. The version stays as it is: until the slot is reused, a consumer
// can still open the reference.
Result<void> SharedPoolProducer::free(const SharedBufferRef& ref, SharedMemory mapping) {
  auto it = slots_.find(ref.size);
  if (it == slots_.end()) return fail("No entry for buffer size " + std::to_string(ref.size));
  if (ref.index >= it->second.size()) {
    return fail("Buffer index out of bounds: " + std::to_string(ref.index) + " >= " + std::to_string(it->second.size()));
  }
  SharedPoolSlot& slot = it->second[ref.index];
  slot.in_use = false;
  slot.mapping = std::move(mapping);
  log::trace(kProducerPool, "freed up memory for buffer {}", buffer_name(ref));
  return {};
}

// Takes no lock: a SharedBuffer holds a shared_ptr to its producer, so the buffers have already
// given their mappings back when this runs.
SharedPoolProducer::~SharedPoolProducer() {
  if (config_.wait_on_drop) {
    const TimePoint now = clock_();
    uint64_t remaining = 0;
    for (auto& [size, list] : slots_) {
      for (auto& slot : list) {
        const uint64_t elapsed = elapsed_ms(slot.handed_out_at, now);
        // Waits for the slot with the most time left, as a name can no longer be opened once it is
        // unlinked. With a delay of 500 ms and slots handed out 200 and 450 ms ago, 300 and 50 ms
        // remain, and the sleep is 300 ms.
        if (elapsed < config_.reuse_delay_ms) remaining = std::max<uint64_t>(remaining, uint64_t(config_.reuse_delay_ms - elapsed));
      }
    }
    if (remaining > 0) {
      log::info(kProducerPool, "Delaying shared memory drop for {} ms", remaining);
      std::this_thread::sleep_for(std::chrono::milliseconds(remaining));
    }
  }
  for (auto& [size, list] : slots_) {
    for (auto& slot : list) {
      slot.consumer_lock.reset();
      slot.mapping.reset();
      // POSIX names outlive their mappings: the producer that made them removes them.
      shared_memory_unlink(slot.name);
    }
  }
}

SharedBuffer& SharedBuffer::operator=(SharedBuffer&& other) noexcept {
  if (this != &other) {
    // The buffer held so far goes back to its own pool before its fields are overwritten.
    drop();
    ref_ = std::move(other.ref_);
    memory_ = std::move(other.memory_);
    producer_ = std::move(other.producer_);
  }
  return *this;
}

SharedBuffer::~SharedBuffer() { drop(); }

void SharedBuffer::drop() {
  // Moving from a buffer empties its producer_ pointer, so dropping the moved-from object ends
  // here and frees nothing twice.
  if (!producer_ || !memory_) {
    producer_.reset();
    return;
  }
  SharedMemory mapping = std::move(*memory_);
  memory_.reset();
  {
    std::lock_guard lock(producer_->mutex_);
    PoisonOnUnwind poison(producer_->poisoned_);
    // With a poisoned pool the slot is left alone, and the local mapping closes at the end of this
    // function.
    if (producer_->poisoned_) {
      log::error(kProducerBuffer, "Failed to lock shared pool for free operation: {}", kPoison);
    } else if (auto freed = producer_->free(ref_, std::move(mapping)); !freed) {
      log::error(kProducerBuffer, "Failed to free shared buffer: {}", freed.error().message);
    }
  }
  // Outside the locked block, because this may be the last reference: destroying the producer also
  // destroys the mutex, which must be unlocked by then.
  producer_.reset();
}

// ---- consumer ---------------------------------------------------------------------------------

std::shared_ptr<SharedPoolConsumer> shared_pool_consumer_new(Clock clock) {
  return std::make_shared<SharedPoolConsumer>(or_steady(std::move(clock)));
}

// False while a view is open, since the view takes the mapping out of the cache.
bool SharedPoolConsumer::has_cached_mapping(const SharedBufferRef& ref) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({ref.scope, ref.producer, ref.size, ref.index});
  return it != entries_.end() && it->second.cached.has_value();
}

// Has three outcomes: a view, an error, or an empty optional when the buffer cannot be opened by
// name or holds another version. The last is the ordinary result of a consumer that comes too
// late.
Result<std::optional<SharedBufferView>> shared_pool_consumer_open(const std::shared_ptr<SharedPoolConsumer>& consumer,
                                                                  const SharedBufferRef& ref) {
  SharedPoolConsumer& c = *consumer;
  std::lock_guard lock(c.mutex_);
  if (c.poisoned_) return fail("Failed to lock shared pool for allocate operation: " + std::string(kPoison));
  PoisonOnUnwind poison(c.poisoned_);
  // Refused early so that size + 4 cannot wrap further down.
  if (ref.size >= kMaxBufferSize) return std::unexpected(check_size(ref.size).error());
  // The scope and the producer become part of an object name and of a lock file's path.
  if (auto scope = shared_buffer_ref_new(ref.scope, ref.size, ref.index, ref.version); !scope) {
    return std::unexpected(scope.error());
  }
  if (!ref.producer.empty()) {
    if (auto producer = check_producer_name(ref.producer); !producer) return std::unexpected(producer.error());
  }
  const std::string name = buffer_name(ref);
  const SharedPoolConsumer::Key key{ref.scope, ref.producer, ref.size, ref.index};
  auto it = c.entries_.find(key);
  // One view per buffer and consumer at a time: the entry has room for a single cached mapping,
  // and the open view has taken it.
  if (it != c.entries_.end() && it->second.in_use) return fail("Buffer " + name + " is already in use");

  auto open_by_name = [&]() -> std::optional<SharedMemory> {
    auto opened = shared_memory_open(name, size_t(ref.size) + 4);
    if (!opened) {
      log::warn(kConsumerPool, "Failed to open shared memory: {}", opened.error().text());
      return std::nullopt;
    }
    // An object smaller than the buffer (its creator has not sized it yet) counts as gone.
    if (opened->size() < size_t(ref.size) + 4) {
      log::warn(kConsumerPool, "Failed to open shared memory: {}",
                SharedMemoryError{SharedMemoryError::Kind::OpenFailed, uint32_t(EINVAL), {}}.text());
      return std::nullopt;
    }
    return std::move(*opened);
  };

  std::optional<SharedMemory> mapping;
  if (it != c.entries_.end() && it->second.cached) {
    // Moved out of the cache, so any early return below closes it and the next open goes by name
    // again.
    mapping = std::move(*it->second.cached);
    it->second.cached.reset();
    // The cache may map an object whose name was unlinked and made again (a reference without
    // producer part, from a writer that reused names): look the name up again before calling
    // it stale.
    if (read_version(*mapping) != ref.version) {
      mapping.reset();
      mapping = open_by_name();
      if (!mapping) return std::optional<SharedBufferView>();
    }
  } else {
    // Needed only here: an entry is created after a successful open, so a cached mapping never has
    // size 0.
    if (ref.size == 0) return fail("Size must be greater than 0");
    mapping = open_by_name();
    if (!mapping) return std::optional<SharedBufferView>();
  }
  // Rejects a stale reference before any lock is created.
  if (read_version(*mapping) != ref.version) return std::optional<SharedBufferView>();

  if (c.before_lock_for_test) c.before_lock_for_test();
  auto consumer_lock = consumer_lock_create(ref, true);
  if (!consumer_lock) return std::unexpected(consumer_lock.error());
  // Does not wait for the lock. The guard moves into the view and keeps the producer from reusing
  // the slot while the view lives.
  auto guard = named_lock::named_lock_try_lock(*consumer_lock);
  if (!guard) {
    if (guard.error().kind == named_lock::NamedLockErrorKind::WouldBlock) {
      return fail("Consumer lock is already held by another process");
    }
    return fail("Failed to acquire consumer lock: " + guard.error().text());
  }
  // Checked again under the lock: the producer stamps a reused slot only while it holds this
  // lock, so a version that still matches now cannot change until the view is given up.
  if (read_version(*mapping) != ref.version) return std::optional<SharedBufferView>();

  // The iterator from the first lookup is still good, as the mutex has been held and the map has
  // not changed since.
  if (it == c.entries_.end()) it = c.entries_.emplace(key, SharedPoolEntry{}).first;
  it->second.in_use = true;
  return std::optional<SharedBufferView>(
      SharedBufferView(ref, std::move(*mapping), std::move(*guard), consumer));
}

SharedBufferView& SharedBufferView::operator=(SharedBufferView&& other) noexcept {
  if (this != &other) {
    drop();
    ref_ = std::move(other.ref_);
    memory_ = std::move(other.memory_);
    guard_ = std::move(other.guard_);
    consumer_ = std::move(other.consumer_);
  }
  return *this;
}

SharedBufferView::~SharedBufferView() { drop(); }

// Puts the mapping back into the consumer's cache, then lets go of the consumer lock. The producer
// may restamp the memory after that; the next open notices by comparing versions.
void SharedBufferView::drop() {
  if (!consumer_ || !memory_) {
    guard_.reset();
    consumer_.reset();
    return;
  }
  SharedMemory mapping = std::move(*memory_);
  memory_.reset();
  {
    std::lock_guard lock(consumer_->mutex_);
    PoisonOnUnwind poison(consumer_->poisoned_);
    if (consumer_->poisoned_) {
      log::warn(kConsumerView, "Failed to lock shared pool for drop operation: {}", kPoison);
    } else {
      auto it = consumer_->entries_.find({ref_.scope, ref_.producer, ref_.size, ref_.index});
      // A view exists only after its entry was made, and entries are not erased, so a missing one
      // means broken state.
      if (it == consumer_->entries_.end()) ostrel::fatal("Entry not found");
      it->second.in_use = false;
      it->second.cached = std::move(mapping);
      it->second.released_at = consumer_->clock_();
    }
  }
  guard_.reset();  // after the consumer mutex
  // May destroy the consumer together with its mutex, so it has to follow the locked block.
  consumer_.reset();
}

// Closes cached mappings only when called; nothing here runs it on a timer. The entries themselves
// stay, and a later open maps the buffer by name again.
Result<void> shared_pool_consumer_release_idle(const std::shared_ptr<SharedPoolConsumer>& consumer) {
  SharedPoolConsumer& c = *consumer;
  std::lock_guard lock(c.mutex_);
  if (c.poisoned_) return fail("Failed to lock shared pool for allocate operation: " + std::string(kPoison));
  PoisonOnUnwind poison(c.poisoned_);
  const TimePoint now = c.clock_();
  for (auto& [key, entry] : c.entries_) {
    if (entry.in_use || !entry.released_at) continue;
    // Strictly more than the limit: after 1000 ms the mapping stays, after 1001 ms it is closed.
    if (elapsed_ms(*entry.released_at, now) > kIdleMs) entry.cached.reset();
  }
  return {};
}

// ---- clean-up of crashed runs -------------------------------------------------------------------

size_t shared_pool_remove_stale(std::string_view scope_word) {
  std::vector<std::string> prefixes;
  for (std::string_view service : {"capture-", "playback-", "player-"}) {
    // The closing '_' ends the scope, which cannot contain one itself: the word "42" matches
    // "capture-42_..." but not "capture-421_...".
    prefixes.push_back(std::string(service) + std::string(scope_word) + "_");
  }
  auto matches = [&](std::string_view name, std::string_view lead) {
    if (!name.starts_with(lead)) return false;
    name.remove_prefix(lead.size());
    for (const auto& p : prefixes)
      if (name.starts_with(p)) return true;
    return false;
  };
  size_t removed = 0;
  auto sweep = [&](const std::string& dir, std::string_view lead, bool shm) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    // Names are collected first and removed after the directory is closed, since deleting entries
    // during readdir leaves it open which ones are still returned.
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
      if (matches(e->d_name, lead)) names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const auto& n : names) {
      // shm_unlink wants the object name with a leading "/", which the directory listing lacks;
      // lock files go by their full path. A name that cannot be removed is just not counted.
      int rc = shm ? ::shm_unlink(("/" + n).c_str()) : ::unlink((dir + "/" + n).c_str());
      if (rc == 0) ++removed;
    }
  };
  sweep("/dev/shm", kSharedMemoryPrefix, true);
  // Without a lock directory only the shared-memory objects are swept.
  if (auto locks = named_lock::named_lock_dir()) sweep(locks->string(), "ostrel-shm-", false);
  return removed;
}

}  // namespace ostrel::shared_pool
