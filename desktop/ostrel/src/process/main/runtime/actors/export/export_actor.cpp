/*
 * Starts video, recordings and render timeline exports as tasks and reports each one in a
 * notification. The start functions copy the project out of the store, build a task request and
 * return once the work is spawned, not when it ends. For video and recordings, one coroutine turns
 * task updates into progress reports, a second writes them to the notification, and a third runs
 * the task and writes the final state; a shared gate keeps late progress from overwriting that
 * state. The render timeline export has a single coroutine and no progress. Cancelling goes
 * through the task actor by request id.
 */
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
#include "ostrel/task/typed.hpp"
#include "tasks/dev_export_render_timeline.hpp"
#include "tasks/export_recordings.hpp"
#include "tasks/export_video.hpp"
#include "process/main/runtime/helpers/notification.hpp"
#include "util/remaining_time.hpp"

namespace ostrel::app::actors::export_ {

namespace {

namespace cmd = store::cmd;

// The views point at string literals, so a Texts value can be returned and copied freely.
struct Texts {
  std::string_view noun;  // "video", "recordings"
  std::string_view title;
};

Texts texts(ExportKind kind) {
  if (kind == ExportKind::Video) return {"video", "Exporting video..."};
  return {"recordings", "Exporting recordings..."};
}

// Builds an analytics event name from the noun: Video with "failed" gives
// "project.export_video.failed".
std::string event(ExportKind kind, std::string_view what) {
  return "project.export_" + std::string(texts(kind).noun) + "." + std::string(what);
}


// Shared by the two watchers of one export: once the outcome is known no progress is written.
struct Gate {
  // An async mutex rather than a plain flag, because it is held across the awaited notification
  // update and not just while the flag is read or set.
  async::AsyncMutex<bool> finished{false};
};

// The fraction that a progress report gives, or none for a report that must not be written.
std::optional<double> fraction_of(const ExportProgress& progress) {
  if (const auto* video = std::get_if<VideoProgress>(&progress)) {
    // Written as a negated comparison so that NaN is refused along with zero and negative totals;
    // each of them would make the division below meaningless.
    if (!(video->total_time > 0)) {
      log::warn(kExportTarget, "Received invalid total time for export video task update");
      return std::nullopt;
    }
    // For example, 30 of 120 gives 0.25.
    return video->time / video->total_time;
  }
  const double percentage = std::get<RecordingsProgress>(progress).percentage;
  // The finiteness test is needed for NaN, which would pass both range comparisons because they
  // are false for it.
  if (!std::isfinite(percentage) || percentage < 0 || percentage > 100) {
    log::warn(kExportTarget, "Received invalid percentage for export recordings task update");
    return std::nullopt;
  }
  return percentage;
}

// Takes its handle and strings by value because it runs detached and may outlive the caller's
// copies. It ends when the progress channel closes, not when the export's final state is written.
asio::awaitable<void> watch_progress(ExportActorHandle handle, ExportKind kind, std::string notification_id,
                                     async::Receiver<ExportProgress> updates, std::shared_ptr<Gate> gate) {
  // The reference point for the remaining-time text. It is taken when this watcher starts running,
  // before the first report arrives.
  const auto start = handle.clock.now();
  const std::string noun(texts(kind).noun);
  while (true) {
    auto update = co_await updates.recv();
    if (!update) {
      log::info(kExportTarget, "Export {} task updates channel closed", noun);
      co_return;
    }
    auto fraction = fraction_of(*update);
    // A refused report is dropped and the notification keeps its previous progress until the next
    // valid one.
    if (!fraction) continue;
    store::NotificationUpdate change;
    change.progress = *fraction;
    change.description = format_remaining_time(start, *fraction, handle.clock);
    // The lock lasts until the end of this pass, so it covers the send below. The final update
    // therefore cannot slip in between the check of the flag and this write.
    auto finished = co_await gate->finished.lock();
    if (*finished) continue;  // the final state is out: a late report changes nothing
    auto sent = co_await runtime::helpers::notification_update(*handle.command_sender, notification_id, std::move(change));
    // A failed write is only logged, since the export itself goes on and the next report may get
    // through.
    if (!sent) log::warn(kExportTarget, "Failed to update export {} notification progress: {}", noun, sent.error().text());
  }
}

// Awaits the export and writes its one final notification state. Errors end here: the code that
// started the export has already returned, so the user learns of them through the notification.
asio::awaitable<void> run_export(ExportActorHandle handle, ExportKind kind, std::string notification_id,
                                 asio::awaitable<ExportOutcome> run, std::shared_ptr<Gate> gate) {
  // An asio awaitable does not run until it is awaited, so the task is submitted at this point and
  // not when the awaitable was created.
  auto outcome = co_await std::move(run);
  const std::string noun(texts(kind).noun);
  store::NotificationUpdate change;
  // Progress and description are cleared for every outcome; otherwise the last remaining-time text
  // would stay on a finished export.
  change.clear_progress = true;
  change.clear_description = true;
  if (!outcome) {
    log::error(kExportTarget, "Failed to run export {} task: {}", noun, outcome.error().message);
    // Sent for a cancelled outcome as well, independently of the "canceled" event from
    // cancel_export; only the title below tells the two apart.
    if (handle.analytics) handle.analytics(event(kind, "failed"));
    change.title = outcome.error().is_cancelled() ? "Export cancelled" : "Export failed";
    change.kind = store::NotificationKind::Failure;
  } else {
    // A video outcome is the path of a file, so its folder is opened with the file in view; a
    // recordings outcome is itself a folder.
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
  // Waits for a progress write in flight, then sets the flag and keeps the lock through the send.
  // A report handled later finds the flag set and is skipped, so the final state is the last one
  // written.
  auto finished = co_await gate->finished.lock();
  *finished = true;
  auto sent = co_await runtime::helpers::notification_update(*handle.command_sender, notification_id, std::move(change));
  if (!sent) log::warn(kExportTarget, "Failed to update export {} notification: {}", noun, sent.error().text());
}

}  // namespace

// Starts no coroutine: the actor is just this handle, and each export spawns its own work from a
// copy of it.
ExportActorHandle spawn_export_actor(runtime::StoreManagerHandle store_manager, task::TaskActorHandle task,
                                     runtime::CommandSender command_sender) {
  ExportActorHandle handle;
  handle.built = true;
  handle.task = std::move(task);
  handle.store_view = store::store_view_new(store_manager);
  handle.command_sender = std::move(command_sender);
  // Callers test this function before each use, so a handle that leaves it empty runs exports
  // without sending events.
  handle.analytics = capture_analytics_event;
  return handle;
}

// Creates the notification with its Cancel button and returns the notification id that later
// updates need. The task id must already exist, because the button's command carries it.
asio::awaitable<std::expected<std::string, ContextError>> create_export_notification(const ExportActorHandle& handle,
                                                                                     ExportKind kind,
                                                                                     ::ostrel::task::TaskRequestId task_id) {
  // Tested first because the sender is dereferenced below, and by both watchers later on.
  if (!handle.command_sender) co_return std::unexpected(ContextError::of(not_available(kActorName).message));
  // The cancel commands carry a 32-bit id. 2147483647 still fits, while 2147483648 is refused here
  // rather than wrapping to an id that would cancel the wrong task.
  if (task_id > static_cast<::ostrel::task::TaskRequestId>(std::numeric_limits<std::int32_t>::max()))
    co_return std::unexpected(ContextError::of("out of range integral type conversion attempted"));
  const auto id32 = static_cast<std::int32_t>(task_id);
  // Each kind has its own cancel command, and both carry the id of the task request, not that of
  // the notification.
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

// Spawns the two coroutines that write to one notification. `run` must not have been awaited yet,
// and the sender of `updates` must be dropped at some point, or the progress watcher never ends.
void spawn_export_watchers(const asio::any_io_executor& executor, const ExportActorHandle& handle, ExportKind kind,
                           std::string notification_id, asio::awaitable<ExportOutcome> run,
                           async::Receiver<ExportProgress> updates) {
  // Shared ownership keeps the gate alive until the slower of the two detached coroutines has
  // finished.
  auto gate = std::make_shared<Gate>();
  // The notification id is copied here because the next statement moves it away; swapping the two
  // spawns would need the copy and the move swapped as well.
  async::spawn_detached(executor, run_export(handle, kind, notification_id, std::move(run), gate));
  async::spawn_detached(executor, watch_progress(handle, kind, std::move(notification_id), std::move(updates), gate));
}

namespace {

// The task updates of one export as progress reports, until the task's update channel closes.
template <class Kind>
asio::awaitable<void> forward_updates(async::BroadcastReceiver<::ostrel::task::SharedTaskUpdate> updates,
                                      async::Sender<ExportProgress> progress) {
  for (;;) {
    auto update = co_await updates.recv();
    // Returning destroys the progress sender, which closes the channel and lets watch_progress end
    // too.
    if (!update) co_return;
    auto typed = ::ostrel::task::task_update_into<Kind>(std::move(*update));
    // An update that does not convert to this kind is skipped, so one bad message does not cost
    // the export its later progress.
    if (!typed) {
      log::warn(kExportTarget, "Ignoring export task update: {}", typed.error().message);
      continue;
    }
    ExportProgress report;
    // Chosen at compile time because the update types differ: video gives a time and a total,
    // recordings a percentage. A further export kind would fall into the second branch.
    if constexpr (std::is_same_v<Kind, app::tasks::ExportVideoTask>) {
      const auto& p = std::get<0>(typed->value);
      report = VideoProgress{p.time, p.total_time};
    } else {
      report = RecordingsProgress{std::get<0>(typed->value).percentage};
    }
    // Waits when the channel is full, and stops forwarding once the receiver is gone.
    if (!co_await progress.send(std::move(report))) co_return;
  }
}

// The request of an export task: the next id, priority High, CPU-bound, its hash from the args.
template <class Kind, class Args>
asio::awaitable<std::expected<::ostrel::task::SharedTaskRequest, ContextError>> export_request(
    const ExportActorHandle& handle, Args args) {
  auto boxed = ::ostrel::task::make_task_args(std::move(args));
  // Computed from the arguments while `boxed` still owns them; they are moved into the request
  // further down.
  auto hash = ::ostrel::task::task_request_hash(Kind::kind, *boxed);
  if (!hash) co_return std::unexpected(ContextError::of(hash.error().message));
  // Requested after the hash has succeeded, so arguments that cannot be hashed use up no id.
  auto id = co_await task::next_task_request_id(handle.task);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto request = std::make_shared<::ostrel::task::TaskRequest>();
  request->id = *id;
  request->kind = std::string(Kind::kind);
  request->args = std::move(boxed);
  request->hash = std::move(*hash);
  request->priority = ::ostrel::task::TaskPriority::High;
  request->profile = ::ostrel::task::TaskProfile::CPUBound;
  request->poisonous = false;
  request->max_concurrency = std::nullopt;
  co_return ::ostrel::task::SharedTaskRequest(std::move(request));
}

// Runs the request and reduces its typed result to the text used as the outcome. `shown` picks
// that text, which later becomes the path opened from the notification. A failed run and a result
// of the wrong type both come back as the error.
template <class Kind>
asio::awaitable<ExportOutcome> run_export_task(task::TaskActorHandle task, ::ostrel::task::SharedTaskRequest request,
                                               std::function<std::string(const typename Kind::Result&)> shown) {
  auto result = co_await task::run_task_request(task, std::move(request));
  if (!result) co_return std::unexpected(std::move(result.error()));
  auto typed = ::ostrel::task::task_result_into<Kind>(std::move(*result));
  if (!typed) co_return std::unexpected(std::move(typed.error()));
  co_return shown(**typed);
}

// Everything but the task's arguments is the same for both kinds of export.
template <class Kind>
asio::awaitable<std::expected<void, ContextError>> start_export(const ExportActorHandle& handle, ExportKind kind,
                                                                typename Kind::Args args,
                                                                std::function<std::string(const typename Kind::Result&)> shown) {
  // The steps depend on one another: the request supplies the id, the subscription and the Cancel
  // button need that id, and the watchers need the notification. Any failure on the way returns
  // before the task has been submitted.
  auto request = co_await export_request<Kind>(handle, std::move(args));
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Subscribed before the task is submitted, so that its earliest updates are not missed.
  auto updates = co_await task::task_updates_subscribe_request(handle.task, (*request)->id);
  if (!updates) co_return std::unexpected(std::move(updates.error()));
  auto notification = co_await create_export_notification(handle, kind, (*request)->id);
  if (!notification) co_return std::unexpected(std::move(notification.error()));
  auto executor = co_await asio::this_coro::executor;
  // Holds up to 16 reports; beyond that the forwarder waits for the watcher to catch up.
  async::Channel<ExportProgress> progress(16);
  async::spawn_detached(executor, forward_updates<Kind>(std::move(*updates), std::move(progress.sender)));
  // run_export_task only creates the awaitable here. It takes its arguments by value, so they
  // remain valid when run_export awaits it later.
  spawn_export_watchers(executor, handle, kind, std::move(*notification),
                        run_export_task<Kind>(handle.task, std::move(*request), std::move(shown)),
                        std::move(progress.receiver));
  // Success means that the export was started. What happens to it afterwards shows only in the
  // notification, the log and the analytics events.
  co_return std::expected<void, ContextError>{};
}

// Puts the project and the preferred video encoder into an export's arguments; `not_found` is the
// error when the store does not hold the project.
template <class Args>
asio::awaitable<std::expected<void, ContextError>> read_export_project(const ExportActorHandle& handle,
                                                                       const std::string& project_id,
                                                                       std::string_view not_found, Args& args) {
  // A handle without a store gives the same error as an unknown project, so callers have one case
  // to handle.
  if (!handle.store_view.store) co_return std::unexpected(ContextError::of(std::string(not_found)));
  // The read result stays in scope until the return, so the iterator and the settings are used
  // only while it is held.
  auto store = co_await handle.store_view.store->read();
  auto found = store->root.projects.find(project_id);
  if (found == store->root.projects.end()) co_return std::unexpected(ContextError::of(std::string(not_found)));
  args.project = found->second;
  args.preferred_video_encoder = store->root.settings.preferred_video_encoder;
  co_return std::expected<void, ContextError>{};
}

// Does the work of run_export for the development export. No gate is needed because this is the
// only coroutine that updates the notification after its creation.
asio::awaitable<void> run_render_timeline_export(ExportActorHandle handle, std::string path, std::string notification_id,
                                                 ::ostrel::task::SharedTaskRequest request) {
  // The task's result is ignored; the path shown is the one that was requested.
  std::function<std::string(const ::ostrel::tasks::DevExportRenderTimelineTaskResult&)> shown =
      [path](const auto&) { return path; };
  auto outcome = co_await run_export_task<app::tasks::DevExportRenderTimelineTask>(handle.task, std::move(request),
                                                                                   std::move(shown));
  store::NotificationUpdate change;
  change.clear_progress = true;
  change.clear_description = true;
  if (!outcome) {
    log::error(kExportTarget, "Failed to run dev render timeline export task: {}", outcome.error().message);
    change.title = outcome.error().is_cancelled() ? "Export cancelled" : "Export failed";
    change.kind = store::NotificationKind::Failure;
  } else {
    store::NotificationAction action;
    action.label = "Open in Explorer";
    action.command = store::Box<store::GenericCommand>(runtime::command_of(store::CommandKind(cmd::RequestOpenFileInFolder{path})));
    action.delete_ = true;
    change.title = "Render timeline export complete";
    change.kind = store::NotificationKind::Success;
    change.actions = std::vector<store::NotificationAction>{std::move(action)};
  }
  // The sender can be dereferenced because start_dev_render_timeline_export checks it before
  // spawning this coroutine.
  auto sent = co_await runtime::helpers::notification_update(*handle.command_sender, notification_id, std::move(change));
  if (!sent) log::warn(kExportTarget, "Failed to update dev render timeline export notification: {}", sent.error().text());
}

}  // namespace

asio::awaitable<std::expected<void, ContextError>> start_video_export(const ExportActorHandle& handle,
                                                                      std::string project_id, std::string output_path,
                                                                      double resolution_multiplier, std::uint32_t fps,
                                                                      std::optional<store::ExportVideoRange> range) {
  log::info(kExportTarget, "Starting video export for project {} in path {}", project_id, output_path);
  // Sent before the project is looked up, so a start that then fails is counted as started too.
  if (handle.analytics) handle.analytics("project.export_video.started");
  ::ostrel::tasks::ExportVideoTaskArgs args;
  auto read = co_await read_export_project(handle, project_id, "Project not found for export video command", args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Copied rather than moved, since the closure below needs the path again.
  args.output_path = ::ostrel::task::TaskPath{output_path};
  args.resolution_multiplier = resolution_multiplier;
  args.fps = fps;
  args.range = std::move(range);
  // Captures the path by value because it is called when the task ends, long after this function
  // has returned.
  std::function<std::string(const ::ostrel::tasks::ExportVideoTaskResult&)> shown = [output_path](const auto&) {
    return output_path;
  };
  co_return co_await start_export<app::tasks::ExportVideoTask>(handle, ExportKind::Video, std::move(args),
                                                               std::move(shown));
}

asio::awaitable<std::expected<void, ContextError>> start_recordings_export(const ExportActorHandle& handle,
                                                                           std::string project_id,
                                                                           std::string output_dir,
                                                                           store::ExportRecordingsOptions options) {
  log::info(kExportTarget, "Starting recordings export for project {} in path {} with options {}", project_id,
            output_dir, store::debug_text(options));
  if (handle.analytics) handle.analytics("project.export_recordings.started");
  ::ostrel::tasks::ExportRecordingsTaskArgs args;
  auto read = co_await read_export_project(handle, project_id, "Project not found for export recordings command",
                                          args);
  if (!read) co_return std::unexpected(std::move(read.error()));
  args.output_dir = ::ostrel::task::TaskPath{output_dir};
  args.options = std::move(options);
  // Takes the folder from the task's result rather than from `output_dir`, so the button opens the
  // folder that the task reports.
  std::function<std::string(const ::ostrel::tasks::ExportRecordingsTaskResult&)> shown =
      [](const ::ostrel::tasks::ExportRecordingsTaskResult& result) { return result.export_dir.text; };
  co_return co_await start_export<app::tasks::ExportRecordingsTask>(handle, ExportKind::Recordings, std::move(args),
                                                                    std::move(shown));
}

asio::awaitable<std::expected<void, ContextError>> start_dev_render_timeline_export(const ExportActorHandle& handle,
                                                                                    std::string project_id,
                                                                                    std::string output_path) {
  log::info(kExportTarget, "Starting dev render timeline export for project {} in path {}", project_id, output_path);
  ::ostrel::tasks::DevExportRenderTimelineTaskArgs args;
  {
    // Collects the project in an optional so that a missing store and an unknown id end in the
    // same error below. The store read ends with the inner block, before the task actor is
    // awaited.
    std::optional<store::Project> project;
    if (handle.store_view.store) {
      auto store = co_await handle.store_view.store->read();
      if (auto found = store->root.projects.find(project_id); found != store->root.projects.end())
        project = found->second;
    }
    if (!project) co_return std::unexpected(ContextError::of("Project not found for dev render timeline export command"));
    args.project = std::move(*project);
  }
  args.output_path = ::ostrel::task::TaskPath{output_path};
  auto request = co_await export_request<app::tasks::DevExportRenderTimelineTask>(handle, std::move(args));
  if (!request) co_return std::unexpected(std::move(request.error()));
  // Checked here because this path does not go through create_export_notification, which makes the
  // same check for the other kinds.
  if (!handle.command_sender) co_return std::unexpected(ContextError::of(not_available(kActorName).message));
  // No Cancel action is added, unlike for the other two exports.
  runtime::helpers::NewNotification notification{"Exporting render timeline (dev)...", std::nullopt,
                                                 store::NotificationKind::Info, std::nullopt, true, true, {}};
  auto id = co_await runtime::helpers::notification_create(*handle.command_sender, std::move(notification));
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto executor = co_await asio::this_coro::executor;
  // The coroutine gets its own copy of the handle, since the caller's reference may be gone before
  // the export ends.
  async::spawn_detached(executor, run_render_timeline_export(handle, std::move(output_path), std::move(*id),
                                                             std::move(*request)));
  co_return std::expected<void, ContextError>{};
}

asio::awaitable<std::expected<void, ContextError>> cancel_export(const ExportActorHandle& handle, ExportKind kind,
                                                                 ::ostrel::task::TaskRequestId task_id) {
  // Only asks the task actor to cancel. The notification is not touched here; it changes when
  // run_export receives the outcome.
  auto cancelled = co_await actors::task::task_actor_cancel(handle.task, task_id);
  if (!cancelled) co_return std::unexpected(std::move(cancelled.error()));
  // Sent for every cancel the page asked for, also of a task that had already ended.
  if (handle.analytics) handle.analytics(event(kind, "canceled"));
  co_return std::expected<void, ContextError>{};
}

}  // namespace ostrel::app::actors::export_
