/*
 * Counts up under the counter's lock, so concurrent callers get different ids.
 */
#include "ostrel/task/id.hpp"

namespace ostrel::task {

asio::awaitable<TaskRequestId> next_task_request_id(TaskIdCounter& counter) {
  auto guard = co_await counter.lock();
  *guard += 1;
  co_return *guard;
}

}  // namespace ostrel::task
