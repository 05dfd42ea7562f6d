/*
 * Converts two message variants to JSON trees and back: one holds a task request or a cancel
 * order, the other an update or a final result together with its request id. A message is an
 * object with a single member whose name tells the alternative. The payloads inside go through the
 * tree functions for requests, updates, results and errors, so the payload types have to be
 * registered before a message is read. The first failure on the way ends the conversion and is
 * returned as its error.
 */
#include "ostrel/task/worker_protocol.hpp"

#include "ostrel/json/read.hpp"

namespace ostrel::task {

namespace {

// Builds the one-member object that only_member takes apart: the name "CancelTask" and the value 7
// give {"CancelTask":7}.
json::Value single(std::string name, json::Value value) {
  json::Object o;
  o.insert(std::move(name), std::move(value));
  return json::Value(std::move(o));
}

// The one member of an externally tagged message: its name and value.
json::Result<std::pair<std::string, json::Value>> only_member(json::Value tree, std::string_view expecting) {
  if (!tree.is_object()) return json::fail(json::invalid_type(json::describe(tree), expecting));
  auto members = tree.as_object().take_members();
  // Both an empty object and one with two members are refused, since neither names exactly one
  // alternative.
  if (members.size() != 1) return json::fail(json::invalid_value(json::found::map, "map with a single key"));
  auto& [name, value] = members.front();
  return std::pair<std::string, json::Value>(name.str(), std::move(value));
}

json::Result<TaskRequestId> read_id(json::Value value) {
  TaskRequestId id = 0;
  json::TreeDe de(value);
  // A value that cannot be read as an id ends in an error, so the initial 0 never reaches the
  // caller.
  if (auto st = json::read(de, id); !st) return std::unexpected(std::move(st.error()));
  return id;
}

// Moves the value out but leaves the key in the object. A second take of the same key would
// succeed and return a moved-from value, so each key is to be taken once.
json::Result<json::Value> take(json::Object& object, std::string_view key) {
  json::Value* found = object.find(key);
  if (!found) return json::fail(json::missing_field(key));
  return std::move(*found);
}

}  // namespace

json::Result<json::Value> task_worker_main_message_to_tree(const TaskWorkerMainMessage& message) {
  if (const auto* cancel = std::get_if<CancelTaskMessage>(&message))
    return single("CancelTask", json::Value(uint64_t(cancel->id)));
  // The request pointer is dereferenced unchecked here and must not be null.
  auto request = task_request_to_tree(*std::get<SharedTaskRequest>(message));
  if (!request) return std::unexpected(std::move(request.error()));
  return single("TaskRequest", std::move(*request));
}

json::Result<TaskWorkerMainMessage> task_worker_main_message_from_tree(json::Value tree) {
  static constexpr std::string_view kNames[] = {"TaskRequest", "CancelTask"};
  auto member = only_member(std::move(tree), "enum TaskWorkerMainMessage");
  if (!member) return std::unexpected(std::move(member.error()));
  if (member->first == "CancelTask") {
    auto id = read_id(std::move(member->second));
    if (!id) return std::unexpected(std::move(id.error()));
    return CancelTaskMessage{*id};
  }
  if (member->first != "TaskRequest") return json::fail(json::unknown_variant(member->first, kNames));
  auto request = task_request_from_tree(std::move(member->second));
  if (!request) return std::unexpected(std::move(request.error()));
  return SharedTaskRequest(std::make_shared<TaskRequest>(std::move(*request)));
}

// Update and result bodies both carry request_id, which lets the receiver match them to a request.
// An update for request 7 has the form {"TaskUpdate":{"request_id":7,"update":{...}}}.
json::Result<json::Value> task_worker_service_message_to_tree(const TaskWorkerServiceMessage& message) {
  json::Object body;
  if (const auto* update = std::get_if<TaskUpdateMessage>(&message)) {
    auto tree = task_update_to_tree(*update->update);
    if (!tree) return std::unexpected(std::move(tree.error()));
    body.insert("request_id", json::Value(uint64_t(update->request_id)));
    body.insert("update", std::move(*tree));
    return single("TaskUpdate", json::Value(std::move(body)));
  }
  const auto& result = std::get<TaskResultMessage>(message);
  // The outcome is wrapped once more, as {"Ok":...} with a tagged result or as {"Err":...} with
  // the error, for example {"Err":"Busy"}.
  json::Value outcome;
  if (result.result) {
    auto tree = task_result_to_tree(**result.result);
    if (!tree) return std::unexpected(std::move(tree.error()));
    outcome = single("Ok", std::move(*tree));
  } else {
    outcome = single("Err", task_error_to_tree(result.result.error()));
  }
  body.insert("request_id", json::Value(uint64_t(result.request_id)));
  body.insert("result", std::move(outcome));
  return single("TaskResult", json::Value(std::move(body)));
}

json::Result<TaskWorkerServiceMessage> task_worker_service_message_from_tree(json::Value tree) {
  static constexpr std::string_view kNames[] = {"TaskResult", "TaskUpdate"};
  static constexpr std::string_view kOutcomes[] = {"Ok", "Err"};
  auto member = only_member(std::move(tree), "enum TaskWorkerServiceMessage");
  if (!member) return std::unexpected(std::move(member.error()));
  const bool is_result = member->first == "TaskResult";
  // The name is checked before the body, so an unknown message is reported as such and not as a
  // malformed body.
  if (!is_result && member->first != "TaskUpdate") return json::fail(json::unknown_variant(member->first, kNames));
  if (!member->second.is_object()) return json::fail(json::invalid_type(json::describe(member->second), "a map"));
  // This refers into member, which therefore has to outlive the take calls below. Members of the
  // body other than the ones taken are ignored, unlike in the outer object.
  json::Object& body = member->second.as_object();
  auto id_value = take(body, "request_id");
  if (!id_value) return std::unexpected(std::move(id_value.error()));
  auto id = read_id(std::move(*id_value));
  if (!id) return std::unexpected(std::move(id.error()));
  if (!is_result) {
    auto update_value = take(body, "update");
    if (!update_value) return std::unexpected(std::move(update_value.error()));
    auto update = read_task_update(std::move(*update_value));
    if (!update) return std::unexpected(std::move(update.error()));
    return TaskUpdateMessage{*id, std::move(*update)};
  }
  auto result_value = take(body, "result");
  if (!result_value) return std::unexpected(std::move(result_value.error()));
  auto outcome = only_member(std::move(*result_value), "enum Result");
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  if (outcome->first == "Ok") {
    auto result = read_task_result(std::move(outcome->second));
    if (!result) return std::unexpected(std::move(result.error()));
    return TaskResultMessage{*id, std::move(*result)};
  }
  if (outcome->first != "Err") return json::fail(json::unknown_variant(outcome->first, kOutcomes));
  auto error = task_error_from_tree(outcome->second);
  if (!error) return std::unexpected(std::move(error.error()));
  // A task that failed is still a message that was read correctly. Its error goes inside the
  // TaskResultMessage, while the error returns above mean that the message itself could not be
  // read.
  return TaskResultMessage{*id, std::unexpected(std::move(*error))};
}

}  // namespace ostrel::task
