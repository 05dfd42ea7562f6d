#pragma once
// How the actors that run task kinds of their own (the permission and recovery actors) reach the
// task actor: one request, created with its kind, arguments and options, run to its end. Behind
// the runner is the task actor's handle, which mirrors the run as a running task in the store and
// hands it to a task worker; tests put scripted runners in its place.
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/task/task.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors {

// One task request as its caller describes it; the id and the hash are the task actor's.
struct TaskRunRequest {
  std::string_view kind;
  std::unique_ptr<const ::ostrel::task::TaskArgs> args;
  ::ostrel::task::TaskPriority priority = ::ostrel::task::TaskPriority::Normal;
  ::ostrel::task::TaskProfile profile = ::ostrel::task::TaskProfile::CPUBound;
  bool poisonous = false;
  std::optional<size_t> max_concurrency;
};

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  // Creates the request and runs it; its result, or the error of the creation or of the run (the
  // task's own error, a crashed or cancelled worker, a kind without executor).
  virtual asio::awaitable<std::expected<::ostrel::task::SharedTaskResult, ::ostrel::task::Error>> run(
      TaskRunRequest request) = 0;
};
using SharedTaskRunner = std::shared_ptr<TaskRunner>;

// The runner that goes through the task actor's handle. While the task actor cannot run tasks,
// every run fails with "Task actor is not available".
SharedTaskRunner task_actor_runner(task::TaskActorHandle handle);

// Runs the request and hands out its result as R; a result of another type is an error.
template <class R>
asio::awaitable<std::expected<R, ::ostrel::task::Error>> run_task_for(const SharedTaskRunner& runner,
                                                                     TaskRunRequest request) {
  using ::ostrel::task::Error;
  if (!runner) co_return std::unexpected(Error::msg(not_available("Task").message));
  const std::string kind(request.kind);
  auto result = co_await runner->run(std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  const R* value = *result ? (*result)->as_any().template get<R>() : nullptr;
  if (!value) co_return std::unexpected(Error::msg("Executor returned a result of unexpected type for task " + kind));
  co_return *value;
}

}  // namespace ostrel::app::actors
