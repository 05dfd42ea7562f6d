#include "process/main/runtime/actors/source_thumbnail/source_thumbnail_actor.hpp"

namespace ostrel::app::actors::source_thumbnail {

SourceThumbnailActor build_source_thumbnail_actor(task::TaskActorHandle) {
  log_not_built(kActorName);
  return SourceThumbnailActor{};
}

}  // namespace ostrel::app::actors::source_thumbnail
