#pragma once
// The local capture actor: the main process's owner of the local capture service child. It keeps
// at most one capture session (one child), decides when a session can serve a request as it is,
// when it must be replaced by a new child and when it has expired, turns the child's messages into
// events for its subscribers (recording and source preview actors) and into "capture.*" commands,
// and reports a crash of the child. It serves a bounded request queue of 8; no request carries a
// reply: senders learn the outcome from the events and the store.
// Log target "ostrel::process::main::runtime::actors::local_capture".

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/service/gen/local_capture.hpp"
#include "ostrel/store/gen/capture.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::local_capture {

inline constexpr std::string_view kActorName = "Local capture";
inline constexpr size_t kRequestCapacity = 8;

inline constexpr size_t kEventCapacity = 10;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::local_capture";
// How long an ended session's child is given to exit before it is killed.
inline constexpr std::chrono::seconds kTerminateLimit{2};

// What a recording writes: per source the medium it records into, and per medium its file and
// the file of its cursor track.
struct LocalCaptureRecordingOptions {
  std::map<std::string, std::string> destination_ids;
  std::map<std::string, std::string> destination_paths;
  std::map<std::string, std::string> destination_cursor_tracking_paths;
  std::optional<std::string> preferred_video_encoder;
  friend bool operator==(const LocalCaptureRecordingOptions&, const LocalCaptureRecordingOptions&) = default;
};

// The take a recording belongs to.
struct LocalCaptureRecordingContext {
  std::string project_id;
  std::string scene_id;
  std::string take_id;
  friend bool operator==(const LocalCaptureRecordingContext&, const LocalCaptureRecordingContext&) = default;
};

namespace request {
// Opens the sources of a coming recording.
struct PrepareSources {
  std::vector<store::SourceSpec> sources;
};
// Previews these sources (added to those already previewed through the session).
struct StartPreview {
  std::vector<store::SourceSpec> sources;
};
// Ends every preview of the session; an idle session without previews then expires.
struct StopPreview {};
struct StartRecording {
  std::vector<store::SourceSpec> sources;
  LocalCaptureRecordingOptions options;
  LocalCaptureRecordingContext context;
};
struct StopRecording {};
struct PauseRecording {};
struct ResumeRecording {};
// Rebuilds the capture session with the current settings.
struct Restart {};
// One message of the session's child, forwarded by the session's watcher.
struct ServiceMessage {
  ::ostrel::service::LocalCaptureServiceMessage message;
};
}  // namespace request

// The requests of this actor; none waits for an answer.
struct LocalCaptureActorRequest {
  std::variant<request::PrepareSources, request::StartRecording, request::StopRecording, request::PauseRecording,
               request::ResumeRecording, request::Restart, request::StartPreview, request::StopPreview,
               request::ServiceMessage>
      value;
};

// The name of a request's kind, without its data ("PrepareSources", "StartPreview", ...).
std::string_view local_capture_request_name(const LocalCaptureActorRequest& request);

// The capture service's status.
struct LocalCaptureStatus {
  struct Initializing {};
  struct Ready {};
  struct Recording {
    double time = 0;
  };
  struct Paused {
    double time = 0;
  };
  std::variant<Initializing, Ready, Recording, Paused> value;
};

struct MediaUpdateAudioStats {
  std::optional<float> overall_lufs_db;
  std::optional<float> max_peak;
  std::optional<float> max_lufs_db;
  std::optional<float> snr_db;
};

// What the service reports of one medium of a finished take.
struct MediaUpdate {
  std::string source_id;
  std::string media_id;
  std::optional<double> offset;
  std::optional<double> duration;
  std::optional<MediaUpdateAudioStats> audio_stats;
};

// An error or warning of the capture service: its case, and its text when it has one.
struct LocalCaptureProblem {
  std::string kind;
  std::optional<std::string> detail;
  // "SourceTimeout", or "Other(\"text\")".
  std::string debug() const { return detail ? kind + "(\"" + *detail + "\")" : kind; }
};
using LocalCaptureError = LocalCaptureProblem;
using LocalCaptureWarning = LocalCaptureProblem;

namespace event {
struct StatusUpdate {
  LocalCaptureStatus status;
};
struct MediaUpdates {
  LocalCaptureRecordingContext context;
  std::vector<MediaUpdate> updates;
};
struct ErrorPacket {
  std::optional<std::string> source;
  std::shared_ptr<const LocalCaptureError> error;
};
struct WarningPacket {
  std::optional<std::string> source;
  LocalCaptureWarning warning;
};
// The capture service process ended unexpectedly.
struct ServiceCrashed {};
// Kinds that other actors use.
struct Other {
  std::string kind;
};
// One preview frame of a video source; the sample is shared by every subscriber.
struct PreviewFrame {
  std::string source;
  sample::VideoSamplePtr sample;
};
struct AudioLevel {
  std::string source;
  float current_peak = 0;
};
// The session ended: there is no capture status any more.
struct StatusCleared {};
}  // namespace event

struct LocalCaptureActorEvent {
  std::variant<event::StatusUpdate, event::MediaUpdates, event::ErrorPacket, event::WarningPacket,
               event::ServiceCrashed, event::Other, event::PreviewFrame, event::AudioLevel, event::StatusCleared>
      value;
};

struct LocalCaptureActorHandle {
  RequestSender<LocalCaptureActorRequest> requests{kActorName};
  ShutdownSignal shutdown = ShutdownSignal::stopped();
  // The broadcast of the capture session's events; none while the actor is not built.
  std::optional<async::BroadcastSender<LocalCaptureActorEvent>> events;

  bool available() const { return requests.available(); }
  // Every event sent from now on; none while the actor is not built.
  std::optional<async::BroadcastReceiver<LocalCaptureActorEvent>> subscribe() const {
    if (!events) return std::nullopt;
    return events->subscribe();
  }
};

// What tests replace: the program the child runs and the clock of its termination limits.
struct LocalCaptureActorOptions {
  // The executable started as the child; the running one when empty.
  std::string executable;
  async::Clock clock = async::Clock::steady();
};

// Whether the running session, capturing `session_sources`, can serve `request` as it is:
// preparing, previewing or recording sources it all captures (an empty list always), and the
// stop, pause and resume requests, are; a restart never is. A message of the child is never
// asked about (it is logged as an error and answered no).
bool is_session_compatible(const std::vector<store::SourceSpec>& session_sources,
                           const LocalCaptureActorRequest& request);

// The capture settings that a new session's child is started with.
struct LocalCaptureSettings {
  std::vector<::ostrel::service::LocalCaptureSyncAdjustmentRequest> sync_adjustments;
  bool preserve_original_cursor = false;
  bool show_screen_capture_overlay = true;
  bool enable_retained_native_video_samples = true;
  bool enable_screen_capture_refresh = true;
  bool enable_bluetooth_microphone_sync_adjustment = true;
  bool disable_windows_native_audio_dsp = false;
};

// Copies the settings out of the store without waiting for its lock: when a command is being
// applied (or waits to be), logs "Failed to read store manager view for local capture settings:
// ..." and returns the defaults above.
LocalCaptureSettings read_local_capture_settings(const runtime::StoreManagerHandle& store_manager);

LocalCaptureActorHandle spawn_local_capture_actor(asio::any_io_executor executor, runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool,
                                                  runtime::CommandSender command_sender,
                                                  runtime::StoreManagerHandle store_manager,
                                                  LocalCaptureActorOptions options = {});

// Queues Restart, waiting for room; fails only when the actor has ended (or is not built).
asio::awaitable<std::expected<void, ActorError>> local_capture_actor_restart(const LocalCaptureActorHandle& handle);

}  // namespace ostrel::app::actors::local_capture
