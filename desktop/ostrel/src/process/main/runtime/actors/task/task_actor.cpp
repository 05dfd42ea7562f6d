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

// Serves the cancellations that come through the request queue.
asio::awaitable<void> task_actor_request_loop(async::Receiver<TaskActorRequest> requests, t::TaskManager manager) {
  while (auto request = co_await requests.recv()) {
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
  async::spawn_detached(executor, task_actor_request_loop(std::move(requests.receiver), handle.task_manager));
  return handle;
}

asio::awaitable<std::expected<void, t::Error>> cancel_task(const TaskActorHandle& handle, t::TaskRequestId id) {
  if (!handle.available()) co_return std::unexpected(task_actor_not_available());
  co_return co_await t::task_manager_cancel(handle.task_manager, id);
}

asio::awaitable<std::expected<TaskUpdateReceiver, t::Error>> task_updates_subscribe(const TaskActorHandle& handle,
                                                                                   t::TaskRequestId id) {
  if (!handle.available()) co_return std::unexpected(task_actor_not_available());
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

}  // namespace ostrel::app::actors::task
