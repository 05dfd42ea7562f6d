/*
 * Builds task requests and runs them so that requests with equal hashes share one run while it is
 * in flight. A request is tried against the cache, then against the in-flight map, and goes to an
 * executor only if both miss. That map, keyed by request hash and guarded by an async mutex, is
 * the shared state: later requests join a run through it, and the cancel functions find the
 * executor behind an id in it. Each entry holds a result slot that stays locked until its run
 * ends, which is what makes joined requests wait.
 */
#include "ostrel/task/manager.hpp"

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::task {

namespace {
constexpr std::string_view kManagerTarget = "ostrel_task::manager";
}

TaskManager task_manager_new(std::shared_ptr<TaskResultCache> cache,
                             std::vector<std::shared_ptr<TaskExecutor>> executors) {
  // The counter starts at 0 and is raised before it is read, so the first request gets id 1. A
  // null cache is allowed: run_request then skips both the lookup and the store.
  return TaskManager{
      std::move(cache),
      std::make_shared<const std::vector<std::shared_ptr<TaskExecutor>>>(std::move(executors)),
      std::make_shared<TaskIdCounter>(uint64_t{0}),
      std::make_shared<async::AsyncMutex<InFlightMap>>(),
  };
}

namespace detail {

// Only kind and args enter the hash. Two requests that differ just in priority, profile, poisonous
// or max_concurrency therefore count as identical in run_request.
asio::awaitable<std::expected<std::shared_ptr<const TaskRequest>, Error>> create_request(
    const TaskManager& manager, std::string_view kind, std::unique_ptr<const TaskArgs> args, TaskPriority priority,
    TaskProfile profile, bool poisonous, std::optional<size_t> max_concurrency) {
  // The hash comes first: arguments that cannot be written use no id.
  auto hash = task_request_hash(kind, *args);
  if (!hash) co_return std::unexpected(std::move(hash.error()));
  const TaskRequestId id = co_await next_task_request_id(*manager.next_id);
  auto request = std::make_shared<TaskRequest>();
  request->id = id;
  request->kind = std::string(kind);
  request->args = std::move(args);
  request->hash = std::move(*hash);
  request->priority = priority;
  request->profile = profile;
  request->poisonous = poisonous;
  request->max_concurrency = max_concurrency;
  co_return std::shared_ptr<const TaskRequest>(std::move(request));
}

asio::awaitable<std::expected<SharedTaskResult, Error>> run_request(const TaskManager& manager,
                                                                    SharedTaskRequest request, const KindRun& kind) {
  // 1. The cache, for kinds whose results may be reused.
  if (manager.cache && kind.cacheable) {
    std::optional<SharedTaskResult> cached = co_await manager.cache->get(request->hash);
    if (cached) {
      // The cache is keyed by hash alone, so the stored type is checked here. An entry that does
      // not convert is removed, and the request goes on as if nothing had been cached.
      auto converted = kind.convert(*cached);
      if (converted) co_return std::move(*converted);
      log::warn(kManagerTarget, "Cached task result is of unexpected type: {}", converted.error().message);
      co_await manager.cache->remove(request->hash);
    }
  }

  auto in_flight = co_await manager.in_flight->lock();

  // 2. An identical request in flight: wait for its result.
  if (auto found = in_flight->find(request->hash); found != in_flight->end()) {
    if (more_urgent(request->priority, found->second.priority)) {
      std::shared_ptr<TaskExecutor> executor = found->second.executor;
      const TaskRequestId running = found->second.id;
      auto raised = co_await executor->raise_priority(running, request->priority);
      if (!raised) co_return std::unexpected(Error::of(std::move(raised.error())));
      // The lock was held throughout, so the entry is still there.
      found = in_flight->find(request->hash);
    }
    // The slot is copied and the map released before the wait. A failing run needs the map lock
    // before it unlocks its slot, so waiting with the map locked would block both sides for good.
    std::shared_ptr<ResultSlot> slot = found->second.result;
    in_flight.unlock();
    std::optional<SharedTaskResult> result;
    {
      auto held = co_await slot->lock();
      result = *held;
    }
    // An empty slot means that the run ended without a usable result. The waiter learns only that
    // it failed; the detailed error goes to the caller that started the run.
    if (!result) co_return std::unexpected(Error::msg("Deduplicated task result failed " + std::string(kind.kind)));
    co_return kind.convert(*result);
  }

  // 3. The first executor that accepts the request.
  std::shared_ptr<TaskExecutor> executor;
  // List order decides: when several executors accept a request, the earliest one gets it.
  for (const auto& candidate : *manager.executors) {
    if (candidate->accepts(*request)) {
      executor = candidate;
      break;
    }
  }
  if (!executor) co_return std::unexpected(Error::msg("No executor found for task " + std::string(kind.kind)));

  // 4. Registration, with the slot locked before the entry can be seen.
  auto slot = std::make_shared<ResultSlot>();
  auto slot_guard = slot->try_lock();
  if (!slot_guard) ostrel::fatal("a new result slot is locked");
  in_flight->insert_or_assign(request->hash,
                              InFlightTask{request->args->tags(), executor, slot, request->id, request->priority});
  in_flight.unlock();

  // 5. Execution.
  TaskOutcome outcome = co_await executor->execute(request);
  // The lambda is a local of this coroutine and each call is awaited here, so its by-reference
  // captures stay valid while the removal runs.
  auto remove_entry = [&]() -> asio::awaitable<void> {
    auto again = co_await manager.in_flight->lock();
    again->erase(request->hash);
  };
  if (!outcome) {
    // On failure the entry goes before the slot is unlocked, so no new request can join a run that
    // has already failed.
    co_await remove_entry();
    slot_guard->unlock();
    co_return std::unexpected(Error::of(std::move(outcome.error())));
  }
  auto converted = kind.convert(*outcome);
  if (!converted) {
    co_await remove_entry();
    slot_guard->unlock();
    co_return std::unexpected(std::move(converted.error()));
  }
  **slot_guard = *converted;
  slot_guard->unlock();
  // On success the slot is filled and unlocked first. A request that still finds the entry reads
  // the finished result at once and starts no second run.
  co_await remove_entry();
  if (manager.cache && kind.cacheable) co_await manager.cache->put(request->hash, *converted);
  co_return std::move(*converted);
}

}  // namespace detail

// Drops the found flag: an id that is not in flight counts as success here.
asio::awaitable<std::expected<void, Error>> task_manager_cancel(const TaskManager& manager, TaskRequestId id) {
  auto cancelled = co_await task_manager_cancel_running(manager, id);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<bool, Error>> task_manager_cancel_running(const TaskManager& manager, TaskRequestId id) {
  std::shared_ptr<TaskExecutor> executor;
  {
    // The map is keyed by hash, so the id is searched for entry by entry. The executor is copied
    // out and the lock released before the cancel, because the run needs that lock to remove its
    // entry. A joined request's own id is not in the map, so cancelling it gives false.
    auto in_flight = co_await manager.in_flight->lock();
    for (const auto& [hash, entry] : *in_flight) {
      if (entry.id == id) {
        executor = entry.executor;
        break;
      }
    }
  }
  if (!executor) co_return false;
  auto cancelled = co_await executor->cancel(id);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  co_return true;
}

// Ids are gathered under the lock and cancelled after it is released. A task that ends in between
// is no error, and an empty filter selects all tasks in flight. The first failed cancel ends the
// loop.
asio::awaitable<std::expected<void, Error>> task_manager_cancel_by_tags(const TaskManager& manager, TaskTags filter) {
  std::vector<TaskRequestId> ids;
  {
    auto in_flight = co_await manager.in_flight->lock();
    for (const auto& [hash, entry] : *in_flight)
      if (task_tags_match(entry.tags, filter)) ids.push_back(entry.id);
  }
  for (TaskRequestId id : ids) {
    auto cancelled = co_await task_manager_cancel(manager, id);
    if (!cancelled) co_return cancelled;
  }
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<void, Error>> task_manager_hold(const TaskManager& manager, TaskPriority priority,
                                                              async::Duration duration) {
  for (const auto& executor : *manager.executors) {
    auto held = co_await executor->hold(priority, duration);
    if (!held) co_return held;
  }
  co_return std::expected<void, Error>{};
}

}  // namespace ostrel::task
