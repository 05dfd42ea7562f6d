#pragma once
// The task executor's worker over a task-worker service process: requests go to the child as
// TaskRequest messages, its updates to the sink, its results back to the waiting run. One
// request runs at a time. When the child ends (it crashed, or was killed) the worker turns
// unhealthy and every request it still had is answered Crashed; the executor then drops it and
// creates a fresh worker for the next request. Log target "ostrel::tasks::process_worker".
#include <asio/awaitable.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/ipc/manager.hpp"
#include "ostrel/task/executor/scoped_worker.hpp"
#include "ostrel/task/typed.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::app::tasks {

class ProcessWorker final : public task::ScopedWorker {
 public:
  // Spawns the child and starts reading its messages.
  static asio::awaitable<std::expected<std::shared_ptr<ProcessWorker>, task::Error>> start(
      ipc::IpcManager manager, task::TaskTags scope, std::shared_ptr<task::TaskUpdateSink> sink,
      service::SpawnOptions options = {});

  std::string describe() const override;
  bool scope_matches(const task::TaskRequest& request) const override;
  asio::awaitable<bool> is_busy() override;
  asio::awaitable<bool> is_healthy() override;
  asio::awaitable<std::vector<task::SharedTaskRequest>> running_requests() override;
  asio::awaitable<async::TimePoint> last_active() override;
  asio::awaitable<task::TaskOutcome> run(task::SharedTaskRequest request) override;
  asio::awaitable<std::expected<void, task::Error>> cancel_request(task::TaskRequestId id) override;

  // The child's process id (tests).
  uint32_t pid() const { return pid_; }
  const service::ServiceHandle<service::TaskWorkerKind>& handle() const { return handle_; }

  struct Shared {
    std::mutex mutex;
    std::map<task::TaskRequestId, async::OneshotSender<task::TaskOutcome>> pending;
    std::vector<task::SharedTaskRequest> running;
    async::TimePoint last_active;
    std::atomic<bool> healthy{true};
  };

 private:
  ProcessWorker(service::ServiceHandle<service::TaskWorkerKind> handle, task::TaskTags scope, uint32_t pid,
                std::shared_ptr<Shared> shared)
      : handle_(std::move(handle)), scope_(std::move(scope)), pid_(pid), shared_(std::move(shared)) {}

  service::ServiceHandle<service::TaskWorkerKind> handle_;
  task::TaskTags scope_;
  uint32_t pid_;
  std::shared_ptr<Shared> shared_;
  async::AsyncMutex<> run_lock_;
};

class ProcessWorkerFactory final : public task::ScopedWorkerFactory {
 public:
  ProcessWorkerFactory(ipc::IpcManager manager, std::shared_ptr<task::TaskUpdateSink> sink,
                       service::SpawnOptions options = {})
      : manager_(std::move(manager)), sink_(std::move(sink)), options_(std::move(options)) {}
  asio::awaitable<std::expected<std::shared_ptr<task::ScopedWorker>, task::Error>> create_worker(
      task::SharedTaskRequest request) override;

 private:
  ipc::IpcManager manager_;
  std::shared_ptr<task::TaskUpdateSink> sink_;
  service::SpawnOptions options_;
};

}  // namespace ostrel::app::tasks
