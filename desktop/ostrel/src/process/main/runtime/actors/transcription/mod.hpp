#pragma once
// The transcription actor: queues the transcriptions of media.
// It serves a bounded request queue of 512; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Transcription actor is not available".

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/module/mod.hpp"
#include "process/main/runtime/actors/task/mod.hpp"

namespace ostrel::app::actors::transcription {

inline constexpr std::string_view kActorName = "Transcription";
inline constexpr size_t kRequestCapacity = 512;

// The requests of this actor; each carries its reply slot. They are declared with its loop.
struct TranscriptionActorRequest {};

struct TranscriptionActorHandle {
  RequestSender<TranscriptionActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

TranscriptionActorHandle spawn_transcription_actor(runtime::StoreManagerHandle store_manager, module::ModuleActorHandle module, task::TaskActorHandle task, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::transcription
