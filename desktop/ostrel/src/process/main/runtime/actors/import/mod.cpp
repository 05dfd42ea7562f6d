/*
 * Logs that the actor is not built and returns a handle whose available() is false.
 */
#include "process/main/runtime/actors/import/mod.hpp"

namespace ostrel::app::actors::import_ {

ImportActor build_import_actor(task::TaskActorHandle, project::ProjectActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return ImportActor{};
}

}  // namespace ostrel::app::actors::import_
