#pragma once
// The player actor: drives the player service of single media.
// It serves a bounded request queue of 100; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Player actor is not available".

#include <string>
#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/framebuffer.hpp"

namespace ostrel::app::actors::player {

inline constexpr std::string_view kActorName = "Player";
inline constexpr size_t kRequestCapacity = 100;

// Ends the actor's session when it belongs to that project.
struct TeardownProjectSession {
  std::string project_id;
};

// The requests of this actor; each carries its reply slot. The rest are declared with its loop.
struct PlayerActorRequest {
  std::variant<TeardownProjectSession> value;
};

struct PlayerActorHandle {
  RequestSender<PlayerActorRequest> requests{kActorName};
  ShutdownSignal shutdown = ShutdownSignal::stopped();

  bool available() const { return requests.available(); }
};

PlayerActorHandle spawn_player_actor(runtime::FramebufferRegistry framebuffers, runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool, runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager);

}  // namespace ostrel::app::actors::player
