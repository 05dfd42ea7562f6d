#include "process/main/runtime/actors/export/export_actor.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>

#include "ostrel/async/lock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "process/main/runtime/helpers/notification.hpp"
#include "util/remaining_time.hpp"

namespace ostrel::app::actors::export_ {

namespace {

namespace cmd = store::cmd;

struct Texts {
  std::string_view noun;  // "video", "recordings"
  std::string_view title;
};

Texts texts(ExportKind kind) {
  if (kind == ExportKind::Video) return {"video", "Exporting video..."};
  return {"recordings", "Exporting recordings..."};
}

std::string event(ExportKind kind, std::string_view what) {
  return "project.export_" + std::string(texts(kind).noun) + "." + std::string(what);
}


// Shared by the two watchers of one export: once the outcome is known no progress is written.
struct Gate {
  async::AsyncMutex<bool> finished{false};
};

// The fraction that a progress report gives, or none for a report that must not be written.
std::optional<double> fraction_of(const ExportProgress& progress) {
  if (const auto* video = std::get_if<VideoProgress>(&progress)) {
    if (!(video->total_time > 0)) {
      log::warn(kExportTarget, "Received invalid total time for export video task update");
      return std::nullopt;
    }
    return video->time / video->total_time;
  }
  const double percentage = std::get<RecordingsProgress>(progress).percentage;
  if (!std::isfinite(percentage) || percentage < 0 || percentage > 100) {
    log::warn(kExportTarget, "Received invalid percentage for export recordings task update");
    return std::nullopt;
  }
  return percentage;
}

asio::awaitable<void> watch_progress(ExportActorHandle handle, ExportKind kind, std::string notification_id,
                                     async::Receiver<ExportProgress> updates, std::shared_ptr<Gate> gate) {
  const auto start = handle.clock.now();
  const std::string noun(texts(kind).noun);
  while (true) {
    auto update = co_await updates.recv();
    if (!update) {
      log::info(kExportTarget, "Export {} task updates channel closed", noun);
      co_return;
    }
    auto fraction = fraction_of(*update);
    if (!fraction) continue;
    store::NotificationUpdate change;
    change.progress = *fraction;
    change.description = format_remaining_time(start, *fraction, handle.clock);
    auto finished = co_await gate->finished.lock();
    if (*finished) continue;  // the final state is out: a late report changes nothing
    auto sent = co_await runtime::helpers::notification_update(*handle.command_sender, notification_id, std::move(change));
    if (!sent) log::warn(kExportTarget, "Failed to update export {} notification progress: {}", noun, sent.error().text());
  }
}

asio::awaitable<void> run_export(ExportActorHandle handle, ExportKind kind, std::string notification_id,
                                 asio::awaitable<ExportOutcome> run, std::shared_ptr<Gate> gate) {
  auto outcome = co_await std::move(run);
  const std::string noun(texts(kind).noun);
  store::NotificationUpdate change;
  change.clear_progress = true;
  change.clear_description = true;
  if (!outcome) {
    log::error(kExportTarget, "Failed to run export {} task: {}", noun, outcome.error().message);
    if (handle.analytics) handle.analytics(event(kind, "failed"));
    change.title = outcome.error().is_cancelled() ? "Export cancelled" : "Export failed";
    change.kind = store::NotificationKind::Failure;
  } else {
    store::CommandKind open = kind == ExportKind::Video ? store::CommandKind(cmd::RequestOpenFileInFolder{*outcome})
                                                        : store::CommandKind(cmd::RequestOpenFolder{*outcome});
    store::NotificationAction action;
    action.label = "Open in Explorer";
    action.command = store::Box<store::GenericCommand>(runtime::command_of(std::move(open)));
    action.delete_ = true;
    if (handle.analytics) handle.analytics(event(kind, "succeeded"));
    change.title = "Export complete";
    change.kind = store::NotificationKind::Success;
    change.actions = std::vector<store::NotificationAction>{std::move(action)};
  }
  auto finished = co_await gate->finished.lock();
  *finished = true;
  auto sent = co_await runtime::helpers::notification_update(*handle.command_sender, notification_id, std::move(change));
  if (!sent) log::warn(kExportTarget, "Failed to update export {} notification: {}", noun, sent.error().text());
}

}  // namespace

ExportActorHandle spawn_export_actor(runtime::StoreManagerHandle store_manager, task::TaskActorHandle task,
                                     runtime::CommandSender command_sender) {
  ExportActorHandle handle;
  handle.built = true;
  handle.task = std::move(task);
  handle.store_view = store::store_view_new(store_manager);
  handle.command_sender = std::move(command_sender);
  handle.analytics = capture_analytics_event;
  return handle;
}

asio::awaitable<std::expected<std::string, ContextError>> create_export_notification(const ExportActorHandle& handle,
                                                                                     ExportKind kind,
                                                                                     ::ostrel::task::TaskRequestId task_id) {
  if (!handle.command_sender) co_return std::unexpected(ContextError::of(not_available(kActorName).message));
  if (task_id > static_cast<::ostrel::task::TaskRequestId>(std::numeric_limits<std::int32_t>::max()))
    co_return std::unexpected(ContextError::of("out of range integral type conversion attempted"));
  const auto id32 = static_cast<std::int32_t>(task_id);
  store::CommandKind cancel = kind == ExportKind::Video
                                  ? store::CommandKind(cmd::RequestProjectExportVideoCancel{id32})
                                  : store::CommandKind(cmd::RequestProjectExportRecordingsCancel{id32});
  store::NotificationAction action;
  action.label = "Cancel";
  action.command = store::Box<store::GenericCommand>(runtime::command_of(std::move(cancel)));
  runtime::helpers::NewNotification notification{std::string(texts(kind).title), std::nullopt,
                                                 store::NotificationKind::Info, 0.0, true, true, {}};
  notification.actions.push_back(std::move(action));
  auto id = co_await runtime::helpers::notification_create(*handle.command_sender, std::move(notification));
  if (!id) co_return std::unexpected(std::move(id.error()));
  co_return std::move(*id);
}

void spawn_export_watchers(const asio::any_io_executor& executor, const ExportActorHandle& handle, ExportKind kind,
                           std::string notification_id, asio::awaitable<ExportOutcome> run,
                           async::Receiver<ExportProgress> updates) {
  auto gate = std::make_shared<Gate>();
  async::spawn_detached(executor, run_export(handle, kind, notification_id, std::move(run), gate));
  async::spawn_detached(executor, watch_progress(handle, kind, std::move(notification_id), std::move(updates), gate));
}

asio::awaitable<std::expected<void, ContextError>> start_video_export(const ExportActorHandle& handle,
                                                                      std::string project_id, std::string output_path) {
  (void)handle;
  log::info(kExportTarget, "Starting video export for project {} in path {}", project_id, output_path);
  co_return std::unexpected(ContextError::of("Video export task is not built yet"));
}

asio::awaitable<std::expected<void, ContextError>> start_recordings_export(const ExportActorHandle& handle,
                                                                           std::string project_id,
                                                                           std::string output_dir,
                                                                           store::ExportRecordingsOptions options) {
  (void)handle;
  log::info(kExportTarget, "Starting recordings export for project {} in path {} with options {}", project_id,
            output_dir, store::debug_text(options));
  co_return std::unexpected(ContextError::of("Recordings export task is not built yet"));
}

asio::awaitable<std::expected<void, ContextError>> start_dev_render_timeline_export(const ExportActorHandle& handle,
                                                                                    std::string project_id,
                                                                                    std::string output_path) {
  log::info(kExportTarget, "Starting dev render timeline export for project {} in path {}", project_id, output_path);
  bool found = false;
  if (handle.store_view.store) {
    auto store = co_await handle.store_view.store->read();
    found = store->root.projects.contains(project_id);
  }
  if (!found) co_return std::unexpected(ContextError::of("Project not found for dev render timeline export command"));
  co_return std::unexpected(ContextError::of("Dev render timeline export task is not built yet"));
}

asio::awaitable<std::expected<void, ContextError>> cancel_export(const ExportActorHandle& handle, ExportKind kind,
                                                                 ::ostrel::task::TaskRequestId task_id) {
  auto cancelled = co_await actors::task::task_actor_cancel(handle.task, task_id);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  // Sent for every cancel the page asked for, also of a task that had already ended.
  if (handle.analytics) handle.analytics(event(kind, "canceled"));
  co_return std::expected<void, ContextError>{};
}

}  // namespace ostrel::app::actors::export_
