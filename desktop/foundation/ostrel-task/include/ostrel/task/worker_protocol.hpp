#pragma once
// The two messages between the main process and a task worker that carry requests, updates and
// results. Each is an object with the variant name as its single member, built as a JSON tree
// (members sorted by name when written); readers take any member order.
//
//   main -> worker:  {"TaskRequest": <request>}   {"CancelTask": <id>}
//   worker -> main:  {"TaskResult": {"request_id": <id>, "result": {"Ok": <tagged result>} | {"Err": <task error>}}}
//                    {"TaskUpdate": {"request_id": <id>, "update": <tagged update>}}
#include <variant>

#include "ostrel/json/value.hpp"
#include "ostrel/task/task.hpp"
#include "ostrel/task/typed.hpp"

namespace ostrel::task {

struct CancelTaskMessage {
  TaskRequestId id = 0;
};
using TaskWorkerMainMessage = std::variant<SharedTaskRequest, CancelTaskMessage>;

struct TaskResultMessage {
  TaskRequestId request_id = 0;
  TaskOutcome result;
};
struct TaskUpdateMessage {
  TaskRequestId request_id = 0;
  SharedTaskUpdate update;
};
using TaskWorkerServiceMessage = std::variant<TaskResultMessage, TaskUpdateMessage>;

json::Result<json::Value> task_worker_main_message_to_tree(const TaskWorkerMainMessage& message);
json::Result<TaskWorkerMainMessage> task_worker_main_message_from_tree(json::Value tree);
json::Result<json::Value> task_worker_service_message_to_tree(const TaskWorkerServiceMessage& message);
json::Result<TaskWorkerServiceMessage> task_worker_service_message_from_tree(json::Value tree);

}  // namespace ostrel::task
