#pragma once
// The audio output detect actor: lists the audio output devices through the detection service.
// It serves a bounded request queue of 8; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Audio output detect actor is not available".

#include <variant>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::audio_output_detect {

inline constexpr std::string_view kActorName = "Audio output detect";
inline constexpr size_t kRequestCapacity = 8;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
namespace request {
struct Refresh {};
}  // namespace request
using AudioOutputDetectActorRequest = std::variant<request::Refresh>;

struct AudioOutputDetectActorHandle {
  RequestSender<AudioOutputDetectActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

AudioOutputDetectActorHandle spawn_audio_output_detect_actor(runtime::IpcManager ipc, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::audio_output_detect
