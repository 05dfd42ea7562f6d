#pragma once
// The external command actor: serves the requests that second instances hand over.
// Nobody addresses it after its start; its loop is not built yet, so its start-up step is
// skipped.

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

namespace ostrel::app::actors::external_command {

inline constexpr std::string_view kActorName = "External command";


void spawn_external_command_actor(runtime::IpcManager ipc, runtime::CommandSender command_sender, window::WindowActorHandle window);

}  // namespace ostrel::app::actors::external_command
