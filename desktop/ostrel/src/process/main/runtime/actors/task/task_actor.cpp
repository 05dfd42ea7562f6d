#include "process/main/runtime/actors/task/task_actor.hpp"

#include <sched.h>

#include <mutex>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::task {

namespace {

using tasks::TaskUpdateItem;

// Routes each (id, update) pair to the subscribers of that id. A null update marks the end of
// the id's run: its channel is dropped, so its receivers end once they have read the rest.
asio::awaitable<void> task_actor_update_loop(async::Receiver<TaskUpdateItem> updates,
                                             std::shared_ptr<UpdateSubscriptions> subscriptions) {
  while (auto item = co_await updates.recv()) {
    auto table = co_await subscriptions->lock();
    auto found = table->find(item->first);
    if (found == table->end()) continue;
    if (!item->second) {
      table->erase(found);
      continue;
    }
    if (!found->second.send(std::move(item->second)))
      log::warn(kTaskActorTarget, "Failed to send task update to subscription");
  }
  log::debug(kTaskActorTarget, "Task actor updates channel closed");
}

// One untyped run of the queue, answered when it has ended.
asio::awaitable<void> serve_run(TaskActorHandle handle, request::Run run) {
  auto answer = co_await run_untyped_task(handle, std::move(run.request));
  (void)run.reply.send(std::move(answer));
}

// Serves the requests that come through the queue; runs go on their own task, so a long run
// never holds the queue.
asio::awaitable<void> task_actor_request_loop(async::Receiver<TaskActorRequest> requests, TaskActorHandle handle) {
  const t::TaskManager& manager = handle.task_manager;
  while (auto request = co_await requests.recv()) {
    if (auto* next = std::get_if<request::NextId>(&*request)) {
      const t::TaskRequestId id = co_await t::next_task_request_id(*manager.next_id);
      (void)next->reply.send(id);
      continue;
    }
    if (auto* run = std::get_if<request::Run>(&*request)) {
      async::spawn_detached(handle.executor, serve_run(handle, std::move(*run)));
      continue;
    }
    if (auto* subscribe = std::get_if<request::SubscribeUpdates>(&*request)) {
      auto receiver = co_await task_updates_subscribe(handle, subscribe->id);
      if (receiver)
        (void)subscribe->reply.send(std::move(*receiver));
      else
        log::warn(kTaskActorTarget, "Cannot subscribe to the updates of task {}: {}", subscribe->id,
                  receiver.error().message);
      continue;
    }
    if (auto* create = std::get_if<request::CreateRequest>(&*request)) {
      auto created = co_await t::detail::create_request(manager, create->kind, std::move(create->args),
                                                        create->priority, create->profile, create->poisonous,
                                                        create->max_concurrency);
      (void)create->reply.send(std::move(created));
      continue;
    }
    if (auto* close = std::get_if<request::CloseUpdates>(&*request)) {
      {
        auto table = co_await handle.update_subscriptions->lock();
        table->erase(close->id);
      }
      (void)close->reply.send(std::monostate{});
      continue;
    }
    if (auto* cancel = std::get_if<request::Cancel>(&*request)) {
      auto answer = co_await t::task_manager_cancel_running(manager, cancel->id);
      (void)cancel->reply.send(std::move(answer));
      continue;
    }
    auto& by_tags = std::get<request::CancelTasksWithTags>(*request);
    t::TaskTags tags(by_tags.tags.begin(), by_tags.tags.end());
    auto cancelled = co_await t::task_manager_cancel_by_tags(manager, std::move(tags));
    std::expected<void, ActorError> answer;
    if (!cancelled) answer = std::unexpected(ActorError{cancelled.error().message});
    (void)by_tags.reply.send(std::move(answer));
  }
}

store::GenericCommand running_task_create(const t::TaskRequest& request) {
  return runtime::command_of(
      store::cmd::RunningTaskCreate{store::RunningTask{std::to_string(request.id), request.kind}});
}

store::GenericCommand running_task_remove(const std::string& id) {
  return runtime::command_of(store::cmd::RunningTaskRemove{id});
}

}  // namespace

// The running-task commands of one task. The create is queued at once when there is room; on a
// full queue a detached send waits for room, and a remove asked for meanwhile follows it.
struct RunningTaskGuard::State {
  State(runtime::CommandSender s, asio::any_io_executor x, std::string i)
      : sender(std::move(s)), executor(std::move(x)), id(std::move(i)) {}
  runtime::CommandSender sender;
  asio::any_io_executor executor;
  std::string id;
  std::mutex mutex;
  bool create_pending = false;
  bool remove_requested = false;
};

namespace {

asio::awaitable<void> send_running_task_command_waiting(runtime::CommandSender sender, store::GenericCommand command,
                                                        std::string_view failure) {
  if (auto sent = co_await sender.send(std::move(command)); !sent)
    log::warn(kTaskActorTarget, "{}{}", failure, sent.error().text());
}

asio::awaitable<void> deliver_pending_create(std::shared_ptr<RunningTaskGuard::State> state,
                                             store::GenericCommand create) {
  co_await send_running_task_command_waiting(state->sender, std::move(create),
                                             "Failed to send running task create command: ");
  {
    std::lock_guard lock(state->mutex);
    state->create_pending = false;
    if (!state->remove_requested) co_return;
  }
  auto remove = running_task_remove(state->id);
  co_await send_running_task_command_waiting(state->sender, std::move(remove),
                                             "Failed to send running task remove command: ");
}

}  // namespace

RunningTaskGuard::~RunningTaskGuard() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->create_pending) {
      state_->remove_requested = true;
      return;
    }
  }
  auto remove = running_task_remove(state_->id);
  auto sent = state_->sender.try_send(std::move(remove));
  if (sent) return;
  if (!sent.error().is_full()) {
    log::warn(kTaskActorTarget, "Failed to send running task remove command: {}", sent.error().text());
    return;
  }
  async::spawn_detached(state_->executor,
                        send_running_task_command_waiting(state_->sender, std::move(sent.error().value),
                                                          "Failed to send running task remove command: "));
}

RunningTaskGuard send_running_task_create_command(const runtime::CommandSender& command_sender,
                                                  const t::SharedTaskRequest& request,
                                                  asio::any_io_executor executor) {
  auto state = std::make_shared<RunningTaskGuard::State>(command_sender, std::move(executor), std::to_string(request->id));
  auto create = running_task_create(*request);
  auto sent = state->sender.try_send(std::move(create));
  if (!sent) {
    if (sent.error().is_full()) {
      state->create_pending = true;
      async::spawn_detached(state->executor, deliver_pending_create(state, std::move(sent.error().value)));
    } else {
      log::warn(kTaskActorTarget, "Failed to send running task create command: {}", sent.error().text());
    }
  }
  return RunningTaskGuard(std::move(state));
}

detail::TaskRunEnd::~TaskRunEnd() {
  if (!ends) return;
  TaskUpdateItem end{id, nullptr};
  auto sent = ends->try_send(std::move(end));
  if (sent || !sent.error().is_full()) return;
  async::spawn_detached(executor, [](tasks::TaskUpdateSender sender, TaskUpdateItem item) -> asio::awaitable<void> {
    (void)co_await sender.send(std::move(item));
  }(*ends, std::move(sent.error().value)));
}

t::Error task_actor_not_available() { return t::Error::msg(not_available(kActorName).message); }

std::optional<size_t> available_processors() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return std::nullopt;
  const int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return size_t(count);
}

t::ScopedWorkerExecutorConstraints task_executor_constraints(std::optional<size_t> processors) {
  const size_t n = processors.value_or(8);
  return t::ScopedWorkerExecutorConstraints{n, std::max<size_t>(n / 2, 2), std::max<size_t>(n / 4, 1)};
}

TaskActorHandle spawn_task_actor(asio::any_io_executor executor, runtime::IpcManager ipc,
                                 cache::CacheActorHandle cache, runtime::CommandSender command_sender,
                                 TaskActorOptions options) {
  async::Channel<TaskUpdateItem> updates(kTaskUpdateCapacity);
  const auto constraints =
      task_executor_constraints(options.processors ? *options.processors : available_processors());
  log::info(kTaskActorTarget, "Using task executor constraints: {}", t::debug_text(constraints));
  auto spawner = std::make_shared<tasks::ProcessTaskWorkerSpawner>(std::move(ipc), updates.sender, options.spawn,
                                                                options.clock);
  auto filter = std::make_shared<tasks::TaskKindEntryFilter>();
  auto scoped = t::scoped_worker_new(executor, spawner, filter, constraints, t::ScopedWorkerOptions{options.clock});
  std::shared_ptr<t::TaskResultCache> result_cache = options.cache ? options.cache : cache::task_cache(cache);
  TaskActorHandle handle;
  handle.task_manager = t::task_manager_new(std::move(result_cache), {scoped});
  handle.update_subscriptions = std::make_shared<UpdateSubscriptions>();
  handle.command_sender = std::move(command_sender);
  handle.task_ends = updates.sender;
  handle.executor = executor;
  async::Channel<TaskActorRequest> requests(kRequestCapacity);
  handle.requests = RequestSender<TaskActorRequest>(kActorName, requests.sender);
  async::spawn_detached(executor, task_actor_update_loop(std::move(updates.receiver), handle.update_subscriptions));
  // The loop's own copy holds no sender of its queue, so the loop still ends with the last handle.
  TaskActorHandle served = handle;
  served.requests = RequestSender<TaskActorRequest>(kActorName);
  async::spawn_detached(executor, task_actor_request_loop(std::move(requests.receiver), std::move(served)));
  return handle;
}

asio::awaitable<std::expected<void, t::Error>> cancel_task(const TaskActorHandle& handle, t::TaskRequestId id) {
  if (!handle.available()) co_return std::unexpected(task_actor_not_available());
  co_return co_await t::task_manager_cancel(handle.task_manager, id);
}

asio::awaitable<std::expected<TaskUpdateReceiver, t::Error>> task_updates_subscribe(const TaskActorHandle& handle,
                                                                                   t::TaskRequestId id) {
  if (!handle.serves()) co_return std::unexpected(task_actor_not_available());
  auto table = co_await handle.update_subscriptions->lock();
  auto found = table->find(id);
  if (found != table->end()) co_return found->second.subscribe();
  async::Broadcast<t::SharedTaskUpdate> channel(kSubscriptionCapacity);
  auto receiver = channel.sender.subscribe();
  table->emplace(id, channel.sender);
  co_return std::move(receiver);
}

asio::awaitable<std::expected<void, t::Error>> cancel_tasks_by_tags(const TaskActorHandle& handle, t::TaskTags tags) {
  if (!handle.available()) co_return std::unexpected(task_actor_not_available());
  co_return co_await t::task_manager_cancel_by_tags(handle.task_manager, std::move(tags));
}

asio::awaitable<std::expected<void, t::Error>> hold_tasks(const TaskActorHandle& handle, t::TaskPriority priority,
                                                          async::Duration duration) {
  if (!handle.available()) co_return std::unexpected(task_actor_not_available());
  co_return co_await t::task_manager_hold(handle.task_manager, priority, duration);
}

asio::awaitable<std::expected<bool, ContextError>> task_actor_cancel(const TaskActorHandle& handle,
                                                                    t::TaskRequestId id) {
  async::Oneshot<std::expected<bool, t::Error>> reply;
  TaskActorRequest cancel{request::Cancel{id, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(cancel));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  if (!*answer) co_return std::unexpected(ContextError::of(answer->error().message));
  co_return **answer;
}

asio::awaitable<std::expected<t::SharedTaskResult, t::Error>> run_untyped_task(const TaskActorHandle& handle,
                                                                              t::SharedTaskRequest request) {
  if (!handle.serves() || !handle.command_sender) co_return std::unexpected(task_actor_not_available());
  detail::TaskRunEnd end{handle.task_ends, handle.executor, request->id};
  RunningTaskGuard guard = send_running_task_create_command(*handle.command_sender, request, handle.executor);
  const t::detail::KindRun untyped{request->kind, false,
                                   [](const t::SharedTaskResult& result) -> std::expected<t::SharedTaskResult, t::Error> {
                                     return result;
                                   }};
  co_return co_await t::detail::run_request(handle.task_manager, std::move(request), untyped);
}

asio::awaitable<std::expected<t::TaskRequestId, ContextError>> next_task_request_id(const TaskActorHandle& handle) {
  async::Oneshot<t::TaskRequestId> reply;
  TaskActorRequest next{request::NextId{std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(next));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  co_return *answer;
}

asio::awaitable<std::expected<t::SharedTaskResult, t::Error>> run_task_request(const TaskActorHandle& handle,
                                                                              t::SharedTaskRequest task_request) {
  async::Oneshot<std::expected<t::SharedTaskResult, t::Error>> reply;
  TaskActorRequest run{request::Run{std::move(task_request), std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(run));
  if (!sent) co_return std::unexpected(t::Error::msg(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(t::Error::msg("Task actor released the request without answering"));
  co_return std::move(*answer);
}

asio::awaitable<std::expected<TaskUpdateReceiver, ContextError>> task_updates_subscribe_request(
    const TaskActorHandle& handle, t::TaskRequestId id) {
  async::Oneshot<TaskUpdateReceiver> reply;
  TaskActorRequest subscribe{request::SubscribeUpdates{id, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(subscribe));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  co_return std::move(*answer);
}

asio::awaitable<std::expected<t::SharedTaskRequest, ContextError>> task_actor_create_request(
    const TaskActorHandle& handle, std::string kind, std::unique_ptr<const t::TaskArgs> args, t::TaskPriority priority,
    t::TaskProfile profile, bool poisonous, std::optional<size_t> max_concurrency) {
  async::Oneshot<std::expected<t::SharedTaskRequest, t::Error>> reply;
  TaskActorRequest create{request::CreateRequest{std::move(kind), std::move(args), priority, profile, poisonous,
                                                 max_concurrency, std::move(reply.sender)}};
  auto sent = co_await handle.requests.send(std::move(create));
  if (!sent) co_return std::unexpected(ContextError::of(sent.error().message));
  auto answer = co_await reply.receiver.recv();
  if (!answer) co_return std::unexpected(ContextError::of("Task actor released the request without answering"));
  if (!*answer) co_return std::unexpected(ContextError::of(answer->error().message));
  co_return std::move(**answer);
}

asio::awaitable<void> task_actor_close_updates(const TaskActorHandle& handle, t::TaskRequestId id) {
  async::Oneshot<std::monostate> reply;
  TaskActorRequest close{request::CloseUpdates{id, std::move(reply.sender)}};
  if (auto sent = co_await handle.requests.send(std::move(close)); !sent) co_return;
  (void)co_await reply.receiver.recv();
}

}  // namespace ostrel::app::actors::task
