#include "tasks/recover_media.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/recovery/recovery.hpp"

namespace ostrel::app::tasks {

namespace {

using ::ostrel::tasks::RecoverMediaTaskArgs;
using ::ostrel::tasks::RecoverMediaTaskResult;
using ::ostrel::tasks::RecoverMediaTaskUpdate;

// Passes each progress value on as an update, one send at a time; ends at the first failed
// receive (the recovery has ended and everything was passed on, or this fell too far behind).
asio::awaitable<void> forward_recovery_progress(async::BroadcastReceiver<float> progress,
                                                std::shared_ptr<TaskUpdateSink> sink) {
  while (auto value = co_await progress.recv()) {
    auto update = task::make_task_update(RecoverMediaTaskUpdate{*value});
    co_await sink->send(std::move(update));
  }
}

}  // namespace

std::filesystem::path recovery_output_path(const std::filesystem::path& path) {
  return path.parent_path() / ("recovery-" + json::lossy_utf8(path.filename().string()));
}

std::filesystem::path recovery_backup_path(const std::filesystem::path& path) {
  std::filesystem::path backup = path;
  backup.replace_extension("ostrel-old");
  return backup;
}

RunResult<::ostrel::tasks::RecoverMediaTask> recover_media_run(const RecoverMediaTaskArgs& args,
                                                               std::shared_ptr<TaskUpdateSink> sink) {
  const std::filesystem::path path = args.path.text;
  if (path.empty() || path == path.root_path())
    co_return std::unexpected(TaskError::other("Failed to get input file directory"));
  const std::filesystem::path name = path.filename();
  if (name.empty() || name == "." || name == "..")
    co_return std::unexpected(TaskError::other("Failed to get input file name"));
  const std::filesystem::path output = recovery_output_path(path);

  async::Broadcast<float> progress(kRecoverProgressCapacity);
  auto executor = co_await asio::this_coro::executor;
  async::spawn_detached(executor, forward_recovery_progress(std::move(progress.receiver), sink));

  // The copy is long synchronous work: it runs on the blocking pool, not on the worker's runtime.
  auto recover = [path, output, sender = progress.sender]() mutable {
    recovery::RecoverRecordingArgs recover_args{path, output, std::move(sender)};
    return recovery::recover_recording(std::move(recover_args));
  };
  auto recovered = co_await async::spawn_blocking(std::move(recover));
  if (!recovered) co_return std::unexpected(TaskError::other(recovered.error().text()));
  if (!*recovered) {
    log::error(kRecoverMediaTarget, "Failed to recover {}: {}", path.string(), recovered->error().message);
    co_return std::unexpected(TaskError::other(recovered->error().message));
  }

  // The recovered file replaces the damaged one in one atomic rename, so the media's path always
  // holds one of the two. The damaged file stays reachable under its backup name until the
  // replacement has succeeded.
  const std::filesystem::path backup = recovery_backup_path(path);
  std::error_code ec;
  std::filesystem::remove(backup, ec);
  if (::link(path.c_str(), backup.c_str()) != 0)
    log::warn(kRecoverMediaTarget, "Failed to keep a backup of {}: {}", path.string(), std::strerror(errno));
  std::filesystem::rename(output, path, ec);
  if (ec) co_return std::unexpected(TaskError::other(ec.message()));
  std::filesystem::remove(backup, ec);
  if (ec) co_return std::unexpected(TaskError::other(ec.message()));
  co_return RecoverMediaTaskResult{**recovered};
}

}  // namespace ostrel::app::tasks
