/*
 * Runs one detached loop that has a background task measure two volumes and sends the figures to
 * the store as a command. One spawn overload fills in a start record and calls the other, which
 * moves the task runner, command sender, path handle and stop token into the loop. The loop waits
 * on the stop token, the request queue and a timer, and awaits each update in place, so requests
 * arriving meanwhile stay queued. Failures travel back as values, and the loop decides from them
 * whether to continue.
 */
#include "process/main/runtime/actors/disk_stats/disk_stats_actor.hpp"

#include <optional>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/path/path_actor.hpp"

namespace ostrel::app::actors::disk_stats {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace kinds = ::ostrel::tasks;
using ::ostrel::task::TaskPriority;

constexpr double kBytesPerGigabyte = 1'000'000'000.0;

struct Actor {
  SharedTaskRunner tasks;
  runtime::CommandSender commands;
  path::PathActorHandle paths;
  async::Clock clock;
  async::CancellationToken stop;
};

// Why an update failed: `fatal` when the command actor has ended and nothing can reach the
// store any more.
struct UpdateError {
  ContextError error;
  bool fatal = false;
};

double gigabytes(uint64_t bytes) { return static_cast<double>(bytes) / kBytesPerGigabyte; }

// Gives the shortfall below the threshold, or nothing when there is none. With a threshold of 30,
// 12.5 free gives 17.5, while exactly 30 free gives no value.
std::optional<double> to_free(double threshold, double free) {
  if (threshold > free) return threshold - free;
  return std::nullopt;
}

asio::awaitable<std::expected<void, UpdateError>> update(Actor& a) {
  auto projects = co_await path::projects_directory(a.paths);
  // Without a projects folder the update ends here, before a task is requested. The error is not
  // fatal, so a later tick can succeed.
  if (!projects) co_return std::unexpected(UpdateError{projects.error().context("Failed to get the projects folder")});
  kinds::ReadDiskStatsTaskArgs args;
  // The order of these two paths matters: disk_stats_record takes entry 0 as the main volume and
  // entry 1 as the projects folder, and cannot detect a swap.
  args.paths.push_back(kinds::TaskPath{std::string(kMainVolumePath)});
  args.paths.push_back(kinds::TaskPath{projects->string()});
  TaskRunRequest run{kinds::ReadDiskStatsTask::kind,
                     ::ostrel::task::make_task_args(std::move(args)),
                     TaskPriority::Background,
                     ::ostrel::task::TaskProfile::CPUBound,
                     false,
                     std::nullopt};
  auto result = co_await run_task_for<kinds::DiskStats>(a.tasks, std::move(run));
  if (!result) co_return std::unexpected(UpdateError{ContextError::of(result.error().message)});
  auto record = disk_stats_record(*result);
  if (!record) {
    ::ostrel::log::error(kTarget, "{}", record.error().text());
    co_return std::unexpected(UpdateError{std::move(record.error())});
  }
  ::ostrel::log::info(kTarget, "Disk stats updated - Main volume: {} GB, Free: {} GB, Projects folder: {} GB, Free: {} GB",
                      record->main_volume_total_space_gigabytes, record->main_volume_free_space_gigabytes,
                      record->projects_folder_total_space_gigabytes, record->projects_folder_free_space_gigabytes);
  store::GenericCommand command = runtime::command_of(store::CommandKind(cmd::DiskStatsUpdate{std::move(*record)}));
  // A refused send is the one failure marked fatal, because every later update would have to go
  // through the same sender.
  if (auto sent = co_await a.commands.send(std::move(command)); !sent) {
    co_return std::unexpected(UpdateError{ContextError::of("command channel closed"), true});
  }
  co_return std::expected<void, UpdateError>{};
}

// One update; whether the actor goes on. A failed update leaves the store's last record and the
// next tick or request tries again; only a command actor that has ended stops the actor. Once
// the stop has been requested, the task worker and the command queue go away as part of the
// same end: an update that fails then ends the actor with a debug line.
asio::awaitable<bool> update_and_go_on(Actor& a) {
  auto updated = co_await update(a);
  // Even a successful update ends the actor if the stop was requested while it ran.
  if (updated) co_return !a.stop.is_cancelled();
  if (a.stop.is_cancelled()) {
    ::ostrel::log::debug(kTarget, "Disk stats update ended by the shutdown: {}", updated.error().error.text());
    co_return false;
  }
  ::ostrel::log::error(kTarget, "Failed to update disk stats: {}", updated.error().error.text());
  co_return !updated.error().fatal;
}

asio::awaitable<void> disk_stats_actor_loop(Actor a, async::Receiver<DiskStatsActorRequest> requests) {
  async::Timer first(a.clock, kFirstUpdateDelay);
  // Index 0 is the stop token, so a stop during the initial delay ends the actor before it has
  // measured anything.
  if ((co_await async::select(a.stop, first)).index() == 0) co_return;
  if (!co_await update_and_go_on(a)) co_return;
  // Created only after the first update has finished, so the period does not count from the start
  // of the actor.
  async::Interval ticks(a.clock, kUpdatePeriod, async::MissedTicks::Burst);
  for (;;) {
    auto next = co_await async::select_random(a.stop, requests, ticks);
    // The random choice may pick a request or a tick although the stop is ready too, so the token
    // is checked again to keep another update from starting.
    if (next.index() == 0 || a.stop.is_cancelled()) co_return;
    // An empty value from the request queue means that it has closed because no sender is left;
    // the timer alone does not keep the actor running.
    if (next.index() == 1 && !std::get<1>(next)) co_return;
    if (!co_await update_and_go_on(a)) co_return;
  }
}

}  // namespace

std::expected<store::DiskStats, ContextError> disk_stats_record(const kinds::DiskStats& result) {
  // Guards the two fixed indexes below; a result with one entry would otherwise be read past its
  // end.
  if (result.entries.size() != 2) {
    return std::unexpected(ContextError::of("Expected 2 disk stats entries, got " + std::to_string(result.entries.size())));
  }
  const auto& main = result.entries[0];
  const auto& projects = result.entries[1];
  store::DiskStats out;
  out.main_volume_total_space_gigabytes = gigabytes(main.total_bytes);
  out.main_volume_free_space_gigabytes = gigabytes(main.free_bytes);
  out.main_volume_recommended_amount_to_free_gigabytes =
      to_free(kMainVolumeThresholdGigabytes, out.main_volume_free_space_gigabytes);
  out.projects_folder_total_space_gigabytes = gigabytes(projects.total_bytes);
  out.projects_folder_free_space_gigabytes = gigabytes(projects.free_bytes);
  out.projects_folder_recommended_amount_to_free_gigabytes =
      to_free(kProjectsFolderThresholdGigabytes, out.projects_folder_free_space_gigabytes);
  return out;
}

DiskStatsActorHandle spawn_disk_stats_actor(DiskStatsActorStart start) {
  auto channel = async::Channel<DiskStatsActorRequest>(kRequestCapacity);
  DiskStatsActorHandle handle;
  handle.requests = RequestSender<DiskStatsActorRequest>(kActorName, channel.sender);
  path::PathActorHandle paths = path::build_path_actor(start.store_view, start.clock);
  // Replaced only when the caller supplied a function, so an empty one leaves the path handle's
  // own default in place.
  if (start.default_projects_dir) paths.default_dir = std::move(start.default_projects_dir);
  Actor actor{std::move(start.tasks), std::move(start.command_sender), std::move(paths), start.clock,
              std::move(start.stop)};
  // The coroutine is detached, so it owns its state and the receiving end. The returned handle
  // holds only a sender.
  async::spawn_detached(start.executor, disk_stats_actor_loop(std::move(actor), std::move(channel.receiver)));
  return handle;
}

DiskStatsActorHandle spawn_disk_stats_actor(asio::any_io_executor executor, task::TaskActorHandle task,
                                            runtime::StoreView store_view, runtime::CommandSender command_sender,
                                            async::CancellationToken stop) {
  // The members not listed here keep their defaults, so this overload runs on the steady clock and
  // with the path actor's own default folder.
  DiskStatsActorStart start{std::move(executor), task_actor_runner(std::move(task)), std::move(store_view),
                            std::move(command_sender)};
  start.stop = std::move(stop);
  return spawn_disk_stats_actor(std::move(start));
}

}  // namespace ostrel::app::actors::disk_stats
