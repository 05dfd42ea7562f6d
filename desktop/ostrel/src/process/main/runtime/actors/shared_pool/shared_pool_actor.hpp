#pragma once
// The shared pool actor: releases the idle shared-memory pools of the service processes.
// Nobody addresses it after its start; its loop is not built yet, so its start-up step is
// skipped.

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::shared_pool {

inline constexpr std::string_view kActorName = "Shared pool";


void spawn_shared_pool_actor(runtime::SharedPoolConsumerRef consumer);

}  // namespace ostrel::app::actors::shared_pool
