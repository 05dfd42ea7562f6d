#include "process/main/runtime/actors/transcription/transcription_actor.hpp"

namespace ostrel::app::actors::transcription {

TranscriptionActorHandle spawn_transcription_actor(runtime::StoreManagerHandle, module::ModuleActorHandle, task::TaskActorHandle, runtime::CommandSender) {
  log_not_built(kActorName);
  return TranscriptionActorHandle{};
}

}  // namespace ostrel::app::actors::transcription
