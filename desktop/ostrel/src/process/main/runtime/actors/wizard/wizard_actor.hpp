#pragma once
// The wizard actor: drives the first-run wizard.
// Nobody addresses it after its start; its loop is not built yet, so its start-up step is
// skipped.

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::wizard {

inline constexpr std::string_view kActorName = "Wizard";


void spawn_wizard_actor(runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::wizard
