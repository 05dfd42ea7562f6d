// The cache actor on a real folder: its layout, the task result cache (round trip, missing and
// broken entries), the collection that trims the oldest entries first (a folder among them) and
// the sweep of other versions' folders ten seconds after start on the virtual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"

namespace ostrel::app::actors::cache {
namespace {

namespace fs = std::filesystem;
namespace t = ::ostrel::task;

void write_file(const fs::path& path, size_t bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << std::string(bytes, 'x');
}

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

class CacheFolderTest : public ::testing::Test {
 public:
  void SetUp() override {
    char pattern[] = "/tmp/ostrel-cache-XXXXXX";
    root = ::mkdtemp(pattern);
    auto made = async::Runtime::create({.worker_threads = 2});
    ASSERT_TRUE(made);
    runtime = std::move(*made);
  }
  void TearDown() override {
    stop.cancel();
    runtime->shutdown(std::chrono::seconds(10));
    fs::remove_all(root);
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return runtime->block_on(std::move(task));
  }

  fs::path root;
  async::CancellationToken stop;
  std::unique_ptr<async::Runtime> runtime;
};

// One entry of "tasks": its name, its size (a folder holds one file of that size), and its age
// rank (0 = newest).
struct GcEntrySpec {
  std::string name;
  size_t bytes;
  int age;
  bool folder = false;
};

struct GcCase {
  std::string label;
  std::vector<GcEntrySpec> entries;
  CacheGcLimits limits;
  std::set<std::string> kept;
  bool completed;  // GcCompleted sent
};

class CacheGcTest : public CacheFolderTest, public ::testing::WithParamInterface<GcCase> {};

TEST_P(CacheGcTest, TrimsTheOldestFirstToTheLimits) {
  const GcCase& c = GetParam();
  const fs::path version_dir = root / "0.21.3___prod";
  const fs::path tasks = version_dir / "tasks";
  fs::create_directories(tasks);
  const auto now = fs::file_time_type::clock::now();
  for (const auto& e : c.entries) {
    const fs::path path = tasks / e.name;
    if (e.folder) {
      write_file(path / "inner" / "part", e.bytes);
    } else {
      write_file(path, e.bytes);
    }
    fs::last_write_time(path, now - std::chrono::hours(e.age));
  }
  auto slot = std::make_shared<CacheDirSlot>(version_dir);
  GcLock lock;
  async::Channel<CacheActorRequest> channel(8);
  log::Capture capture;
  auto done = perform_cache_gc(slot, lock.blocking_lock(), channel.sender, c.limits);
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(names_in(tasks), c.kept);
  auto message = channel.receiver.try_recv();
  EXPECT_EQ(message.has_value(), c.completed);
  if (message) {
    EXPECT_EQ(*message, CacheActorRequest::GcCompleted);
  }
  EXPECT_EQ(capture.contains(log::Level::Info, "Removing old entries from cache"), c.completed);
  EXPECT_TRUE(lock.try_lock()) << "the lock is free again";
}

const uint64_t MB = 1048576;

INSTANTIATE_TEST_SUITE_P(
    Cases, CacheGcTest,
    ::testing::Values(
        // A folder, the oldest entry: removed with everything in it, and the next oldest file too.
        GcCase{"FolderAmongEntries",
               {{"a", 10, 0}, {"b", 10, 1}, {"c", 10, 2}, {"d", 10, 3}, {"dir", 10, 4, true}},
               {1024 * MB, 3},
               {"a", "b", "c"},
               true},
        // The folder counts with its contents: 3 MiB inside it puts the cache over 2 MiB.
        GcCase{"FolderContentsCountTowardsTheSize",
               {{"new", 100, 0}, {"dir", 3 * MB, 1, true}, {"old", 100, 2}},
               {2 * MB, 100},
               {"new"},
               true},
        // Exactly at both limits: nothing removed, no report.
        GcCase{"AtTheLimits", {{"a", MB, 0}, {"b", MB, 1}}, {2 * MB, 2}, {"a", "b"}, false},
        // One entry larger than the limit, the newest: everything older goes first, then it.
        GcCase{"NewestEntryTooLarge", {{"big", 3 * MB, 0}, {"x", 10, 1}, {"y", 10, 2}}, {2 * MB, 100}, {}, true}),
    [](const auto& info) { return info.param.label; });

TEST_F(CacheFolderTest, TheTaskCacheKeepsResultsAsTaggedFiles) {
  ::ostrel::tasks::register_task_kind_payloads();
  const fs::path version_dir = root / "0.21.3___prod";
  fs::create_directories(version_dir / "tasks");
  CacheActorHandle handle;
  async::Channel<CacheActorRequest> channel(8);
  handle.requests = RequestSender<CacheActorRequest>(kActorName, channel.sender);
  handle.version_cache_dir = std::make_shared<CacheDirSlot>(version_dir);
  auto cache = task_cache(handle);
  ASSERT_TRUE(cache);
  log::Capture capture;
  // Round trip, "type" first in the file.
  ::ostrel::tasks::ListFontsTaskResult fonts{{"Mono", "Sans"}};
  run(cache->put("h1", t::make_task_result(fonts)));
  std::ifstream in(version_dir / "tasks" / "h1");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, R"({"type":"ListFontsTaskResult","fonts":["Mono","Sans"]})");
  auto back = run(cache->get("h1"));
  ASSERT_TRUE(back && *back);
  const auto* value = (*back)->as_any().get<::ostrel::tasks::ListFontsTaskResult>();
  ASSERT_TRUE(value);
  EXPECT_EQ(value->fonts, fonts.fonts);
  // Missing: nothing, and no log line.
  EXPECT_FALSE(run(cache->get("missing")));
  EXPECT_TRUE(capture.records().empty());
  // Broken entries: logged, nothing returned, the file stays.
  for (const std::string body : {"{}", R"({"type":"ListFontsTaskResult","fonts":[]} x)"}) {
    std::ofstream(version_dir / "tasks" / "bad") << body;
    capture.clear();
    EXPECT_FALSE(run(cache->get("bad"))) << body;
    EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to deserialize task cache file: ")) << body;
    EXPECT_TRUE(fs::exists(version_dir / "tasks" / "bad"));
  }
  run(cache->remove("h1"));
  EXPECT_FALSE(fs::exists(version_dir / "tasks" / "h1"));
  capture.clear();
  run(cache->remove("h1"));
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to remove task cache file: "));
  // Without a folder every operation says so and does nothing.
  handle.version_cache_dir = std::make_shared<CacheDirSlot>();
  auto empty = task_cache(handle);
  capture.clear();
  EXPECT_FALSE(run(empty->get("h1")));
  run(empty->put("h1", t::make_task_result(fonts)));
  run(empty->remove("h1"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Unable to get cache entry, no cache directory set"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Unable to set cache entry, no cache directory set"));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Unable to remove cache entry, no cache directory set"));
}

TEST_F(CacheFolderTest, OtherVersionsFoldersAreSweptTenSecondsAfterStart) {
  for (const char* name : {"0.20.1___prod", "0.22.0___prod", "0.20.1___dev", "logs", "0.19.0___prod___extra"})
    fs::create_directories(root / name / "tasks");
  write_file(root / "0.18.0___prod", 3);  // a file named like a folder
  async::VirtualClock clock;
  std::promise<void> gc_done, sweep_done;
  CacheActorOptions options;
  options.cache_dir = [this]() -> folders::Result<fs::path> { return root; };
  options.version = "0.21.3";
  options.scope = scope::ExecutionScope::Prod;
  options.clock = clock;
  options.stop = stop;
  options.after_gc = [&] { gc_done.set_value(); };
  options.after_sweep = [&] { sweep_done.set_value(); };
  auto handle = spawn_cache_actor(runtime->executor(), store::StoreView{}, options);
  // The first tick comes at once: a collection runs right after the folders were made.
  gc_done.get_future().wait();
  EXPECT_TRUE(fs::is_directory(root / "0.21.3___prod" / "tasks"));
  {
    auto slot = handle.version_cache_dir->blocking_lock();
    ASSERT_TRUE(slot->has_value());
    EXPECT_EQ(**slot, root / "0.21.3___prod");
  }
  clock.advance(std::chrono::seconds(9));
  EXPECT_TRUE(fs::exists(root / "0.20.1___prod")) << "not before ten seconds";
  clock.advance(std::chrono::seconds(1));
  sweep_done.get_future().wait();
  EXPECT_EQ(names_in(root), (std::set<std::string>{"0.21.3___prod", "0.20.1___dev", "logs", "0.18.0___prod"}));
}

TEST_F(CacheFolderTest, AFolderThatCannotBeMadeLeavesTheSlotEmpty) {
  write_file(root / "blocker", 1);
  CacheActorOptions options;
  options.cache_dir = [this]() -> folders::Result<fs::path> { return root / "blocker"; };
  options.scope = scope::ExecutionScope::Dev;
  log::Capture capture;
  auto handle = spawn_cache_actor(runtime->executor(), store::StoreView{}, options);
  ASSERT_TRUE(capture.wait_for(log::Level::Error, "Failed to initialize cache actor: Failed to create version cache directory: "));
  auto slot = handle.version_cache_dir->blocking_lock();
  EXPECT_FALSE(slot->has_value());
}

// A stop ends the actor's loop before it starts a collection, whatever the draw looks at first:
// neither a RunGc queued before the loop first looks nor the first tick (due at once) starts one,
// and the entries a collection would delete stay. The rows are repeated, so that a loop that let
// a draw decide between the stop and its sources would be caught deleting files after the stop.
TEST_F(CacheFolderTest, AStopStartsNoCollection) {
  struct Row {
    const char* label;
    bool run_gc_queued;
  };
  const fs::path tasks = root / "0.21.3___prod" / "tasks";
  for (const Row row : {Row{"a RunGc queued", true}, Row{"only the first tick due", false}}) {
    SCOPED_TRACE(row.label);
    for (int round = 0; round < 16; ++round) {
      SCOPED_TRACE(round);
      for (const char* name : {"a", "b", "c"}) write_file(tasks / name, 10);
      auto made = async::Runtime::create({.worker_threads = 2});
      ASSERT_TRUE(made);
      auto actor_runtime = std::move(*made);
      async::VirtualClock clock;
      async::CancellationToken actor_stop;
      std::promise<void> open;
      std::shared_future<void> opened = open.get_future().share();
      std::atomic<int> collections{0};
      CacheActorOptions options;
      // The actor makes its folders first, on the blocking thread, which waits here until the
      // test has queued its work and stopped the actor: the loop has not looked at anything yet.
      options.cache_dir = [this, opened]() -> folders::Result<fs::path> {
        opened.wait();
        return root;
      };
      options.version = "0.21.3";
      options.scope = scope::ExecutionScope::Prod;
      options.clock = clock;
      options.stop = actor_stop;
      options.limits = {1024 * MB, 0};  // a collection would delete every entry
      options.after_gc = [&] { ++collections; };
      auto handle = spawn_cache_actor(actor_runtime->executor(), store::StoreView{}, options);
      if (row.run_gc_queued) {
        EXPECT_TRUE(handle.requests.try_send(CacheActorRequest::RunGc));
      }
      actor_stop.cancel();
      open.set_value();
      // The sweep of other versions, due ten seconds after the folders were made, is the one
      // task of the actor that waits on the clock: once it has run, the shutdown of the runtime
      // waits for the loop and for any collection it started.
      while (clock.pending_timers() == 0) std::this_thread::yield();
      clock.advance(std::chrono::seconds(10));
      ASSERT_TRUE(actor_runtime->shutdown());
      EXPECT_EQ(collections.load(), 0) << "a collection ran after the stop";
      EXPECT_EQ(names_in(tasks), (std::set<std::string>{"a", "b", "c"}));
    }
  }
}

// A collection runs on a blocking thread and holds the actor's collection lock until it returns.
// The actor may stop, and its loop end, while one is under way (the end of the program): the
// collection then still finishes its work and lets go of the lock, which must outlive the loop.
// The collection is held where it logs its trimming (by the test's log sink, on its thread) until
// the loop has ended; under AddressSanitizer a lock that went with the loop is a use after free.
TEST_F(CacheFolderTest, ACollectionUnderWayWhenTheActorStopsFinishesAndLetsGoOfItsLock) {
  const fs::path tasks = root / "0.21.3___prod" / "tasks";
  for (const char* name : {"a", "b", "c"}) write_file(tasks / name, 10);
  std::promise<void> entered, release, collected;
  std::shared_future<void> released = release.get_future().share();
  auto previous = log::set_sink([&, released](const log::Record& r) {
    if (r.message.starts_with("Removing old entries from cache")) {
      entered.set_value();
      released.wait();
    }
  });
  async::VirtualClock clock;
  async::CancellationToken actor_stop;
  CacheActorOptions options;
  options.cache_dir = [this]() -> folders::Result<fs::path> { return root; };
  options.version = "0.21.3";
  options.scope = scope::ExecutionScope::Prod;
  options.clock = clock;
  options.stop = actor_stop;
  options.limits = {1024 * 1024, 0};  // the first tick's collection trims every entry
  options.after_gc = [&] { collected.set_value(); };
  std::promise<void> swept;
  options.after_sweep = [&] { swept.set_value(); };
  auto handle = spawn_cache_actor(runtime->executor(), store::StoreView{}, options);
  entered.get_future().wait();
  // The loop ends on the stop: its request queue closes with it.
  actor_stop.cancel();
  while (true) {
    auto sent = handle.requests.try_send(CacheActorRequest::GcCompleted);
    if (!sent && sent.error().kind == TrySendError::Kind::Closed) break;
    std::this_thread::yield();
  }
  release.set_value();
  collected.get_future().wait();
  log::set_sink(std::move(previous));
  // The sweep of other versions, the actor's one wait on the clock, ends too.
  while (clock.pending_timers() == 0) std::this_thread::yield();
  clock.advance(std::chrono::seconds(10));
  swept.get_future().wait();
  EXPECT_TRUE(names_in(tasks).empty()) << "the collection under way at the stop did not finish";
}

}  // namespace
}  // namespace ostrel::app::actors::cache
