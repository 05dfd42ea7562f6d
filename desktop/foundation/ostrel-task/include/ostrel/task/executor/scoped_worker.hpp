#pragma once
// The scoped worker executor: queues requests, and in scheduling steps (one start per step)
// places each on an idle worker whose scope (the tag map it was created for) equals the
// request's tags, or creates a worker for it within per-priority limits; honours the kinds'
// `max_concurrency`, priority holds and cancellation, and drops workers that are unhealthy or
// idle for more than a second. Log target "ostrel_task::executor::scoped_worker".
//
// Creating a worker (starting a process) happens without the queue lock and within a time
// limit, so that a worker that never comes up can neither stall submissions and cancellations
// nor hold its request forever. A request whose worker could not be created stays queued but
// is held back with a growing delay, and the same step goes on with the next candidate, so one
// worker that never comes up does not hold back the requests behind it.
//
// The queue keeps its waiting requests in an index ordered like the candidates of a step, so a
// step costs the same whether one request waits or ten thousand.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/task/manager.hpp"
#include "ostrel/task/task.hpp"

namespace ostrel::task {

struct ScopedWorkerExecutorConstraints {
  size_t max_cpu_workers = 8;
  size_t max_normal_priority_cpu_workers = 4;
  size_t max_low_priority_cpu_workers = 2;
  friend bool operator==(const ScopedWorkerExecutorConstraints&, const ScopedWorkerExecutorConstraints&) = default;
};

// "ScopedWorkerExecutorConstraints { max_cpu_workers: 8, max_normal_priority_cpu_workers: 4,
// max_low_priority_cpu_workers: 2 }".
std::string debug_text(const ScopedWorkerExecutorConstraints& constraints);

// The limits for `processors` processors (8 when 0, that is unknown): n, n / 2 but at least 2,
// n / 4 but at least 1.
ScopedWorkerExecutorConstraints scoped_worker_constraints_for(size_t processors);

// "[<type> ({"k": "v", ...})]" with the scope's tags sorted by key: how workers describe
// themselves in log lines ("InProcess", "Process").
std::string worker_description(std::string_view type, const TaskTags& scope);

// One worker (a task-worker process in the program); held by shared owners.
class ScopedWorker {
 public:
  virtual ~ScopedWorker() = default;
  virtual std::string describe() const = 0;
  // True when the request's argument tags equal the worker's scope.
  virtual bool scope_matches(const TaskRequest& request) const = 0;
  virtual asio::awaitable<bool> is_busy() = 0;
  virtual asio::awaitable<bool> is_healthy() = 0;
  virtual asio::awaitable<std::vector<SharedTaskRequest>> running_requests() = 0;
  virtual asio::awaitable<async::TimePoint> last_active() = 0;
  virtual asio::awaitable<TaskOutcome> run(SharedTaskRequest request) = 0;
  virtual asio::awaitable<std::expected<void, Error>> cancel_request(TaskRequestId id) = 0;
};

class ScopedWorkerFactory {
 public:
  virtual ~ScopedWorkerFactory() = default;
  // A new worker whose scope is the tag map of the request's arguments.
  virtual asio::awaitable<std::expected<std::shared_ptr<ScopedWorker>, Error>> create_worker(
      SharedTaskRequest request) = 0;
};

class TaskRequestFilter {
 public:
  virtual ~TaskRequestFilter() = default;
  virtual bool accepts(const TaskRequest& request) const = 0;
};

struct PriorityHold {
  async::Duration duration{};
  async::TimePoint since{};
  TaskPriority priority = TaskPriority::Normal;
};

struct ScopedWorkerOptions {
  // Measures holds and inactivity, and drives the 1 s timers.
  async::Clock clock;
  // Longest wait for create_worker; a creation that takes longer has failed.
  async::Duration create_timeout = std::chrono::seconds(30);
};

// The submitted requests and their indexes; defined with the executor.
class RequestIndex;
using RequestQueue = async::AsyncMutex<RequestIndex>;
using HoldList = async::AsyncMutex<std::vector<PriorityHold>>;

struct WakeMessage {};

class ScopedWorkerExecutor final : public TaskExecutor {
 public:
  ScopedWorkerExecutor(std::shared_ptr<TaskRequestFilter> filter, std::shared_ptr<RequestQueue> queue,
                       async::Sender<WakeMessage> wake_sender, async::CancellationToken shutdown,
                       std::shared_ptr<HoldList> holds, async::Clock clock);
  // Cancels `shutdown`, which ends the executor loop.
  ~ScopedWorkerExecutor() override;

  bool accepts(const TaskRequest& request) const override;
  asio::awaitable<TaskOutcome> execute(SharedTaskRequest request) override;
  asio::awaitable<std::expected<void, TaskError>> raise_priority(TaskRequestId id, TaskPriority priority) override;
  asio::awaitable<std::expected<void, Error>> cancel(TaskRequestId id) override;
  asio::awaitable<std::expected<void, Error>> hold(TaskPriority priority, async::Duration duration) override;

 private:
  std::shared_ptr<TaskRequestFilter> filter_;
  std::shared_ptr<RequestQueue> queue_;
  async::Sender<WakeMessage> wake_sender_;
  async::CancellationToken shutdown_;
  std::shared_ptr<HoldList> holds_;
  async::Clock clock_;
};

// Creates the executor and starts its loop as a detached task on `executor`.
std::shared_ptr<ScopedWorkerExecutor> scoped_worker_new(asio::any_io_executor executor,
                                                        std::shared_ptr<ScopedWorkerFactory> factory,
                                                        std::shared_ptr<TaskRequestFilter> filter,
                                                        ScopedWorkerExecutorConstraints constraints,
                                                        ScopedWorkerOptions options = {});

}  // namespace ostrel::task
