#pragma once
// The settings actor: loads and saves the settings.
// Nobody addresses it after its start; its loop is not built yet, so its start-up step is
// skipped.

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::settings {

inline constexpr std::string_view kActorName = "Settings";


void spawn_settings_actor(runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender, task::TaskActorHandle task);

}  // namespace ostrel::app::actors::settings
