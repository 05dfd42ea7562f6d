#pragma once
// The task actor: runs task requests in task-worker processes.
// It serves a bounded request queue of 16; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Task actor is not available".

#include <map>
#include <memory>
#include <optional>
#include <variant>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/task/id.hpp"
#include "ostrel/task/task.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "util/error.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/cache/cache_actor.hpp"

namespace ostrel::app::actors::task {

inline constexpr std::string_view kActorName = "Task";
inline constexpr size_t kRequestCapacity = 16;

// The requests of this actor, as the export and import actors send them; each carries its reply
// slot. The actor's loop serves them.
namespace request {
// The reply says whether a running task of that id was found (and its cancel asked for).
struct Cancel {
  ::ostrel::task::TaskRequestId id = 0;
  async::OneshotSender<std::expected<bool, ::ostrel::task::Error>> reply;
};
// Cancels, one after the other, the running tasks whose tags hold every given pair; the reply
// is the first cancellation's failure, or success.
struct CancelTasksWithTags {
  std::map<std::string, std::string> tags;
  async::OneshotSender<std::expected<void, ActorError>> reply;
};
// Builds a request of the kind through the task manager (a new id, the hash of the arguments,
// the caller's priority and the kind's limits), so that the caller knows its id before it runs.
struct CreateRequest {
  std::string kind;
  std::unique_ptr<const ::ostrel::task::TaskArgs> args;
  ::ostrel::task::TaskPriority priority = ::ostrel::task::TaskPriority::Normal;
  ::ostrel::task::TaskProfile profile = ::ostrel::task::TaskProfile::CPUBound;
  bool poisonous = false;
  std::optional<size_t> max_concurrency;
  async::OneshotSender<std::expected<::ostrel::task::SharedTaskRequest, ::ostrel::task::Error>> reply;
};
// Runs a request to its end, mirrored in the store as a running task while it runs; the reply is
// its result or its error.
struct Run {
  ::ostrel::task::SharedTaskRequest request;
  async::OneshotSender<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> reply;
};
// A receiver of the updates of task `id` (its channel is created when the id has none yet); it
// sees the updates sent after it was made.
struct SubscribeUpdates {
  ::ostrel::task::TaskRequestId id = 0;
  async::OneshotSender<async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate>> reply;
};
// Drops the update channel of task `id`: its receivers get what is buffered, then the end.
struct CloseUpdates {
  ::ostrel::task::TaskRequestId id = 0;
  async::OneshotSender<std::monostate> reply;
};
}  // namespace request
using TaskActorRequest = std::variant<request::Cancel, request::CancelTasksWithTags, request::CreateRequest,
                                      request::Run, request::SubscribeUpdates, request::CloseUpdates>;

// The capacity of each task's update channel.
inline constexpr size_t kTaskUpdateCapacity = 16;

struct TaskActorHandle {
  RequestSender<TaskActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

// Cancels the task with this id; a task that has already ended is no error and answers false.
asio::awaitable<std::expected<bool, ContextError>> task_actor_cancel(const TaskActorHandle& handle,
                                                                    ::ostrel::task::TaskRequestId id);

asio::awaitable<std::expected<::ostrel::task::SharedTaskRequest, ContextError>> task_actor_create_request(
    const TaskActorHandle& handle, std::string kind, std::unique_ptr<const ::ostrel::task::TaskArgs> args,
    ::ostrel::task::TaskPriority priority, ::ostrel::task::TaskProfile profile, bool poisonous,
    std::optional<size_t> max_concurrency);
// Runs the request to its end. The error carries the task's own error when the task ended with
// one (cancelled, busy, crashed, other).
asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> task_actor_run(
    const TaskActorHandle& handle, ::ostrel::task::SharedTaskRequest request);
asio::awaitable<std::expected<async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate>, ContextError>>
task_actor_subscribe_updates(const TaskActorHandle& handle, ::ostrel::task::TaskRequestId id);
// Never fails: a task actor that is gone has no channel left to close.
asio::awaitable<void> task_actor_close_updates(const TaskActorHandle& handle, ::ostrel::task::TaskRequestId id);

TaskActorHandle spawn_task_actor(runtime::IpcManager ipc, cache::CacheActorHandle cache, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::task
