#pragma once
// The source preview actor: shows the previews of capture sources.
// It serves a bounded request queue of 100; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Source preview actor is not available".

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/framebuffer.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"

namespace ostrel::app::actors::source_preview {

inline constexpr std::string_view kActorName = "Source preview";
inline constexpr size_t kRequestCapacity = 100;

// The requests of this actor, as the command actor sends them; the actor's loop serves them.
namespace request {
struct Register {
  std::vector<store::SourceSpec> sources;
  std::string tag;
  std::uint32_t window = 0;
};
struct Unregister {
  std::vector<std::string> sources;
  std::string tag;
  std::uint32_t window = 0;
};
}  // namespace request
using SourcePreviewActorRequest = std::variant<request::Register, request::Unregister>;

struct SourcePreviewActorHandle {
  RequestSender<SourcePreviewActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

SourcePreviewActorHandle spawn_source_preview_actor(local_capture::LocalCaptureActorHandle local_capture, window::WindowActorHandle window, runtime::FramebufferRegistry framebuffers);

}  // namespace ostrel::app::actors::source_preview
