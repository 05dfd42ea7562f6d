#pragma once
// The task actor: runs task requests in task-worker processes.
// It serves a bounded request queue of 16; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Task actor is not available".

#include <map>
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
// The next request id of the task manager.
struct NextId {
  async::OneshotSender<::ostrel::task::TaskRequestId> reply;
};
// Runs the request to its end through the task manager, with its running-task entry in the store
// while it runs; the reply is the task's result or its error.
struct Run {
  ::ostrel::task::SharedTaskRequest request;
  async::OneshotSender<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> reply;
};
// A new receiver of the updates of the task with this id; its channel (16 updates) is made when
// there is none yet, so a caller subscribes before the task is submitted. The channel closes
// when the task has ended.
struct SubscribeUpdates {
  ::ostrel::task::TaskRequestId id = 0;
  async::OneshotSender<async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate>> reply;
};
}  // namespace request
using TaskActorRequest = std::variant<request::Cancel, request::CancelTasksWithTags, request::NextId, request::Run,
                                      request::SubscribeUpdates>;

struct TaskActorHandle {
  RequestSender<TaskActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

// Cancels the task with this id; a task that has already ended is no error and answers false.
asio::awaitable<std::expected<bool, ContextError>> task_actor_cancel(const TaskActorHandle& handle,
                                                                    ::ostrel::task::TaskRequestId id);

asio::awaitable<std::expected<::ostrel::task::TaskRequestId, ContextError>> next_task_request_id(
    const TaskActorHandle& handle);
asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> run_task_request(
    const TaskActorHandle& handle, ::ostrel::task::SharedTaskRequest request);
asio::awaitable<std::expected<async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate>, ContextError>>
task_updates_subscribe(const TaskActorHandle& handle, ::ostrel::task::TaskRequestId id);

TaskActorHandle spawn_task_actor(runtime::IpcManager ipc, cache::CacheActorHandle cache, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::task
