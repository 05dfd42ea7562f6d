#pragma once
// The import actor: copies a media file into a project's media folder by a task and adds the new
// medium to the project. It has no loop: its handle is a bundle of other handles, and each
// import runs in its caller's task, with a follower task that passes the progress on.
#include <asio/awaitable.hpp>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ostrel/async/channel.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/task/id.hpp"
#include "ostrel/task/task.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::import_ {

inline constexpr std::string_view kActorName = "Import";
inline constexpr std::string_view kImportTarget = "ostrel::process::main::runtime::actors::import";

// The media folder of an open project ("Project not found" when it is not open).
using MediasDirectory =
    std::function<asio::awaitable<std::expected<std::filesystem::path, ContextError>>(std::string project_id)>;

// What the import task reports on success.
struct ImportedMedia;

// Runs one "import_media" request through the task framework, passing each progress percentage
// of the task to `progress` with try_send (a follower too far behind, or none, loses values; the
// task is never held up) until the task ends; the result, or the framework's error with the
// task's error inside (a cancelled task carries TaskError Cancelled).
using RunImportTask = std::function<asio::awaitable<std::expected<ImportedMedia, ::ostrel::task::Error>>(
    ::ostrel::task::SharedTaskRequest request, async::Sender<float> progress)>;

struct ImportActor {
  bool built = false;
  task::TaskActorHandle task;
  project::ProjectActorHandle project;
  std::optional<runtime::CommandSender> command_sender;
  // Absent until the project actor answers for its media folders.
  MediasDirectory medias_directory;
  std::function<void(std::string name)> analytics;
  // The task manager's request ids, and how a request runs; absent until the task actor serves
  // requests (the import then fails with "Task actor is not available").
  std::shared_ptr<::ostrel::task::TaskIdCounter> task_ids = std::make_shared<::ostrel::task::TaskIdCounter>(0);
  RunImportTask run_task;

  bool available() const { return built; }
};

ImportActor build_import_actor(task::TaskActorHandle task, project::ProjectActorHandle project,
                               runtime::CommandSender command_sender);

// Called with (task id, percentage); its failure is logged, never the import's.
using ImportProgress =
    std::function<asio::awaitable<std::expected<void, ContextError>>(::ostrel::task::TaskRequestId, float)>;

// The text after the last dot of the file name, case kept; none without a dot or when the only
// dot starts the name.
std::optional<std::string> media_extension(const std::filesystem::path& file);
// <medias>/<media id>.<extension>
std::filesystem::path import_target_path(const std::filesystem::path& medias, const std::string& media_id,
                                         const std::string& extension);

// What the import task reports on success.
struct ImportedMedia {
  std::vector<store::MediaTrack> tracks;
  std::optional<double> duration;
  std::optional<store::MediaAudioStats> audio_stats;
};
// The new medium: Ready, rotation 0, at `target`.
store::Media imported_media(const std::string& media_id, const std::filesystem::path& target,
                            ImportedMedia result);

// Passes each progress percentage to `on_progress`, one call at a time, starting with 0; ends when
// the updates end.
asio::awaitable<void> import_progress_follower(ImportProgress on_progress, async::Receiver<float> updates,
                                               ::ostrel::task::TaskRequestId task_id);

// The error of an import whose task was cancelled (the user pressed "Cancel"): the import
// handler then removes its notification instead of showing a failure.
inline constexpr std::string_view kImportCancelled = "Media import was cancelled";
inline bool import_was_cancelled(const ContextError& error) { return error.message == kImportCancelled; }

// Checks the project and the file, runs the "import_media" task (High priority, CPU-bound, its
// progress to `on_progress` when given) and adds the new medium with "media.create". A cancelled
// task ends the import with kImportCancelled.
asio::awaitable<std::expected<store::Media, ContextError>> run_media_import(ImportActor handle,
                                                                           std::filesystem::path file_path,
                                                                           std::string project_id,
                                                                           ImportProgress on_progress);

// Cancels the task; the "media.import.canceled" event only when a running import was cancelled.
asio::awaitable<std::expected<void, ContextError>> cancel_media_import(const ImportActor& handle,
                                                                       ::ostrel::task::TaskRequestId task_id);

}  // namespace ostrel::app::actors::import_
