// The slice reducers that do not handle any command yet: each appends nothing. The reducers of
// the application, a project, a scene and a take still hand the command on to their node's
// dispatcher, so that the dispatch reaches every node below them. This file is replaced as the
// reducers are written.
#include "ostrel/store/reducers.hpp"

namespace ostrel::store {

ReduceResult app_handle_command(const App& app, const Root& root, const GenericCommand& command, Patches& patches) {
  return app_dispatch_command(app, root, command, patches);
}

ReduceResult capture_handle_command(const Capture&, const GenericCommand&, Patches&) { return {}; }

ReduceResult feedback_reporting_handle_command(const FeedbackReporting&, const GenericCommand&, Patches&) {
  return {};
}

ReduceResult activity_handle_command(const Activity&, const Root&, const GenericCommand&, Patches&) { return {}; }

ReduceResult recent_projects_handle_command(const RecentProjects&, const GenericCommand&, Patches&) { return {}; }

ReduceResult notification_handle_command(const Notification&, const std::string&, const GenericCommand&, Patches&) {
  return {};
}

ReduceResult project_handle_command(const Project& project, const Root& root, const std::string& project_id,
                                    const GenericCommand& command, Patches& patches) {
  return project_dispatch_command(project, root, project_id, command, patches);
}

ReduceResult project_timeline_handle_command(const ProjectTimeline&, const std::string&, const GenericCommand&,
                                             Patches&) {
  return {};
}

ReduceResult playback_handle_command(const Playback&, const std::string&, const GenericCommand&, Patches&) {
  return {};
}

ReduceResult project_source_handle_command(const ProjectSource&, const Root&, const std::string&, const std::string&,
                                           const GenericCommand&, Patches&) {
  return {};
}

ReduceResult media_handle_command(const Media&, const std::string&, const std::string&, const GenericCommand&,
                                  Patches&) {
  return {};
}

ReduceResult scene_handle_command(const Scene& scene, const Root&, const std::string& project_id,
                                  const std::string& scene_id, const GenericCommand& command, Patches& patches) {
  return scene_dispatch_command(scene, project_id, scene_id, command, patches);
}

ReduceResult take_handle_command(const Take& take, const std::string& project_id, const std::string& scene_id,
                                 const std::string& take_id, const GenericCommand& command, Patches& patches) {
  return take_dispatch_command(take, project_id, scene_id, take_id, command, patches);
}

ReduceResult wallpaper_handle_command(const Wallpaper&, const std::string&, const std::string&, const GenericCommand&,
                                      Patches&) {
  return {};
}

}  // namespace ostrel::store
