#pragma once
// The task manager: turns a kind's arguments into requests (hash first, then id), runs
// identical requests in flight once, answers from a result cache where the kind allows it,
// hands the rest to the first executor that accepts them, and cancels and holds through the
// executors. Log target "ostrel_task::manager".
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/task/id.hpp"
#include "ostrel/task/task.hpp"
#include "ostrel/task/typed.hpp"

namespace ostrel::task {

// Runs requests; the manager picks one executor per request.
class TaskExecutor {
 public:
  virtual ~TaskExecutor() = default;
  virtual bool accepts(const TaskRequest& request) const = 0;
  virtual asio::awaitable<TaskOutcome> execute(SharedTaskRequest request) = 0;
  virtual asio::awaitable<std::expected<void, TaskError>> raise_priority(TaskRequestId id,
                                                                         TaskPriority priority) = 0;
  virtual asio::awaitable<std::expected<void, Error>> cancel(TaskRequestId id) = 0;
  // Holds back work at `priority` (and less urgent) for `duration`, counted from the call.
  virtual asio::awaitable<std::expected<void, Error>> hold(TaskPriority priority, async::Duration duration) = 0;
};

// Results of earlier runs by request hash. Failures stay inside the cache: a get that cannot
// read yields nothing.
class TaskResultCache {
 public:
  virtual ~TaskResultCache() = default;
  virtual asio::awaitable<std::optional<SharedTaskResult>> get(std::string hash) = 0;
  virtual asio::awaitable<void> put(std::string hash, SharedTaskResult result) = 0;
  virtual asio::awaitable<void> remove(std::string hash) = 0;
};

// Locked and empty while its run executes; holds the result after a success.
using ResultSlot = async::AsyncMutex<std::optional<SharedTaskResult>>;

struct InFlightTask {
  TaskTags tags;
  std::shared_ptr<TaskExecutor> executor;
  std::shared_ptr<ResultSlot> result;
  TaskRequestId id = 0;
  TaskPriority priority = TaskPriority::Normal;
};

using InFlightMap = std::unordered_map<std::string, InFlightTask>;

struct TaskManager {
  std::shared_ptr<TaskResultCache> cache;  // may be null: no caching
  std::shared_ptr<const std::vector<std::shared_ptr<TaskExecutor>>> executors;
  std::shared_ptr<TaskIdCounter> next_id;
  std::shared_ptr<async::AsyncMutex<InFlightMap>> in_flight;
};

TaskManager task_manager_new(std::shared_ptr<TaskResultCache> cache,
                             std::vector<std::shared_ptr<TaskExecutor>> executors);

// Whether results of kind K may come from the cache and go into it. Only kinds whose result
// depends on nothing but their arguments say so (`static constexpr bool cacheable = true`);
// exports, imports, permission checks, disk statistics and font lists must run every time.
template <TaskKind K>
constexpr bool task_kind_cacheable() {
  if constexpr (requires { K::cacheable; }) {
    return K::cacheable;
  } else {
    return false;
  }
}

namespace detail {

// What the manager needs of a kind to run its requests.
struct KindRun {
  std::string_view kind;
  bool cacheable = false;
  // The checked conversion to the kind's result type, as a new shared value.
  std::function<std::expected<SharedTaskResult, Error>(const SharedTaskResult&)> convert;
};

asio::awaitable<std::expected<std::shared_ptr<const TaskRequest>, Error>> create_request(
    const TaskManager& manager, std::string_view kind, std::unique_ptr<const TaskArgs> args, TaskPriority priority,
    TaskProfile profile, bool poisonous, std::optional<size_t> max_concurrency);

asio::awaitable<std::expected<SharedTaskResult, Error>> run_request(const TaskManager& manager,
                                                                    SharedTaskRequest request, const KindRun& kind);

}  // namespace detail

template <TaskKind K>
asio::awaitable<std::expected<SharedTaskRequest, Error>> task_manager_create_request(const TaskManager& manager,
                                                                                    typename K::Args args,
                                                                                    TaskPriority priority) {
  co_return co_await detail::create_request(manager, K::kind, make_task_args(std::move(args)), priority, K::profile,
                                            K::poisonous, K::max_concurrency);
}

template <TaskKind K>
asio::awaitable<std::expected<std::shared_ptr<const typename K::Result>, Error>> task_manager_run(
    const TaskManager& manager, SharedTaskRequest request) {
  const detail::KindRun kind{K::kind, task_kind_cacheable<K>(),
                             [](const SharedTaskResult& result) -> std::expected<SharedTaskResult, Error> {
                               // task_result_into's check and copy, kept as a shared TaskResult.
                               const auto* value = result ? result->as_any().template get<typename K::Result>() : nullptr;
                               if (!value) return std::unexpected(task_result_into<K>(result).error());
                               return make_task_result(*value);
                             }};
  auto result = co_await detail::run_request(manager, std::move(request), kind);
  if (!result) co_return std::unexpected(std::move(result.error()));
  // The converted result is a box of K's result: hand out its value, sharing the box.
  const auto* value = (*result)->as_any().template get<typename K::Result>();
  co_return std::shared_ptr<const typename K::Result>(*result, value);
}

// Cancels the running task of that id through its executor; a task that is not running (it has
// ended, or never existed) is left alone and is no error.
asio::awaitable<std::expected<void, Error>> task_manager_cancel(const TaskManager& manager, TaskRequestId id);
// The same, answering whether a running task of that id was found (and its cancel asked for).
asio::awaitable<std::expected<bool, Error>> task_manager_cancel_running(const TaskManager& manager, TaskRequestId id);
asio::awaitable<std::expected<void, Error>> task_manager_cancel_by_tags(const TaskManager& manager, TaskTags filter);
asio::awaitable<std::expected<void, Error>> task_manager_hold(const TaskManager& manager, TaskPriority priority,
                                                              async::Duration duration);

}  // namespace ostrel::task
