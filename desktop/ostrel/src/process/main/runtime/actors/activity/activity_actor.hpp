#pragma once
// The activity actor: keeps the activity database.
// Nobody addresses it after its start; its loop is not built yet, so its start-up step is
// skipped.

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::activity {

inline constexpr std::string_view kActorName = "Activity";


void spawn_activity_actor(runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::activity
