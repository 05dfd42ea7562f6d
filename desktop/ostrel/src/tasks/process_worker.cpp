#include "tasks/process_worker.hpp"

#include <chrono>

#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::app::tasks {

namespace {

constexpr std::string_view kProcessWorkerTarget = "ostrel::tasks::process_worker";

// Hands results to the waiting runs and updates to the sink until the child's messages end;
// then the worker is unhealthy and what it still ran has crashed.
asio::awaitable<void> read_worker_messages(async::Receiver<task::TaskWorkerServiceMessage> messages,
                                           std::shared_ptr<ProcessWorker::Shared> shared,
                                           std::shared_ptr<task::TaskUpdateSink> sink, std::string description) {
  while (auto message = co_await messages.recv()) {
    if (auto* update = std::get_if<task::TaskUpdateMessage>(&*message)) {
      co_await sink->send(std::move(update->update));
      continue;
    }
    auto& result = std::get<task::TaskResultMessage>(*message);
    std::lock_guard lock(shared->mutex);
    if (auto node = shared->pending.extract(result.request_id)) {
      (void)node.mapped().send(std::move(result.result));
    } else {
      log::warn(kProcessWorkerTarget, "{} answered request {}, which it was not running", description,
                result.request_id);
    }
  }
  shared->healthy = false;
  std::map<task::TaskRequestId, async::OneshotSender<task::TaskOutcome>> orphans;
  {
    std::lock_guard lock(shared->mutex);
    orphans.swap(shared->pending);
  }
  if (!orphans.empty())
    log::error(kProcessWorkerTarget, "{} ended while it ran {} request(s)", description, orphans.size());
  for (auto& [id, sender] : orphans) (void)sender.send(std::unexpected(task::TaskError::crashed()));
}

}  // namespace

asio::awaitable<std::expected<std::shared_ptr<ProcessWorker>, task::Error>> ProcessWorker::start(
    ipc::IpcManager manager, task::TaskTags scope, std::shared_ptr<task::TaskUpdateSink> sink,
    service::SpawnOptions options) {
  auto spawned = co_await service::spawn_service_process<service::TaskWorkerKind>({}, manager, false, options);
  if (!spawned) co_return std::unexpected(task::Error::msg(spawned.error().text()));
  auto messages = co_await service::take_service_receiver(*spawned);
  if (!messages) co_return std::unexpected(task::Error::msg(messages.error().text()));
  uint32_t pid = 0;
  {
    auto guard = co_await spawned->state()->lock();
    pid = guard->pid;
  }
  auto shared = std::make_shared<Shared>();
  shared->last_active = std::chrono::steady_clock::now();
  const std::string description = task::worker_description("Process", scope);
  auto executor = co_await asio::this_coro::executor;
  async::spawn_detached(executor, read_worker_messages(std::move(*messages), shared, std::move(sink), description));
  co_return std::shared_ptr<ProcessWorker>(new ProcessWorker(std::move(*spawned), std::move(scope), pid, shared));
}

std::string ProcessWorker::describe() const { return task::worker_description("Process", scope_); }

bool ProcessWorker::scope_matches(const task::TaskRequest& request) const { return request.args->tags() == scope_; }

asio::awaitable<bool> ProcessWorker::is_busy() {
  std::lock_guard lock(shared_->mutex);
  co_return !shared_->running.empty();
}

asio::awaitable<bool> ProcessWorker::is_healthy() { co_return shared_->healthy.load(); }

asio::awaitable<std::vector<task::SharedTaskRequest>> ProcessWorker::running_requests() {
  std::lock_guard lock(shared_->mutex);
  co_return shared_->running;
}

asio::awaitable<async::TimePoint> ProcessWorker::last_active() {
  std::lock_guard lock(shared_->mutex);
  co_return shared_->last_active;
}

asio::awaitable<task::TaskOutcome> ProcessWorker::run(task::SharedTaskRequest request) {
  auto held = co_await run_lock_.lock();
  async::Oneshot<task::TaskOutcome> answer;
  {
    std::lock_guard lock(shared_->mutex);
    if (!shared_->healthy) co_return std::unexpected(task::TaskError::crashed());
    shared_->pending.emplace(request->id, std::move(answer.sender));
    shared_->running.push_back(request);
  }
  task::TaskWorkerMainMessage message{request};
  auto sent = co_await service::service_send_main(handle_, std::move(message));
  if (!sent) {
    log::error(kProcessWorkerTarget, "{} could not take request {}: {}", describe(), request->id, sent.error().text());
    std::lock_guard lock(shared_->mutex);
    if (auto node = shared_->pending.extract(request->id)) (void)node.mapped().send(std::unexpected(task::TaskError::crashed()));
  }
  auto outcome = co_await answer.receiver.recv();
  {
    std::lock_guard lock(shared_->mutex);
    std::erase(shared_->running, request);
    shared_->last_active = std::chrono::steady_clock::now();
  }
  if (!outcome) co_return std::unexpected(task::TaskError::crashed());
  co_return std::move(*outcome);
}

asio::awaitable<std::expected<void, task::Error>> ProcessWorker::cancel_request(task::TaskRequestId id) {
  task::TaskWorkerMainMessage message{task::CancelTaskMessage{id}};
  auto sent = co_await service::service_send_main(handle_, std::move(message));
  if (!sent) co_return std::unexpected(task::Error::msg(sent.error().text()));
  co_return std::expected<void, task::Error>{};
}

asio::awaitable<std::expected<std::shared_ptr<task::ScopedWorker>, task::Error>> ProcessWorkerFactory::create_worker(
    task::SharedTaskRequest request) {
  auto worker = co_await ProcessWorker::start(manager_, request->args->tags(), sink_, options_);
  if (!worker) co_return std::unexpected(std::move(worker.error()));
  co_return std::shared_ptr<task::ScopedWorker>(std::move(*worker));
}

}  // namespace ostrel::app::tasks
