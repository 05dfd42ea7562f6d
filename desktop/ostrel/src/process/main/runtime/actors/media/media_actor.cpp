#include "process/main/runtime/actors/media/media_actor.hpp"

#include <set>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::media {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace fs = std::filesystem;
using Result = std::expected<void, ActorError>;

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
    size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    bool valid = n > 0 && i + n <= raw.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(raw[i + k]) >> 6) == 0x2;
    if (valid) {
      out.append(raw, i, n);
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out;
}

bool regular_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

// The media of the take under way in `project_id`: they are being written and must not be
// touched by recovery.
std::set<std::string> media_being_recorded(const store::Root& root, const std::string& project_id) {
  std::set<std::string> out;
  const auto& recorder = root.recorder;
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

asio::awaitable<Result> resolve_project_medias(Actor& a, const project::ProjectMetadata& project) {
  ::ostrel::log::info(kTarget, "Resolving medias for project: {}", project.id);
  std::vector<store::Media> medias;
  std::set<std::string> recording;
  {
    auto guard = co_await a.store->store->read();
    const store::Project* p = store::root_get_project(guard->root, project.id);
    if (!p) co_return std::unexpected(ActorError{"Project not found for media resolution"});
    for (const auto& [id, media] : p->medias) medias.push_back(media);
    recording = media_being_recorded(guard->root, project.id);
  }
  std::error_code ec;
  if (!fs::is_directory(project.medias_path, ec)) {
    co_return std::unexpected(ActorError{"Medias folder not found in path: " + path_text(project.medias_path)});
  }
  ::ostrel::log::info(kTarget, "Found {} medias, mapping locations", medias.size());
  auto map = [medias = std::move(medias), path = project.medias_path] { return map_media_locations(medias, path); };
  auto mapped = co_await async::spawn_blocking(std::move(map));
  if (!mapped) co_return std::unexpected(ActorError{std::string(mapped.error().text())});
  MediaLocations locations = std::move(*mapped);
  // A take under way writes its files: they are not interrupted recordings.
  std::erase_if(locations.corrupted, [&](const std::string& id) { return recording.contains(id); });
  store::GenericCommand command{store::CommandKind(cmd::MediaBatchUpdate{std::move(locations.updates)}),
                                store::Scope(store::ProjectScope{project.id}), {}, {}, {}};
  if (!co_await a.commands.send(std::move(command))) {
    co_return std::unexpected(ActorError{"Failed to send media batch update: channel closed"});
  }
  if (locations.corrupted.empty()) co_return Result{};
  ::ostrel::log::warn(kTarget, "Found {} corrupted medias, attempting recovery...", locations.corrupted.size());
  const auto corrupted = locations.corrupted;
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
  if (!waited) ::ostrel::log::error(kTarget, "Error while waiting for medias to be resolved: {}", waited.error().text());
  for (const auto& id : corrupted) {
    recovery::RecoveryActorRequest request{recovery::RecoverMedia{project.id, id}};
    if (auto sent = co_await a.recovery.requests.send(std::move(request)); !sent) co_return sent;
  }
  co_return Result{};
}

asio::awaitable<void> run_media_actor(Actor a, async::Receiver<MediaActorRequest> requests) {
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) break;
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
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

MediaLocations map_media_locations(const std::vector<store::Media>& medias, const fs::path& medias_path) {
  MediaLocations out;
  for (const auto& media : medias) {
    store::MediaBatchUpdate update;
    update.media_id = media.id;
    std::optional<fs::path> found;
    // The id becomes a file name: only the UUID form that the program creates is looked up, so an
    // id read from a project file can never name a file outside the media folder.
    if (is_uuid(media.id)) {
      for (const auto extension : kMediaExtensions) {
        fs::path candidate = medias_path / (media.id + std::string(extension));
        if (regular_file(candidate)) {
          found = std::move(candidate);
          break;
        }
      }
    }
    if (!found) {
      const std::string error = "No media file found for media: " + media.id;
      ::ostrel::log::error(kTarget, "Error finding media file for media: {}, error: {}", media.id, error);
      update.status = store::MediaStatus(store::MediaStatus::Error{error});
      out.updates.push_back(std::move(update));
      continue;
    }
    ::ostrel::log::info(kTarget, "Found media file for media: {}, path: {}", media.id, path_text(*found));
    update.location = path_text(*found);
    const fs::path cursor = medias_path / (media.id + ".cursor");
    if (regular_file(cursor)) update.cursor_tracking_location = path_text(cursor);
    out.updates.push_back(std::move(update));
    if (media.status.is<store::MediaStatus::Recording>() || media.status.is<store::MediaStatus::Recovering>()) {
      out.corrupted.push_back(media.id);
    }
  }
  return out;
}

MediaActorHandle spawn_media_actor(asio::any_io_executor executor, runtime::StoreManagerHandle store_manager,
                                   task::TaskActorHandle, recovery::RecoveryActorHandle recovery,
                                   runtime::CommandSender command_sender, MediaActorOptions options) {
  auto [sender, receiver] = async::Channel<MediaActorRequest>(kRequestCapacity);
  Actor actor{std::move(store_manager), std::move(command_sender), std::move(recovery), std::move(options)};
  async::spawn_detached(executor, run_media_actor(std::move(actor), std::move(receiver)));
  MediaActorHandle handle;
  handle.requests = RequestSender<MediaActorRequest>(kActorName, std::move(sender));
  return handle;
}

}  // namespace ostrel::app::actors::media
