/*
 * Takes projects from a queue one at a time and matches their media records with files on disk.
 * Resolving copies the records under the store's read lock, scans the folder on the blocking pool,
 * and sends the result as one command. Only then does it wait for the locations to appear in the
 * store and ask for recovery of interrupted media. The lookups check an id's form before they
 * build a path from it. Spawning starts the queue loop and also creates the route handler, which
 * shares the store but not the queue.
 */
#include "process/main/runtime/actors/media/media_actor.hpp"

#include <set>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "process/main/runtime/actors/media/media_routes.hpp"
#include "process/main/runtime/actors/page_routes/page_routes.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::media {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace fs = std::filesystem;
using Result = std::expected<void, ActorError>;

// The loop's coroutine owns this by value, so the references that resolving takes to it stay valid
// across every suspension.
struct Actor {
  runtime::StoreManagerHandle store;
  runtime::CommandSender commands;
  recovery::RecoveryActorHandle recovery;
  MediaActorOptions options;
};

std::string path_text(const fs::path& p) {
  // Invalid sequences become U+FFFD rather than failing the whole project.
  const std::string raw = p.string();
  std::string out;
  for (size_t i = 0; i < raw.size();) {
    const auto c = static_cast<unsigned char>(raw[i]);
    // The lead byte gives the sequence length: 0xC3 shifted right by 5 is 6, so two bytes. A stray
    // continuation byte such as 0x80 matches no pattern and gives 0, which marks it invalid.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    // A sequence cut off at the end of the text fails here, before the loop below could read past
    // the end.
    bool valid = n > 0 && i + n <= raw.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(raw[i + k]) >> 6) == 0x2;
    if (valid) {
      out.append(raw, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so valid text after a bad byte survives: the bytes C3 41 become
      // U+FFFD followed by "A".
      ++i;
    }
  }
  return out;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  // The error code overload does not throw, so a path that cannot be examined simply counts as no
  // file.
  return fs::is_regular_file(p, ec);
}

// The media of the take under way in `project_id`: they are being written and must not be
// touched by recovery.
std::set<std::string> media_being_recorded(const store::Root& root, const std::string& project_id) {
  std::set<std::string> out;
  const auto& recorder = root.recorder;
  // Each missing link on the way to the take gives an empty set, which means that nothing is held
  // back from recovery.
  if (!recorder.active_target || recorder.active_target->project_id != project_id || !recorder.active_take) return out;
  const store::Project* project = store::root_get_project(root, project_id);
  if (!project) return out;
  auto scene = project->scenes.find(recorder.active_target->scene_id);
  if (scene == project->scenes.end()) return out;
  auto take = scene->second.takes.find(*recorder.active_take);
  if (take == scene->second.takes.end()) return out;
  for (const auto& [id, clip] : take->second.clips) out.insert(clip.media);
  return out;
}

// The project is held by reference across suspensions, so the caller must keep the request alive
// until this finishes. Each early error return leaves the remaining steps undone.
asio::awaitable<Result> resolve_project_medias(Actor& a, const project::ProjectMetadata& project) {
  ::ostrel::log::info(kTarget, "Resolving medias for project: {}", project.id);
  std::vector<store::Media> medias;
  std::set<std::string> recording;
  {
    // The block releases the read lock before the slow scan and before the command is sent.
    // Records and the set of media being recorded are read under one lock, so they describe the
    // same moment.
    auto guard = co_await a.store->store->read();
    const store::Project* p = store::root_get_project(guard->root, project.id);
    if (!p) co_return std::unexpected(ActorError{"Project not found for media resolution"});
    for (const auto& [id, media] : p->medias) medias.push_back(media);
    recording = media_being_recorded(guard->root, project.id);
  }
  std::error_code ec;
  // Without the folder, resolving stops before any update is sent, so the media are not all marked
  // with an error status.
  if (!fs::is_directory(project.medias_path, ec)) {
    co_return std::unexpected(ActorError{"Medias folder not found in path: " + path_text(project.medias_path)});
  }
  ::ostrel::log::info(kTarget, "Found {} medias, mapping locations", medias.size());
  auto scan = [medias = std::move(medias), path = project.medias_path]() mutable {
    return scan_media_files(std::move(medias), path);
  };
  auto scanned = co_await async::spawn_blocking(std::move(scan));
  if (!scanned) co_return std::unexpected(ActorError{std::string(scanned.error().text())});
  MediaScanOutcome outcome = std::move(*scanned);
  // A take under way writes its files: they are not interrupted recordings.
  std::erase_if(outcome.corrupted_media_ids, [&](const std::string& id) { return recording.contains(id); });
  // Media of the running take are still part of this update; they were only removed from the
  // recovery list.
  std::vector<store::MediaBatchUpdate> updates;
  for (auto& l : outcome.locations) {
    updates.push_back(store::MediaBatchUpdate{std::move(l.media_id), std::move(l.status), std::move(l.location),
                                              std::move(l.cursor_tracking_location)});
  }
  store::GenericCommand command{store::CommandKind(cmd::MediaBatchUpdate{std::move(updates)}),
                                store::Scope(store::ProjectScope{project.id}), {}, {}, {}};
  if (!co_await a.commands.send(std::move(command))) {
    co_return std::unexpected(ActorError{"Failed to send media batch update: channel closed"});
  }
  if (outcome.corrupted_media_ids.empty()) co_return Result{};
  ::ostrel::log::warn(kTarget, "Found {} corrupted medias, attempting recovery...", outcome.corrupted_media_ids.size());
  const auto corrupted = outcome.corrupted_media_ids;
  // Ready only when every listed medium has a location: with two ids and one location stored, it
  // is not ready. Each poll takes the read lock afresh, so the store can change in between. If the
  // project disappears, the wait runs to its time limit.
  auto located = [&a, &project, &corrupted]() -> asio::awaitable<Readiness> {
    auto guard = co_await a.store->store->read();
    const store::Project* p = store::root_get_project(guard->root, project.id);
    if (!p) co_return Readiness::not_ready();
    for (const auto& id : corrupted) {
      auto it = p->medias.find(id);
      if (it == p->medias.end() || !it->second.location) co_return Readiness::not_ready();
    }
    co_return Readiness::ready(std::monostate{});
  };
  auto waited = co_await wait_for_condition(a.options.clock, kLocationWait, located);
  // A failed wait is only logged, and the recovery requests below are still sent.
  if (!waited) ::ostrel::log::error(kTarget, "Error while waiting for medias to be resolved: {}", waited.error().text());
  for (const auto& id : corrupted) {
    recovery::RecoveryActorRequest request{recovery::RecoverMedia{project.id, id}};
    // The first request that cannot be sent ends the loop, so the media after it are not
    // requested.
    if (auto sent = co_await a.recovery.requests.send(std::move(request)); !sent) co_return sent;
  }
  co_return Result{};
}

// Each project is awaited to its end before the next is taken, so two resolutions never overlap
// here. A failed one is logged and the loop goes on; it ends when receiving yields nothing.
asio::awaitable<void> run_media_actor(Actor a, async::Receiver<MediaActorRequest> requests) {
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) break;
    // The variant has a single alternative, so this access cannot fail now. With a second kind of
    // request it would throw for that kind, and the loop would need to dispatch.
    auto& resolve = std::get<request::ResolveProjectMedias>(request->value);
    if (auto resolved = co_await resolve_project_medias(a, resolve.project); !resolved) {
      ::ostrel::log::error(kTarget, "Error resolving medias: {}", resolved.error().message);
    }
  }
}

}  // namespace

bool is_uuid(std::string_view id) {
  if (id.size() != 36) return false;
  for (size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    // The hyphen positions follow from the group lengths: 8, then 8+1+4 = 13, then 18 and 23. The
    // other 32 places must be hexadecimal digits, in either case.
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::expected<fs::path, std::string> find_media_file(const std::string& media_id, const fs::path& folder) {
  // The id becomes a file name: only the UUID form that the program creates is looked up, so an
  // id read from a project file can never name a file outside the media folder.
  if (is_uuid(media_id)) {
    // The order decides when several files share an id: with both a .mov and a .png present, the
    // .mov is returned.
    for (const auto extension : kMediaExtensions) {
      fs::path candidate = folder / (media_id + std::string(extension));
      if (regular_file(candidate)) return candidate;
    }
  }
  return std::unexpected("No media file found for media: " + media_id);
}

// A missing cursor file is not an error; the medium just keeps that field empty.
std::optional<fs::path> find_cursor_file(const std::string& media_id, const fs::path& folder) {
  if (!is_uuid(media_id)) return std::nullopt;
  fs::path cursor = folder / (media_id + ".cursor");
  if (regular_file(cursor)) return cursor;
  return std::nullopt;
}

MediaScanOutcome scan_media_files(std::vector<store::Media> medias, const fs::path& folder) {
  MediaScanOutcome out;
  for (auto& media : medias) {
    ResolvedMediaLocation location;
    location.media_id = media.id;
    auto found = find_media_file(media.id, folder);
    if (!found) {
      ::ostrel::log::error(kTarget, "Error finding media file for media: {}, error: {}", media.id, found.error());
      // A medium without a file gets a status but no location, and skips the recovery check below.
      // So every id listed for recovery also has a location in the same outcome, which the later
      // wait relies on.
      location.status = store::MediaStatus(store::MediaStatus::Error{found.error()});
      out.locations.push_back(std::move(location));
      continue;
    }
    ::ostrel::log::info(kTarget, "Found media file for media: {}, path: {}", media.id, path_text(*found));
    location.location = path_text(*found);
    if (auto cursor = find_cursor_file(media.id, folder)) location.cursor_tracking_location = path_text(*cursor);
    out.locations.push_back(std::move(location));
    // The status comes from the copied record. A file that exists while its record still says
    // recording or recovering counts as interrupted, and the caller then takes out the media of a
    // running take.
    if (media.status.is<store::MediaStatus::Recording>() || media.status.is<store::MediaStatus::Recovering>()) {
      out.corrupted_media_ids.push_back(media.id);
    }
  }
  return out;
}

MediaActorHandle spawn_media_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                                   task::TaskActorHandle task, recovery::RecoveryActorHandle recovery,
                                   runtime::CommandSender command_sender, MediaActorOptions options) {
  // The task-backed routes run through the task actor when no task manager is given.
  auto [sender, receiver] = async::Channel<MediaActorRequest>(kRequestCapacity);
  // The routes must be built before the actor, because the next statement moves the store manager
  // and the options away.
  auto routes = std::make_shared<MediaRouteHandler>(store::store_view_new(store_manager),
                                                    page_routes::page_tasks(options.task_manager, task));
  Actor actor{std::move(store_manager), std::move(command_sender), std::move(recovery), std::move(options)};
  // Nothing awaits the detached loop, so its coroutine takes ownership of both the actor state and
  // the receiver.
  async::spawn_detached(executor, run_media_actor(std::move(actor), std::move(receiver)));
  MediaActorHandle handle;
  handle.requests = RequestSender<MediaActorRequest>(kActorName, std::move(sender));
  handle.resource_handler = std::move(routes);
  return handle;
}

}  // namespace ostrel::app::actors::media
