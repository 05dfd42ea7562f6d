/*
 * Both fakes record the calls made to them in public fields, which a test reads or presets. A run
 * started on the executor stays suspended until the test ends it by request id or cancels it, so
 * the test decides the order of completion. The cache answers at once from a map. The methods are
 * lazy coroutines, so a call is recorded only once it is awaited.
 */
#pragma once
// Fakes of the manager's neighbours: an executor whose runs the test finishes, and a cache.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ostrel/async/oneshot.hpp"
#include "ostrel/task/manager.hpp"

namespace ostrel::task::testing {

class FakeExecutor final : public TaskExecutor {
 public:
  bool accepts(const TaskRequest&) const override { return accept; }

  asio::awaitable<TaskOutcome> execute(SharedTaskRequest request) override {
    executed.push_back(request);
    auto [tx, rx] = async::Oneshot<TaskOutcome>();
    // The sender stays here while the run is suspended; finish takes it out by id.
    pending.emplace(request->id, std::move(tx));
    auto out = co_await rx.recv();
    // An empty receive means no outcome was sent, and the run counts as crashed.
    if (!out) co_return std::unexpected(TaskError::crashed());
    co_return std::move(*out);
  }

  asio::awaitable<std::expected<void, TaskError>> raise_priority(TaskRequestId id, TaskPriority priority) override {
    raised.emplace_back(id, priority);
    co_return std::expected<void, TaskError>{};
  }

  asio::awaitable<std::expected<void, Error>> cancel(TaskRequestId id) override {
    cancelled.push_back(id);
    // An id that isn't pending is only recorded, because finish needs an entry to extract.
    if (pending.count(id)) finish(id, std::unexpected(TaskError::cancelled()));
    co_return std::expected<void, Error>{};
  }

  asio::awaitable<std::expected<void, Error>> hold(TaskPriority priority, async::Duration duration) override {
    holds.emplace_back(priority, duration);
    // The failing hold is already in holds, and hold_error stays set, so later holds fail too.
    if (hold_error) co_return std::unexpected(*hold_error);
    co_return std::expected<void, Error>{};
  }

  void finish(TaskRequestId id, TaskOutcome outcome) {
    auto node = pending.extract(id);
    (void)node.mapped().send(std::move(outcome));
  }

  bool accept = true;
  std::optional<Error> hold_error;
  std::vector<SharedTaskRequest> executed;
  std::map<TaskRequestId, async::OneshotSender<TaskOutcome>> pending;
  std::vector<std::pair<TaskRequestId, TaskPriority>> raised;
  std::vector<TaskRequestId> cancelled;
  std::vector<std::pair<TaskPriority, async::Duration>> holds;
};

class FakeCache final : public TaskResultCache {
 public:
  asio::awaitable<std::optional<SharedTaskResult>> get(std::string hash) override {
    ++gets;
    auto found = entries.find(hash);
    if (found == entries.end()) co_return std::nullopt;
    co_return found->second;
  }
  asio::awaitable<void> put(std::string hash, SharedTaskResult result) override {
    ++puts;
    entries[hash] = std::move(result);
    co_return;
  }
  asio::awaitable<void> remove(std::string hash) override {
    ++removes;
    entries.erase(hash);
    co_return;
  }

  std::map<std::string, SharedTaskResult> entries;
  // These count calls, not effects: two puts of one hash give puts == 2 and one entry, and a
  // missed get still counts.
  int gets = 0, puts = 0, removes = 0;
};

}  // namespace ostrel::task::testing
