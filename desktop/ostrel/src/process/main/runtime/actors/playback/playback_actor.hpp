#pragma once
// The playback actor: the main process's owner of the timeline preview. It keeps at most one
// playback session (one playback service child rendering one project), forwards the store's
// patch records and the pages' transport requests to it, draws its frames into the framebuffer
// channel "playback" and turns its playback reports into "playback.update" commands. A service
// that crashes is started again at the last reported time, after a back-off that grows from 1 s
// to 60 s while the service keeps failing (on the actor's clock). It serves a bounded request
// queue of 100. Log target "ostrel::process::main::runtime::actors::playback".

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <variant>

#include "ostrel/async/clock.hpp"
#include "ostrel/service/gen/playback.hpp"
#include "ostrel/task/task.hpp"

#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/types.hpp"
#include "process/main/runtime/framebuffer.hpp"
#include "process/main/runtime/actors/task/task_actor.hpp"

namespace ostrel::app::actors::playback {

inline constexpr std::string_view kActorName = "Playback";
inline constexpr size_t kRequestCapacity = 100;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::playback";
inline constexpr std::string_view kFramebufferChannel = "playback";
// The back-off between restarts of a service that keeps crashing: 1 s, doubled up to 60 s.
inline constexpr std::chrono::seconds kFirstRestartDelay{1};
inline constexpr std::chrono::seconds kLongestRestartDelay{60};
// How long a new session holds back tasks of low priority.
inline constexpr std::chrono::seconds kTaskHold{2};

// The requests of this actor, as the command actor sends them; the actor's loop serves them.
namespace request {
struct Register {
  std::string project_id;
};
struct Unregister {
  std::string project_id;
};
struct Play {};
struct Pause {};
struct Seek {
  double time = 0;
};
struct SetPlaybackSpeed {
  double playback_speed = 1;
};
struct SetParameter {
  std::string key;
  std::string value;
};
// Starts the playback session again; the new session reads the current settings.
struct Restart {};
// Ends the actor's session when it belongs to that project.
struct TeardownProjectSession {
  std::string project_id;
};
// One message of the session's service, from the session's forwarder.
struct ServiceMessage {
  uint64_t session = 0;
  ::ostrel::service::PlaybackServiceMessage message;
};
// The service of session `session` ended without being asked to (from its forwarder).
struct ServiceCrashed {
  uint64_t session = 0;
};
// The back-off after a crash has run out: start the project's service again at `time`.
struct RestartAfterCrash {
  uint64_t attempt = 0;
  std::string project_id;
  double time = 0;
};
}  // namespace request
using PlaybackActorRequest =
    std::variant<request::Register, request::Unregister, request::Play, request::Pause, request::Seek,
                 request::SetPlaybackSpeed, request::SetParameter, request::Restart, request::TeardownProjectSession,
                 request::ServiceMessage, request::ServiceCrashed, request::RestartAfterCrash>;

struct PlaybackActorHandle {
  RequestSender<PlaybackActorRequest> requests{kActorName};

  bool available() const { return requests.available(); }
};

// Holds back queued tasks of `priority` and below for `duration` (the task actor's hold).
using TaskHold = std::function<asio::awaitable<std::expected<void, ActorError>>(::ostrel::task::TaskPriority priority,
                                                                               async::Duration duration)>;

// What tests replace: the program started as the service, the clock of the back-off and of the
// services' termination limits, the hold of low-priority tasks, and the frame sink.
struct PlaybackActorOptions {
  std::string executable;
  async::Clock clock = async::Clock::steady();
  // Empty: the task actor's hold (which fails while the task actor is not built; logged).
  TaskHold hold;
  // Empty: the framebuffer registry.
  std::function<void(sample::VideoSamplePtr)> frame_sink;
};

// Queue without waiting, for the pages' preview views: "Failed to register playback actor,
// channel is full" / "..., channel is closed" (and "unregister" for the second).
std::expected<void, ActorError> playback_register_project(const PlaybackActorHandle& handle, std::string project_id);
std::expected<void, ActorError> playback_unregister_project(const PlaybackActorHandle& handle, std::string project_id);

// Queues Restart, waiting for room; fails only when the actor has ended (or is not built).
asio::awaitable<std::expected<void, ActorError>> playback_actor_restart(const PlaybackActorHandle& handle);

PlaybackActorHandle spawn_playback_actor(asio::any_io_executor executor, runtime::FramebufferRegistry framebuffers, runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool, runtime::StoreManagerHandle store_manager, runtime::CommandSender command_sender, task::TaskActorHandle task, PlaybackActorOptions options = {});

}  // namespace ostrel::app::actors::playback
