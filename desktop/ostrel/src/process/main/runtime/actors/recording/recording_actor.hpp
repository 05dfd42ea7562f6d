#pragma once
// The recording actor: drives a take. It passes the recorder's requests to the local capture
// actor, runs the 3-2-1 countdown with its tick sounds, mirrors the capture service's status and
// media reports into the store, and reacts to capture errors (one dialog per take) and to crashes
// of the capture service (stop, and recovery of the take's media). It serves a bounded request
// queue of 32; no request waits for an answer.
#include <asio/any_io_executor.hpp>

#include <vector>

#include "ostrel/async/clock.hpp"
#include "process/main/runtime/actors/dialog/dialog_actor.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"
#include "process/main/runtime/actors/recovery/recovery_actor.hpp"
#include "process/main/runtime/actors/sound_effect/sound_effect_actor.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::recording {

inline constexpr std::string_view kActorName = "Recording";
inline constexpr size_t kRequestCapacity = 32;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::recording";
inline constexpr std::chrono::seconds kReadyWait{3};
inline constexpr int kCountdownTicks = 3;

namespace request {
struct PrepareSources {
  std::vector<store::SourceSpec> sources;
};
struct StartCountdown {};
struct SkipCountdown {};
struct CancelCountdown {};
struct StartRecording {
  std::vector<store::SourceSpec> sources;
  local_capture::LocalCaptureRecordingOptions options;
  local_capture::LocalCaptureRecordingContext context;
};
struct StopRecording {};
struct PauseRecording {};
struct ResumeRecording {};
}  // namespace request

// The requests of this actor, in the order of their variant index.
struct RecordingActorRequest {
  std::variant<request::PrepareSources, request::StartCountdown, request::SkipCountdown, request::CancelCountdown,
               request::StartRecording, request::StopRecording, request::PauseRecording, request::ResumeRecording>
      value;
};

struct RecordingActorHandle {
  RequestSender<RecordingActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }

  // Each queues its request, waiting for room, and completes once it is queued.
  asio::awaitable<std::expected<void, ActorError>> prepare_sources(std::vector<store::SourceSpec> sources) const;
  asio::awaitable<std::expected<void, ActorError>> start_countdown() const;
  asio::awaitable<std::expected<void, ActorError>> skip_countdown() const;
  asio::awaitable<std::expected<void, ActorError>> cancel_countdown() const;
  asio::awaitable<std::expected<void, ActorError>> start_recording(std::vector<store::SourceSpec> sources,
                                                                   local_capture::LocalCaptureRecordingOptions options,
                                                                   local_capture::LocalCaptureRecordingContext context) const;
  asio::awaitable<std::expected<void, ActorError>> stop_recording() const;
  asio::awaitable<std::expected<void, ActorError>> pause_recording() const;
  asio::awaitable<std::expected<void, ActorError>> resume_recording() const;
};

struct RecordingActorOptions {
  async::Clock clock;
};

RecordingActorHandle spawn_recording_actor(asio::any_io_executor executor, runtime::CommandSender command_sender,
                                           local_capture::LocalCaptureActorHandle local_capture,
                                           dialog::DialogActorHandle dialog, runtime::StoreManagerHandle store_manager,
                                           recovery::RecoveryActorHandle recovery,
                                           sound_effect::SoundEffectActorHandle sound_effect,
                                           RecordingActorOptions options = {});

}  // namespace ostrel::app::actors::recording
