#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::task {

asio::awaitable<std::expected<bool, ContextError>> task_actor_cancel(const TaskActorHandle& handle,
                                                                    ::ostrel::task::TaskRequestId id) {
  async::Oneshot<std::expected<bool, ::ostrel::task::Error>> reply;
  TaskActorRequest cancel{request::Cancel{id, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(cancel));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  if (!*answer) co_return std::unexpected(ContextError::of(answer->error().message));
  co_return **answer;
}

TaskActorHandle spawn_task_actor(runtime::IpcManager, cache::CacheActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return TaskActorHandle{};
}

}  // namespace ostrel::app::actors::task
