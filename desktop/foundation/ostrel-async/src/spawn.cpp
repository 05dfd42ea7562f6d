#include "ostrel/async/spawn.hpp"

#include <exception>
#include <vector>

#include "ostrel/log/log.hpp"

namespace ostrel::async::detail {

std::string exception_text(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

void log_detached_failure(const std::exception_ptr& error) {
  log::error("ostrel_async::spawn", "Detached task failed: {}", exception_text(error));
}

void abort_task(const std::shared_ptr<TaskControl>& control) {
  control->abort_requested = true;
  asio::post(control->strand, [control] {
    if (!control->finished) control->signal.emit(asio::cancellation_type::terminal);
  });
}

bool is_requested_abort(const std::exception_ptr& error, const TaskControl& control) {
  if (!control.abort_requested) return false;
  try {
    std::rethrow_exception(error);
  } catch (const asio::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

bool TaskRegistry::add(const std::shared_ptr<TaskControl>& control) {
  std::lock_guard lock(mutex_);
  tasks_.emplace(control.get(), control);
  return aborting_;
}

void TaskRegistry::remove(const TaskControl* control) {
  std::lock_guard lock(mutex_);
  tasks_.erase(control);
}

void TaskRegistry::abort_all() {
  std::vector<std::shared_ptr<TaskControl>> live;
  {
    std::lock_guard lock(mutex_);
    aborting_ = true;
    for (auto& [key, weak] : tasks_) {
      if (auto control = weak.lock()) live.push_back(std::move(control));
    }
  }
  for (const auto& control : live) abort_task(control);
}

std::size_t TaskRegistry::running() {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (auto& [key, weak] : tasks_) n += weak.expired() ? 0 : 1;
  return n;
}

TaskRegistry& task_registry(const asio::any_io_executor& executor) {
  return asio::use_service<TaskRegistry>(asio::query(executor, asio::execution::context));
}

}  // namespace ostrel::async::detail

namespace ostrel::async {

void stop_all_tasks(const asio::any_io_executor& executor) { detail::task_registry(executor).abort_all(); }

std::size_t running_tasks(const asio::any_io_executor& executor) { return detail::task_registry(executor).running(); }

}  // namespace ostrel::async
