#pragma once
// The tour actor: drives the guided tour.
// Nobody addresses it after its start; its loop is not built yet, so its start-up step is
// skipped.

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::tour {

inline constexpr std::string_view kActorName = "Tour";


void spawn_tour_actor(runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::tour
