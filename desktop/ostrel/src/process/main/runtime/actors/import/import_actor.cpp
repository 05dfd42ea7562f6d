/*
 * Imports one media file by running a task and then sends the store a command that adds the new
 * medium. The builder fills the handle with closures over the project and task actors, and an
 * import uses them in a fixed order: media folder, target path, task, command. Progress passes
 * through two detached coroutines joined by a bounded channel: one turns task updates into
 * percentages, the other hands them to the caller's callback. The task id that the callback
 * receives is the one that cancels the import.
 */
#include "process/main/runtime/actors/import/import_actor.hpp"

#include "ostrel/json/text_reader.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "ostrel/task/typed.hpp"
#include "tasks/kinds.hpp"
#include "ostrel/store/timeline_changes.hpp"

namespace ostrel::app::actors::import_ {

namespace {

// The task's progress updates as percentages, until its update channel closes; a follower that
// is too far behind loses values, the task is never held up.
asio::awaitable<void> forward_import_progress(task::TaskUpdateReceiver updates, async::Sender<float> progress) {
  for (;;) {
    auto update = co_await updates.recv();
    if (!update) co_return;
    auto typed = ::ostrel::task::task_update_into<app::tasks::ImportMediaTask>(std::move(*update));
    // An update of another type is skipped and the loop goes on, so the percentages after it still
    // arrive.
    if (!typed) {
      log::warn(kImportTarget, "Ignoring import media task update: {}", typed.error().message);
      continue;
    }
    (void)progress.try_send(std::get<0>(typed->value).percentage);
  }
}

}  // namespace

ImportActor build_import_actor(task::TaskActorHandle task, project::ProjectActorHandle project,
                               runtime::CommandSender command_sender) {
  ImportActor handle;
  handle.built = true;
  handle.task = std::move(task);
  handle.project = std::move(project);
  handle.command_sender = std::move(command_sender);
  handle.analytics = capture_analytics_event;
  // Stays empty when the project actor is unavailable; run_media_import tests for that before it
  // calls. The closure keeps its own copy of the project handle, so it does not depend on this
  // ImportActor staying alive.
  if (handle.project.available()) {
    handle.medias_directory = [project = handle.project](std::string project_id)
        -> asio::awaitable<std::expected<std::filesystem::path, ContextError>> {
      co_return co_await project.project_medias_path(std::move(project_id));
    };
  }
  if (handle.task.available()) {
    // Replaces the handle's private counter by the task manager's, so import ids come from the
    // same sequence as the manager's.
    handle.task_ids = handle.task.task_manager.next_id;
    handle.run_task = [task = handle.task](::ostrel::task::SharedTaskRequest request, async::Sender<float> progress)
        -> asio::awaitable<std::expected<ImportedMedia, ::ostrel::task::Error>> {
      // Subscribing by id comes before the run: the first updates of a quick task then already
      // have a receiver. Without a subscription the task is not started at all.
      auto updates = co_await task::task_updates_subscribe(task, request->id);
      if (!updates) co_return std::unexpected(std::move(updates.error()));
      auto executor = co_await asio::this_coro::executor;
      async::spawn_detached(executor, forward_import_progress(std::move(*updates), std::move(progress)));
      auto result = co_await task::run_task<app::tasks::ImportMediaTask>(task, std::move(request));
      if (!result) co_return std::unexpected(std::move(result.error()));
      ImportedMedia imported;
      imported.tracks = (*result)->tracks;
      imported.duration = (*result)->duration;
      imported.audio_stats = (*result)->audio_stats;
      co_return imported;
    };
  }
  return handle;
}

// Takes what follows the last dot of the file name, so "clip.tar.gz" gives "gz"; ".mp4" has its
// only dot at position 0 and gives none.
std::optional<std::string> media_extension(const std::filesystem::path& file) {
  const std::string name = file.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return std::nullopt;
  std::string extension = name.substr(dot + 1);
  // A changed text means that the extension was not valid UTF-8. It is refused, since the repaired
  // text would no longer be the file's own extension.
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
  // The 0 goes out before the first wait on the channel, so the caller learns the task id even
  // from a task that reports no progress.
  auto first = co_await on_progress(task_id, 0.0f);
  if (!first) log::warn(kImportTarget, "Failed to send initial import media update: {}", first.error().text());
  // While the callback is awaited, new values collect in the channel. The loop ends when the
  // sending side is gone, and a failed callback does not end it.
  while (auto percentage = co_await updates.recv()) {
    auto sent = co_await on_progress(task_id, *percentage);
    if (!sent) log::warn(kImportTarget, "Failed to send import media update: {}", sent.error().text());
  }
  log::debug(kImportTarget, "Import media task updates channel closed");
}

// The handle is taken by value: the coroutine frame owns the closures across its suspensions,
// whatever the caller does with its own copy.
asio::awaitable<std::expected<store::Media, ContextError>> run_media_import(ImportActor handle,
                                                                           std::filesystem::path file_path,
                                                                           std::string project_id,
                                                                           ImportProgress on_progress) {
  log::info(kImportTarget, "Starting media import from {}", file_path.string());
  if (handle.analytics) handle.analytics("media.import.started");
  // One id names the copied file, the medium and the scope of the command, so all three must come
  // from this value.
  const std::string media_id = store::new_uuid_v4();
  if (!handle.medias_directory) co_return std::unexpected(ContextError::of(not_available(project::kActorName).message));
  auto medias = co_await handle.medias_directory(project_id);
  if (!medias) co_return std::unexpected(std::move(medias.error()));
  auto extension = media_extension(file_path);
  if (!extension) co_return std::unexpected(ContextError::of("Input file has no extension"));
  const auto target = import_target_path(*medias, media_id, *extension);

  ::ostrel::tasks::ImportMediaTaskArgs args;
  args.project_id = project_id;
  args.file_path.text = file_path.string();
  args.target_path.text = target.string();
  auto boxed = ::ostrel::task::make_task_args(std::move(args));
  // Hashed while the boxed arguments are still here; they are moved into the request further down.
  auto hash = ::ostrel::task::task_request_hash("import_media", *boxed);
  if (!hash) co_return std::unexpected(ContextError::of(hash.error().message));
  // Tested before an id is drawn, so an unavailable task actor uses up no request id.
  if (!handle.run_task) co_return std::unexpected(ContextError::of(not_available(task::kActorName).message));
  auto request = std::make_shared<::ostrel::task::TaskRequest>();
  request->id = co_await ::ostrel::task::next_task_request_id(*handle.task_ids);
  request->kind = "import_media";
  request->args = std::move(boxed);
  request->hash = std::move(*hash);
  request->priority = ::ostrel::task::TaskPriority::High;
  request->profile = ::ostrel::task::TaskProfile::CPUBound;
  const ::ostrel::task::TaskRequestId task_id = request->id;

  // The progress channel exists before the request runs, so no update of a fast task is lost;
  // without a callback nobody follows it and its values are dropped.
  async::Channel<float> progress(16);
  if (on_progress) {
    auto executor = co_await asio::this_coro::executor;
    async::spawn_detached(executor, import_progress_follower(std::move(on_progress), std::move(progress.receiver), task_id));
  } else {
    progress.receiver.close();
  }
  // This frame keeps no sender for itself. One left here would hold the channel open, and the
  // follower waiting, until the import returned.
  auto sender = std::move(progress.sender);
  auto imported = co_await handle.run_task(std::move(request), std::move(sender));
  if (!imported) {
    log::error(kImportTarget, "Failed to run import media task: {}", imported.error().message);
    if (handle.analytics) handle.analytics("media.import.failed");
    // Cancellation is sorted out first and gets the fixed text, because import_was_cancelled
    // recognises it by comparing the message.
    if (imported.error().is_cancelled()) co_return std::unexpected(ContextError::of(std::string(kImportCancelled)));
    // A failed task says what went wrong in its own words ("File does not exist").
    const auto& failed = imported.error().task_error;
    if (failed && failed->kind == ::ostrel::task::TaskError::Kind::Other)
      co_return std::unexpected(ContextError::of(failed->message));
    co_return std::unexpected(ContextError::of(imported.error().message));
  }

  // Reached only after the task succeeded, so a failed or cancelled import sends no command to the
  // store.
  store::Media media = imported_media(media_id, target, std::move(*imported));
  if (!handle.command_sender) co_return std::unexpected(ContextError::of("channel closed"));
  store::GenericCommand command{store::CommandKind(store::cmd::MediaCreate{media}),
                                store::Scope(store::MediaScope{project_id, media_id}), {}, {}, {}};
  auto sent = co_await handle.command_sender->send(std::move(command));
  if (!sent) co_return std::unexpected(ContextError::of("channel closed"));
  if (handle.analytics) handle.analytics("media.import.succeeded");
  co_return media;
}

// The handle is taken by reference: the caller must keep it alive until this coroutine has
// finished.
asio::awaitable<std::expected<void, ContextError>> cancel_media_import(const ImportActor& handle,
                                                                       ::ostrel::task::TaskRequestId task_id) {
  auto cancelled = co_await task::task_actor_cancel(handle.task, task_id);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  // An import that had already ended was not cancelled: no event.
  if (*cancelled && handle.analytics) handle.analytics("media.import.canceled");
  co_return std::expected<void, ContextError>{};
}

}  // namespace ostrel::app::actors::import_
