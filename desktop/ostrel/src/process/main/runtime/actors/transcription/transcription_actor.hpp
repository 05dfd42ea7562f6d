#pragma once
// The transcription actor: queues the transcriptions of media.
// It serves a bounded request queue of 512; its loop is not built yet, so its start-up step
// is skipped and every request fails with "Transcription actor is not available".

#include <string>
#include <variant>
#include <vector>

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::transcription {

inline constexpr std::string_view kActorName = "Transcription";
inline constexpr size_t kRequestCapacity = 512;

// Which media of a project to transcribe: those its clips use, those of them still pending, or
// the listed ids.
namespace selection {
struct All {};
struct Pending {};
struct Listed {
  std::vector<std::string> media_ids;
};
}  // namespace selection
using MediaSelection = std::variant<selection::All, selection::Pending, selection::Listed>;

// The requests of this actor, as the command actor sends them; the actor's loop serves them.
namespace request {
struct TranscribeProjectMedias {
  std::string project_id;
  MediaSelection selection;
};
// Cancels the queued and running transcriptions of the listed media of a project.
struct CancelTranscriptions {
  std::string project_id;
  std::vector<std::string> media_ids;
};
// Cancels every transcription.
struct CancelAllTranscriptions {};
}  // namespace request
using TranscriptionActorRequest =
    std::variant<request::TranscribeProjectMedias, request::CancelTranscriptions, request::CancelAllTranscriptions>;

struct TranscriptionActorHandle {
  RequestSender<TranscriptionActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

TranscriptionActorHandle spawn_transcription_actor(runtime::StoreManagerHandle store_manager, module::ModuleActorHandle module, task::TaskActorHandle task, runtime::CommandSender command_sender);

}  // namespace ostrel::app::actors::transcription
