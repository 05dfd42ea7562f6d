#pragma once
// The project actor: the one place of the main process that creates, opens, duplicates, renames,
// saves, closes and deletes projects on disk. It owns the table of open projects, serves a
// bounded request queue of 32 one request at a time, marks open projects dirty from the store's
// patch broadcast and saves the dirty ones on a five-second tick (unless its options turn that
// tick off). A stop ends it the same way wherever it stands: the queue takes no more requests,
// the ones already in it are served in order, and the actor ends.
//
// A project lives on disk as a bundle: a folder "<name>.otprojbundle" holding the project
// database "project.otproj" and the folder "medias" (bundle.hpp).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/path/path_actor.hpp"
#include "process/main/runtime/actors/playback/playback_actor.hpp"
#include "process/main/runtime/actors/player/player_actor.hpp"
#include "process/main/runtime/actors/project/bundle.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::project {

inline constexpr std::string_view kActorName = "Project";
inline constexpr size_t kRequestCapacity = 32;
inline constexpr std::chrono::seconds kAutoSavePeriod{5};
// "off" turns the periodic auto-save off (what a test of the other saves needs: a take's start,
// the end of the application, a close); unset, the auto-save runs every kAutoSavePeriod.
inline constexpr std::string_view kAutoSaveVariable = "OSTREL_AUTO_SAVE";
inline constexpr std::chrono::seconds kRecentProjectsLimit{3};
inline constexpr size_t kRecentProjectsCount = 10;

namespace fs = std::filesystem;

// What creating, opening, duplicating or renaming a project returns.
struct ProjectMetadata {
  std::string id;
  fs::path path;
  std::string name;
  fs::path medias_path;
  friend bool operator==(const ProjectMetadata&, const ProjectMetadata&) = default;
};

using MetadataResult = std::expected<ProjectMetadata, ContextError>;
using EmptyResult = std::expected<void, ContextError>;
using MetadataReply = async::OneshotSender<MetadataResult>;
using EmptyReply = async::OneshotSender<EmptyResult>;

struct RenameProjectParams {
  std::optional<fs::path> project_path;
  std::optional<std::string> project_id;
  std::string new_name;
};

namespace request {
struct Create {
  std::optional<std::string> template_;
  MetadataReply reply;
};
// `template_` absent: the path must hold a project. Present: a project is created from the
// template (its name absent: "empty") when the folder holds none.
struct Open {
  fs::path path;
  std::optional<std::optional<std::string>> template_;
  MetadataReply reply;
};
// The source project: its folder when given, else the open project of that id.
struct Duplicate {
  std::optional<fs::path> project_path;
  std::optional<std::string> project_id;
  MetadataReply reply;
};
struct Delete {
  std::optional<std::string> project_id;
  std::optional<fs::path> project_path;
  EmptyReply reply;
};
struct DeleteMedias {
  std::string project_id;
  EmptyReply reply;
};
// Queued by the auto-save; no reply.
struct Save {
  std::string project_id;
};
struct Rename {
  RenameProjectParams params;
  MetadataReply reply;
};
struct Close {
  std::string project_id;
  EmptyReply reply;
};
// Saves every open project with unsaved changes (the end of the application); the reply names
// the projects that could not be saved.
struct SaveUnsaved {
  EmptyReply reply;
};
// Saves an open project with a take that has just been created, and its media, before anything
// is recorded into them: the project as the store holds it, with the take added to its scene and
// the media to the project where the store does not hold them yet (the take's creation may still
// be on its way to the store).
struct SaveNewTake {
  std::string project_id;
  std::string scene_id;
  store::Take take;
  std::vector<store::Media> medias;
  EmptyReply reply;
};
}  // namespace request

// The requests of this actor, in the order of their variant index.
struct ProjectActorRequest {
  std::variant<request::Create, request::Open, request::Duplicate, request::Delete, request::DeleteMedias,
               request::Save, request::Rename, request::Close, request::SaveUnsaved, request::SaveNewTake>
      value;
};

// Project id -> its opened bundle, shared by the actor and every handle copy.
using OpenProjects = async::AsyncRwLock<std::unordered_map<std::string, ProjectBundle>>;

// Where projects go, and how new bundle folders are named.
struct ProjectFolders {
  // The folder of new projects when the settings name none (or one that is not a folder);
  // $HOME/Ostrel Projects by default.
  std::function<std::expected<fs::path, ContextError>()> default_dir;
  // The base name of a created or duplicated project's folder: the local date and time as
  // "%Y-%m-%d %H-%M-%S" by default.
  std::function<std::string()> dated_name;
};
ProjectFolders default_project_folders();

struct ProjectActorOptions {
  async::Clock clock;
  ProjectFolders folders = default_project_folders();
  // The resolver of the projects folder (the settings' choice once they are loaded, else the
  // default folder); built from the actor's store view, `clock` and `folders.default_dir` when
  // absent.
  std::optional<path::PathActorHandle> paths;
  // The period of the auto-save of dirty projects; none: no periodic auto-save (the projects
  // are saved only when a request asks for it).
  std::optional<async::Duration> auto_save_period = kAutoSavePeriod;
  // The first source that each wait of the actor's loop looks at (0 requests, 1 store updates,
  // 2 auto-save tick, 3 stop), the others following in cyclic order; a random one when empty.
  // Tests fix it to put one source ahead of the others.
  std::function<std::size_t(std::size_t)> select_start;
  // Ends the actor's loop when cancelled (it otherwise runs as long as its runtime): the requests
  // queued by then are served, later ones are refused.
  async::CancellationToken stop;
};

// The auto-save period that OSTREL_AUTO_SAVE asks for: none for "off", kAutoSavePeriod when it
// is unset or empty, and kAutoSavePeriod (with a warning) for any other value.
std::optional<async::Duration> auto_save_period_from_environment();

struct ProjectActorHandle {
  RequestSender<ProjectActorRequest> requests{kActorName};
  std::shared_ptr<OpenProjects> open_projects;
  std::shared_ptr<async::AsyncMutex<>> refresh_lock;
  std::optional<runtime::CommandSender> command_sender;
  std::optional<runtime::StoreView> store_view;
  std::optional<asio::any_io_executor> executor;
  ProjectActorOptions options;

  bool available() const { return requests.available(); }

  // Each sends its request and awaits the actor's answer; a gone actor fails with "Failed to send
  // request to project actor: " and the queue's error.
  asio::awaitable<MetadataResult> create_project(std::optional<std::string> template_) const;
  asio::awaitable<MetadataResult> open_project(fs::path path, std::optional<std::optional<std::string>> template_) const;
  asio::awaitable<MetadataResult> duplicate_project(std::optional<fs::path> path, std::optional<std::string> id) const;
  asio::awaitable<MetadataResult> rename_project(RenameProjectParams params) const;
  asio::awaitable<EmptyResult> delete_project(std::optional<std::string> id, std::optional<fs::path> path) const;
  asio::awaitable<EmptyResult> delete_project_medias(std::string id) const;
  asio::awaitable<EmptyResult> close_project(std::string id) const;
  // Saves every open project with unsaved changes, each one even when another fails.
  asio::awaitable<EmptyResult> save_unsaved_projects() const;
  // Saves an open project with its new take and the take's media (request::SaveNewTake).
  asio::awaitable<EmptyResult> save_new_take(std::string project_id, std::string scene_id, store::Take take,
                                             std::vector<store::Media> medias) const;

  // The "medias" folder of an open project; "Project not found" otherwise.
  asio::awaitable<std::expected<fs::path, ContextError>> project_medias_path(std::string id) const;

  // Starts a rebuild of the store's recent projects from the bundles on disk, in the background;
  // refreshes run one after another.
  void spawn_recent_projects_refresh() const;
};

ProjectActorHandle spawn_project_actor(asio::any_io_executor executor, runtime::CommandSender command_sender,
                                       runtime::StoreManagerHandle store_manager, runtime::StoreView store_view,
                                       task::TaskActorHandle task, player::PlayerActorHandle player,
                                       playback::PlaybackActorHandle playback, ProjectActorOptions options = {});

// A new project of the template "empty" or "example": a new id, the name "Untitled" and the four
// capture sources. Fails with "Unknown project template: " and the name.
std::expected<store::Project, ContextError> project_from_template(std::string_view name);

// Whether the patch changes data that the project database keeps.
bool patch_changes_saved_data(const store::GenericPatch& patch);

// The list of recent projects from the bundles under the projects folders: the ten newest.
// The projects folder comes from the path actor, the default folder from its `default_dir`.
asio::awaitable<std::expected<std::vector<store::RecentProject>, ContextError>> resolve_recent_projects(
    path::PathActorHandle paths);

// "msg", or "msg\n\nCaused by:\n    cause" (numbered when there are several causes).
std::string debug_form(const ContextError& error);

}  // namespace ostrel::app::actors::project
