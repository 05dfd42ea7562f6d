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

asio::awaitable<std::expected<::ostrel::task::TaskRequestId, ContextError>> next_task_request_id(
    const TaskActorHandle& handle) {
  async::Oneshot<::ostrel::task::TaskRequestId> reply;
  TaskActorRequest next{request::NextId{std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(next));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  co_return *answer;
}

asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> run_task_request(
    const TaskActorHandle& handle, ::ostrel::task::SharedTaskRequest task_request) {
  async::Oneshot<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> reply;
  TaskActorRequest run{request::Run{std::move(task_request), std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(run));
  if (!sent) co_return std::unexpected(::ostrel::task::Error::msg(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(::ostrel::task::Error::msg("Task actor released the request without answering"));
  co_return std::move(*answer);
}

asio::awaitable<std::expected<async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate>, ContextError>>
task_updates_subscribe(const TaskActorHandle& handle, ::ostrel::task::TaskRequestId id) {
  async::Oneshot<async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate>> reply;
  TaskActorRequest subscribe{request::SubscribeUpdates{id, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(subscribe));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  co_return std::move(*answer);
}

TaskActorHandle spawn_task_actor(runtime::IpcManager, cache::CacheActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return TaskActorHandle{};
}

}  // namespace ostrel::app::actors::task
