/*
 * Runs tasks inside the current process, one at a time per worker, each as a spawned coroutine
 * raced against a cancellation token. run() enters the request and its token in `running_`, and
 * cancel_request() reaches a task only through that list. The busy, running and last-active
 * queries read the same state, so `mutex_` guards it, while `run_lock_` is held for a whole run.
 * The factory makes each worker for the tags of one request.
 */
#include "ostrel/task/executor/in_process_worker.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <map>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::task {

namespace {
constexpr std::string_view kInProcessWorkerTarget = "ostrel_task::executor::in_process_worker";

asio::awaitable<TaskOutcome> drive(TaskKindRunner runner, SharedTaskRequest request,
                                   std::shared_ptr<TaskUpdateSink> sink) {
  co_return co_await runner(std::move(request), std::move(sink));
}
}  // namespace

// `last_active_` is initialised from `clock_`, so `clock_` must be declared before it in the
// class. A new worker counts as active from its construction.
InProcessWorker::InProcessWorker(asio::any_io_executor executor, TaskTags scope,
                                 std::shared_ptr<const TaskKindRegistry> kinds, std::shared_ptr<TaskUpdateSink> sink,
                                 async::Clock clock)
    : executor_(std::move(executor)),
      scope_(std::move(scope)),
      kinds_(std::move(kinds)),
      sink_(std::move(sink)),
      clock_(std::move(clock)),
      last_active_(clock_.now()) {}

// Copying the tags into a std::map puts them in key order, so equal scopes give equal text. Type
// InProcess with tags b=2 and a=1 gives [InProcess ({"a": "1", "b": "2"})].
std::string worker_description(std::string_view type, const TaskTags& scope) {
  std::map<std::string, std::string> sorted(scope.begin(), scope.end());
  std::string tags;
  for (const auto& [key, value] : sorted) {
    if (!tags.empty()) tags += ", ";
    tags += fmt::format("\"{}\": \"{}\"", key, value);
  }
  return "[" + std::string(type) + " ({" + tags + "})]";
}

std::string InProcessWorker::describe() const { return worker_description("InProcess", scope_); }

// The tag sets must be equal: a request with one tag more or less does not match.
bool InProcessWorker::scope_matches(const TaskRequest& request) const { return request.args->tags() == scope_; }

asio::awaitable<bool> InProcessWorker::is_busy() {
  std::lock_guard lock(mutex_);
  co_return !running_.empty();
}

asio::awaitable<bool> InProcessWorker::is_healthy() { co_return true; }

asio::awaitable<std::vector<SharedTaskRequest>> InProcessWorker::running_requests() {
  std::vector<SharedTaskRequest> out;
  {
    std::lock_guard lock(mutex_);
    for (const auto& [request, token] : running_) out.push_back(request);
  }
  co_return out;
}

asio::awaitable<async::TimePoint> InProcessWorker::last_active() {
  std::lock_guard lock(mutex_);
  co_return last_active_;
}

asio::awaitable<TaskOutcome> InProcessWorker::run(SharedTaskRequest request) {
  auto held = co_await run_lock_.lock();
  const TaskKindRunner* runner = kinds_->find(request->kind);
  // Leaves before `running_` and `last_active_` are touched, so an unknown kind needs no clean-up.
  if (!runner) co_return std::unexpected(TaskError::other("Unknown task kind: " + request->kind));
  async::CancellationToken cancel;
  {
    std::lock_guard lock(mutex_);
    running_.emplace_back(request, cancel);
    last_active_ = clock_.now();
  }
  auto job = async::spawn(executor_, drive(*runner, request, sink_));
  auto event = co_await async::select(job, cancel);
  // This value stands when the token wins the select; a finished job overwrites it.
  TaskOutcome outcome = std::unexpected(TaskError::cancelled());
  if (event.index() == 0) {
    auto joined = std::move(std::get<0>(event));
    if (joined) {
      outcome = std::move(*joined);
    } else {
      log::error(kInProcessWorkerTarget, "Task '{}' panicked: {}", request->id, joined.error().text());
      outcome = std::unexpected(TaskError::crashed());
    }
  } else {
    job.abort();
  }
  {
    std::lock_guard lock(mutex_);
    // Runs after success, crash and cancellation alike; an entry left behind would keep is_busy()
    // true.
    std::erase_if(running_, [&](const auto& entry) { return entry.first->id == request->id; });
    last_active_ = clock_.now();
  }
  co_return outcome;
}

// Only fires the token; run() then aborts the job and returns the cancelled outcome. An id that is
// not running still yields success.
asio::awaitable<std::expected<void, Error>> InProcessWorker::cancel_request(TaskRequestId id) {
  std::lock_guard lock(mutex_);
  for (auto& [request, token] : running_)
    if (request->id == id) token.cancel();
  co_return std::expected<void, Error>{};
}

asio::awaitable<std::expected<std::shared_ptr<ScopedWorker>, Error>> InProcessWorkerFactory::create_worker(
    SharedTaskRequest request) {
  co_return std::make_shared<InProcessWorker>(executor_, request->args->tags(), kinds_, sink_, clock_);
}

}  // namespace ostrel::task
