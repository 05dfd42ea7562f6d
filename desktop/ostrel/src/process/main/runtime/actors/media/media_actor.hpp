#pragma once
// The media actor: serves media data to the pages.
// It serves a bounded request queue of 16; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Media actor is not available".

#include <array>
#include <expected>
#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "window/window_manager.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/project/project_actor.hpp"

namespace ostrel::app::actors::media {

inline constexpr std::string_view kActorName = "Media";
inline constexpr size_t kRequestCapacity = 16;

namespace request {
// Works out the files of a project's media that has just been created or opened; no reply.
struct ResolveProjectMedias {
  project::ProjectMetadata project;
};
}  // namespace request

// The requests of this actor; those with an answer carry their reply slot.
struct MediaActorRequest {
  std::variant<request::ResolveProjectMedias> value;
};

struct MediaActorHandle {
  RequestSender<MediaActorRequest> requests{kActorName};
  // Absent while the actor is not built.
  ::ostrel::window::SharedResourceHandler resource_handler;

  bool available() const { return requests.available(); }

  // Queues the resolution, waiting for room; the resolution itself runs on in the actor.
  asio::awaitable<std::expected<void, ActorError>> resolve_project_medias(project::ProjectMetadata project) const {
    MediaActorRequest resolve{request::ResolveProjectMedias{std::move(project)}};
    co_return co_await requests.send(std::move(resolve));
  }
};

// The tags that its resource handler serves.
inline constexpr std::array<std::string_view, 6> kResourceTags = {"media", "waveform", "thumbnail", "take_thumbnail", "media_metadata", "media_screenshot"};

MediaActorHandle spawn_media_actor(runtime::StoreManagerHandle store_manager, task::TaskActorHandle task, recovery::RecoveryActorHandle recovery, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::media
