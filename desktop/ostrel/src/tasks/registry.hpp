#pragma once
// The task kinds this executable runs, by kind id: the table that the task worker (in process,
// and in the task-worker service child) looks each request's kind up in. Built once, on first
// use; the payloads of every kind are registered before it is handed out.
#include <memory>

#include "ostrel/task/typed.hpp"

namespace ostrel::app::tasks {

std::shared_ptr<const task::TaskKindRegistry> task_kinds();

}  // namespace ostrel::app::tasks
