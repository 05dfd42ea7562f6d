#pragma once
// The task-worker service: runs each requested task as a task of its own on the worker's
// runtime, forwards its progress updates and its result to the main process, and cancels a
// running task on request. Running tasks are kept by request id, so any of them can be
// cancelled and a finishing task forgets only itself. A request for a kind the registry does
// not know is answered with an error result; the worker goes on serving the others.
// Log target "ostrel::service::services::task_worker".
#include <asio/awaitable.hpp>

#include "ostrel/task/task.hpp"
#include "service/services/context.hpp"
#include "service/types/send.hpp"

namespace ostrel::service {

inline constexpr size_t kTaskResultQueueCapacity = 1;
inline constexpr size_t kTaskUpdateQueueCapacity = 16;

asio::awaitable<ServiceResult> run_task_worker_service(TaskWorkerArgs args, ServiceContext<TaskWorkerMainMessage> context,
                                                       const ServiceEnvironment& environment);

// Sets the process's scheduling priority and I/O class from a priority: Low and Background run at
// nice 10 in the idle I/O class, Critical to Normal at nice 0 in the default I/O class. The worker
// applies the priority of its most urgent running task. Failures (raising the priority back may
// be refused to an unprivileged process) are logged under
// "ostrel::service::services::task_worker::priority" and never stop a task.
void apply_task_worker_priority(task::TaskPriority priority);

}  // namespace ostrel::service
