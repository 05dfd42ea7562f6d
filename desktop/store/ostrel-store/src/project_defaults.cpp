// The default project.
#include "ostrel/store/defaults.hpp"
#include "ostrel/store/project_ops.hpp"

namespace ostrel::store {

// Gives a paused, empty-length project whose storage status is New. The timeline and the render
// target come from their own default functions. No id is assigned here, so the caller has to
// supply one.
Project project_new_default() {
  Project project;
  project.timeline = project_timeline_default();
  project.render_target = render_target_default();
  project.playback.time = 0.0;
  project.playback.duration = 0.0;
  project.playback.playback_speed = 1.0;
  project.playback.status = PlaybackStatus::Paused;
  project.active_tool = ActiveProjectTool::Script;
  project.is_transcript_panel_active = true;
  project.storage_status = ProjectStorageStatus::New;
  project.timeline_tool = TimelineTool::Selection;
  project.closing = false;
  return project;
}

}  // namespace ostrel::store
