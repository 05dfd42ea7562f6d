#pragma once
// The transcription actor: turns requests to transcribe the media of a project into
// "transcribe_media" tasks and keeps each medium's transcription status in the store up to date.
//
// For every medium it schedules it finds the voice-activity model among the resources, asks the
// module actor for the speech models the settings call for (one after the other, in a fixed
// order), builds the task request, subscribes to the task's updates and starts two tasks of its
// own: the task run, which waits for the task's end and reports its final status, and the update
// follower, which reports its progress. Both report back through the actor's own queue, so the
// actor writes every "media.transcription_status.update" in one order.
//
// A medium is queued once per project: a medium of another project with the same id (a
// duplicated project) is scheduled on its own. A final status (transcribed, failed, cancelled) is
// never replaced by a pending one, and finished entries keep no copy of their transcript.
//
// It serves a bounded request queue of 512 and keeps a sender of its own, so it runs as long as
// the runtime. Log target "ostrel::process::main::runtime::actors::transcription".

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/store/gen/types.hpp"
#include "ostrel/task/id.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/module/module_actor.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::transcription {

inline constexpr std::string_view kActorName = "Transcription";
inline constexpr size_t kRequestCapacity = 512;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::transcription";
inline constexpr std::string_view kVoiceActivityModel = "silero_vad.onnx";

// Which media of a project to transcribe: those its audio clips use, those of them whose
// transcription is absent, pending or failed, or the listed ids.
namespace selection {
struct All {};
struct Pending {};
struct Listed {
  std::vector<std::string> media_ids;
};
}  // namespace selection
using MediaSelection = std::variant<selection::All, selection::Pending, selection::Listed>;

// What a task run or update follower reports of one task.
namespace status {
struct Pending {};
struct Progress {
  double value = 0;
};
struct Success {
  store::Transcription transcription;
};
struct Failed {
  std::string error;
};
struct Cancelled {};
}  // namespace status
using TranscriptionTaskStatus =
    std::variant<status::Pending, status::Progress, status::Success, status::Failed, status::Cancelled>;

// Pending and Progress are active; the other three are final.
bool is_active(const TranscriptionTaskStatus& status);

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
// From the actor's task runs and update followers.
struct UpdateTaskStatus {
  TranscriptionTaskStatus status;
  ::ostrel::task::TaskRequestId task_id = 0;
};
}  // namespace request
using TranscriptionActorRequest = std::variant<request::TranscribeProjectMedias, request::CancelTranscriptions,
                                               request::CancelAllTranscriptions, request::UpdateTaskStatus>;

struct TranscriptionActorHandle {
  RequestSender<TranscriptionActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

// What tests replace: where the voice-activity model is found (the resources folder beside the
// executable by default).
struct TranscriptionActorOptions {
  std::function<std::expected<std::filesystem::path, std::string>(std::string_view name)> resource_path;
};

// The model list of the settings: the explicit model alone, else one per language in the order
// the languages first need it (the Parakeet languages, "da" for the large whisper model, the
// small whisper model for every other code).
std::vector<store::TranscriptionModel> transcription_models(const std::vector<std::string>& languages,
                                                           std::optional<store::TranscriptionModel> explicit_model);

TranscriptionActorHandle spawn_transcription_actor(asio::any_io_executor executor,
                                                   runtime::StoreManagerHandle store_manager,
                                                   module::ModuleActorHandle module, task::TaskActorHandle task,
                                                   runtime::CommandSender command_sender,
                                                   TranscriptionActorOptions options = {});

// Queue one request each, waiting for room; they fail only once the actor has ended.
asio::awaitable<std::expected<void, ActorError>> transcribe_medias(const TranscriptionActorHandle& handle,
                                                                  std::string project_id,
                                                                  std::vector<std::string> media_ids);
asio::awaitable<std::expected<void, ActorError>> transcribe_pending_medias(const TranscriptionActorHandle& handle,
                                                                          std::string project_id);
asio::awaitable<std::expected<void, ActorError>> retranscribe_medias(const TranscriptionActorHandle& handle,
                                                                    std::string project_id);
asio::awaitable<std::expected<void, ActorError>> cancel_transcriptions(const TranscriptionActorHandle& handle,
                                                                      std::string project_id,
                                                                      std::vector<std::string> media_ids);
asio::awaitable<std::expected<void, ActorError>> cancel_all_transcriptions(const TranscriptionActorHandle& handle);

// ---- project media queries --------------------------------------------------------------------

// The media that the audio clip segments of the project's scenes use, scenes in their order; a
// medium used by several segments is listed once per segment. Clips or media that are gone are
// logged and left out.
std::vector<const store::Media*> project_medias_for_transcription(const store::Project& project);
// Those of them whose transcription status is absent, pending or failed.
std::vector<const store::Media*> project_pending_medias_for_transcription(const store::Project& project);
// The cursor data files of the media used by the video and audio clip segments, by media id.
std::map<std::string, std::filesystem::path> project_media_cursor_paths(const store::Project& project);

}  // namespace ostrel::app::actors::transcription
