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

asio::awaitable<std::expected<::ostrel::task::SharedTaskRequest, ContextError>> task_actor_create_request(
    const TaskActorHandle& handle, std::string kind, std::unique_ptr<const ::ostrel::task::TaskArgs> args,
    ::ostrel::task::TaskPriority priority, ::ostrel::task::TaskProfile profile, bool poisonous,
    std::optional<size_t> max_concurrency) {
  async::Oneshot<std::expected<::ostrel::task::SharedTaskRequest, ::ostrel::task::Error>> reply;
  TaskActorRequest create{request::CreateRequest{std::move(kind), std::move(args), priority, profile, poisonous,
                                                 max_concurrency, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(create));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  if (!*answer) co_return std::unexpected(ContextError::of(answer->error().message));
  co_return std::move(**answer);
}

asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> task_actor_run(
    const TaskActorHandle& handle, ::ostrel::task::SharedTaskRequest request) {
  async::Oneshot<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> reply;
  TaskActorRequest run{request::Run{std::move(request), std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(run));
  if (!sent) co_return std::unexpected(::ostrel::task::Error::msg(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(::ostrel::task::Error::msg("Task actor released the request without answering"));
  co_return std::move(*answer);
}

asio::awaitable<std::expected<async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate>, ContextError>>
task_actor_subscribe_updates(const TaskActorHandle& handle, ::ostrel::task::TaskRequestId id) {
  async::Oneshot<async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate>> reply;
  TaskActorRequest subscribe{request::SubscribeUpdates{id, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(subscribe));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  co_return std::move(*answer);
}

asio::awaitable<void> task_actor_close_updates(const TaskActorHandle& handle, ::ostrel::task::TaskRequestId id) {
  async::Oneshot<std::monostate> reply;
  TaskActorRequest close{request::CloseUpdates{id, std::move(reply.sender)}};
  if (auto sent = co_await handle.requests.send(std::move(close)); !sent) co_return;
  (void)co_await reply.receiver.recv();
}

TaskActorHandle spawn_task_actor(runtime::IpcManager, cache::CacheActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return TaskActorHandle{};
}

}  // namespace ostrel::app::actors::task
