#include "process/main/runtime/actors/external_command/external_command_actor.hpp"

namespace ostrel::app::actors::external_command {

void spawn_external_command_actor(runtime::IpcManager, runtime::CommandSender, window::WindowActorHandle) {
  log_not_built(kActorName);
}

}  // namespace ostrel::app::actors::external_command
