#include "ostrel/async/spawn.hpp"

#include "ostrel/async/ending.hpp"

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

namespace {

// The end of a context's tasks when the context itself goes away. A service made after the
// registry, so shut down before it: the context runs nothing more by then, and each task still
// suspended is stopped here, directly rather than on its strand. Its resumption is queued, then
// destroyed with the context's queues, and its frame with it; a frame waiting on a queue that it
// keeps open itself would otherwise never be freed. Made after the first strand of the context
// too, so that from its shutdown on `context_ending` is true, before the strands are shut down:
// a strand made after that would hold its queued work, and the work the strand, for ever.
class TaskReaper : public asio::execution_context::service {
 public:
  using key_type = TaskReaper;
  inline static asio::execution_context::id id;

  explicit TaskReaper(asio::execution_context& context) : asio::execution_context::service(context) {}

  void add(const std::shared_ptr<TaskControl>& control) {
    std::lock_guard lock(mutex_);
    tasks_.emplace(control.get(), control);
  }
  void remove(const TaskControl* control) {
    std::lock_guard lock(mutex_);
    tasks_.erase(control);
  }
  bool ending() const { return ending_; }

 private:
  void shutdown() override {
    ending_ = true;
    std::vector<std::shared_ptr<TaskControl>> live;
    {
      std::lock_guard lock(mutex_);
      for (auto& [key, weak] : tasks_) {
        if (auto control = weak.lock()) live.push_back(std::move(control));
      }
    }
    for (const auto& control : live) {
      control->abort_requested = true;
      if (!control->finished) control->signal.emit(asio::cancellation_type::terminal);
    }
  }

  std::mutex mutex_;
  std::unordered_map<const TaskControl*, std::weak_ptr<TaskControl>> tasks_;
  std::atomic<bool> ending_{false};
};

}  // namespace

bool TaskRegistry::add(const std::shared_ptr<TaskControl>& control) {
  asio::use_service<TaskReaper>(context()).add(control);
  std::lock_guard lock(mutex_);
  tasks_.emplace(control.get(), control);
  return aborting_;
}

void TaskRegistry::remove(const TaskControl* control) {
  asio::use_service<TaskReaper>(context()).remove(control);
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

bool context_ending(const asio::any_io_executor& executor) {
  auto& context = asio::query(executor, asio::execution::context);
  return asio::has_service<detail::TaskReaper>(context) && asio::use_service<detail::TaskReaper>(context).ending();
}

}  // namespace ostrel::async
