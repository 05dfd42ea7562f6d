#pragma once
// Request ids: one counter per task manager, shared by everything that builds requests
// through it. The first id handed out is 1.
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

#include "ostrel/async/lock.hpp"

namespace ostrel::task {

using TaskRequestId = uint64_t;

// The counter behind request ids: its value is the last id handed out (0 before the first).
using TaskIdCounter = async::AsyncMutex<uint64_t>;

// Takes the counter's lock, adds 1, stores and returns the new value. The increment wraps
// only after 2^64 - 1 ids.
asio::awaitable<TaskRequestId> next_task_request_id(TaskIdCounter& counter);

}  // namespace ostrel::task
