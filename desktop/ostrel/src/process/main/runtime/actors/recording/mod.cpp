/*
 * Starts no actor: the arguments go unused, log_not_built gets the actor's name, and the caller
 * receives a default-constructed handle.
 */
#include "process/main/runtime/actors/recording/mod.hpp"

namespace ostrel::app::actors::recording {

RecordingActorHandle spawn_recording_actor(runtime::CommandSender, local_capture::LocalCaptureActorHandle, dialog::DialogActorHandle, runtime::StoreManagerHandle, recovery::RecoveryActorHandle, sound_effect::SoundEffectActorHandle) {
  log_not_built(kActorName);
  return RecordingActorHandle{};
}

}  // namespace ostrel::app::actors::recording
