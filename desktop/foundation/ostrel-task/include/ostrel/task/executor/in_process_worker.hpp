#pragma once
// Workers that run requests inside this process, on the runtime, with the runners of a kind
// registry: for tests, benchmarks and kinds that need no process of their own. A worker runs
// one request at a time; its scope is the tag map of the request it was created for.
#include <asio/any_io_executor.hpp>

#include <memory>
#include <mutex>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/task/executor/scoped_worker.hpp"
#include "ostrel/task/typed.hpp"

namespace ostrel::task {

class InProcessWorker final : public ScopedWorker {
 public:
  InProcessWorker(asio::any_io_executor executor, TaskTags scope, std::shared_ptr<const TaskKindRegistry> kinds,
                  std::shared_ptr<TaskUpdateSink> sink, async::Clock clock);

  std::string describe() const override;
  bool scope_matches(const TaskRequest& request) const override;
  asio::awaitable<bool> is_busy() override;
  asio::awaitable<bool> is_healthy() override;
  asio::awaitable<std::vector<SharedTaskRequest>> running_requests() override;
  asio::awaitable<async::TimePoint> last_active() override;
  // A request of a kind without runner ends with Other "Unknown task kind: <kind>"; a run that
  // fails with an exception ends with Crashed.
  asio::awaitable<TaskOutcome> run(SharedTaskRequest request) override;
  asio::awaitable<std::expected<void, Error>> cancel_request(TaskRequestId id) override;

 private:
  asio::any_io_executor executor_;
  TaskTags scope_;
  std::shared_ptr<const TaskKindRegistry> kinds_;
  std::shared_ptr<TaskUpdateSink> sink_;
  async::Clock clock_;
  async::AsyncMutex<> run_lock_;
  mutable std::mutex mutex_;
  std::vector<std::pair<SharedTaskRequest, async::CancellationToken>> running_;
  async::TimePoint last_active_;
};

class InProcessWorkerFactory final : public ScopedWorkerFactory {
 public:
  InProcessWorkerFactory(asio::any_io_executor executor, std::shared_ptr<const TaskKindRegistry> kinds,
                         std::shared_ptr<TaskUpdateSink> sink, async::Clock clock = {})
      : executor_(std::move(executor)), kinds_(std::move(kinds)), sink_(std::move(sink)), clock_(std::move(clock)) {}

  asio::awaitable<std::expected<std::shared_ptr<ScopedWorker>, Error>> create_worker(SharedTaskRequest request) override;

 private:
  asio::any_io_executor executor_;
  std::shared_ptr<const TaskKindRegistry> kinds_;
  std::shared_ptr<TaskUpdateSink> sink_;
  async::Clock clock_;
};

// Accepts the requests whose kind has a runner in the registry, compared byte for byte.
class KindRegistryFilter final : public TaskRequestFilter {
 public:
  explicit KindRegistryFilter(std::shared_ptr<const TaskKindRegistry> kinds) : kinds_(std::move(kinds)) {}
  bool accepts(const TaskRequest& request) const override { return kinds_->contains(request.kind); }

 private:
  std::shared_ptr<const TaskKindRegistry> kinds_;
};

}  // namespace ostrel::task
