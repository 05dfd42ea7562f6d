#pragma once
// The playback actor: drives the playback service of the timeline preview.
// It serves a bounded request queue of 100; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Playback actor is not available".

#include <string>
#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/framebuffer.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::playback {

inline constexpr std::string_view kActorName = "Playback";
inline constexpr size_t kRequestCapacity = 100;

// The requests of this actor, as the command actor sends them; the actor's loop serves them.
namespace request {
struct Register {
  std::string project_id;
};
struct Unregister {
  std::string project_id;
};
struct Play {};
struct Pause {};
struct Seek {
  double time = 0;
};
struct SetPlaybackSpeed {
  double playback_speed = 1;
};
struct SetParameter {
  std::string key;
  std::string value;
};
// Starts the playback session again; the new session reads the current settings.
struct Restart {};
// Ends the actor's session when it belongs to that project.
struct TeardownProjectSession {
  std::string project_id;
};
}  // namespace request
using PlaybackActorRequest = std::variant<request::Register, request::Unregister, request::Play, request::Pause,
                                          request::Seek, request::SetPlaybackSpeed, request::SetParameter,
                                          request::Restart, request::TeardownProjectSession>;

struct PlaybackActorHandle {
  RequestSender<PlaybackActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

PlaybackActorHandle spawn_playback_actor(runtime::FramebufferRegistry framebuffers, runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool, runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender, task::TaskActorHandle task);

}  // namespace ostrel::app::actors::playback
