/*
 * Ties each task type to the function that runs it, in a single table per process. The first
 * task_kinds() call registers the payloads and then fills the table; later calls only copy the
 * pointer. The table is const once returned, so new kinds have to be added in build_task_kinds().
 */
#include "tasks/registry.hpp"

#include "tasks/dev_export_render_timeline.hpp"
#include "tasks/export_recordings.hpp"
#include "tasks/export_video.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

namespace {

namespace kinds = ::ostrel::tasks;

// One line per kind.
std::shared_ptr<const task::TaskKindRegistry> build_task_kinds() {
  // A kind added here also needs its entry in kTaskKindEntries, or
  // ProcessTaskWorkerSpawner::create_worker refuses its requests with "Task not found for kind".
  auto table = std::make_shared<task::TaskKindRegistry>();
  table->add<CheckPermissionsTask>(check_permissions_run);
  table->add<RequestPermissionsTask>(request_permissions_run);
  table->add<kinds::ComputeWaveformTask>(compute_waveform_run);
  table->add<kinds::ComputeThumbnailTask>(compute_thumbnail_run);
  table->add<kinds::RecoverMediaTask>(recover_media_run);
  table->add<kinds::SourceThumbnailTask>(source_thumbnail_run);
  table->add<TranscribeMediaTask>(transcribe_media_run);
  table->add<kinds::ReadDiskStatsTask>(read_disk_stats_run);
  table->add<ImportMediaTask>(import_media_run);
  table->add<kinds::FetchMediaMetadataTask>(media_metadata_run);
  table->add<kinds::ListFontsTask>(list_fonts_run);
  // Unlike the rows above, these three call a function and store the runner it returns, so that
  // call happens once, while the table is built.
  table->add<ExportVideoTask>(export_video_task_run());
  table->add<ExportRecordingsTask>(export_recordings_task_run());
  table->add<DevExportRenderTimelineTask>(dev_export_render_timeline_task_run());
  return table;
}

}  // namespace

std::shared_ptr<const task::TaskKindRegistry> task_kinds() {
  // Function-local statics are built once, also when several threads ask first.
  static const std::shared_ptr<const task::TaskKindRegistry> table = [] {
    ::ostrel::tasks::register_task_kind_payloads();
    // If this throws, the static stays unset and the next call runs the whole initialiser again,
    // payload registration included.
    return build_task_kinds();
  }();
  return table;
}

}  // namespace ostrel::app::tasks
