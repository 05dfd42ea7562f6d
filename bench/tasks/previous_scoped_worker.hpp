#pragma once
// The scoped worker executor before its queue got an ordered index; only for measuring the
// executor against it in the task benchmark.
#include <asio/any_io_executor.hpp>

#include <memory>

#include "ostrel/task/executor/scoped_worker.hpp"

namespace ostrel::task::previous {

std::shared_ptr<TaskExecutor> scoped_worker_new(asio::any_io_executor executor,
                                                std::shared_ptr<ScopedWorkerFactory> factory,
                                                std::shared_ptr<TaskRequestFilter> filter,
                                                ScopedWorkerExecutorConstraints constraints,
                                                ScopedWorkerOptions options = {});

}  // namespace ostrel::task::previous
