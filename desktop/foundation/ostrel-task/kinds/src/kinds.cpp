#include "ostrel/task/kinds/kinds.hpp"

#include <mutex>

#include "kinds_registration.hpp"
#include "ostrel/json/text_reader.hpp"

namespace ostrel::tasks {

// The tags of each kind's arguments: the kind with its file (or "true"), and the project. A file
// tag is text: bytes of the path that are not valid UTF-8 become U+FFFD.
TaskTags ComputeWaveformTaskArgs::tags() const { return {{"compute_waveform", json::lossy_utf8(path.text)}, {"project", project_id}}; }
TaskTags ComputeThumbnailTaskArgs::tags() const {
  return {{"compute_thumbnail", json::lossy_utf8(path.text)}, {"project", project_id}};
}
TaskTags FetchMediaMetadataTaskArgs::tags() const {
  return {{"fetch_media_metadata", json::lossy_utf8(path.text)}, {"project", project_id}};
}
TaskTags ListFontsTaskArgs::tags() const { return {{"list_fonts", "true"}}; }
TaskTags SourceThumbnailTaskArgs::tags() const { return {{"source_thumbnail", "true"}}; }
TaskTags ReadDiskStatsTaskArgs::tags() const { return {{"read_disk_stats", "true"}}; }
TaskTags RecoverMediaTaskArgs::tags() const { return {{"recover_media", json::lossy_utf8(path.text)}, {"project", project_id}}; }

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
    register_media_work_payloads();
  });
}

}  // namespace ostrel::tasks
