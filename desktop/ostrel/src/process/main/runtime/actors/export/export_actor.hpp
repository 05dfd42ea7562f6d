#pragma once
// The export actor: runs video and recordings exports as tasks and keeps one notification per
// export current, from "Exporting ..." through the progress to its final state. It has no loop:
// its handle is a bundle of other handles, and each export runs two watcher tasks of its own.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/store/gen/types.hpp"
#include "ostrel/task/task.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::export_ {

inline constexpr std::string_view kActorName = "Export";
inline constexpr std::string_view kExportTarget = "ostrel::process::main::runtime::actors::export";

struct ExportActorHandle {
  bool built = false;
  task::TaskActorHandle task;
  runtime::StoreView store_view;
  std::optional<runtime::CommandSender> command_sender;
  // Analytics events of the exports (no properties); the process's client by default.
  std::function<void(std::string name)> analytics;
  async::Clock clock;

  bool available() const { return built; }
};

ExportActorHandle spawn_export_actor(runtime::StoreManagerHandle store_manager, task::TaskActorHandle task,
                                     runtime::CommandSender command_sender);

enum class ExportKind { Video, Recordings };

// What an export task reports while it runs.
struct VideoProgress {
  double time = 0;
  double total_time = 0;
};
struct RecordingsProgress {
  double percentage = 0;
};
using ExportProgress = std::variant<VideoProgress, RecordingsProgress>;

// How the task ended: on success the path that "Open in Explorer" shows (the written file, or the
// folder that the recordings task reports).
using ExportOutcome = std::expected<std::string, ::ostrel::task::Error>;

// Creates the "Exporting ..." notification with its "Cancel" action for `task_id` and returns the
// notification's id. An id beyond the signed 32-bit range cannot be carried and fails.
asio::awaitable<std::expected<std::string, ContextError>> create_export_notification(const ExportActorHandle& handle,
                                                                                     ExportKind kind,
                                                                                     ::ostrel::task::TaskRequestId task_id);

// Starts the result watcher over `run` and the progress watcher over `updates`. The final update
// is never followed by a progress update: progress that arrives after the outcome is dropped.
void spawn_export_watchers(const asio::any_io_executor& executor, const ExportActorHandle& handle, ExportKind kind,
                           std::string notification_id, asio::awaitable<ExportOutcome> run,
                           async::Receiver<ExportProgress> updates);

// The whole start of an export from a project id: the project copied from the store with the
// preferred video encoder, the task request (priority High) with its update subscription made
// before anything is submitted, the notification, then the two watchers. It returns as soon as
// the watchers run; the export goes on in the task actor's worker.
asio::awaitable<std::expected<void, ContextError>> start_video_export(const ExportActorHandle& handle,
                                                                      std::string project_id, std::string output_path,
                                                                      double resolution_multiplier, std::uint32_t fps,
                                                                      std::optional<store::ExportVideoRange> range);
asio::awaitable<std::expected<void, ContextError>> start_recordings_export(const ExportActorHandle& handle,
                                                                           std::string project_id,
                                                                           std::string output_dir,
                                                                           store::ExportRecordingsOptions options);
// The development export of a project's render timeline into a file: no progress, no cancel,
// no analytics; its notification goes from "Exporting render timeline (dev)..." to "Render
// timeline export complete" or "Export failed".
asio::awaitable<std::expected<void, ContextError>> start_dev_render_timeline_export(const ExportActorHandle& handle,
                                                                                    std::string project_id,
                                                                                    std::string output_path);

// Cancels the task through the task actor; the "<kind>.canceled" event only when a running task
// was cancelled (not for one that had already ended).
asio::awaitable<std::expected<void, ContextError>> cancel_export(const ExportActorHandle& handle, ExportKind kind,
                                                                 ::ostrel::task::TaskRequestId task_id);

}  // namespace ostrel::app::actors::export_
