#include "process/main/runtime/actors/audio_output_detect/audio_output_detect_actor.hpp"

namespace ostrel::app::actors::audio_output_detect {

AudioOutputDetectActorHandle spawn_audio_output_detect_actor(runtime::IpcManager, runtime::CommandSender) {
  log_not_built(kActorName);
  return AudioOutputDetectActorHandle{};
}

}  // namespace ostrel::app::actors::audio_output_detect
