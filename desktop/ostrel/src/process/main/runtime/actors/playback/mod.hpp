#pragma once
// The playback actor: drives the playback service of the timeline preview.
// It serves a bounded request queue of 100; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Playback actor is not available".

#include <string>
#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/framebuffer.hpp"
#include "process/main/runtime/actors/task/mod.hpp"

namespace ostrel::app::actors::playback {

inline constexpr std::string_view kActorName = "Playback";
inline constexpr size_t kRequestCapacity = 100;

// Ends the actor's session when it belongs to that project.
struct TeardownProjectSession {
  std::string project_id;
};

// The requests of this actor; each carries its reply slot. The rest are declared with its loop.
struct PlaybackActorRequest {
  std::variant<TeardownProjectSession> value;
};

struct PlaybackActorHandle {
  RequestSender<PlaybackActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

PlaybackActorHandle spawn_playback_actor(runtime::FramebufferRegistry framebuffers, runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool, runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender, task::TaskActorHandle task);

}  // namespace ostrel::app::actors::playback
