#pragma once
// The update actor: checks for updates.
// It serves a bounded request queue of 32; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Update actor is not available".

#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::update {

inline constexpr std::string_view kActorName = "Update";
inline constexpr size_t kRequestCapacity = 32;

// The requests of this actor, as the command actor sends them; the actor's loop serves them.
namespace request {
struct CheckForUpdates {
  bool user_requested = false;
};
struct Update {};
}  // namespace request
using UpdateActorRequest = std::variant<request::CheckForUpdates, request::Update>;

struct UpdateActorHandle {
  RequestSender<UpdateActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

UpdateActorHandle spawn_update_actor(runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::update
