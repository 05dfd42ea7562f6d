#pragma once
// How a kind's payload types enter the framework's three registries; shared by the sources
// that register kinds (kinds.cpp, media_work.cpp).
#include <string>
#include <type_traits>

#include "ostrel/json/read.hpp"
#include "ostrel/task/task.hpp"

namespace ostrel::tasks {

// The reader of an update type without variants: a variant named by the object's one key is
// unknown ("there are no variants"); any other object names no variant of the enum at all.
template <class U>
json::Result<task::SharedTaskUpdate> read_no_update(json::Value rest) {
  if (rest.is_object() && rest.as_object().size() == 1)
    return json::fail(json::unknown_variant(rest.as_object().begin()->first, {}));
  return json::fail(json::invalid_type(json::describe(rest), "enum " + std::string(U::kTypeName)));
}

template <class K>
void register_kind() {
  task::register_task_args(K::Args::kTypeName, &task::read_args_as<typename K::Args>);
  task::register_task_result(K::Result::kTypeName, &task::read_result_as<typename K::Result>);
  if constexpr (std::is_default_constructible_v<typename K::Update>) {
    task::register_task_update(K::Update::kTypeName, &task::read_update_as<typename K::Update>);
  } else {
    task::register_task_update(K::Update::kTypeName, &read_no_update<typename K::Update>);
  }
}

// The payloads of the media-work and permission kinds (media_work.cpp).
void register_media_work_payloads();

}  // namespace ostrel::tasks
