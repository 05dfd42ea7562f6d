/*
 * Logs that the actor is not built and returns a handle whose flag stays false.
 */
#include "process/main/runtime/actors/export/mod.hpp"

namespace ostrel::app::actors::export_ {

ExportActorHandle spawn_export_actor(runtime::StoreManagerHandle, task::TaskActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return ExportActorHandle{};
}

}  // namespace ostrel::app::actors::export_
