#pragma once
// The media actor: serves media data to the pages.
// It serves a bounded request queue of 16; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Media actor is not available".

#include <array>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "window/window_manager.hpp"
#include "process/main/runtime/actors/task/mod.hpp"
#include "process/main/runtime/actors/recovery/mod.hpp"

namespace ostrel::app::actors::media {

inline constexpr std::string_view kActorName = "Media";
inline constexpr size_t kRequestCapacity = 16;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct MediaActorRequest {};

struct MediaActorHandle {
  RequestSender<MediaActorRequest> requests{kActorName};
  // Absent while the actor is not built.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return requests.available(); }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 6> kResourceTags = {"media", "waveform", "thumbnail", "take_thumbnail", "media_metadata", "media_screenshot"};

MediaActorHandle spawn_media_actor(runtime::StoreManagerHandle store_manager, task::TaskActorHandle task, recovery::RecoveryActorHandle recovery, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::media
