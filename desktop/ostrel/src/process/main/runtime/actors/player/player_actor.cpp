/*
 * Runs a single-reader request loop that owns at most one player session, the session being a
 * child service that plays a set of media. Pages queue requests through the functions at the end,
 * and two detached coroutines per session post into the same queue: one brings the child's
 * messages and its crash, the other ticks until the medias are ready. Because requests are handled
 * one at a time, the session state needs no lock and a session cannot be replaced halfway through
 * a handler. Frames go to the framebuffers, while state reports are stored in the session and sent
 * on as commands. Serial numbers keep messages of a replaced child away from its successor.
 */
#include "process/main/runtime/actors/player/player_actor.hpp"

#include <algorithm>
#include <map>
#include <memory>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "process/main/runtime/actors/service_forward.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::app::actors::player {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace svc = ::ostrel::service;
using Result = std::expected<void, ActorError>;
using Handle = svc::ServiceHandle<svc::PlayerKind>;
using Main = svc::PlayerMainMessage;
using ServiceMessageValue = svc::PlayerServiceMessage;
using Self = async::Sender<PlayerActorRequest>;

ActorError error_of(const ContextError& e) { return ActorError{e.text()}; }

// The one session the actor plays. Not movable: its destruction order matters (the ticker is
// stopped first, then the child is let go).
struct PlayerSession {
  // Every media starts as pending. The loop reads this->medias because the parameter of the same
  // name has already been moved from.
  PlayerSession(uint64_t serial, std::string project_id, std::string session_id, std::vector<store::PlayerMedia> medias,
                bool autoplay, Handle service)
      : serial(serial),
        project_id(std::move(project_id)),
        session_id(std::move(session_id)),
        medias(std::move(medias)),
        service(std::move(service)),
        autoplay(autoplay) {
    for (const auto& m : this->medias) pending_media_ids.push_back(m.id);
  }
  PlayerSession(const PlayerSession&) = delete;
  PlayerSession& operator=(const PlayerSession&) = delete;
  // The body runs before any member is destroyed, so the ticker is told to stop while the service
  // handle still exists.
  ~PlayerSession() { session_token.cancel(); }

  // Tells sessions apart even when a page reuses a session_id; the forwarder stamps it on what it
  // posts.
  uint64_t serial = 0;
  std::string project_id;
  std::string session_id;
  std::vector<store::PlayerMedia> medias;
  // Ids of the medias whose MediaUpdate has not reached the child yet. An id leaves only after a
  // successful send, so whatever is left is tried again on the next tick.
  std::vector<std::string> pending_media_ids;
  Handle service;
  // Cancelled when the last pending media has been sent, which ends the ticker while the session
  // plays on.
  async::CancellationToken ready_token;
  async::CancellationToken session_token;
  // This and the next two fields hold the child's last report; requests such as Seek do not write
  // them.
  double time = 0;
  double duration = 0;
  double playback_speed = 1;
  // Still to be honoured: cleared when the automatic Play is posted.
  bool autoplay = false;
  // Follows the child's reports, except that a crash sets Error. End makes the next Play rewind
  // first.
  store::PlayerStatus status = store::PlayerStatus::Paused;
};

// Everything the loop works on. It is moved into the loop's coroutine, and the handlers borrow it
// by reference.
struct Actor {
  runtime::FramebufferRegistry framebuffers;
  runtime::IpcManager ipc;
  runtime::SharedPoolConsumerRef pool;
  runtime::CommandSender commands;
  runtime::StoreManagerHandle store;
  // A sender to the actor's own queue, copied into each session's coroutines and used for the
  // automatic Play.
  Self self;
  PlayerActorOptions options;
  asio::any_io_executor executor;
  // Null while nothing is registered, so each handler tests it before use.
  std::unique_ptr<PlayerSession> session;
  uint64_t next_serial = 1;
  // Requests the actor posted to itself while its queue was full, handled before the next turn.
  std::vector<PlayerActorRequest> deferred;
};

// A frame as the window layer takes it: the sample itself, with its size.
class PlayerFrame final : public ::ostrel::window::VideoSample {
 public:
  explicit PlayerFrame(sample::VideoSamplePtr sample) : sample_(std::move(sample)) {}
  uint32_t width() const override { return sample_->width(); }
  uint32_t height() const override { return sample_->height(); }

 private:
  // Keeps the sample, and with it the picture, for as long as the window layer holds the frame.
  sample::VideoSamplePtr sample_;
};

// ---- the session's tasks ----------------------------------------------------------------------

asio::awaitable<void> forward_player_service_messages(uint64_t session, async::Receiver<ServiceMessageValue> messages,
                                                      svc::SharedHandleState<svc::PlayerKind> state, Self actor) {
  // The stream ends with the child's connection; how the child ended is recorded right after.
  auto status = co_await service_forward::forward_until_exit(
      {kTarget, "player", "Player service handle closed"}, std::move(messages), std::move(state), actor,
      [session](ServiceMessageValue message) { return request::ServiceMessage{session, std::move(message)}; });
  // Only a crash is reported. An unknown exit status or an end that was asked for finishes the
  // forwarder quietly.
  if (!status || !status->crashed()) co_return;
  PlayerActorRequest crashed{request::ServiceCrashed{session}};
  // Sent after forwarding has ended, so the crash queues behind the messages this coroutine
  // forwarded before it.
  if (auto sent = co_await actor.send(std::move(crashed)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to report player service crash to player actor: {}", sent.error().text());
  }
}

// Takes its clock, tokens and sender by value: the coroutine is detached and may still be waking
// up when the session is already destroyed.
asio::awaitable<void> poll_player_medias_ready(async::Clock clock, async::CancellationToken ready,
                                               async::CancellationToken session, Self actor) {
  for (;;) {
    // A new timer each round, so the first check comes one full interval after the start, and time
    // spent waiting for queue room is not counted in the next interval.
    async::Timer tick(clock, kMediasReadyPoll);
    auto woken = co_await async::select(ready, session, tick);
    // Index 2 is the tick; 0 (all medias sent) and 1 (session gone) both end the polling.
    if (woken.index() != 2) co_return;
    // Names no session: a check still queued when the session changes simply looks at the current
    // session's pending list.
    PlayerActorRequest check{request::CheckMediasReady{}};
    if (auto sent = co_await actor.send(std::move(check)); !sent) {
      ::ostrel::log::error(kTarget, "Failed to request medias ready check: {}", sent.error().text());
    }
  }
}

// ---- sessions ---------------------------------------------------------------------------------

asio::awaitable<std::expected<std::unique_ptr<PlayerSession>, ActorError>> start_player_session(
    Actor& a, request::Register r) {
  svc::PlayerArgs args;
  // Copied, not moved, because the session takes over r.medias further down.
  args.medias = r.medias;
  {
    // The block limits the read guard to these few copies; holding it across the spawn would keep
    // the store locked while the process starts.
    auto guard = co_await a.store->store->read();
    const auto& settings = guard->root.settings;
    args.audio_output_device_override = settings.audio_output_device_override;
    args.win32_use_hardware_decoding = settings.win32_use_hardware_decoding;
    args.enable_voice_enhancement = settings.enable_enhance_voice_by_default;
  }
  svc::SpawnOptions spawn_options;
  spawn_options.executable = a.options.executable;
  spawn_options.clock = a.options.clock;
  auto spawned = co_await svc::spawn_service_process<svc::PlayerKind>(std::move(args), a.ipc, false,
                                                                       std::move(spawn_options));
  if (!spawned) co_return std::unexpected(error_of(spawned.error()));
  // A serial is used up only once the child has started. An autoplay that was not given counts as
  // false.
  auto session = std::make_unique<PlayerSession>(a.next_serial++, std::move(r.project_id), std::move(r.session_id),
                                                 std::move(r.medias), r.autoplay.value_or(false),
                                                 std::move(*spawned));
  // A failure from here on drops the session, whose handle then ends the child.
  auto receiver = co_await svc::take_service_receiver(session->service);
  if (!receiver) co_return std::unexpected(error_of(receiver.error()));
  // Gets the serial and the handle's shared state instead of the session itself, so it can outlive
  // the session; anything it delivers late is dropped by the serial check.
  async::spawn_detached(a.executor, forward_player_service_messages(session->serial, std::move(*receiver),
                                                                    session->service.state(), a.self));
  async::spawn_detached(a.executor, poll_player_medias_ready(a.options.clock, session->ready_token,
                                                             session->session_token, a.self));
  co_return std::move(session);
}

asio::awaitable<Result> send_main(const PlayerSession& s, Main message) {
  auto sent = co_await svc::service_send_main(s.service, std::move(message));
  if (!sent) co_return std::unexpected(error_of(sent.error()));
  co_return Result{};
}

// Needs a session: both callers check for one first. Sends all four playback values together,
// scoped to the session's project.
asio::awaitable<Result> send_player_update(Actor& a) {
  const auto& s = *a.session;
  store::GenericCommand command{store::CommandKind(cmd::PlayerUpdate{s.time, s.duration, s.playback_speed, s.status}),
                                store::Scope(store::ProjectScope{s.project_id}), {}, {}, {}};
  if (auto sent = co_await a.commands.send(std::move(command)); !sent) {
    co_return std::unexpected(ActorError{"Failed to send player update command: " + std::string(sent.error().text())});
  }
  co_return Result{};
}

// Posts to the actor's own queue without waiting: the actor is that queue's only reader. With no
// room the request is kept aside and handled before the next turn, so it still comes after the
// request that produced it.
void post_to_self(Actor& a, PlayerActorRequest request) {
  auto sent = a.self.try_send(std::move(request));
  // A full queue hands the request back inside the error, which is where it is recovered from. On
  // a closed queue it is dropped, as the loop is ending.
  if (!sent && sent.error().is_full()) a.deferred.push_back(std::move(sent.error().value));
}

// True only for a media whose source is known to the project and is a microphone; a media without
// a source, or with an id missing from the map, gives false.
bool can_use_voice_enhancement(const store::Media& media, const std::map<std::string, store::ProjectSource>& sources) {
  if (!media.project_source) return false;
  auto found = sources.find(*media.project_source);
  return found != sources.end() && found->second.kind.is<store::SourceKind::Microphone>();
}

// Sends a MediaUpdate for each pending media that the store now shows as ready. Called on every
// tick, it does part of the work each time until nothing is pending.
asio::awaitable<Result> check_medias_ready(Actor& a) {
  // Also ends a tick that was queued before the last media was sent, so the completion step below
  // runs once per session.
  if (!a.session || a.session->pending_media_ids.empty()) co_return Result{};
  auto& s = *a.session;
  // Copies taken under the read guard, so that the store is not locked while the loop below waits
  // on the child.
  std::map<std::string, store::Media> medias;
  std::map<std::string, store::ProjectSource> sources;
  {
    auto guard = co_await a.store->store->read();
    const store::Project* project = store::root_get_project(guard->root, s.project_id);
    // A project the store does not have leaves everything pending for the next tick.
    if (!project) co_return Result{};
    for (const auto& [id, media] : project->medias) medias.emplace(id, media);
    for (const auto& [id, source] : project->sources) sources.emplace(id, source);
  }
  // The loop walks a copy because it erases from the session's own list as it goes.
  const std::vector<std::string> pending = s.pending_media_ids;
  for (const auto& id : pending) {
    // The registration supplies only the start offset; location, duration and audio stats come
    // from the store.
    auto registered = std::find_if(s.medias.begin(), s.medias.end(), [&](const auto& m) { return m.id == id; });
    auto found = medias.find(id);
    if (found == medias.end()) {
      ::ostrel::log::warn(kTarget, "Media {} not found in project {}", id, s.project_id);
      // The id stays pending, so the lookup and its warning repeat on the next tick.
      continue;
    }
    const store::Media& media = found->second;
    // All three are required: the location and the duration are dereferenced below, and a Ready
    // status alone does not prove that they are set.
    const bool ready = media.location && media.duration && media.status.is<store::MediaStatus::Ready>();
    if (!ready) continue;
    const double offset = registered != s.medias.end() ? registered->start_offset.value_or(0.0) : 0.0;
    Main update{Main::MediaUpdate{media.id, std::filesystem::path(*media.location), offset, *media.duration,
                                  media.audio_stats, can_use_voice_enhancement(media, sources)}};
    // Stops at the first failure but keeps the progress made. With A, B and C pending, if A is
    // sent and B fails, B and C remain for the next tick.
    if (auto sent = co_await send_main(s, std::move(update)); !sent) co_return sent;
    std::erase(s.pending_media_ids, id);
  }
  if (s.pending_media_ids.empty()) {
    s.ready_token.cancel();
    if (s.autoplay) {
      s.autoplay = false;
      // Goes through the queue like a page's Play, so it passes the same session check and is
      // ignored if another session has taken over by then.
      post_to_self(a, PlayerActorRequest{request::Play{s.session_id}});
    }
  }
  co_return Result{};
}

// The session the request names, or none (with the warning when another session plays).
PlayerSession* matching(Actor& a, const std::string& session_id, std::string_view warning) {
  // Having no session is normal and passes without a warning; only a different session id is
  // logged.
  if (!a.session) return nullptr;
  if (a.session->session_id != session_id) {
    ::ostrel::log::warn(kTarget, "{}", warning);
    return nullptr;
  }
  return a.session.get();
}

asio::awaitable<Result> handle_service_message(Actor& a, request::ServiceMessage m) {
  // Every message names the session whose forwarder brought it, that is the connection of the
  // child it came on. A message of a session that was replaced or ended is stale by design and
  // dropped quietly, before anything in it is looked at: a frame of such a child may name a
  // buffer of a pool that went with the child, and a report of it would pass for the new
  // session's state.
  if (!a.session || a.session->serial != m.session) co_return Result{};
  if (auto* packet = m.message.get_if<ServiceMessageValue::VideoPacket>()) {
    // The current session's child still holds its pool: a buffer missing here is reported.
    auto sample = sample::video_sample_from_packet(std::move(packet->packet), a.pool, false);
    // A frame that cannot be read is skipped and counts as handled, so playback goes on with the
    // next one.
    if (!sample) {
      ::ostrel::log::warn(kTarget, "Failed to deserialize video packet from player actor: {}", sample.error().message);
      co_return Result{};
    }
    // A configured sink takes the frame instead of the framebuffers, not in addition to them.
    if (a.options.frame_sink) {
      a.options.frame_sink(packet->media_id, std::move(*sample));
    } else {
      ::ostrel::window::FramebufferList frames;
      frames.emplace_back(packet->media_id, std::make_shared<PlayerFrame>(std::move(*sample)));
      a.framebuffers.update_framebuffer_metadata(std::move(frames));
    }
    co_return Result{};
  }
  // Whatever is not a video packet is taken to be a state report; std::get would throw on any
  // other alternative.
  auto& update = std::get<ServiceMessageValue::UpdatePlayer>(m.message.value);
  auto& s = *a.session;
  // Stored before the command is sent, so the session keeps the new state even if the send fails.
  s.status = update.status;
  s.time = update.time;
  s.duration = update.duration;
  s.playback_speed = update.playback_speed;
  co_return co_await send_player_update(a);
}

asio::awaitable<Result> handle_request(Actor& a, PlayerActorRequest request) {
  if (auto* r = std::get_if<request::Register>(&request)) {
    // Registering the current session id again changes nothing, even with other medias or after a
    // crash; a new child under the same id needs an Unregister first.
    if (a.session && a.session->session_id == r->session_id) co_return Result{};
    // The old session stays in place while the new child starts. If the start fails, the old one
    // remains registered and goes on playing.
    auto started = co_await start_player_session(a, std::move(*r));
    if (!started) co_return std::unexpected(started.error());
    // The assignment destroys the previous session, which stops its ticker and lets its child go.
    a.session = std::move(*started);
    co_return Result{};
  }
  if (auto* r = std::get_if<request::Unregister>(&request)) {
    if (matching(a, r->session_id,
                 "Attempted to unregister session " + r->session_id + " from player actor, but it is not registered")) {
      a.session.reset();
    }
    co_return Result{};
  }
  if (auto* r = std::get_if<request::Play>(&request)) {
    auto* s = matching(a, r->session_id,
                       "Attempted to play session " + r->session_id + " from player actor, but session is different");
    if (!s) co_return Result{};
    // At the end, playback is first moved back to 0: a session that ended at 12.0 s gets Seek 0,
    // then Play. If the Seek fails, Play is not sent.
    if (s->status == store::PlayerStatus::End) {
      Main seek{Main::Seek{0.0}};
      if (auto sought = co_await send_main(*s, std::move(seek)); !sought) co_return sought;
    }
    Main play{Main::Play{}};
    co_return co_await send_main(*s, std::move(play));
  }
  if (auto* r = std::get_if<request::Pause>(&request)) {
    auto* s = matching(a, r->session_id,
                       "Attempted to pause session " + r->session_id + " from player actor, but session is different");
    if (!s) co_return Result{};
    Main pause{Main::Pause{}};
    co_return co_await send_main(*s, std::move(pause));
  }
  if (auto* r = std::get_if<request::Seek>(&request)) {
    auto* s = matching(a, r->session_id,
                       "Attempted to seek session " + r->session_id + " from player actor, but session is different");
    if (!s) co_return Result{};
    // Only the child is told; the session's time changes when the child reports it.
    Main seek{Main::Seek{r->time}};
    co_return co_await send_main(*s, std::move(seek));
  }
  if (auto* r = std::get_if<request::SetPlaybackSpeed>(&request)) {
    auto* s = matching(a, r->session_id,
                       "Attempted to set playback speed for session " + r->session_id +
                           " from player actor, but session is different");
    if (!s) co_return Result{};
    Main speed{Main::SetPlaybackSpeed{r->playback_speed}};
    co_return co_await send_main(*s, std::move(speed));
  }
  if (std::holds_alternative<request::CheckMediasReady>(request)) co_return co_await check_medias_ready(a);
  if (auto* r = std::get_if<request::ServiceMessage>(&request)) co_return co_await handle_service_message(a, std::move(*r));
  if (auto* r = std::get_if<request::TeardownProjectSession>(&request)) {
    // Compared by project, not by session id, and a mismatch is silent: closing a project that is
    // not being played is an ordinary case.
    if (a.session && a.session->project_id == r->project_id) {
      ::ostrel::log::info(kTarget, "Tearing down player session for project {}", r->project_id);
      a.session.reset();
    }
    co_return Result{};
  }
  const auto& crashed = std::get<request::ServiceCrashed>(request);
  // A crash of a child that has since been replaced must not mark the new session as failed.
  if (!a.session || a.session->serial != crashed.session) co_return Result{};
  // The session stays (requests for it fail with the handle's "already terminated" error until
  // the page lets it go); the store is told that nothing plays any more.
  ::ostrel::log::error(kTarget, "Player service of session {} ended unexpectedly", a.session->session_id);
  // Only the status changes, so the update still carries the last reported time, duration and
  // speed.
  a.session->status = store::PlayerStatus::Error;
  co_return co_await send_player_update(a);
}

// Where request errors end: they are logged and the loop goes on, so one failed request does not
// stop the actor. The page that queued it is not told.
asio::awaitable<void> handle_logged(Actor& a, PlayerActorRequest request) {
  if (auto handled = co_await handle_request(a, std::move(request)); !handled) {
    ::ostrel::log::error(kTarget, "Failed to handle player actor request: {}", handled.error().message);
  }
}

asio::awaitable<void> run_player_actor(Actor a, async::Receiver<PlayerActorRequest> requests, ShutdownSignal signal) {
  async::CancellationToken stop = signal.request;
  for (;;) {
    // Tested again after each request, since handling one may set another aside.
    while (!a.deferred.empty()) {
      // Moved out and erased before it is handled, because the handler may append to this same
      // vector.
      auto next = std::move(a.deferred.front());
      a.deferred.erase(a.deferred.begin());
      co_await handle_logged(a, std::move(next));
    }
    // The stop is looked at first: once it is there no queued request is handled (a queued
    // Register would start a child after the end), whether it came while the loop waited or
    // while it handled a request.
    auto next = co_await async::select(stop, requests);
    if (next.index() == 0) break;
    auto& request = std::get<1>(next);
    // The actor's own sender keeps the queue open: it never closes while the loop runs.
    if (!request) break;
    co_await handle_logged(a, std::move(*request));
  }
  // Closed first, so that requests sent from now on fail instead of waiting in a queue nobody
  // reads.
  requests.close();
  // The session's child is let go before the end is reported.
  a.session.reset();
  // Comes last: whoever waits for done can rely on the session having been released.
  signal.done.cancel();
}

}  // namespace

// Like the other functions here, completes when the request is queued, not when the child has
// acted on it. An error therefore means that queuing failed; later failures appear only in the
// log.
asio::awaitable<std::expected<void, ActorError>> player_play(const PlayerActorHandle& handle, std::string session_id) {
  PlayerActorRequest request{request::Play{std::move(session_id)}};
  co_return co_await handle.requests.send(std::move(request));
}

asio::awaitable<std::expected<void, ActorError>> player_pause(const PlayerActorHandle& handle, std::string session_id) {
  PlayerActorRequest request{request::Pause{std::move(session_id)}};
  co_return co_await handle.requests.send(std::move(request));
}

asio::awaitable<std::expected<void, ActorError>> player_seek(const PlayerActorHandle& handle, std::string session_id,
                                                             double time) {
  PlayerActorRequest request{request::Seek{std::move(session_id), time}};
  co_return co_await handle.requests.send(std::move(request));
}

asio::awaitable<std::expected<void, ActorError>> player_set_playback_speed(const PlayerActorHandle& handle,
                                                                           std::string session_id,
                                                                           double playback_speed) {
  PlayerActorRequest request{request::SetPlaybackSpeed{std::move(session_id), playback_speed}};
  co_return co_await handle.requests.send(std::move(request));
}

// Harmless for a project that is not playing: the loop compares the project id and leaves other
// sessions alone.
asio::awaitable<std::expected<void, ActorError>> player_project_closed(const PlayerActorHandle& handle,
                                                                       std::string project_id) {
  PlayerActorRequest request{request::TeardownProjectSession{std::move(project_id)}};
  co_return co_await handle.requests.send(std::move(request));
}

PlayerActorHandle spawn_player_actor(asio::any_io_executor executor, runtime::FramebufferRegistry framebuffers,
                                     runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool,
                                     runtime::CommandSender command_sender, runtime::StoreManagerHandle store_manager,
                                     PlayerActorOptions options) {
  auto [sender, receiver] = async::Channel<PlayerActorRequest>(kRequestCapacity);
  // Copied into both the loop and the handle, which is how a stop requested through the handle
  // reaches the loop and its done comes back.
  ShutdownSignal signal;
  // The sender is copied here and moved into the handle only afterwards; the other order would
  // leave the actor with an empty sender.
  Actor actor{std::move(framebuffers), std::move(ipc),   std::move(shared_pool), std::move(command_sender),
              std::move(store_manager), sender,          std::move(options),     executor};
  async::spawn_detached(executor, run_player_actor(std::move(actor), std::move(receiver), signal));
  PlayerActorHandle handle;
  handle.requests = RequestSender<PlayerActorRequest>(kActorName, std::move(sender));
  handle.shutdown = signal;
  return handle;
}

}  // namespace ostrel::app::actors::player
