#include "ostrel/task/kinds/kinds.hpp"

#include <mutex>

namespace ostrel::tasks {

// The tags of each kind's arguments: the kind with its file (or "true"), and the project.
TaskTags ComputeWaveformTaskArgs::tags() const { return {{"compute_waveform", path.text}, {"project", project_id}}; }
TaskTags ComputeThumbnailTaskArgs::tags() const {
  return {{"compute_thumbnail", path.text}, {"project", project_id}};
}
TaskTags FetchMediaMetadataTaskArgs::tags() const {
  return {{"fetch_media_metadata", path.text}, {"project", project_id}};
}
TaskTags ListFontsTaskArgs::tags() const { return {{"list_fonts", "true"}}; }
TaskTags SourceThumbnailTaskArgs::tags() const { return {{"source_thumbnail", "true"}}; }
TaskTags ReadDiskStatsTaskArgs::tags() const { return {{"read_disk_stats", "true"}}; }
TaskTags RecoverMediaTaskArgs::tags() const { return {{"recover_media", path.text}, {"project", project_id}}; }

namespace {

// The reader of an update type without variants: whatever the object holds, it names no
// variant.
json::Result<task::SharedTaskUpdate> read_no_update(json::Value rest) {
  if (rest.is_object() && rest.as_object().size() == 1)
    return json::fail(json::unknown_variant(rest.as_object().begin()->first, {}));
  return json::fail(json::invalid_type(json::describe(rest), "map with a single key"));
}

template <class K>
void register_kind() {
  task::register_task_args(K::Args::kTypeName, &task::read_args_as<typename K::Args>);
  task::register_task_result(K::Result::kTypeName, &task::read_result_as<typename K::Result>);
  if constexpr (std::is_default_constructible_v<typename K::Update>) {
    task::register_task_update(K::Update::kTypeName, &task::read_update_as<typename K::Update>);
  } else {
    task::register_task_update(K::Update::kTypeName, &read_no_update);
  }
}

}  // namespace

void register_task_kind_payloads() {
  static std::once_flag once;
  std::call_once(once, [] {
    task::register_void_task_update();
    register_kind<ComputeWaveformTask>();
    register_kind<ComputeThumbnailTask>();
    register_kind<FetchMediaMetadataTask>();
    register_kind<ListFontsTask>();
    register_kind<SourceThumbnailTask>();
    register_kind<ReadDiskStatsTask>();
    register_kind<RecoverMediaTask>();
  });
}

}  // namespace ostrel::tasks
