#include "process/main/runtime/actors/import/import_actor.hpp"

#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/timeline_changes.hpp"

namespace ostrel::app::actors::import_ {

ImportActor build_import_actor(task::TaskActorHandle task, project::ProjectActorHandle project,
                               runtime::CommandSender command_sender) {
  ImportActor handle;
  handle.built = true;
  handle.task = std::move(task);
  handle.project = std::move(project);
  handle.command_sender = std::move(command_sender);
  handle.analytics = capture_analytics_event;
  return handle;
}

std::optional<std::string> media_extension(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  if (json::lossy_utf8(extension) != extension) return std::nullopt;
  return extension;
}

std::filesystem::path import_target_path(const std::filesystem::path& medias, const std::string& media_id,
                                         const std::string& extension) {
  return medias / (media_id + "." + extension);
}

store::Media imported_media(const std::string& media_id, const std::filesystem::path& target, ImportedMedia result) {
  store::Media media;
  media.id = media_id;
  media.tracks = std::move(result.tracks);
  media.status = store::MediaStatus::Ready{};
  media.duration = result.duration;
  media.location = json::lossy_utf8(target.string());
  media.audio_stats = std::move(result.audio_stats);
  media.rotation = 0;
  return media;
}

asio::awaitable<void> import_progress_follower(ImportProgress on_progress, async::Receiver<float> updates,
                                               ::ostrel::task::TaskRequestId task_id) {
  auto first = co_await on_progress(task_id, 0.0f);
  if (!first) log::warn(kImportTarget, "Failed to send initial import media update: {}", first.error().text());
  while (auto percentage = co_await updates.recv()) {
    auto sent = co_await on_progress(task_id, *percentage);
    if (!sent) log::warn(kImportTarget, "Failed to send import media update: {}", sent.error().text());
  }
  log::debug(kImportTarget, "Import media task updates channel closed");
}

asio::awaitable<std::expected<store::Media, ContextError>> run_media_import(ImportActor handle,
                                                                           std::filesystem::path file_path,
                                                                           std::string project_id,
                                                                           ImportProgress on_progress) {
  (void)on_progress;
  log::info(kImportTarget, "Starting media import from {}", file_path.string());
  if (handle.analytics) handle.analytics("media.import.started");
  const std::string media_id = store::new_uuid_v4();
  if (!handle.medias_directory) co_return std::unexpected(ContextError::of(not_available(project::kActorName).message));
  auto medias = co_await handle.medias_directory(project_id);
  if (!medias) co_return std::unexpected(std::move(medias.error()));
  auto extension = media_extension(file_path);
  if (!extension) co_return std::unexpected(ContextError::of("Input file has no extension"));
  const auto target = import_target_path(*medias, media_id, *extension);
  (void)target;
  co_return std::unexpected(ContextError::of("Import media task is not built yet"));
}

asio::awaitable<std::expected<void, ContextError>> cancel_media_import(const ImportActor& handle,
                                                                       ::ostrel::task::TaskRequestId task_id) {
  auto cancelled = co_await task::task_actor_cancel(handle.task, task_id);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  // An import that had already ended was not cancelled: no event.
  if (*cancelled && handle.analytics) handle.analytics("media.import.canceled");
  co_return std::expected<void, ContextError>{};
}

}  // namespace ostrel::app::actors::import_
