#pragma once
// The disk stats actor: reports the free space of the project disks.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Disk stats actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::disk_stats {

inline constexpr std::string_view kActorName = "Disk stats";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct DiskStatsActorRequest {};

struct DiskStatsActorHandle {
  RequestSender<DiskStatsActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

DiskStatsActorHandle spawn_disk_stats_actor(task::TaskActorHandle task, runtime::StoreView store_view, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::disk_stats
