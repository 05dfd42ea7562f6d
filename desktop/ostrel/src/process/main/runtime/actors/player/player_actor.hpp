#pragma once
// The player actor: drives the player service of single media.
// It serves a bounded request queue of 100; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Player actor is not available".

#include <string>
#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/framebuffer.hpp"

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/store/gen/types.hpp"

namespace ostrel::app::actors::player {

inline constexpr std::string_view kActorName = "Player";
inline constexpr size_t kRequestCapacity = 100;

// The requests of this actor, as the command actor sends them; the actor's loop serves them.
namespace request {
struct Register {
  std::string project_id;
  std::string session_id;
  std::vector<store::PlayerMedia> medias;
  std::optional<bool> autoplay;
};
struct Unregister {
  std::string session_id;
};
struct Play {
  std::string session_id;
};
struct Pause {
  std::string session_id;
};
struct Seek {
  std::string session_id;
  double time = 0;
};
struct SetPlaybackSpeed {
  std::string session_id;
  double playback_speed = 1;
};
// Ends the actor's sessions that belong to that project.
struct TeardownProjectSession {
  std::string project_id;
};
}  // namespace request
using PlayerActorRequest = std::variant<request::Register, request::Unregister, request::Play, request::Pause,
                                        request::Seek, request::SetPlaybackSpeed, request::TeardownProjectSession>;

struct PlayerActorHandle {
  RequestSender<PlayerActorRequest> requests{kActorName};
  ShutdownSignal shutdown = ShutdownSignal::stopped();

  bool available() const { return requests.available(); }
};

PlayerActorHandle spawn_player_actor(runtime::FramebufferRegistry framebuffers, runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool, runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager);

}  // namespace ostrel::app::actors::player
