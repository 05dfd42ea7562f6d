/*
 * Keeps task results as files in one folder on disk and trims that folder. spawn_cache_actor
 * creates the queue and an empty slot and starts the loop; the loop prepares the folders and
 * writes the path into the slot, and only then do the result cache and the collections find a
 * folder. Directory scans, file reads and file writes go through spawn_blocking, so that the
 * executor is not held up. A timer tick puts RunGc into the actor's own queue, and a collection
 * that trimmed answers with GcCompleted, so the time of the last trim is touched by the loop
 * alone. The slot's mutex guards the path, and a second lock handed to each collection keeps two
 * from running together.
 */
#include "process/main/runtime/actors/cache/cache_actor.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <system_error>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::cache {

namespace {

namespace fs = std::filesystem;
using Path = fs::path;

constexpr auto kGcPeriod = std::chrono::seconds(60);
// Counted from the moment the loop handles GcCompleted, not from the last deletion. The test is a
// strict less-than, so a gap of exactly 60 s is enough.
constexpr auto kGcCoolDown = std::chrono::seconds(60);
constexpr auto kSweepDelay = std::chrono::seconds(10);
// Used for log lines only. The division rounds down: 1572864 bytes are logged as 1 MB.
constexpr uint64_t kBytesPerMb = 1048576;

std::string error_text(const std::error_code& ec) { return ec.message(); }

// The size of an entry of "tasks": a file's length, or everything inside a folder.
std::expected<uint64_t, std::string> cache_entry_size(const fs::directory_entry& entry) {
  std::error_code ec;
  // If the kind cannot be read this is false, and file_size below then reports its own error.
  if (entry.is_directory(ec)) {
    uint64_t total = 0;
    // The walk does not enter linked subfolders by default, so a cycle of links cannot make it
    // endless. A failed increment sets ec, which ends the loop; the check after it tells that from
    // a normal finish.
    for (fs::recursive_directory_iterator it(entry.path(), ec), end; !ec && it != end; it.increment(ec)) {
      // A separate code, so that one file that cannot be read adds nothing to the sum but does not
      // end the walk through ec.
      std::error_code inner;
      if (it->is_regular_file(inner)) {
        const auto size = it->file_size(inner);
        if (!inner) total += size;
      }
    }
    if (ec) return std::unexpected(entry.path().string() + ": " + error_text(ec));
    return total;
  }
  const auto size = fs::file_size(entry.path(), ec);
  if (ec) return std::unexpected(entry.path().string() + ": " + error_text(ec));
  return size;
}

// A direct child of "tasks" as it was when scanned. Size and time are not read again, so an entry
// rewritten during the collection is still judged by these values.
struct GcEntry {
  Path path;
  uint64_t size = 0;
  fs::file_time_type modified;
};

// Returns a copy, so the mutex is let go before any disk work begins. This form blocks its thread
// and is meant for the collection; on the executor it would hold up other coroutines.
std::optional<Path> copy_slot(const std::shared_ptr<CacheDirSlot>& slot) {
  auto guard = slot->blocking_lock();
  return *guard;
}

// The same copy for coroutines, which suspend while someone else holds the slot.
asio::awaitable<std::optional<Path>> copy_slot_async(const std::shared_ptr<CacheDirSlot>& slot) {
  auto guard = co_await slot->lock();
  co_return *guard;
}

// The loop holds both ends of its queue: it receives requests, sends RunGc to itself and gives
// each collection a copy of the sender.
struct CacheActorState {
  async::Receiver<CacheActorRequest> receiver;
  async::Sender<CacheActorRequest> sender;
  std::shared_ptr<CacheDirSlot> slot;
  CacheActorOptions options;
};

// Takes its arguments by value because it runs detached and may outlive the loop that started it.
// Errors from listing or removing are logged and go no further, and after_sweep is called in
// either case.
asio::awaitable<void> sweep_other_version_cache_folders(CacheActorOptions options, std::string scope_name,
                                                        async::TimePoint due) {
  co_await async::sleep_until(options.clock, due);
  auto list = [&]() -> std::expected<std::vector<Path>, std::string> {
    auto dir = options.cache_dir();
    if (!dir) return std::unexpected(dir.error().text());
    return other_version_cache_folders(*dir, options.version, scope_name);
  };
  // The result has two levels: the outer one says whether the blocking job ran, the inner one is
  // what the job returned. The job may refer to locals here because this frame stays alive while
  // it waits.
  auto found = co_await async::spawn_blocking(list);
  if (found && !*found) log::error(kCacheActorTarget, "Failed to get other version cache folders: {}", found->error());
  if (found && *found && !(*found)->empty()) {
    const std::vector<Path> stale = **found;
    auto remove = [&stale] { return remove_stale_cache_folders(stale); };
    auto removed = co_await async::spawn_blocking(remove);
    if (removed && !*removed) log::error(kCacheActorTarget, "Failed to remove stale cache folders: {}", removed->error());
  }
  if (options.after_sweep) options.after_sweep();
}

// Initialises the folders; the error is the initialisation's.
std::expected<Path, std::string> prepare_cache_folders(const CacheActorOptions& options, std::string_view scope_name) {
  auto dir = options.cache_dir();
  if (!dir) return std::unexpected(dir.error().text());
  const Path version_dir = *dir / (options.version + std::string(kVersionSeparator) + std::string(scope_name));
  std::error_code ec;
  // A path whose state cannot be read counts as absent too. create_directories then succeeds, also
  // when the folder already exists, or gives the error to return.
  if (!fs::exists(version_dir, ec)) {
    fs::create_directories(version_dir, ec);
    if (ec) return std::unexpected("Failed to create version cache directory: " + version_dir.string() + ": " + ec.message());
  }
  log::info(kCacheActorTarget, "Initializing cache in {}", version_dir.string());
  const Path tasks = version_dir / kTasksFolder;
  ec.clear();
  if (!fs::exists(tasks, ec)) {
    fs::create_directories(tasks, ec);
    if (ec) return std::unexpected("Failed to create tasks directory: " + tasks.string() + ": " + ec.message());
  }
  return version_dir;
}

// If the folders cannot be prepared the loop ends with the slot still empty; from then on each get
// is a miss and each put is dropped, with a warning.
asio::awaitable<void> cache_actor_loop(CacheActorState state) {
  const std::string scope_name(scope::scope_word(state.options.scope.value_or(scope::execution_scope())));
  auto prepare = [&] { return prepare_cache_folders(state.options, scope_name); };
  auto prepared = co_await async::spawn_blocking(prepare);
  if (!prepared || !*prepared) {
    log::error(kCacheActorTarget, "Failed to initialize cache actor: {}",
               prepared ? prepared->error() : prepared.error().text());
    co_return;
  }
  {
    // Published only after both folders exist, so whoever finds a path here can write into "tasks"
    // without creating it. The braces let go of the slot before the loop starts.
    auto guard = co_await state.slot->lock();
    *guard = **prepared;
  }
  auto gc_lock = std::make_shared<GcLock>();
  // Empty until the first GcCompleted, so collections that find nothing to trim never start a
  // cool-down.
  std::optional<async::TimePoint> last_gc_completed;
  auto executor = co_await asio::this_coro::executor;
  // Counted from the end of the initialisation, whenever the sweep's task first runs.
  const async::TimePoint sweep_due = state.options.clock.now() + kSweepDelay;
  async::spawn_detached(executor, sweep_other_version_cache_folders(state.options, scope_name, sweep_due));

  async::Interval interval(state.options.clock, kGcPeriod, async::MissedTicks::Delay);
  for (;;) {
    // The index follows the order of the arguments: 0 is the stop, 1 a tick, 2 a request.
    auto event = co_await async::select_random(state.options.stop, interval, state.receiver);
    // A stop ends the loop whichever source the draw looked at first: neither a tick nor a queued
    // RunGc starts a collection (which deletes files) once it is there.
    if (state.options.stop.is_cancelled()) co_return;
    if (event.index() == 1) {
      // A tick does not start a collection itself. It queues RunGc, so that every start passes the
      // lock and cool-down checks below.
      if (auto sent = co_await state.sender.send(CacheActorRequest::RunGc); !sent) {
        log::error(kCacheActorTarget, "Failed to initialize cache actor: {}", sent.error().text());
        co_return;
      }
      continue;
    }
    auto& request = std::get<2>(event);
    if (!request) co_return;
    if (*request == CacheActorRequest::GcCompleted) {
      last_gc_completed = state.options.clock.now();
      continue;
    }
    // RunGc: nothing while a collection runs, nor within the cool-down after one that trimmed.
    auto held = gc_lock->try_lock();
    if (!held) continue;
    // If the tick at 0 s starts a trim whose GcCompleted is handled at 2 s, the tick at 60 s is
    // only 58 s later and is skipped; the one at 120 s runs. Leaving here also lets go of the lock
    // just taken.
    if (last_gc_completed && state.options.clock.now() - *last_gc_completed < kGcCoolDown) continue;
    // The lock goes with the collection, so the next tick finds it held until the run ends. The
    // collection owns the lock with its hold: the loop may end on a stop while a collection is
    // under way, and the hold is let go when the collection ends (or is dropped), never after the
    // lock has gone.
    struct Collection {
      std::shared_ptr<GcLock> lock;  // declared first: outlives the hold
      GcLock::Guard hold;
    };
    // Mutable because the hold is moved out of the lambda into perform_cache_gc. That call lets go
    // of it on return, so the lock is already free when after_gc runs.
    auto run = [slot = state.slot, sender = state.sender, limits = state.options.limits,
                after = state.options.after_gc, collection = Collection{gc_lock, std::move(*held)}]() mutable {
      log::debug(kCacheActorTarget, "Starting cache GC");
      if (auto done = perform_cache_gc(slot, std::move(collection.hold), sender, limits); !done)
        log::error(kCacheActorTarget, "Failed to perform cache GC: {}", done.error());
      if (after) after();
    };
    // The job is passed as a parameter, not captured: the lambda is a temporary and its captures
    // would be gone once the coroutine is suspended, while parameters live in the coroutine's
    // frame.
    async::spawn_detached(executor, [](auto job) -> asio::awaitable<void> {
      (void)co_await async::spawn_blocking(std::move(job));
    }(std::move(run)));
  }
}

// The cached results under "<version cache folder>/tasks/<hash>".
class CacheActorTaskCache final : public ::ostrel::task::TaskResultCache {
 public:
  explicit CacheActorTaskCache(std::shared_ptr<CacheDirSlot> slot) : slot_(std::move(slot)) {}

  // A missing file is the ordinary miss and is not logged. A missing folder, a failed read or text
  // that cannot be parsed is logged and then also returned as a miss, so callers never see an
  // error.
  asio::awaitable<std::optional<::ostrel::task::SharedTaskResult>> get(std::string key) override {
    auto dir = co_await copy_slot_async(slot_);
    if (!dir) {
      log::warn(kCacheActorTarget, "Unable to get cache entry, no cache directory set");
      co_return std::nullopt;
    }
    const Path path = *dir / kTasksFolder / key;
    std::error_code ec;
    // A collection may delete the file between this check and the open below; the open then fails
    // and the call ends as a logged miss.
    if (!fs::exists(path, ec) || ec) co_return std::nullopt;
    auto read_file = [&path]() -> std::expected<std::string, std::string> {
      std::ifstream in(path, std::ios::binary);
      if (!in) return std::unexpected(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (in.bad()) return std::unexpected(path.string() + ": read failed");
      return text;
    };
    auto read = co_await async::spawn_blocking(read_file);
    if (!read || !*read) {
      log::error(kCacheActorTarget, "Failed to read task cache file: {}", read ? read->error() : read.error().text());
      co_return std::nullopt;
    }
    auto result = ::ostrel::task::read_task_result_text(**read);
    if (!result) {
      log::error(kCacheActorTarget, "Failed to deserialize task cache file: {}", result.error().text());
      co_return std::nullopt;
    }
    co_return std::move(*result);
  }

  asio::awaitable<void> put(std::string key, ::ostrel::task::SharedTaskResult result) override {
    auto dir = co_await copy_slot_async(slot_);
    if (!dir) {
      log::warn(kCacheActorTarget, "Unable to set cache entry, no cache directory set");
      co_return;
    }
    // Done before the file is opened, because opening truncates it: a result that cannot be
    // serialized leaves the earlier entry as it was.
    auto written_text = ::ostrel::task::task_result_to_text(*result);
    if (!written_text) {
      log::error(kCacheActorTarget, "Failed to serialize task cache file: {}", written_text.error().text());
      co_return;
    }
    std::string text = std::move(*written_text);
    const Path path = *dir / kTasksFolder / key;
    auto write_file = [&path, &text]() -> std::expected<void, std::string> {
      // Truncation keeps the tail of a longer old result from staying behind a shorter new one.
      // Writing also renews the modification time, which moves the entry to the end of the
      // deletion order.
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      if (!out) return std::unexpected(path.string() + ": " + std::error_code(errno, std::generic_category()).message());
      out.write(text.data(), std::streamsize(text.size()));
      // Closing flushes the buffer and sets the fail state if that goes wrong. Checking only after
      // write would miss such errors, since the bytes may still have been in memory.
      out.close();
      if (!out) return std::unexpected(path.string() + ": write failed");
      return {};
    };
    auto written = co_await async::spawn_blocking(write_file);
    if (!written || !*written)
      log::error(kCacheActorTarget, "Failed to write task cache file: {}", written ? written->error() : written.error().text());
  }

  asio::awaitable<void> remove(std::string key) override {
    auto dir = co_await copy_slot_async(slot_);
    if (!dir) {
      log::warn(kCacheActorTarget, "Unable to remove cache entry, no cache directory set");
      co_return;
    }
    const Path path = *dir / kTasksFolder / key;
    std::error_code ec;
    // fs::remove returns false with no error when nothing was there. That case gets an error code
    // here, so that it is logged like a real failure.
    if (!fs::remove(path, ec) && !ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    if (ec) log::error(kCacheActorTarget, "Failed to remove task cache file: {}: {}", path.string(), ec.message());
  }

 private:
  std::shared_ptr<CacheDirSlot> slot_;
};

}  // namespace

CacheActorHandle spawn_cache_actor(asio::any_io_executor executor, runtime::StoreView, CacheActorOptions options) {
  async::Channel<CacheActorRequest> channel(kRequestCapacity);
  CacheActorHandle handle{RequestSender<CacheActorRequest>(kActorName, channel.sender), std::make_shared<CacheDirSlot>()};
  // The state shares the handle's slot, so the path the loop writes later is the one that users of
  // the handle read. The handle can therefore be returned before the folders are ready.
  CacheActorState state{std::move(channel.receiver), channel.sender, handle.version_cache_dir, std::move(options)};
  async::spawn_detached(executor, cache_actor_loop(std::move(state)));
  return handle;
}

std::shared_ptr<::ostrel::task::TaskResultCache> task_cache(const CacheActorHandle& handle) {
  if (!handle.available() || !handle.version_cache_dir) return nullptr;
  // Each call makes a new object over the same slot, so a cache made before the folder is ready
  // starts to work once it is published.
  return std::make_shared<CacheActorTaskCache>(handle.version_cache_dir);
}

std::expected<void, std::string> perform_cache_gc(const std::shared_ptr<CacheDirSlot>& slot, GcLock::Guard held,
                                                  const async::Sender<CacheActorRequest>& sender, CacheGcLimits limits) {
  // `held` keeps other collections out until this one has returned.
  (void)held;
  auto dir = copy_slot(slot);
  if (!dir) {
    log::warn(kCacheActorTarget, "Unable to perform cache GC, no cache directory set");
    return {};
  }
  const Path tasks = *dir / kTasksFolder;
  std::vector<GcEntry> entries;
  std::error_code ec;
  for (fs::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec)) {
    auto size = cache_entry_size(*it);
    // The totals must be complete before anything is chosen for deletion, so an entry that cannot
    // be measured ends the run with nothing removed.
    if (!size) return std::unexpected(size.error());
    std::error_code time_ec;
    const auto modified = it->last_write_time(time_ec);
    if (time_ec) return std::unexpected(it->path().string() + ": " + time_ec.message());
    entries.push_back(GcEntry{it->path(), *size, modified});
  }
  if (ec) return std::unexpected(tasks.string() + ": " + ec.message());
  // Together with the reverse below this puts the newest first and the oldest at the back, where
  // pop_back is cheap. Entries of equal age are removed in the order the directory listed them.
  // Reading an entry does not renew its modification time, so age means time since the last write,
  // not the last use.
  std::stable_sort(entries.begin(), entries.end(), [](const GcEntry& a, const GcEntry& b) { return a.modified < b.modified; });
  std::reverse(entries.begin(), entries.end());
  uint64_t total = 0;
  for (const auto& entry : entries) total += entry.size;
  // Being exactly at a limit is allowed. Returning here sends no GcCompleted, so the next tick may
  // scan again.
  if (total <= limits.max_bytes && entries.size() <= limits.max_entries) return {};
  log::info(kCacheActorTarget, "Removing old entries from cache (current size: {} MB, current entries: {})",
            total / kBytesPerMb, entries.size());
  size_t removed = 0;
  // Runs until both limits hold. With the default 1024 MB and entries of 600, 300 and 200 MB,
  // newest first, the total of 1100 is too high; removing the 200 leaves 900 and the loop stops.
  while (!entries.empty() && (total > limits.max_bytes || entries.size() > limits.max_entries)) {
    // A copy, because pop_back destroys the element while its size is still needed for the total.
    const GcEntry oldest = entries.back();
    std::error_code rm;
    // A folder goes with everything in it: one stray folder must not stop every collection.
    fs::remove_all(oldest.path, rm);
    // Returns before GcCompleted is sent: what was removed so far stays removed, no cool-down
    // starts, and a later tick tries again.
    if (rm) return std::unexpected(oldest.path.string() + ": " + rm.message());
    entries.pop_back();
    total -= oldest.size;
    ++removed;
  }
  log::info(kCacheActorTarget, "Cache GC completed, removed {} entries (total size: {} MB, total entries: {})", removed,
            total / kBytesPerMb, entries.size());
  // May wait for room in the bounded queue, so this must run off the loop, which is what empties
  // that queue.
  if (auto sent = sender.blocking_send(CacheActorRequest::GcCompleted); !sent) return std::unexpected(std::string(sent.error().text()));
  return {};
}

std::expected<std::vector<Path>, std::string> other_version_cache_folders(const Path& cache_dir,
                                                                         std::string_view version,
                                                                         std::string_view scope) {
  std::vector<Path> found;
  std::error_code ec;
  for (fs::directory_iterator it(cache_dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code kind;
    // An entry whose kind cannot be read counts as no folder and is left alone.
    if (!it->is_directory(kind)) continue;
    const Path name = it->path().filename();
    if (name.empty()) return std::unexpected("Failed to obtain the filename for the cache directory: " + it->path().string());
    const std::string text = name.string();
    if (text.find(kVersionSeparator) == std::string::npos) continue;
    // Views into `text`, which must stay unchanged while they are in use.
    std::vector<std::string_view> fields;
    std::string_view rest = text;
    for (;;) {
      const size_t at = rest.find(kVersionSeparator);
      // With no separator left, `at` is npos and this takes the whole remainder, so the last field
      // is stored before the loop ends.
      fields.push_back(rest.substr(0, at));
      if (at == std::string_view::npos) break;
      rest.remove_prefix(at + kVersionSeparator.size());
    }
    // With version "0.21.3" and scope "a", "0.20.0___a" is listed, while "0.21.3___a" and
    // "0.20.0___b" are kept. Different means newer as well as older, and fields after the second
    // are ignored.
    if (fields.size() >= 2 && fields[0] != version && fields[1] == scope) found.push_back(it->path());
  }
  if (ec) return std::unexpected(cache_dir.string() + ": " + ec.message());
  return found;
}

std::expected<void, std::string> remove_stale_cache_folders(const std::vector<Path>& folders) {
  std::string list;
  for (const auto& folder : folders) list += (list.empty() ? "" : ", ") + ("\"" + folder.string() + "\"");
  log::info(kCacheActorTarget, "Removing stale cache folders: [{}]", list);
  for (const auto& folder : folders) {
    log::info(kCacheActorTarget, "Removing cache folder: {}", folder.string());
    std::error_code ec;
    // A folder that has vanished since it was listed is not an error: remove_all then just removes
    // nothing.
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(folder.string() + ": " + ec.message());
  }
  return {};
}

}  // namespace ostrel::app::actors::cache
