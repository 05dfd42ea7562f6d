#include "process/main/runtime/actors/disk_stats/disk_stats_actor.hpp"

namespace ostrel::app::actors::disk_stats {

DiskStatsActorHandle spawn_disk_stats_actor(task::TaskActorHandle, runtime::StoreView, runtime::CommandSender) {
  log_not_built(kActorName);
  return DiskStatsActorHandle{};
}

}  // namespace ostrel::app::actors::disk_stats
