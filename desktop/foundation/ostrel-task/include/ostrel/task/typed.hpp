#pragma once
// Typed tasks: the contract of a task kind, the runner that makes a kind runnable from a
// polymorphic request, the sink through which a running task reports progress, and the checked
// conversions from shared polymorphic values back to a kind's own types.
//
// A kind K is a type with:
//   static constexpr std::string_view kind;        // "list_fonts"
//   static constexpr std::string_view type_path;   // "ostrel::tasks::list_fonts::ListFontsTask"
//   static constexpr TaskProfile profile;
//   static constexpr bool poisonous;
//   static constexpr std::optional<size_t> max_concurrency;
//   using Args = ...; using Update = ...; using Result = ...;
// and its run, an asynchronous operation given `const Args&` and the sink that produces
// `std::expected<Result, TaskError>`, supplied where the kind is run.
#include <asio/awaitable.hpp>

#include <concepts>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/task/task.hpp"

namespace ostrel::task {

template <class K>
concept TaskKind = requires {
  { K::kind } -> std::convertible_to<std::string_view>;
  { K::type_path } -> std::convertible_to<std::string_view>;
  { K::profile } -> std::convertible_to<TaskProfile>;
  { K::poisonous } -> std::convertible_to<bool>;
  { K::max_concurrency } -> std::convertible_to<std::optional<size_t>>;
  typename K::Args;
  typename K::Update;
  typename K::Result;
};

// Where a running task sends its progress; the task waits for each send.
class TaskUpdateSink {
 public:
  virtual ~TaskUpdateSink() = default;
  virtual asio::awaitable<void> send(SharedTaskUpdate update) = 0;
};

using TaskOutcome = std::expected<SharedTaskResult, TaskError>;

template <TaskKind K>
using TaskRun = std::function<asio::awaitable<std::expected<typename K::Result, TaskError>>(
    const typename K::Args&, std::shared_ptr<TaskUpdateSink>)>;

// Runs `request` as a task of kind K: arguments of another type end it at once with
// Other "Invalid task arguments for task '<kind>'" and the run is never started; otherwise the
// run's result is handed out as a shared TaskResult and its TaskError unchanged. The request is
// kept alive until the run has ended, so the arguments the run borrows stay valid.
template <TaskKind K>
asio::awaitable<TaskOutcome> task_kind_runner(SharedTaskRequest request, std::shared_ptr<TaskUpdateSink> sink,
                                              TaskRun<K> run) {
  const auto* args = request->args ? request->args->as_any().template get<typename K::Args>() : nullptr;
  if (!args) {
    const Error error = Error::msg("Invalid task arguments for task '" + std::string(K::kind) + "'");
    co_return std::unexpected(TaskError::other(task_error_message(error)));
  }
  std::expected<typename K::Result, TaskError> result = co_await run(*args, std::move(sink));
  if (!result) co_return std::unexpected(std::move(result.error()));
  co_return make_task_result(std::move(*result));
}

// A runner bound to its run, as the kind registry keeps it.
using TaskKindRunner =
    std::function<asio::awaitable<TaskOutcome>(SharedTaskRequest, std::shared_ptr<TaskUpdateSink>)>;

template <TaskKind K>
TaskKindRunner bind_task_kind_runner(TaskRun<K> run) {
  return [run = std::move(run)](SharedTaskRequest request, std::shared_ptr<TaskUpdateSink> sink) {
    return task_kind_runner<K>(std::move(request), std::move(sink), run);
  };
}

// The runners of the task kinds by kind name, as a task worker looks them up.
class TaskKindRegistry {
 public:
  template <TaskKind K>
  void add(TaskRun<K> run) {
    runners_.insert_or_assign(std::string(K::kind), bind_task_kind_runner<K>(std::move(run)));
  }
  const TaskKindRunner* find(std::string_view kind) const {
    auto found = runners_.find(kind);
    return found == runners_.end() ? nullptr : &found->second;
  }
  bool contains(std::string_view kind) const { return find(kind) != nullptr; }

 private:
  std::map<std::string, TaskKindRunner, std::less<>> runners_;
};

// A sink that drops every update.
class NullTaskUpdateSink final : public TaskUpdateSink {
 public:
  asio::awaitable<void> send(SharedTaskUpdate) override { co_return; }
};

// K's update value out of a shared update, or "update is not of type <type path>::Update".
template <TaskKind K>
std::expected<typename K::Update, Error> task_update_into(SharedTaskUpdate update) {
  const auto* value = update ? update->as_any().template get<typename K::Update>() : nullptr;
  if (!value) return std::unexpected(Error::msg("update is not of type " + std::string(K::type_path) + "::Update"));
  return *value;
}

// A new shared copy of K's result, or "Executor returned a result of unexpected type for task
// <kind>".
template <TaskKind K>
std::expected<std::shared_ptr<const typename K::Result>, Error> task_result_into(SharedTaskResult result) {
  const auto* value = result ? result->as_any().template get<typename K::Result>() : nullptr;
  if (!value)
    return std::unexpected(
        Error::msg("Executor returned a result of unexpected type for task " + std::string(K::kind)));
  return std::make_shared<const typename K::Result>(*value);
}

}  // namespace ostrel::task
