/*
 * Gives the media-work and permission arguments their tag maps and enters those kinds' payload
 * types in the args, result and update registries through register_kind.
 */
#include "ostrel/task/kinds/media_work.hpp"

#include "kinds_registration.hpp"

namespace ostrel::tasks {

// The tags of each kind's arguments: the kind ("true") and the project.
TaskTags ExportVideoTaskArgs::tags() const { return {{"export_video", "true"}, {"project", project.id}}; }
TaskTags ExportRecordingsTaskArgs::tags() const { return {{"export_recordings", "true"}, {"project", project.id}}; }
TaskTags DevExportRenderTimelineTaskArgs::tags() const {
  return {{"dev_export_render_timeline", "true"}, {"project", project.id}};
}
TaskTags ImportMediaTaskArgs::tags() const { return {{"import_media", "true"}, {"project", project_id}}; }
TaskTags TranscribeMediaTaskArgs::tags() const { return {{"transcribe_media", "true"}, {"project", project_id}}; }
// A permission request belongs to no project, so its map has the kind tag alone.
TaskTags CheckPermissionsTaskArgs::tags() const { return {{"check_permissions", "true"}}; }
TaskTags RequestPermissionsTaskArgs::tags() const { return {{"request_permissions", "true"}}; }

// Has no once-guard of its own; register_task_kind_payloads() calls it inside its call_once.
void register_media_work_payloads() {
  register_kind<ExportVideoTaskPayloads>();
  register_kind<ExportRecordingsTaskPayloads>();
  // Its update type has a deleted default constructor, so register_kind installs read_no_update,
  // which fails on every input.
  register_kind<DevExportRenderTimelineTaskPayloads>();
  register_kind<ImportMediaTaskPayloads>();
  register_kind<TranscribeMediaTaskPayloads>();
  register_kind<CheckPermissionsTaskPayloads>();
  register_kind<RequestPermissionsTaskPayloads>();
}

}  // namespace ostrel::tasks
