#pragma once
// The player actor: plays a chosen set of a project's media (each a video or an audio medium with
// an optional start offset) through one player service child. It holds at most one session,
// starts the child for it, announces each medium to the child once the store has it ready
// (location, duration and status Ready; checked every 100 ms), relays play, pause, seek and speed
// requests, mirrors the child's reports into the store as "player.update" commands and hands the
// child's frames to the framebuffer channel named by the frame's media id.
//
// A child that ends without being asked to is reported as the player status Error, so that the
// pages never keep showing "Playing" for a player that is gone.
//
// It serves a bounded request queue of 100 and keeps a sender of its own, so it runs until its
// shutdown signal is raised. Log target "ostrel::process::main::runtime::actors::player".

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/service/gen/playback.hpp"
#include "ostrel/store/gen/types.hpp"
#include "process/main/runtime/actors/handle.hpp"
#include "process/main/runtime/framebuffer.hpp"
#include "process/main/runtime/types.hpp"

namespace ostrel::app::actors::player {

inline constexpr std::string_view kActorName = "Player";
inline constexpr size_t kRequestCapacity = 100;
inline constexpr std::string_view kTarget = "ostrel::process::main::runtime::actors::player";
// How often a session asks whether its pending media have become ready.
inline constexpr std::chrono::milliseconds kMediasReadyPoll{100};

// The requests of this actor; none carries a reply.
namespace request {
struct Register {
  std::string project_id;
  std::string session_id;
  std::vector<store::PlayerMedia> medias;
  std::optional<bool> autoplay;
};
struct Unregister {
  std::string session_id;
};
struct Play {
  std::string session_id;
};
struct Pause {
  std::string session_id;
};
struct Seek {
  std::string session_id;
  double time = 0;
};
struct SetPlaybackSpeed {
  std::string session_id;
  double playback_speed = 1;
};
// From the session's readiness ticker.
struct CheckMediasReady {};
// One message of the child of session `session`, from the session's forwarder.
struct ServiceMessage {
  uint64_t session = 0;
  ::ostrel::service::PlayerServiceMessage message;
};
// The project is being closed: ends the session when it plays that project's media.
struct TeardownProjectSession {
  std::string project_id;
};
// The child of session `session` ended without being asked to (from the session's forwarder).
struct ServiceCrashed {
  uint64_t session = 0;
};
}  // namespace request
using PlayerActorRequest =
    std::variant<request::Register, request::Unregister, request::Play, request::Pause, request::Seek,
                 request::SetPlaybackSpeed, request::CheckMediasReady, request::ServiceMessage,
                 request::TeardownProjectSession, request::ServiceCrashed>;

struct PlayerActorHandle {
  RequestSender<PlayerActorRequest> requests{kActorName};
  // Raising it asks the actor to stop; it reports back once its loop has ended.
  ShutdownSignal shutdown = ShutdownSignal::stopped();

  bool available() const { return requests.available(); }
};

// What tests replace: the program started as the child, the clock of the readiness ticker and of
// the child's termination limits, and where frames go.
struct PlayerActorOptions {
  // The executable started as the child; the running one when empty.
  std::string executable;
  async::Clock clock = async::Clock::steady();
  // Empty: the framebuffer registry. Given the channel (the frame's media id) and the frame.
  std::function<void(std::string, sample::VideoSamplePtr)> frame_sink;
};

PlayerActorHandle spawn_player_actor(asio::any_io_executor executor, runtime::FramebufferRegistry framebuffers,
                                     runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool,
                                     runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager,
                                     PlayerActorOptions options = {});

// Queues the request, waiting for room; fails only once the actor has ended (or is not built).
asio::awaitable<std::expected<void, ActorError>> player_play(const PlayerActorHandle& handle, std::string session_id);
asio::awaitable<std::expected<void, ActorError>> player_pause(const PlayerActorHandle& handle, std::string session_id);
asio::awaitable<std::expected<void, ActorError>> player_seek(const PlayerActorHandle& handle, std::string session_id,
                                                             double time);
asio::awaitable<std::expected<void, ActorError>> player_set_playback_speed(const PlayerActorHandle& handle,
                                                                           std::string session_id,
                                                                           double playback_speed);
asio::awaitable<std::expected<void, ActorError>> player_project_closed(const PlayerActorHandle& handle,
                                                                       std::string project_id);

}  // namespace ostrel::app::actors::player
