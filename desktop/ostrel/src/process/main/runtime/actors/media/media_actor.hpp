#pragma once
// The media actor: ties the media records of each project that is created, opened, duplicated or
// renamed to their files in the project's media folder. For each project it finds every medium's
// file (by its id and the known extensions), writes the locations (or an error status) into the
// store with one "media.batch_update" command, and asks the recovery actor to recover the media
// whose recording or recovery was cut off. A medium whose id is not a UUID never becomes a file
// name, and a medium of the take being recorded is never sent to recovery. It serves a bounded
// request queue of 16; no request has a reply. Log target
// "ostrel::process::main::runtime::actors::media".
//
// Its handle also answers the pages' media routes of the resource protocol (media_routes.hpp):
// those requests never pass through the actor's queue.

#include <array>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/task/manager.hpp"
#include "ostrel/store/gen/types.hpp"
#include <expected>
#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "window/window_manager.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"

namespace ostrel::app::actors::media {

inline constexpr std::string_view kActorName = "Media";
inline constexpr size_t kRequestCapacity = 16;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::media";
// How long the actor waits for the found locations to reach the store before it asks for
// recoveries (polled every 100 ms).
inline constexpr std::chrono::seconds kLocationWait{2};
// The file extensions of media, in the order they are tried.
inline constexpr std::array<std::string_view, 8> kMediaExtensions = {".mp4", ".mov", ".wav", ".m4a",
                                                                     ".mp3", ".jpg", ".jpeg", ".png"};

namespace request {
// Works out the files of a project's media that has just been created or opened; no reply.
struct ResolveProjectMedias {
  project::ProjectMetadata project;
};
}  // namespace request

// The requests of this actor; those with an answer carry their reply slot.
struct MediaActorRequest {
  std::variant<request::ResolveProjectMedias> value;
};

struct MediaActorHandle {
  RequestSender<MediaActorRequest> requests{kActorName};
  // The handler of the pages' media routes that the runtime registers with the resource
  // protocol; absent while the actor is not built.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return requests.available(); }

  // Queues the resolution, waiting for room; the resolution itself runs on in the actor.
  asio::awaitable<std::expected<void, ActorError>> resolve_project_medias(project::ProjectMetadata project) const {
    MediaActorRequest resolve{request::ResolveProjectMedias{std::move(project)}};
    co_return co_await requests.send(std::move(resolve));
  }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 6> kResourceTags = {"media", "waveform", "thumbnail", "take_thumbnail", "media_metadata", "media_screenshot"};

// Where one medium's files were found: its file and cursor file, or, when no file was found, the
// error status it takes.
struct ResolvedMediaLocation {
  std::string media_id;
  std::optional<std::string> location;
  std::optional<std::string> cursor_tracking_location;
  std::optional<store::MediaStatus> status;
  friend bool operator==(const ResolvedMediaLocation&, const ResolvedMediaLocation&) = default;
};

// The scan of one project's media: one location per medium, in input order, and the ids of the
// media whose file exists but whose recording or recovery never finished.
struct MediaScanOutcome {
  std::vector<ResolvedMediaLocation> locations;
  std::vector<std::string> corrupted_media_ids;
};

// The first regular file folder/(id + extension) for the extensions in their order; the error
// "No media file found for media: <id>" when there is none. An id that is not in UUID form never
// becomes a file name (it could name a file outside the folder): it is never found.
std::expected<std::filesystem::path, std::string> find_media_file(const std::string& media_id,
                                                                  const std::filesystem::path& folder);
// folder/(id + ".cursor") when that is a regular file (and the id is in UUID form).
std::optional<std::filesystem::path> find_cursor_file(const std::string& media_id, const std::filesystem::path& folder);

// Looks up the files of `medias` in `folder` (blocking: it checks files on disk, and opens none).
// Never fails: a medium without a file gets an error status.
MediaScanOutcome scan_media_files(std::vector<store::Media> medias, const std::filesystem::path& folder);

// True for the canonical 8-4-4-4-12 hexadecimal form.
bool is_uuid(std::string_view id);

struct MediaActorOptions {
  async::Clock clock = async::Clock::steady();
  // The task manager through which the task-backed media routes (waveforms, thumbnails,
  // metadata) run their tasks. Without one they run through the task actor, each run listed as a
  // running task; while that does not run either, those routes check their parameters and look
  // their medium up, then answer 500 "No executor found for task <kind>".
  std::optional<::ostrel::task::TaskManager> task_manager;
};

MediaActorHandle spawn_media_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager, task::TaskActorHandle task, recovery::RecoveryActorHandle recovery, runtime::CommandSender command_sender, MediaActorOptions options = {});

}  // namespace ostrel::app::actors::media
