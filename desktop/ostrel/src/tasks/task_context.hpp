#pragma once
// What the application's task bodies get besides their arguments: the task's cancellation token
// and the sink of its progress updates. The framework stops a task by aborting the coroutine
// that runs it; `cancellable_task_run` turns that abort into the token, so that a body can
// clean up (stop its threads, remove what it wrote) before it ends with Cancelled, and the
// worker that waits for the aborted run gets the body's own answer once the clean-up is done.
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <utility>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/task/typed.hpp"

namespace ostrel::app::tasks {

struct TaskRunContext {
  async::CancellationToken cancellation;
  std::shared_ptr<task::TaskUpdateSink> sink = std::make_shared<task::NullTaskUpdateSink>();

  template <class U>
  asio::awaitable<void> send_update(U update) const {
    task::SharedTaskUpdate shared = task::make_task_update(std::move(update));
    co_await sink->send(std::move(shared));
  }
};

template <task::TaskKind K>
using TaskBody = std::function<asio::awaitable<std::expected<typename K::Result, task::TaskError>>(TaskRunContext,
                                                                                                   typename K::Args)>;

// The body runs as a task of its own with a fresh token. When the run is aborted, the token is
// cancelled and the run waits (with the abort no longer pending) for the body's own ending.
template <task::TaskKind K>
task::TaskRun<K> cancellable_task_run(TaskBody<K> body) {
  return [body = std::move(body)](const typename K::Args& args, std::shared_ptr<task::TaskUpdateSink> sink)
             -> asio::awaitable<std::expected<typename K::Result, task::TaskError>> {
    TaskRunContext context{async::CancellationToken(), std::move(sink)};
    auto executor = co_await asio::this_coro::executor;
    auto job = async::spawn(executor, body(context, args));
    bool aborted = false;
    std::expected<std::expected<typename K::Result, task::TaskError>, async::JoinError> joined =
        std::unexpected(async::JoinError::cancelled());
    try {
      joined = co_await job.join();
    } catch (const asio::system_error& error) {
      if (error.code() != asio::error::operation_aborted) throw;
      aborted = true;
    }
    if (aborted) {
      context.cancellation.cancel();
      co_await asio::this_coro::reset_cancellation_state();
      joined = co_await job.join();
    }
    if (!joined) {
      if (joined.error().is_cancelled()) co_return std::unexpected(task::TaskError::cancelled());
      throw std::runtime_error(joined.error().text());
    }
    co_return std::move(*joined);
  };
}

}  // namespace ostrel::app::tasks
