#pragma once
// The update actor: checks for updates.
// It serves a bounded request queue of 32; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Update actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::update {

inline constexpr std::string_view kActorName = "Update";
inline constexpr size_t kRequestCapacity = 32;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct UpdateActorRequest {};

struct UpdateActorHandle {
  RequestSender<UpdateActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

UpdateActorHandle spawn_update_actor(runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::update
