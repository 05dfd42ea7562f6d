#pragma once
// The reducers of the store and the dispatchers that hand a command down the state tree.
//
// A reducer reads the state and appends node patches to the command's list, through the
// builders of patch_builders.hpp; it never changes the state. `root_handle_command` is the entry
// for one command: it answers the root-level commands and then calls `root_dispatch_command`,
// which runs the reducers of the root's single children in field order (the application,
// recorder, capture, teleprompter, player, settings, windows and feedback reporting) and then
// follows the command's scope into the one project or project-loading session that it names.
// The reducers of the application, a project, a scene and a take end by calling their node's
// dispatcher, which does the same one level down. The first error ends the dispatch and is
// returned unchanged.
//
// A reducer gets its node, the root where it reads beyond its node, and the ids of the keyed
// nodes on the path to its node (copies of which go into the scopes of its patches). The
// dispatchers are generated from the shape of the state tree (gen/dispatch_impl.hpp).
#include <string>
#include <vector>

#include "ostrel/store/gen/command_kind.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "ostrel/store/gen/patches.hpp"
#include "ostrel/store/gen/root.hpp"
#include "ostrel/store/patch_list.hpp"
#include "ostrel/store/store_error.hpp"

namespace ostrel::store {

// Root level -----------------------------------------------------------------------------------

// Writes the root patch of the root-level commands (projects, sessions and tasks added or
// removed, root dialogs opened or closed, settings or disk figures replaced) and then dispatches
// the command to the slice reducers. "project.close" and "project_loading_session.close" need a
// scope of that kind: otherwise nothing is appended and no reducer runs.
ReduceResult root_handle_command(const Root& root, const GenericCommand& command, Patches& patches);

// The same with the slice dispatch given (the tests watch what reaches it).
using RootDispatch = ReduceResult (*)(const Root& root, const GenericCommand& command, Patches& patches);
ReduceResult root_handle_command(const Root& root, const GenericCommand& command, Patches& patches,
                                 RootDispatch dispatch);

// Dispatchers ------------------------------------------------------------------------------------

ReduceResult root_dispatch_command(const Root& root, const GenericCommand& command, Patches& patches);
ReduceResult app_dispatch_command(const App& app, const Root& root, const GenericCommand& command, Patches& patches);
ReduceResult project_dispatch_command(const Project& project, const Root& root, const std::string& project_id,
                                      const GenericCommand& command, Patches& patches);
ReduceResult scene_dispatch_command(const Scene& scene, const std::string& project_id, const std::string& scene_id,
                                    const GenericCommand& command, Patches& patches);
ReduceResult scene_timeline_dispatch_command(const SceneTimeline& scene_timeline, const std::string& project_id,
                                             const std::string& scene_id, const GenericCommand& command,
                                             Patches& patches);
ReduceResult take_dispatch_command(const Take& take, const std::string& project_id, const std::string& scene_id,
                                   const std::string& take_id, const GenericCommand& command, Patches& patches);

// Reducers of the root's single children, in the order of the dispatch ----------------------------

// Ends with `app_dispatch_command`.
ReduceResult app_handle_command(const App& app, const Root& root, const GenericCommand& command, Patches& patches);
// "recorder.countdown.update", "recorder.main_preview_source.update", "recorder.active_target.update",
// "recorder.active_take.update" and "recorder.status.update" each set their field.
ReduceResult recorder_handle_command(const Recorder& recorder, const GenericCommand& command, Patches& patches);
ReduceResult capture_handle_command(const Capture& capture, const GenericCommand& command, Patches& patches);
// "teleprompter.font_size.update" sets the font size, also to the size it has.
ReduceResult teleprompter_handle_command(const Teleprompter& teleprompter, const GenericCommand& command,
                                         Patches& patches);
// "player.update" sets time, duration, playback speed and status; the session id stays.
ReduceResult player_handle_command(const Player& player, const GenericCommand& command, Patches& patches);
ReduceResult settings_handle_command(const Settings& settings, const Root& root, const GenericCommand& command,
                                     Patches& patches);
ReduceResult windows_handle_command(const Windows& windows, const GenericCommand& command, Patches& patches);
ReduceResult feedback_reporting_handle_command(const FeedbackReporting& feedback_reporting,
                                               const GenericCommand& command, Patches& patches);

// Reducers of keyed nodes and of the nodes below them ---------------------------------------------

// "project_loading_session.status.update" sets the session's status.
ReduceResult project_loading_session_handle_command(const ProjectLoadingSession& session,
                                                    const std::string& project_loading_session_id,
                                                    const GenericCommand& command, Patches& patches);
ReduceResult activity_handle_command(const Activity& activity, const Root& root, const GenericCommand& command,
                                     Patches& patches);
ReduceResult recent_projects_handle_command(const RecentProjects& recent_projects, const GenericCommand& command,
                                            Patches& patches);
ReduceResult notification_handle_command(const Notification& notification, const std::string& notification_id,
                                         const GenericCommand& command, Patches& patches);
// Ends with `project_dispatch_command`.
ReduceResult project_handle_command(const Project& project, const Root& root, const std::string& project_id,
                                    const GenericCommand& command, Patches& patches);
// Ends with `project_background_handle_command` on the timeline's background.
ReduceResult project_timeline_handle_command(const ProjectTimeline& timeline, const std::string& project_id,
                                             const GenericCommand& command, Patches& patches);
ReduceResult project_background_handle_command(const ProjectBackground& background, const std::string& project_id,
                                               const GenericCommand& command, Patches& patches);
ReduceResult playback_handle_command(const Playback& playback, const std::string& project_id,
                                     const GenericCommand& command, Patches& patches);
ReduceResult project_source_handle_command(const ProjectSource& source, const Root& root,
                                           const std::string& project_id, const std::string& project_source_id,
                                           const GenericCommand& command, Patches& patches);
ReduceResult media_handle_command(const Media& media, const std::string& project_id, const std::string& media_id,
                                  const GenericCommand& command, Patches& patches);
// Ends with `scene_dispatch_command`.
ReduceResult scene_handle_command(const Scene& scene, const Root& root, const std::string& project_id,
                                  const std::string& scene_id, const GenericCommand& command, Patches& patches);
// Ends with `take_dispatch_command`.
ReduceResult take_handle_command(const Take& take, const std::string& project_id, const std::string& scene_id,
                                 const std::string& take_id, const GenericCommand& command, Patches& patches);
ReduceResult wallpaper_handle_command(const Wallpaper& wallpaper, const std::string& project_id,
                                      const std::string& wallpaper_id, const GenericCommand& command,
                                      Patches& patches);

// Scope ids ----------------------------------------------------------------------------------------

// The project id that a scope carries (every scope of a project's nodes); null for the others.
inline const std::string* scope_project_id(const Scope& scope) noexcept { return project_id_of_scope(scope); }
// The scene id that a scope carries (scene, take, clip, scene timeline and segment scopes).
inline const std::string* scope_scene_id(const Scope& scope) noexcept { return scene_id_of_scope(scope); }

}  // namespace ostrel::store
