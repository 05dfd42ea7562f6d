#include "process/main/runtime/actors/source_preview/source_preview_actor.hpp"

namespace ostrel::app::actors::source_preview {

SourcePreviewActorHandle spawn_source_preview_actor(local_capture::LocalCaptureActorHandle, window::WindowActorHandle, runtime::FramebufferRegistry) {
  log_not_built(kActorName);
  return SourcePreviewActorHandle{};
}

}  // namespace ostrel::app::actors::source_preview
