#pragma once
// Starting coroutines as tasks.
//
//   spawn_detached(executor, actor_loop(std::move(rx)));   // runs on its own; failures logged
//   auto task = spawn(executor, compute());                // JoinHandle<int>
//   auto result = co_await task.join();                    // std::expected<int, JoinError>
//
// Each task runs on a strand of its own on the given executor: it never runs on two threads at
// once, and the branches of a composed wait inside it (Asio's awaitable operators) are
// serialised. A task starts at once; destroying its JoinHandle lets it run on, detached.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/system_error.hpp>

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>

#include "ostrel/async/error.hpp"
#include "ostrel/async/oneshot.hpp"

namespace ostrel::async {

namespace detail {

// The text of an exception that ended a task.
std::string exception_text(const std::exception_ptr& error);
// Logs the failure of a task that nobody waits for.
void log_detached_failure(const std::exception_ptr& error);

// What the owner of a task can do to it from outside: ask it to stop.
struct TaskControl {
  explicit TaskControl(asio::strand<asio::any_io_executor> strand) : strand(std::move(strand)) {}
  asio::strand<asio::any_io_executor> strand;
  asio::cancellation_signal signal;  // used on the strand only
  std::atomic<bool> abort_requested{false};
  bool finished = false;  // on the strand only
};

// Asks a task to stop: the wait it is in throws operation_aborted, and so does every later one.
void abort_task(const std::shared_ptr<TaskControl>& control);

// Whether `error` is the operation_aborted of a stop that the task's owner asked for.
bool is_requested_abort(const std::exception_ptr& error, const TaskControl& control);

// The tasks started on one execution context (an io_context) that have not ended yet, so that
// whoever owns the context can stop all of them at once. Kept as a service of the context: it
// lives as long as the context does.
class TaskRegistry : public asio::execution_context::service {
 public:
  using key_type = TaskRegistry;
  inline static asio::execution_context::id id;

  explicit TaskRegistry(asio::execution_context& context) : asio::execution_context::service(context) {}

  // Registers a task before it starts; true when the task must be stopped as soon as it has
  // started (`abort_all` has been called).
  bool add(const std::shared_ptr<TaskControl>& control);
  void remove(const TaskControl* control);
  // Asks every task still running to stop, and every task started from now on as it starts.
  void abort_all();
  std::size_t running();

 private:
  void shutdown() override {}

  std::mutex mutex_;
  std::unordered_map<const TaskControl*, std::weak_ptr<TaskControl>> tasks_;
  bool aborting_ = false;
};

TaskRegistry& task_registry(const asio::any_io_executor& executor);

template <class T>
asio::awaitable<void> run_task(asio::awaitable<T> task,
                               OneshotSender<std::expected<T, JoinError>> result,
                               std::shared_ptr<TaskControl> control) {
  std::expected<T, JoinError> outcome = std::unexpected(JoinError::cancelled());
  std::exception_ptr failure;
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(task);
      outcome = {};
    } else {
      outcome = co_await std::move(task);
    }
  } catch (const asio::system_error& error) {
    if (!(error.code() == asio::error::operation_aborted && control->abort_requested)) {
      failure = std::current_exception();
    }
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) outcome = std::unexpected(JoinError::failed(exception_text(failure)));
  auto sent = result.send(std::move(outcome));
  // Nobody waits for the result any more: a failure must not vanish unnoticed.
  if (!sent && failure) log_detached_failure(failure);
}

template <class T>
asio::awaitable<void> discard_result(asio::awaitable<T> task) {
  co_await std::move(task);
}

}  // namespace detail

template <class T>
class JoinHandle {
 public:
  JoinHandle(JoinHandle&&) noexcept = default;
  JoinHandle& operator=(JoinHandle&&) noexcept = default;

  // The task's result; JoinError::failed when it ended with an exception, cancelled when it
  // was aborted. The result can be taken once.
  asio::awaitable<std::expected<T, JoinError>> join() {
    auto out = co_await result_.recv();
    if (!out) co_return std::unexpected(JoinError::cancelled());
    co_return std::move(*out);
  }
  // Blocking form of join for threads outside the runtime.
  std::expected<T, JoinError> blocking_join() {
    auto out = result_.blocking_recv();
    if (!out) return std::unexpected(JoinError::cancelled());
    return std::move(*out);
  }

  bool is_finished() const { return result_.is_ready(); }

  // Asks the task to stop: the wait it is in (or its next one) throws operation_aborted. If the
  // task lets that end it, join gives JoinError::cancelled().
  void abort() const { detail::abort_task(control_); }

  // Selection protocol (select.hpp).
  using select_output = std::expected<T, JoinError>;
  std::optional<select_output> select_poll() {
    auto out = result_.select_poll();
    if (!out) return std::nullopt;
    if (!*out) return select_output(std::unexpected(JoinError::cancelled()));
    return std::move(**out);
  }
  void select_watch(const std::shared_ptr<detail::Waker>& waker,
                    const asio::any_io_executor& executor) {
    result_.select_watch(waker, executor);
  }
  void select_unwatch(const std::shared_ptr<detail::Waker>& waker) {
    result_.select_unwatch(waker);
  }

 private:
  template <class U>
  friend JoinHandle<U> spawn(const asio::any_io_executor&, asio::awaitable<U>);
  JoinHandle(OneshotReceiver<std::expected<T, JoinError>> result,
             std::shared_ptr<detail::TaskControl> control)
      : result_(std::move(result)), control_(std::move(control)) {}

  OneshotReceiver<std::expected<T, JoinError>> result_;
  std::shared_ptr<detail::TaskControl> control_;
};

// Starts `task` on a new strand of `executor` and returns its handle.
template <class T>
JoinHandle<T> spawn(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto control = std::make_shared<detail::TaskControl>(asio::make_strand(executor));
  auto& registry = detail::task_registry(executor);
  const bool stop_at_once = registry.add(control);
  Oneshot<std::expected<T, JoinError>> result;
  asio::co_spawn(control->strand,
                 detail::run_task(std::move(task), std::move(result.sender), control),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control, &registry](std::exception_ptr) {
                                                control->finished = true;
                                                registry.remove(control.get());
                                              }));
  // Only now can a stop reach it: co_spawn has connected the slot.
  if (stop_at_once) detail::abort_task(control);
  return JoinHandle<T>(std::move(result.receiver), std::move(control));
}

template <class T>
JoinHandle<T> spawn(asio::io_context& io, asio::awaitable<T> task) {
  return spawn(asio::any_io_executor(io.get_executor()), std::move(task));
}

// Starts `task` on a new strand of `executor` with nobody waiting for it. An exception that
// ends it is logged at error level (target "ostrel_async::spawn"), except the operation_aborted
// of a stop asked for (`stop_all_tasks`); a result is discarded.
template <class T>
void spawn_detached(const asio::any_io_executor& executor, asio::awaitable<T> task) {
  auto control = std::make_shared<detail::TaskControl>(asio::make_strand(executor));
  auto& registry = detail::task_registry(executor);
  const bool stop_at_once = registry.add(control);
  asio::co_spawn(control->strand, detail::discard_result(std::move(task)),
                 asio::bind_cancellation_slot(control->signal.slot(),
                                              [control, &registry](std::exception_ptr error) {
                                                control->finished = true;
                                                registry.remove(control.get());
                                                if (error && !detail::is_requested_abort(error, *control)) {
                                                  detail::log_detached_failure(error);
                                                }
                                              }));
  if (stop_at_once) detail::abort_task(control);
}

// Asks every task started with `spawn` or `spawn_detached` on the context of `executor` that
// is still running to stop, and every task started there from now on as it starts: the wait
// each one is in throws operation_aborted, as do its later ones. For the end of a runtime,
// when tasks that wait on queues nobody will close must end too.
void stop_all_tasks(const asio::any_io_executor& executor);

// How many tasks started on the context of `executor` have not ended yet.
std::size_t running_tasks(const asio::any_io_executor& executor);

template <class T>
void spawn_detached(asio::io_context& io, asio::awaitable<T> task) {
  spawn_detached(asio::any_io_executor(io.get_executor()), std::move(task));
}

}  // namespace ostrel::async
