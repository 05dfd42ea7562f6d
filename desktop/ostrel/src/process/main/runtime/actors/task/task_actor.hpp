#pragma once
// The task actor: the main process's entry to the task framework. Through its handle the other
// actors and the command handlers create task requests, run them in task-worker processes,
// follow their progress, cancel them and hold back background work.
//
// The handle owns the task manager (one scoped worker executor, whose workers are task-worker
// service processes, and the cache actor as the result cache), the table of per-task update
// subscriptions and a command sender. The actor's loop routes the progress updates that the
// workers send back to the subscribers of each task. A task's subscription channel ends once
// the task's run has ended and every update it sent before has been routed, so subscribers see
// the end of the stream and the table does not grow with every task of the session.
//
// Every task being run is mirrored in the store as a running-task entry ("running_task.create"
// when the run starts, "running_task.remove" when it ends, however it ends). Both are queued
// without blocking the task; on a full command queue they are delivered by a detached send that
// waits for room, in order, so the store never keeps an entry of a finished task.
//
// The actor also serves a bounded request queue of 16 (cancellation by id and by tags) for the
// callers that reach it through a request.
// Log target "ostrel::process::main::runtime::actors::task".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <variant>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/task/executor/scoped_worker.hpp"
#include "ostrel/task/id.hpp"
#include "ostrel/task/manager.hpp"
#include "ostrel/task/task.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "service/handle/handle.hpp"
#include "tasks/process_worker.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::task {

namespace t = ::ostrel::task;

inline constexpr std::string_view kActorName = "Task";
inline constexpr std::string_view kTaskActorTarget = "ostrel::process::main::runtime::actors::task";
inline constexpr size_t kRequestCapacity = 16;
// The channel on which the workers hand back the updates of their tasks.
inline constexpr size_t kTaskUpdateCapacity = 16;
// The broadcast channel of one task's updates.
inline constexpr size_t kSubscriptionCapacity = 16;

// The requests of this actor, as the export and import actors send them; each carries its reply
// slot. The actor's loop serves them.
namespace request {
// The reply says whether a running task of that id was found (and its cancel asked for).
struct Cancel {
  t::TaskRequestId id = 0;
  async::OneshotSender<std::expected<bool, t::Error>> reply;
};
// Cancels, one after the other, the running tasks whose tags hold every given pair; the reply
// is the first cancellation's failure, or success.
struct CancelTasksWithTags {
  std::map<std::string, std::string> tags;
  async::OneshotSender<std::expected<void, ActorError>> reply;
};
// The next request id of the task manager.
struct NextId {
  async::OneshotSender<t::TaskRequestId> reply;
};
// Runs the request to its end, as `run_task` does, for a caller that holds its request untyped;
// the reply is the task's result or its error.
struct Run {
  t::SharedTaskRequest request;
  async::OneshotSender<std::expected<t::SharedTaskResult, t::Error>> reply;
};
// A new receiver of the updates of the task with this id, as `task_updates_subscribe` gives it;
// a caller subscribes before the task is run.
struct SubscribeUpdates {
  t::TaskRequestId id = 0;
  async::OneshotSender<async::BroadcastReceiver<t::SharedTaskUpdate>> reply;
};
// A new request of a kind known by name (a new id, the hash of the arguments, the caller's
// priority and the kind's limits), so that the caller knows its id before it runs.
struct CreateRequest {
  std::string kind;
  std::unique_ptr<const t::TaskArgs> args;
  t::TaskPriority priority = t::TaskPriority::Normal;
  t::TaskProfile profile = t::TaskProfile::CPUBound;
  bool poisonous = false;
  std::optional<size_t> max_concurrency;
  async::OneshotSender<std::expected<t::SharedTaskRequest, t::Error>> reply;
};
// Ends the update channel of task `id` now: its receivers get what is buffered, then the end.
// (A run's channel also ends by itself once the run has ended.)
struct CloseUpdates {
  t::TaskRequestId id = 0;
  async::OneshotSender<std::monostate> reply;
};
}  // namespace request
using TaskActorRequest = std::variant<request::Cancel, request::CancelTasksWithTags, request::NextId, request::Run,
                                      request::SubscribeUpdates, request::CreateRequest, request::CloseUpdates>;

using TaskUpdateReceiver = async::BroadcastReceiver<t::SharedTaskUpdate>;
using UpdateSubscriptions =
    async::AsyncMutex<std::unordered_map<t::TaskRequestId, async::BroadcastSender<t::SharedTaskUpdate>>>;

struct TaskActorHandle {
  RequestSender<TaskActorRequest> requests{kActorName};
  // Set when the actor runs; empty executors otherwise.
  t::TaskManager task_manager;
  std::shared_ptr<UpdateSubscriptions> update_subscriptions;
  std::optional<runtime::CommandSender> command_sender;
  // Where the end of a task's run is announced to the routing loop, behind the task's updates.
  std::optional<tasks::TaskUpdateSender> task_ends;
  asio::any_io_executor executor;

  bool available() const { return requests.available() && task_manager.executors != nullptr; }
  // Whether this handle can run tasks and route their updates itself. The request loop's own
  // copy holds no sender of its queue (so that the loop ends with the last outside handle) and
  // is therefore not `available()`, but it serves the queued runs and subscriptions with this.
  bool serves() const { return task_manager.executors != nullptr && update_subscriptions != nullptr; }
};

// The executor's limits for `processors` available processors (none: they could not be read):
// n, the larger of n / 2 and 2, the larger of n / 4 and 1; 8, 4 and 2 when unknown.
t::ScopedWorkerExecutorConstraints task_executor_constraints(std::optional<size_t> processors);
// The processors this process may run on (its affinity mask); none when it cannot be read.
std::optional<size_t> available_processors();

struct TaskActorOptions {
  // Replaces the count of available processors (tests).
  std::optional<std::optional<size_t>> processors;
  // How the worker children are started (program, clock of their time limits).
  service::SpawnOptions spawn;
  // The executor's clock (holds, inactivity).
  async::Clock clock;
  // Replaces the cache actor as the result cache (tests, benchmarks); null keeps the cache
  // actor's.
  std::shared_ptr<t::TaskResultCache> cache;
};

// Starts the actor's loops on `executor`. Without a working cache actor the task manager runs
// without a result cache.
TaskActorHandle spawn_task_actor(asio::any_io_executor executor, runtime::IpcManager ipc,
                                 cache::CacheActorHandle cache, runtime::CommandSender command_sender,
                                 TaskActorOptions options = {});

// Mirrors one running task in the store. Created by send_running_task_create_command; its
// destruction sends "running_task.remove". Move-only.
class RunningTaskGuard {
 public:
  struct State;
  explicit RunningTaskGuard(std::shared_ptr<State> state) : state_(std::move(state)) {}
  RunningTaskGuard(RunningTaskGuard&&) noexcept = default;
  RunningTaskGuard& operator=(RunningTaskGuard&&) noexcept = default;
  ~RunningTaskGuard();

 private:
  std::shared_ptr<State> state_;
};

// Sends "running_task.create" for the request (id in decimal, kind name) and returns the guard.
RunningTaskGuard send_running_task_create_command(const runtime::CommandSender& command_sender,
                                                  const t::SharedTaskRequest& request,
                                                  asio::any_io_executor executor);

// "Task actor is not available" as the framework's error.
t::Error task_actor_not_available();

// A new request of kind K (next id, hash of the arguments, the kind's profile and limits).
template <t::TaskKind K>
asio::awaitable<std::expected<t::SharedTaskRequest, t::Error>> create_task_request(const TaskActorHandle& handle,
                                                                                  typename K::Args args,
                                                                                  t::TaskPriority priority) {
  if (!handle.available()) co_return std::unexpected(task_actor_not_available());
  co_return co_await t::task_manager_create_request<K>(handle.task_manager, std::move(args), priority);
}

namespace detail {
// Announces the end of a run to the routing loop, which then closes the run's subscriptions.
struct TaskRunEnd {
  std::optional<tasks::TaskUpdateSender> ends;
  asio::any_io_executor executor;
  t::TaskRequestId id = 0;
  TaskRunEnd(std::optional<tasks::TaskUpdateSender> e, asio::any_io_executor x, t::TaskRequestId i)
      : ends(std::move(e)), executor(std::move(x)), id(i) {}
  TaskRunEnd(const TaskRunEnd&) = delete;
  ~TaskRunEnd();
};
}  // namespace detail

// Runs the request to its end: its running-task entry exists for the whole run, the result
// cache answers for the kinds that use it, and the subscriptions of the request end after it.
template <t::TaskKind K>
asio::awaitable<std::expected<std::shared_ptr<const typename K::Result>, t::Error>> run_task(
    const TaskActorHandle& handle, t::SharedTaskRequest request) {
  if (!handle.available() || !handle.command_sender) co_return std::unexpected(task_actor_not_available());
  detail::TaskRunEnd end{handle.task_ends, handle.executor, request->id};
  RunningTaskGuard guard = send_running_task_create_command(*handle.command_sender, request, handle.executor);
  co_return co_await t::task_manager_run<K>(handle.task_manager, std::move(request));
}

// Cancels the in-flight request of that id; an id that is not in flight is no error.
asio::awaitable<std::expected<void, t::Error>> cancel_task(const TaskActorHandle& handle, t::TaskRequestId id);
// A new receiver of the updates of that id (sent from now on).
asio::awaitable<std::expected<TaskUpdateReceiver, t::Error>> task_updates_subscribe(const TaskActorHandle& handle,
                                                                                   t::TaskRequestId id);
// Cancels every in-flight request whose tags hold all the pairs; stops at the first failure.
asio::awaitable<std::expected<void, t::Error>> cancel_tasks_by_tags(const TaskActorHandle& handle, t::TaskTags tags);
// Holds back work of `priority` and less urgent for `duration` on every executor.
asio::awaitable<std::expected<void, t::Error>> hold_tasks(const TaskActorHandle& handle, t::TaskPriority priority,
                                                          async::Duration duration);

// Runs a request whose kind the caller knows only by name to its end, as `run_task` does; the
// result is handed out as the worker gave it.
asio::awaitable<std::expected<t::SharedTaskResult, t::Error>> run_untyped_task(const TaskActorHandle& handle,
                                                                              t::SharedTaskRequest request);

// The same operations through the actor's request queue, for callers that hold untyped requests
// (and tests that script the actor behind its queue).
asio::awaitable<std::expected<t::TaskRequestId, ContextError>> next_task_request_id(const TaskActorHandle& handle);
asio::awaitable<std::expected<t::SharedTaskResult, t::Error>> run_task_request(const TaskActorHandle& handle,
                                                                              t::SharedTaskRequest request);
asio::awaitable<std::expected<TaskUpdateReceiver, ContextError>> task_updates_subscribe_request(
    const TaskActorHandle& handle, t::TaskRequestId id);

asio::awaitable<std::expected<t::SharedTaskRequest, ContextError>> task_actor_create_request(
    const TaskActorHandle& handle, std::string kind, std::unique_ptr<const t::TaskArgs> args, t::TaskPriority priority,
    t::TaskProfile profile, bool poisonous, std::optional<size_t> max_concurrency);
// Never fails: a task actor that is gone has no channel left to close.
asio::awaitable<void> task_actor_close_updates(const TaskActorHandle& handle, t::TaskRequestId id);

// Cancels the task with this id through the actor's queue; a task that has already ended is no
// error and answers false.
asio::awaitable<std::expected<bool, ContextError>> task_actor_cancel(const TaskActorHandle& handle,
                                                                    t::TaskRequestId id);

}  // namespace ostrel::app::actors::task
