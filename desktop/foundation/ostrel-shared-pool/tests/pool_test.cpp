#include "ostrel/shared_pool/pool.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::shared_pool {
namespace {

using namespace std::chrono_literals;
using TimePoint = std::chrono::steady_clock::time_point;

// A clock the test moves by hand.
struct FakeClock {
  std::shared_ptr<std::atomic<int64_t>> ms = std::make_shared<std::atomic<int64_t>>(1000000);
  Clock clock() const {
    return [ms = ms] { return TimePoint(std::chrono::milliseconds(ms->load())); };
  }
  void advance(int64_t by) { *ms += by; }
};

// A unique scope per test (shared memory names are machine-wide) and a private lock folder.
class Pool : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    scope_ = "test-" + std::to_string(::getpid()) + "-" + root_.filename().string().substr(12);
  }

  std::shared_ptr<SharedPoolProducer> producer(uint64_t delay_ms = 1000) {
    SharedPoolConfig config;
    config.scope = scope_;
    config.reuse_delay_ms = delay_ms;
    return shared_pool_producer_new(config, clock_.clock());
  }
  bool shm_exists(const SharedBufferRef& ref) {
    return std::filesystem::exists("/dev/shm/ostrel-shared-pool-" + buffer_name(ref));
  }

  test_support::TempDir dir_{"ostrel-pool"};
  std::filesystem::path root_ = dir_.path();
  std::string scope_;
  FakeClock clock_;
};

TEST(SharedBufferRef, ScopeRulesAndJson) {
  EXPECT_EQ(shared_buffer_ref_new("a:b_c", 1, 0, 0).error().message, "Scope cannot contain ':'");
  EXPECT_EQ(shared_buffer_ref_new("a_b", 1, 0, 0).error().message, "Scope cannot contain '_'");
  EXPECT_EQ(shared_buffer_ref_new("a/b", 1, 0, 0).error().message, "Scope cannot contain '/'");
  EXPECT_TRUE(shared_buffer_ref_new("", 1, 0, 0));

  SharedBufferRef ref{"capture-prod", 3110400, 2, 4294967295u};
  const std::string text = json::to_text(ref);
  EXPECT_EQ(text, R"({"scope":"capture-prod","size":3110400,"index":2,"version":4294967295})");
  EXPECT_EQ(*json::from_text<SharedBufferRef>(text), ref);
  EXPECT_EQ(*json::from_text<SharedBufferRef>(R"(["capture-prod",3110400,2,4294967295])"), ref);
  EXPECT_TRUE(json::from_text<SharedBufferRef>(R"({"x":1,"scope":"s","size":1,"index":0,"version":0})"));
  EXPECT_EQ(json::from_text<SharedBufferRef>(R"({"scope":"s","size":1,"index":0})").error().message,
            "missing field `version`");
  EXPECT_EQ(json::from_text<SharedBufferRef>(R"(["s",1])").error().message,
            "invalid length 2, expected struct SharedBufferRef with 4 elements");
  EXPECT_FALSE(json::from_text<SharedBufferRef>(R"({"scope":"s","scope":"t","size":1,"index":0,"version":0})"));

  // The producer follows the four others; a reference without one keeps the four-key form.
  SharedBufferRef named{"capture-prod", 3110400, 2, 7, "4242-0a1b2c3d"};
  const std::string named_text = json::to_text(named);
  EXPECT_EQ(named_text, R"({"scope":"capture-prod","size":3110400,"index":2,"version":7,"producer":"4242-0a1b2c3d"})");
  EXPECT_EQ(*json::from_text<SharedBufferRef>(named_text), named);
  EXPECT_EQ(*json::from_text<SharedBufferRef>(R"(["capture-prod",3110400,2,7,"4242-0a1b2c3d"])"), named);
  EXPECT_EQ(buffer_name(named), "capture-prod_4242-0a1b2c3d_3110400_2");
  EXPECT_EQ(consumer_lock_name(named), "ostrel-shm-capture-prod_4242-0a1b2c3d_3110400_2");
  EXPECT_EQ(buffer_name(ref), "capture-prod_3110400_2");

  struct Row {
    std::string producer;
    std::string error;  // empty: accepted
  };
  const Row rows[] = {
      {"4242-0a1b2c3d", ""},
      {"", "Shared buffer reference names no producer"},
      {"a/b", "Producer name may hold only letters, digits and '-'"},
      {"a_b", "Producer name may hold only letters, digits and '-'"},
      {"..", "Producer name may hold only letters, digits and '-'"},
      {std::string(65, 'a'), "Producer name is longer than 64 characters"},
  };
  for (const auto& r : rows) {
    auto checked = check_producer_name(r.producer);
    EXPECT_EQ(checked ? std::string() : checked.error().message, r.error) << r.producer;
  }
  EXPECT_EQ(shared_buffer_ref_check({"a_b", 1, 0, 0, "1-a"}).error().message, "Scope cannot contain '_'");
  EXPECT_EQ(shared_buffer_ref_check(ref).error().message, "Shared buffer reference names no producer");
  EXPECT_TRUE(shared_buffer_ref_check(named));
}

TEST_F(Pool, AllocationErrorsCreateNothing) {
  auto p = producer();
  EXPECT_EQ(shared_pool_allocate(p, 0).error().message, "Size must be greater than 0");
  EXPECT_EQ(p->slot_count(0), 0u);
  SharedPoolConfig bad;
  bad.scope = "a:b_c";
  auto q = shared_pool_producer_new(bad, clock_.clock());
  EXPECT_EQ(shared_pool_allocate(q, 8).error().message, "Scope cannot contain ':'");
  EXPECT_EQ(q->slot_count(8), 0u);
}

// Sizes near the top of the range made size + 4 wrap: a planted object under the name of such a
// buffer then passed the "holds fewer bytes" check, and its view spanned the address space.
TEST_F(Pool, SizesFromTheLimitUpAreRefusedOnBothSides) {
  const uint64_t wraps = UINT64_MAX - 3;  // + 4 gives 0
  const std::string limit_text = "Size must be less than 536870912, got ";
  for (uint64_t size : {wraps, UINT64_MAX, kMaxBufferSize}) {
    SharedBufferRef planted_ref{scope_, size, 0, 7};
    auto planted = shared_memory_create(buffer_name(planted_ref), 64);
    ASSERT_TRUE(planted);
    std::memcpy(planted->base(), &planted_ref.version, 4);

    auto p = producer();
    auto allocated = shared_pool_allocate(p, size);
    ASSERT_FALSE(allocated) << size;
    EXPECT_EQ(allocated.error().message, limit_text + std::to_string(size));
    EXPECT_EQ(p->slot_count(size), 0u);

    // The reference as it arrives inside a packet.
    auto forged = json::from_text<SharedBufferRef>(R"({"scope":")" + scope_ + R"(","size":)" + std::to_string(size) +
                                                   R"(,"index":0,"version":7})");
    ASSERT_TRUE(forged);
    auto consumer = shared_pool_consumer_new(clock_.clock());
    auto opened = shared_pool_consumer_open(consumer, *forged);
    ASSERT_FALSE(opened) << size;
    EXPECT_EQ(opened.error().message, limit_text + std::to_string(size));
    EXPECT_FALSE(consumer->has_cached_mapping(*forged));
    shared_memory_unlink(buffer_name(planted_ref));
  }
  // Just below the limit the size is accepted (the planted object is too small: gone).
  SharedBufferRef below{scope_, kMaxBufferSize - 1, 0, 7};
  auto planted = shared_memory_create(buffer_name(below), 64);
  ASSERT_TRUE(planted);
  std::memcpy(planted->base(), &below.version, 4);
  auto opened = shared_pool_consumer_open(shared_pool_consumer_new(clock_.clock()), below);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->has_value());
  shared_memory_unlink(buffer_name(below));
}

TEST_F(Pool, ReuseDelayCountsFromTheHandOut) {
  auto p = producer();
  auto a = shared_pool_allocate(p, 100);
  ASSERT_TRUE(a) << a.error().message;
  const SharedBufferRef first = a->ref();
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(a->len(), 100u);
  { SharedBuffer gone = std::move(*a); }
  // Given back, but still inside the delay: a new slot.
  clock_.advance(999);
  auto b = shared_pool_allocate(p, 100);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ref().index, 1u);
  clock_.advance(1);
  auto c = shared_pool_allocate(p, 100);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ref().index, 0u);
  EXPECT_EQ(c->ref().version, first.version + 1);
  // Other sizes have their own slots.
  auto d = shared_pool_allocate(p, 200);
  EXPECT_EQ(d->ref().index, 0u);
  EXPECT_EQ(p->slot_count(100), 2u);
}

// A name that exists already (left by someone else, or planted under this producer's name) is
// refused, never opened: frames written into it would land in another process's buffer.
TEST_F(Pool, ANameThatExistsIsRefusedNotOpened) {
  auto p = producer();
  const SharedBufferRef taken{scope_, 64, 0, 0, p->id()};
  auto planted = shared_memory_create(buffer_name(taken), 68);
  ASSERT_TRUE(planted);
  std::memset(planted->base(), 5, 68);
  auto allocated = shared_pool_allocate(p, 64);
  ASSERT_FALSE(allocated);
  EXPECT_EQ(allocated.error().message, "Shared memory mapping already exists: " + buffer_name(taken));
  EXPECT_EQ(p->slot_count(64), 0u);
  EXPECT_TRUE(std::all_of(planted->base(), planted->base() + 68, [](uint8_t b) { return b == 5; }));
  shared_memory_unlink(buffer_name(taken));
}

TEST_F(Pool, WaitOnDropWaitsOutTheReuseDelay) {
  log::Capture capture;
  SharedPoolConfig config;
  config.scope = scope_;
  config.reuse_delay_ms = 40;
  config.wait_on_drop = true;
  auto p = shared_pool_producer_new(config, clock_.clock());
  ASSERT_TRUE(shared_pool_allocate(p, 8));
  clock_.advance(15);
  p.reset();
  EXPECT_TRUE(capture.contains(log::Level::Info, "Delaying shared memory drop for 25 ms"));
}

TEST_F(Pool, ConsumerInTheSameProcess) {
  auto p = producer(0);
  auto consumer = shared_pool_consumer_new(clock_.clock());
  auto buffer = shared_pool_allocate(p, 16);
  ASSERT_TRUE(buffer);
  for (size_t i = 0; i < 16; ++i) buffer->data_mut()[i] = uint8_t(i);
  const SharedBufferRef ref = buffer->ref();
  {
    auto view = shared_pool_consumer_open(consumer, ref);
    ASSERT_TRUE(view && *view) << (view ? "nothing" : view.error().message);
    EXPECT_EQ((*view)->data()[15], 15);
    auto again = shared_pool_consumer_open(consumer, ref);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message, "Buffer " + buffer_name(ref) + " is already in use");
    // A slot whose buffer is viewed is skipped even after its delay.
    { SharedBuffer gone = std::move(*buffer); }
    auto next = shared_pool_allocate(p, 16);
    ASSERT_TRUE(next);
    EXPECT_EQ(next->ref().index, 1u);
  }
  // Given up: the mapping stays cached and the next open within 1000 ms reuses it.
  EXPECT_TRUE(consumer->has_cached_mapping(ref));
  clock_.advance(1000);
  ASSERT_TRUE(shared_pool_consumer_release_idle(consumer));
  EXPECT_TRUE(consumer->has_cached_mapping(ref));
  clock_.advance(1);
  ASSERT_TRUE(shared_pool_consumer_release_idle(consumer));
  EXPECT_FALSE(consumer->has_cached_mapping(ref));
  // Now reused by the producer: the old reference is stale and leaves no cached mapping.
  auto reused = shared_pool_allocate(p, 16);
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->ref().index, 0u);
  auto stale = shared_pool_consumer_open(consumer, ref);
  ASSERT_TRUE(stale);
  EXPECT_FALSE(stale->has_value());
  EXPECT_FALSE(consumer->has_cached_mapping(ref));
  auto fresh = shared_pool_consumer_open(consumer, reused->ref());
  ASSERT_TRUE(fresh && *fresh);
}

// A restarted producer makes new objects under the names the consumer still has cached.
TEST_F(Pool, AConsumerFollowsARestartedProducer) {
  auto consumer = shared_pool_consumer_new(clock_.clock());
  SharedBufferRef old_ref;
  {
    auto p = producer();
    auto b = shared_pool_allocate(p, 16);
    ASSERT_TRUE(b);
    old_ref = b->ref();
    auto view = shared_pool_consumer_open(consumer, old_ref);
    ASSERT_TRUE(view && *view);
  }
  ASSERT_TRUE(consumer->has_cached_mapping(old_ref));
  auto p = producer();
  auto b = shared_pool_allocate(p, 16);
  ASSERT_TRUE(b);
  b->data_mut()[0] = 77;
  ASSERT_EQ(b->ref().index, old_ref.index);
  auto view = shared_pool_consumer_open(consumer, b->ref());
  ASSERT_TRUE(view);
  ASSERT_TRUE(view->has_value());
  EXPECT_EQ((*view)->data()[0], 77);
}

// The producer reuses a slot between the consumer's version check and its lock: the consumer
// must not hand out a view of a buffer that is being overwritten.
TEST_F(Pool, NoViewOfABufferBeingOverwritten) {
  auto p = producer(0);
  auto consumer = shared_pool_consumer_new(clock_.clock());
  auto first = shared_pool_allocate(p, 64);
  ASSERT_TRUE(first);
  const SharedBufferRef ref = first->ref();
  { SharedBuffer gone = std::move(*first); }

  std::optional<SharedBuffer> overwriting;
  consumer->before_lock_for_test = [&] {
    auto b = shared_pool_allocate(p, 64);
    ASSERT_TRUE(b);
    overwriting.emplace(std::move(*b));
  };
  auto view = shared_pool_consumer_open(consumer, ref);
  consumer->before_lock_for_test = nullptr;
  ASSERT_TRUE(overwriting);
  EXPECT_EQ(overwriting->ref().index, ref.index);
  EXPECT_EQ(overwriting->ref().version, ref.version + 1);
  ASSERT_TRUE(view);
  EXPECT_FALSE(view->has_value());
}

TEST_F(Pool, GoneBuffersAndStaleNames) {
  log::Capture capture;
  SharedBufferRef ref;
  {
    auto p = producer();
    auto b = shared_pool_allocate(p, 32);
    ASSERT_TRUE(b);
    ref = b->ref();
    EXPECT_TRUE(shm_exists(ref));
  }
  // The producer removed its names.
  EXPECT_FALSE(shm_exists(ref));
  auto consumer = shared_pool_consumer_new(clock_.clock());
  auto gone = shared_pool_consumer_open(consumer, ref);
  ASSERT_TRUE(gone);
  EXPECT_FALSE(gone->has_value());
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to open shared memory: Failed to open shared memory mapping 2"));

  // Names a crashed producer of this scope word left behind are removed at start-up.
  const std::string word = scope_;
  SharedBufferRef left{"capture-" + word, 10, 0, 0};
  SharedBufferRef other{"capture-x" + word, 10, 0, 0};
  auto m1 = shared_memory_create(buffer_name(left), 14);
  auto m2 = shared_memory_create(buffer_name(other), 14);
  ASSERT_TRUE(m1 && m2);
  auto lock = named_lock::named_lock_create(consumer_lock_name(left), false);
  ASSERT_TRUE(lock);
  EXPECT_EQ(shared_pool_remove_stale(word), 2u);
  EXPECT_FALSE(shm_exists(left));
  EXPECT_TRUE(shm_exists(other));
  shared_memory_unlink(buffer_name(other));
}

TEST(SharedMemory, CreateOpenAndSizes) {
  const std::string name = "test-shm-" + std::to_string(::getpid());
  auto created = shared_memory_create(name, 10);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->created());
  EXPECT_EQ(created->size(), 10u);
  EXPECT_EQ(created->name(), "/ostrel-shared-pool-" + name);
  EXPECT_EQ(shared_memory_create(name, 10).error().text(), "Shared memory mapping already exists");
  auto opened = shared_memory_open(name, 10);
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->created());
  EXPECT_EQ(opened->size(), 10u);
  created->base()[3] = 42;
  EXPECT_EQ(opened->base()[3], 42);
  shared_memory_unlink(name);
  auto missing = shared_memory_open(name, 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "Failed to open shared memory mapping 2");
}

TEST(SharedMemory, ObjectsOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the object to another user";
  const std::string name = "test-foreign-" + std::to_string(::getpid());
  const std::string os = "/ostrel-shared-pool-" + name;
  int fd = ::shm_open(os.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, 64), 0);
  ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
  ::close(fd);
  auto opened = shared_memory_open(name, 64);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().text(), "Failed to open shared memory mapping 13");
  ::shm_unlink(os.c_str());
}

// ---- across two processes -------------------------------------------------------------------

// A consumer in a child process, driven by lines: "open <json>" answers "view <byte0> <byte_last>",
// "none" or "error <text>"; "drop" gives the view up; "quit" exits. Forked before the parent
// makes any lock, so that the two processes share no lock file description.
class ConsumerProcess {
 public:
  ConsumerProcess() {
    int to[2], from[2];
    if (::pipe(to) != 0 || ::pipe(from) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(to[1]);
      ::close(from[0]);
      serve(to[0], from[1]);
      ::_exit(0);
    }
    ::close(to[0]);
    ::close(from[1]);
    in_ = ::fdopen(from[0], "r");
    out_ = to[1];
  }
  ~ConsumerProcess() {
    ask("quit");
    int status;
    ::waitpid(pid_, &status, 0);
    if (in_) std::fclose(in_);
    ::close(out_);
  }
  std::string ask(const std::string& line) {
    std::string l = line + "\n";
    if (::write(out_, l.data(), l.size()) != ssize_t(l.size())) return "write failed";
    if (line == "quit") return {};
    char buf[512];
    if (!std::fgets(buf, sizeof buf, in_)) return "no answer";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  std::string open(const SharedBufferRef& ref) { return ask("open " + json::to_text(ref)); }

 private:
  static void serve(int in_fd, int out_fd) {
    FILE* in = ::fdopen(in_fd, "r");
    auto consumer = shared_pool_consumer_new();
    std::optional<SharedBufferView> view;
    char buf[512];
    auto reply = [&](const std::string& s) {
      std::string l = s + "\n";
      (void)::write(out_fd, l.data(), l.size());
    };
    while (std::fgets(buf, sizeof buf, in)) {
      std::string line(buf);
      line.pop_back();
      if (line == "quit") return;
      if (line == "drop") {
        view.reset();
        reply("dropped");
        continue;
      }
      auto ref = json::from_text<SharedBufferRef>(line.substr(5));
      auto r = shared_pool_consumer_open(consumer, *ref);
      if (!r) {
        reply("error " + r.error().message);
      } else if (!*r) {
        reply("none");
      } else {
        view = std::move(**r);
        reply("view " + std::to_string(view->data().front()) + " " + std::to_string(view->data().back()));
      }
    }
  }

  pid_t pid_ = -1;
  FILE* in_ = nullptr;
  int out_ = -1;
};

TEST_F(Pool, AcrossTwoProcesses) {
  ConsumerProcess child;
  auto p = producer();
  auto a = shared_pool_allocate(p, 1920 * 1080 * 3 / 2);
  ASSERT_TRUE(a);
  std::memset(a->data_mut().data(), 7, a->len());
  a->data_mut()[a->len() - 1] = 9;
  const SharedBufferRef ref = a->ref();
  EXPECT_EQ(child.open(ref), "view 7 9");
  EXPECT_EQ(child.open(ref), "error Buffer " + buffer_name(ref) + " is already in use");
  { SharedBuffer gone = std::move(*a); }

  // Past the delay, but the other process still views slot 0: it is skipped.
  clock_.advance(1000);
  auto b = shared_pool_allocate(p, ref.size);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->ref().index, 1u);
  EXPECT_EQ(child.ask("drop"), "dropped");

  // Given up by the consumer: slot 0 is reused with the next version.
  auto c = shared_pool_allocate(p, ref.size);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ref().index, 0u);
  EXPECT_EQ(c->ref().version, ref.version + 1);
  std::memset(c->data_mut().data(), 1, c->len());
  EXPECT_EQ(child.open(ref), "none");  // stale
  EXPECT_EQ(child.open(c->ref()), "view 1 1");
  EXPECT_EQ(child.ask("drop"), "dropped");
}

// Two producers of one scope side by side (a service restarted while its predecessor still
// ends, a second instance, parallel tests): their buffers of one size and index are distinct
// objects, and every frame reads back as its own producer wrote it, here and in another process.
TEST_F(Pool, TwoProducersOfOneScopeNeverShareABuffer) {
  ConsumerProcess child;
  auto a = producer(0), b = producer(0);
  ASSERT_NE(a->id(), b->id());
  struct Written {
    SharedBuffer buffer;
    uint8_t fill;
  };
  std::vector<Written> written;
  for (uint8_t round = 0; round < 3; ++round) {
    for (auto& [p, fill] : {std::pair{a, uint8_t(10 + round)}, std::pair{b, uint8_t(20 + round)}}) {
      auto buffer = shared_pool_allocate(p, 4096);
      ASSERT_TRUE(buffer) << buffer.error().message;
      std::memset(buffer->data_mut().data(), fill, buffer->len());
      written.push_back({std::move(*buffer), fill});
    }
  }
  const SharedBufferRef& first_a = written[0].buffer.ref();
  const SharedBufferRef& first_b = written[1].buffer.ref();
  EXPECT_EQ(first_a.scope, first_b.scope);
  EXPECT_EQ(first_a.index, first_b.index);
  EXPECT_NE(buffer_name(first_a), buffer_name(first_b));

  auto consumer = shared_pool_consumer_new(clock_.clock());
  for (const auto& w : written) {
    const SharedBufferRef& ref = w.buffer.ref();
    auto view = shared_pool_consumer_open(consumer, ref);
    ASSERT_TRUE(view && *view) << buffer_name(ref);
    EXPECT_TRUE(std::ranges::all_of((*view)->data(), [&](uint8_t v) { return v == w.fill; })) << buffer_name(ref);
    view->reset();
    const std::string f = std::to_string(w.fill);
    EXPECT_EQ(child.open(ref), "view " + f + " " + f) << buffer_name(ref);
    EXPECT_EQ(child.ask("drop"), "dropped");
  }
}

}  // namespace
}  // namespace ostrel::shared_pool
