#pragma once
// The source preview actor: keeps the set of live capture-source previews that the pages asked
// for, tells the local capture actor that whole set after every change (or to stop previewing
// when it is empty), and fans the preview output back out: frames of a previewed source go to the
// framebuffer channel named by the source id, audio peaks to every window that registered the
// source (once per registration). A closed window's registrations are withdrawn.
//
// It serves a bounded request queue of 100; the handle never waits (a full queue fails the page's
// command at once). Log target "ostrel::process::main::runtime::actors::source_preview".

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"
#include "process/main/runtime/framebuffer.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::source_preview {

inline constexpr std::string_view kActorName = "Source preview";
inline constexpr size_t kRequestCapacity = 100;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::source_preview";

// Who asked for a preview: a window, and the page's tag for one of its views.
struct PreviewRegistration {
  std::optional<std::string> tag;
  uint32_t window = 0;
  friend bool operator==(const PreviewRegistration&, const PreviewRegistration&) = default;
  friend auto operator<=>(const PreviewRegistration&, const PreviewRegistration&) = default;
};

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

// What tests replace: where frames go (the framebuffer registry when empty), given the channel
// (the source id) and the frame.
struct SourcePreviewActorOptions {
  std::function<void(std::string, sample::VideoSamplePtr)> frame_sink;
};

SourcePreviewActorHandle spawn_source_preview_actor(asio::any_io_executor executor,
                                                    local_capture::LocalCaptureActorHandle local_capture,
                                                    window::WindowActorHandle window,
                                                    runtime::FramebufferRegistry framebuffers,
                                                    SourcePreviewActorOptions options = {});

// Queue without waiting: "Failed to register source preview actor, channel is full" / "... is
// closed" (and "unregister" for the second).
std::expected<void, ActorError> register_previews(const SourcePreviewActorHandle& handle,
                                                  std::vector<store::SourceSpec> sources,
                                                  PreviewRegistration registration);
std::expected<void, ActorError> unregister_previews(const SourcePreviewActorHandle& handle,
                                                    std::vector<std::string> source_ids,
                                                    PreviewRegistration registration);

}  // namespace ostrel::app::actors::source_preview
