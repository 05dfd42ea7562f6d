#pragma once
// The values the task framework exchanges: priorities and profiles, task errors, tags, the
// three polymorphic payload families (arguments, updates, results) with their registries by
// type name, and the request that describes one submission.
//
// A payload is a plain value type T with a static `kTypeName` and a JSON codec
// (`json::Codec<T>`, usually through `PayloadRecord`, payload.hpp); it travels behind the family
// interface in a box (`make_task_args`, `make_task_update`, `make_task_result`). Argument types
// also give their tags with a member `TaskTags tags() const`.
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrel/json/read.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/task/id.hpp"

namespace ostrel::task {

// ---- priorities and profiles ------------------------------------------------------------------

enum class TaskPriority : uint8_t { Critical = 0, High = 1, Normal = 2, Low = 3, Background = 4 };
enum class TaskProfile : uint8_t { IOBound = 0, CPUBound = 1 };

std::string_view task_priority_name(TaskPriority priority);
std::string_view task_profile_name(TaskProfile profile);
// True when `a` is more urgent than `b` (a smaller value; Critical is the most urgent).
constexpr bool more_urgent(TaskPriority a, TaskPriority b) { return uint8_t(a) < uint8_t(b); }

// ---- errors -----------------------------------------------------------------------------------

// The error of a task.
struct TaskError {
  enum class Kind : uint8_t { Cancelled, Busy, Crashed, Other };
  Kind kind = Kind::Other;
  std::string message;  // Other only

  static TaskError cancelled() { return {Kind::Cancelled, {}}; }
  static TaskError busy() { return {Kind::Busy, {}}; }
  static TaskError crashed() { return {Kind::Crashed, {}}; }
  static TaskError other(std::string message) { return {Kind::Other, std::move(message)}; }

  bool is_cancelled() const { return kind == Kind::Cancelled; }
  // "cancelled", "busy", "crashed", "other " + message.
  std::string display() const;
  friend bool operator==(const TaskError&, const TaskError&) = default;
};

// "Cancelled", "Busy", "Crashed" or {"Other": message}.
json::Value task_error_to_tree(const TaskError& error);
// Also takes the three names as a one-member object whose value is null.
json::Result<TaskError> task_error_from_tree(const json::Value& value);

// The general error of the framework: a message, and the task error behind it when there is
// one, so that callers can tell a cancelled task from a failed one.
struct Error {
  std::string message;
  std::optional<TaskError> task_error;

  static Error of(TaskError error) {
    std::string text = error.display();
    return Error{std::move(text), std::move(error)};
  }
  static Error msg(std::string message) { return Error{std::move(message), std::nullopt}; }
  static Error of(const json::Error& error) { return msg(error.text()); }

  bool is_cancelled() const { return task_error && task_error->is_cancelled(); }
  friend bool operator==(const Error&, const Error&) = default;
};

// The display text of an error, outermost message only; fills the text of `Other`.
inline std::string task_error_message(const Error& error) { return error.message; }

// ---- tags -------------------------------------------------------------------------------------

using TaskTags = std::unordered_map<std::string, std::string>;

// A later pair with the same key replaces the earlier one.
TaskTags task_tags_from_pairs(const std::vector<std::pair<std::string, std::string>>& pairs);
// True when every pair of `filter` is in `tags` with an equal value (an empty filter matches
// everything).
bool task_tags_match(const TaskTags& tags, const TaskTags& filter);

// ---- the polymorphic families -----------------------------------------------------------------

// A concrete value together with its run-time type, for checked conversion.
struct AnyRef {
  const std::type_info* type = nullptr;
  const void* value = nullptr;

  template <class T>
  const T* get() const {
    return (type && *type == typeid(T)) ? static_cast<const T*>(value) : nullptr;
  }
};

class TaskArgs {
 public:
  virtual ~TaskArgs() = default;
  // Writes the value's own JSON form (no "type" member), fields in declaration order.
  virtual json::Status serialize(json::TextWriter& writer) const = 0;
  // The same form as a value tree (checked like serialize), for the tagged envelope.
  virtual json::Result<json::Value> to_tree() const = 0;
  virtual AnyRef as_any() const = 0;
  // Lowercase hexadecimal BLAKE3 of the compact JSON of serialize.
  virtual std::expected<std::string, Error> hash() const = 0;
  virtual TaskTags tags() const = 0;
  virtual std::string_view type_name() const = 0;
};

class TaskUpdate {
 public:
  virtual ~TaskUpdate() = default;
  virtual json::Status serialize(json::TextWriter& writer) const = 0;
  virtual json::Result<json::Value> to_tree() const = 0;
  virtual AnyRef as_any() const = 0;
  virtual std::string_view type_name() const = 0;
};

class TaskResult {
 public:
  virtual ~TaskResult() = default;
  virtual json::Status serialize(json::TextWriter& writer) const = 0;
  virtual json::Result<json::Value> to_tree() const = 0;
  virtual AnyRef as_any() const = 0;
  virtual std::string_view type_name() const = 0;
};

using SharedTaskUpdate = std::shared_ptr<const TaskUpdate>;
using SharedTaskResult = std::shared_ptr<const TaskResult>;

// The digest of arguments written by `serialize`.
std::expected<std::string, Error> task_args_digest(const TaskArgs& args);


// Checks a value before it is written (file paths must be valid UTF-8). Specialised by
// payload.hpp for records, lists, optionals and paths; other types have nothing to check.
template <class T, class Enable = void>
struct PayloadCheck {
  static json::Status check(const T&) { return {}; }
};

namespace detail {

template <class T>
json::Status serialize_payload(const T& value, json::TextWriter& writer) {
  if (auto st = PayloadCheck<T>::check(value); !st) return st;
  json::Codec<T>::write(writer, value);
  return {};
}

template <class T>
json::Result<json::Value> payload_tree(const T& value) {
  if (auto st = PayloadCheck<T>::check(value); !st) return std::unexpected(std::move(st.error()));
  return json::Codec<T>::to_tree(value);
}

template <class T>
class ArgsBox final : public TaskArgs {
 public:
  explicit ArgsBox(T value) : value_(std::move(value)) {}
  json::Status serialize(json::TextWriter& w) const override { return serialize_payload(value_, w); }
  json::Result<json::Value> to_tree() const override { return payload_tree(value_); }
  AnyRef as_any() const override { return {&typeid(T), &value_}; }
  std::expected<std::string, Error> hash() const override { return task_args_digest(*this); }
  TaskTags tags() const override { return value_.tags(); }
  std::string_view type_name() const override { return T::kTypeName; }

 private:
  T value_;
};

template <class T>
class UpdateBox final : public TaskUpdate {
 public:
  explicit UpdateBox(T value) : value_(std::move(value)) {}
  json::Status serialize(json::TextWriter& w) const override { return serialize_payload(value_, w); }
  json::Result<json::Value> to_tree() const override { return payload_tree(value_); }
  AnyRef as_any() const override { return {&typeid(T), &value_}; }
  std::string_view type_name() const override { return T::kTypeName; }

 private:
  T value_;
};

template <class T>
class ResultBox final : public TaskResult {
 public:
  explicit ResultBox(T value) : value_(std::move(value)) {}
  json::Status serialize(json::TextWriter& w) const override { return serialize_payload(value_, w); }
  json::Result<json::Value> to_tree() const override { return payload_tree(value_); }
  AnyRef as_any() const override { return {&typeid(T), &value_}; }
  std::string_view type_name() const override { return T::kTypeName; }

 private:
  T value_;
};

}  // namespace detail

template <class T>
std::unique_ptr<const TaskArgs> make_task_args(T value) {
  return std::make_unique<detail::ArgsBox<T>>(std::move(value));
}
template <class T>
SharedTaskUpdate make_task_update(T value) {
  return std::make_shared<detail::UpdateBox<T>>(std::move(value));
}
template <class T>
SharedTaskResult make_task_result(T value) {
  return std::make_shared<detail::ResultBox<T>>(std::move(value));
}

// The update of kinds without progress payload.
struct VoidTaskUpdate {
  static constexpr std::string_view kTypeName = "VoidTaskUpdate";
  friend bool operator==(const VoidTaskUpdate&, const VoidTaskUpdate&) = default;
};

// ---- registries -------------------------------------------------------------------------------

enum class TaskFamily : uint8_t { Args, Update, Result };
// "TaskArgs", "TaskUpdate", "TaskResult".
std::string_view task_family_name(TaskFamily family);

using TaskArgsReader = json::Result<std::unique_ptr<const TaskArgs>> (*)(json::Value rest);
using TaskUpdateReader = json::Result<SharedTaskUpdate> (*)(json::Value rest);
using TaskResultReader = json::Result<SharedTaskResult> (*)(json::Value rest);

// Registrations, made at start-up before the first read of the family. A name registered twice
// is kept but cannot be read ("non-unique tag of ...").
void register_task_args(std::string_view name, TaskArgsReader reader);
void register_task_update(std::string_view name, TaskUpdateReader reader);
void register_task_result(std::string_view name, TaskResultReader reader);

template <class Reader>
struct TaskRegistry {
  // Null reader: the name is registered more than once.
  std::map<std::string, Reader, std::less<>> readers;
  // Every registered name, sorted.
  std::vector<std::string> names;
};

// Built on first use from the registrations made so far and then fixed for the program's life.
const TaskRegistry<TaskArgsReader>& task_args_registry();
const TaskRegistry<TaskUpdateReader>& task_update_registry();
const TaskRegistry<TaskResultReader>& task_result_registry();

// Readers of the families from their tagged form (an object with "type" and the value's members).
json::Result<std::unique_ptr<const TaskArgs>> read_task_args(json::Value tree);
json::Result<SharedTaskUpdate> read_task_update(json::Value tree);
json::Result<SharedTaskResult> read_task_result(json::Value tree);
// A task result from a whole JSON text (a cached result's file): the tagged object, followed by
// nothing but white space. A key given twice in one object fails with the duplicate-field error.
json::Result<SharedTaskResult> read_task_result_text(std::string_view text);
// The compact text of a result's tagged form with "type" first, then the result's own members
// in their declaration order (how a cached result is stored).
json::Result<std::string> task_result_to_text(const TaskResult& result);

// The tagged form of a value as a tree: "type" with the type name plus the members of its own
// form (a null own form gives the object with "type" alone).
json::Result<json::Value> task_args_to_tree(const TaskArgs& args);
json::Result<json::Value> task_update_to_tree(const TaskUpdate& update);
json::Result<json::Value> task_result_to_tree(const TaskResult& result);

// The standard readers for a payload type T registered in a family.
template <class T>
json::Result<std::unique_ptr<const TaskArgs>> read_args_as(json::Value rest) {
  auto value = json::from_tree<T>(std::move(rest));
  if (!value) return std::unexpected(std::move(value.error()));
  return make_task_args(std::move(*value));
}
template <class T>
json::Result<SharedTaskUpdate> read_update_as(json::Value rest) {
  auto value = json::from_tree<T>(std::move(rest));
  if (!value) return std::unexpected(std::move(value.error()));
  return make_task_update(std::move(*value));
}
template <class T>
json::Result<SharedTaskResult> read_result_as(json::Value rest) {
  auto value = json::from_tree<T>(std::move(rest));
  if (!value) return std::unexpected(std::move(value.error()));
  return make_task_result(std::move(*value));
}

// Registers VoidTaskUpdate (idempotent).
void register_void_task_update();

// ---- requests ---------------------------------------------------------------------------------

struct TaskRequest {
  TaskRequestId id = 0;
  std::string kind;
  std::unique_ptr<const TaskArgs> args;
  std::string hash;
  TaskPriority priority = TaskPriority::Normal;
  TaskProfile profile = TaskProfile::CPUBound;
  bool poisonous = false;
  std::optional<size_t> max_concurrency;
};

using SharedTaskRequest = std::shared_ptr<const TaskRequest>;

// BLAKE3 hex of `kind` + ":" + the arguments' digest.
std::expected<std::string, Error> task_request_hash(std::string_view kind, const TaskArgs& args);

// "[kind=K, id=N, priority=P, profile=F, hash=H]".
std::string task_request_display(const TaskRequest& request);

// The JSON form: a tree whose objects keep their members sorted by name.
json::Result<json::Value> task_request_to_tree(const TaskRequest& request);
json::Result<std::string> task_request_to_text(const TaskRequest& request);
json::Result<TaskRequest> task_request_from_tree(json::Value tree);
json::Result<TaskRequest> task_request_from_text(std::string_view text);

}  // namespace ostrel::task

namespace ostrel::json {

// VoidTaskUpdate's own form is null.
template <>
struct Codec<task::VoidTaskUpdate> {
  template <class D>
  static Status read(D&, task::VoidTaskUpdate&) {
    return {};
  }
  static void write(TextWriter& w, const task::VoidTaskUpdate&) { w.null(); }
  static Value to_tree(const task::VoidTaskUpdate&) { return Value(); }
};

}  // namespace ostrel::json
