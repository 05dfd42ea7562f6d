/*
 * Runs no loop: it logs the skipped step and moves the queue's receiving end into the returned
 * handle, where it stays as long as a copy of that handle lives.
 */
#include "process/main/runtime/actors/command/mod.hpp"

#include "ostrel/log/log.hpp"

namespace ostrel::app::actors::command {

CommandActorHandle start_command_actor(RuntimeContext context) {
  ::ostrel::log::info(kRuntimeTarget, "Command actor is not built yet: start-up step skipped; commands are queued and "
                                      "not served");
  CommandActorHandle handle;
  handle.held_queue = std::make_shared<runtime::CommandReceiver>(std::move(context.command_receiver));
  return handle;
}

}  // namespace ostrel::app::actors::command
