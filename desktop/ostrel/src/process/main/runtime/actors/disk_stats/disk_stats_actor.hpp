#pragma once
// The disk stats actor: keeps the store's disk figures current, for the system volume ("/") and
// the volume of the projects folder. It never reads the disks itself: each update runs the task
// "read_disk_stats" through the task actor (at background priority, never served from the result
// cache), converts the byte counts to gigabytes of 10^9 bytes and sends "disk_stats.update".
// The recommendation to free space is 30 GB minus the free space of the system volume, and 20 GB
// minus that of the projects folder, present only when the free space is strictly below.
//
// It updates 4 s after its start, then on a 60 s timer whose first tick is due at once (so two
// updates come in quick succession; missed ticks are delivered, not skipped), and once for every
// request on its handle. Updates never overlap. A failed update (no projects folder, a volume
// that cannot be read, a crashed worker, a wrong number of entries) is logged and the next tick
// or request tries again; the store keeps the last record meanwhile. The actor ends when every
// handle is gone or when the command actor has ended.
//
// It serves a bounded request queue of 8. Log target
// "ostrel::process::main::runtime::actors::disk_stats".

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/store/gen/root.hpp"
#include "ostrel/task/kinds/kinds.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/task_runner.hpp"
#include "process/main/runtime/types.hpp"
#include "util/error.hpp"

namespace ostrel::app::actors::disk_stats {

inline constexpr std::string_view kActorName = "Disk stats";
inline constexpr size_t kRequestCapacity = 8;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::disk_stats";
inline constexpr async::Duration kFirstUpdateDelay = std::chrono::seconds(4);
inline constexpr async::Duration kUpdatePeriod = std::chrono::seconds(60);
// The volume of the operating system.
inline constexpr std::string_view kMainVolumePath = "/";
inline constexpr double kMainVolumeThresholdGigabytes = 30.0;
inline constexpr double kProjectsFolderThresholdGigabytes = 20.0;

// Asks for one update now; carries no data.
struct DiskStatsActorRequest {};

struct DiskStatsActorHandle {
  RequestSender<DiskStatsActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }

  // Queues one update, waiting for room; fails only when the actor has ended. It does not wait
  // for the update.
  asio::awaitable<std::expected<void, ActorError>> request_update() const {
    DiskStatsActorRequest update;
    co_return co_await requests.send(std::move(update));
  }
};

// The store record of a task result: entry 1 is the system volume, entry 2 the projects folder.
// Any other count fails with "Expected 2 disk stats entries, got <n>".
std::expected<store::DiskStats, ContextError> disk_stats_record(const ::ostrel::tasks::DiskStats& result);

struct DiskStatsActorStart {
  asio::any_io_executor executor;
  SharedTaskRunner tasks;
  runtime::StoreView store_view;
  runtime::CommandSender command_sender;
  async::Clock clock = async::Clock::steady();
  // Replaces the path actor's default projects folder (used when the settings choose none).
  std::function<std::expected<std::filesystem::path, ContextError>()> default_projects_dir;
  // Ends the actor when cancelled (never, by default): no update starts after it, and one that
  // fails after it (its worker or the command queue gone with the main process's end) ends the
  // actor with a debug line instead of an error. The runtime cancels it when its end is asked
  // for.
  async::CancellationToken stop;
};

DiskStatsActorHandle spawn_disk_stats_actor(DiskStatsActorStart start);
DiskStatsActorHandle spawn_disk_stats_actor(asio::any_io_executor executor, task::TaskActorHandle task,
                                            runtime::StoreView store_view, runtime::CommandSender command_sender,
                                            async::CancellationToken stop);

}  // namespace ostrel::app::actors::disk_stats
