#include "process/main/runtime/actors/task/mod.hpp"

namespace ostrel::app::actors::task {

TaskActorHandle spawn_task_actor(runtime::IpcManager, cache::CacheActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return TaskActorHandle{};
}

}  // namespace ostrel::app::actors::task
