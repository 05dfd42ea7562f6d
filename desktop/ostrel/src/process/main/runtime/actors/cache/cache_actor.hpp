#pragma once
// The cache actor: owns the main process's cache on disk.
//
// At start it creates the folder of the running version and execution scope
// ("<cache dir>/<version>___<scope>") with its "tasks" subfolder, where each cached task result
// is one file named by the request's hash holding the result's compact tagged JSON, and
// publishes the folder to its handle. A periodic garbage collection (every 60 s, the first tick
// at once, on a blocking thread) keeps "tasks" within 1024 MiB and 10000 entries by deleting the
// least recently modified entries first; an entry that is a folder is removed with everything in
// it and counts with the size of its contents, so a stray folder can never stop the collection.
// After a collection that trimmed the cache, the next one waits at least 60 s. Ten seconds after
// start the folders that other versions left for the same scope are removed once.
//
// The handle serves the task manager as its result cache (task_cache). It serves a bounded
// request queue of 8, which only the actor itself (its timer) and its collections use.
// Log target "ostrel::process::main::runtime::actors::cache".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/task/manager.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::cache {

inline constexpr std::string_view kActorName = "Cache";
inline constexpr std::string_view kCacheActorTarget = "ostrel::process::main::runtime::actors::cache";
inline constexpr size_t kRequestCapacity = 8;
inline constexpr std::string_view kTasksFolder = "tasks";
inline constexpr std::string_view kVersionSeparator = "___";

enum class CacheActorRequest : uint8_t {
  RunGc = 0,        // start a collection when one is due
  GcCompleted = 1,  // a collection that trimmed the cache has ended
};

// The version cache folder, empty until the actor has prepared it.
using CacheDirSlot = async::AsyncMutex<std::optional<std::filesystem::path>>;
// Held by a collection for its whole run.
using GcLock = async::AsyncMutex<>;

struct CacheActorHandle {
  RequestSender<CacheActorRequest> requests{kActorName};
  std::shared_ptr<CacheDirSlot> version_cache_dir;

  bool available() const { return requests.available(); }
};

struct CacheGcLimits {
  uint64_t max_bytes = 1024ull * 1048576ull;
  uint64_t max_entries = 10000;
};

struct CacheActorOptions {
  // The parent of every version cache folder.
  std::function<folders::Result<std::filesystem::path>()> cache_dir = [] { return folders::cache_dir(); };
  std::string version = "0.21.3";
  // The process's execution scope when unset.
  std::optional<scope::ExecutionScope> scope;
  async::Clock clock;
  // Ends the actor's loop when cancelled (the end of the run).
  async::CancellationToken stop;
  CacheGcLimits limits;
  // Called on the blocking thread when a collection / the sweep of other versions has ended
  // (tests).
  std::function<void()> after_gc;
  std::function<void()> after_sweep;
};

CacheActorHandle spawn_cache_actor(asio::any_io_executor executor, runtime::StoreView store_view,
                                   CacheActorOptions options = {});

// The handle as the task manager's result cache; null when the actor does not run.
std::shared_ptr<::ostrel::task::TaskResultCache> task_cache(const CacheActorHandle& handle);

// One collection of "<version cache folder>/tasks" (blocking). Sends GcCompleted on `sender`
// when it removed entries. Errors are returned, the caller logs them.
std::expected<void, std::string> perform_cache_gc(const std::shared_ptr<CacheDirSlot>& slot, GcLock::Guard held,
                                                  const async::Sender<CacheActorRequest>& sender, CacheGcLimits limits);

// The folders directly under `cache_dir` named "<other version>___<scope>" (blocking).
std::expected<std::vector<std::filesystem::path>, std::string> other_version_cache_folders(
    const std::filesystem::path& cache_dir, std::string_view version, std::string_view scope);
// Removes each folder with its contents, in order; stops at the first failure (blocking).
std::expected<void, std::string> remove_stale_cache_folders(const std::vector<std::filesystem::path>& folders);

}  // namespace ostrel::app::actors::cache
