/*
 * Runs at most one playback service process at a time for the timeline preview and restarts it
 * after a crash. A single loop serves the callers' requests, an internal queue and the store's
 * updates one by one, so the session state needs no lock. Each session has a detached forwarder
 * that puts the service's messages and its crash on the internal queue, marked with the session's
 * number. Frames go on to the window or a sink, reports become store commands, and store patches
 * travel the other way to the service. Session and attempt numbers let the loop discard what
 * arrives late.
 */
#include "process/main/runtime/actors/playback/playback_actor.hpp"

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "process/main/runtime/actors/service_forward.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::app::actors::playback {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace svc = ::ostrel::service;
using Result = std::expected<void, ActorError>;
using Handle = svc::ServiceHandle<svc::PlaybackKind>;
using Main = svc::PlaybackMainMessage;
using ServiceMessageValue = svc::PlaybackServiceMessage;

// One running service together with the last state it reported. Resetting it gives up the
// service's handle, so any value needed for a restart has to be copied out first.
struct PlaybackActorSession {
  uint64_t id = 0;
  std::string project_id;
  Handle handle;
  // The position of the last report, not a running clock. A restart seeks to it, so playback
  // resumes at most as far as the service last told.
  double time = 0;
  double duration = 0;
  double playback_speed = 1;
  std::optional<store::VideoMetadata> video_metadata;
  store::PlaybackStatus status = store::PlaybackStatus::Paused;
  // When the service was started (the actor's clock): a crash of a service that ran for long
  // starts the back-off from the beginning.
  async::TimePoint started{};
};

// Owned by the loop's coroutine and touched only from there; detached tasks get copies of what
// they need. It is filled by position in spawn_playback_actor, so the order of the members up to
// the executor matters.
struct Actor {
  runtime::FramebufferRegistry framebuffers;
  runtime::CommandSender commands;
  runtime::StoreManagerHandle store;
  runtime::IpcManager ipc;
  async::Sender<PlaybackActorRequest> self;
  task::TaskActorHandle task;
  runtime::SharedPoolConsumerRef pool;
  PlaybackActorOptions options;
  asio::any_io_executor executor;
  // Built from the member above, which works because members are initialized in the order of their
  // declaration; it must stay below the store handle.
  store::StoreView view = store::store_view_new(store);
  std::optional<PlaybackActorSession> session;
  // Numbers are handed out once and not reused, so a message from an ended session cannot match a
  // later one, even for the same project.
  uint64_t next_session = 1;
  // The crash restart that is waiting for its back-off; any other change of the session makes
  // it void (0: none).
  uint64_t pending_restart = 0;
  // The project and position to restart. It is not cleared when the restart becomes void, so it
  // means something only while pending_restart is not 0.
  std::optional<request::RestartAfterCrash> pending;
  uint64_t next_attempt = 1;
  // Crashes in a row of services that did not run for long: the back-off grows with them.
  int failures = 0;
  // Cancelled when the actor's loop ends, so that a restart still waiting for its back-off ends too.
  async::CancellationToken stopping;
};

ActorError error_of(const ContextError& e) { return ActorError{e.text()}; }

// The store's form of a frame's geometry: 64-bit ratios, layers named by `id`.
store::VideoMetadata store_metadata_of(const svc::VideoMetadata& m) {
  store::VideoMetadata out;
  for (const auto& l : m.layers) {
    store::VideoLayerMetadata layer;
    layer.id = l.layer;
    layer.x_ratio = l.x_ratio;
    layer.y_ratio = l.y_ratio;
    layer.width_ratio = l.width_ratio;
    layer.height_ratio = l.height_ratio;
    layer.border_radius_ratio = l.border_radius_ratio;
    layer.lock_aspect_ratio = l.lock_aspect_ratio;
    layer.overflow = l.overflow;
    layer.corner_shape = l.corner_shape == svc::LayerCornerShape::Squircle ? store::VideoMetadataCornerShape::Squircle
                                                                            : store::VideoMetadataCornerShape::Regular;
    out.layers.push_back(std::move(layer));
  }
  if (m.captions) {
    const auto& b = m.captions->bounding_box;
    out.captions = store::CaptionsMetadata{store::CaptionsBoundingBox{b.x_ratio, b.y_ratio, b.width_ratio, b.height_ratio}};
  }
  if (m.screen_blur) {
    const auto& r = m.screen_blur->layer_source_rect;
    const auto& p = m.screen_blur->layer_source_projection;
    out.screen_blur = store::ScreenBlurMetadata{
        store::ScreenBlurSourceRect{r.x_ratio, r.y_ratio, r.width_ratio, r.height_ratio},
        store::ScreenBlurSourceProjection{p.x_ratio, p.y_ratio, p.width_ratio, p.height_ratio}};
  }
  return out;
}

// A rendered frame as the window layer takes it: the sample itself, with its size.
class PlaybackFrame final : public ::ostrel::window::VideoSample {
 public:
  // The sample must not be null, since the size is read through it. The frame holds on to the
  // sample for as long as the window layer keeps the frame.
  explicit PlaybackFrame(sample::VideoSamplePtr sample) : sample_(std::move(sample)) {}
  uint32_t width() const override { return sample_->width(); }
  uint32_t height() const override { return sample_->height(); }

 private:
  sample::VideoSamplePtr sample_;
};

// The delay for the given number of crashes in a row: one crash gives the first delay, two give
// twice that, three give four times that, up to the longest delay. The loop stops doubling once
// the limit is reached, so a large count cannot overflow the duration, and the final min cuts off
// a last doubling that went past it.
async::Duration restart_delay(int failures) {
  async::Duration delay = kFirstRestartDelay;
  for (int i = 1; i < failures && delay < kLongestRestartDelay; ++i) delay *= 2;
  return std::min<async::Duration>(delay, kLongestRestartDelay);
}

// ---- the session's forwarder -------------------------------------------------------------------

asio::awaitable<void> forward_playback_service_messages(uint64_t session, async::Receiver<ServiceMessageValue> messages,
                                                        svc::SharedHandleState<svc::PlaybackKind> state,
                                                        async::Sender<PlaybackActorRequest> actor) {
  // The channel ends with the child's connection; its exit status is recorded right after.
  auto status = co_await service_forward::forward_until_exit(
      {kTarget, "playback", "Playback service handle closed"}, std::move(messages), std::move(state), actor,
      [session](ServiceMessageValue message) { return request::ServiceMessage{session, std::move(message)}; });
  // Only a crash asks for a restart. An unknown status or an ordinary exit, such as that of a
  // service whose session was dropped, ends the forwarder here.
  if (!status || !status->crashed()) co_return;
  ::ostrel::log::info(kTarget, "Detected that playback service has crashed, restarting...");
  // This task is not the actor, so waiting for room in the actor's queue holds nobody up.
  PlaybackActorRequest crashed{request::ServiceCrashed{session}};
  if (auto sent = co_await actor.send(std::move(crashed)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to request service restart from playback actor: {}", sent.error().text());
  }
}

// ---- sessions ----------------------------------------------------------------------------------

asio::awaitable<void> hold_low_priority_tasks(const Actor& a) {
  // Starts out as an error, so that a missing hold option gives the same warning as a hold that
  // failed. Neither stops the session from being created.
  Result held = std::unexpected(not_available(task::kActorName));
  if (a.options.hold) held = co_await a.options.hold(::ostrel::task::TaskPriority::Low, kTaskHold);
  if (!held) ::ostrel::log::warn(kTarget, "Failed to hold back low priority tasks: {}", held.error().message);
}

// With `hold`, tasks of low priority are held back while the new service starts; a restart after
// a crash places no hold, so a service that keeps failing cannot starve them.
asio::awaitable<std::expected<PlaybackActorSession, ActorError>> create_playback_session(Actor& a,
                                                                                         const std::string& project_id,
                                                                                         bool hold) {
  ::ostrel::log::info(kTarget, "Creating playback session for project {}", project_id);
  if (hold) co_await hold_low_priority_tasks(a);
  svc::PlaybackArgs args;
  {
    // The store's read lock is held only while the arguments are copied. The project pointer
    // points into the store and must not be used after this block, and the slow start of the
    // process happens without the lock.
    auto guard = co_await a.store->store->read();
    const store::Project* project = store::root_get_project(guard->root, project_id);
    if (!project) co_return std::unexpected(ActorError{"Project " + project_id + " not found"});
    args.project_id = project_id;
    // Negative sizes are raised to 0 before the conversion; -1 converted directly to uint32_t
    // would become 4294967295.
    args.resolution = {uint32_t(std::max(0, project->render_target.width)),
                       uint32_t(std::max(0, project->render_target.height))};
    args.quality = guard->root.settings.playback_quality;
    args.audio_output_device_override = guard->root.settings.audio_output_device_override;
    args.win32_use_hardware_decoding = guard->root.settings.win32_use_hardware_decoding;
  }
  svc::SpawnOptions spawn_options;
  spawn_options.executable = a.options.executable;
  spawn_options.clock = a.options.clock;
  auto spawned = co_await svc::spawn_service_process<svc::PlaybackKind>(std::move(args), a.ipc, true,
                                                                         std::move(spawn_options));
  if (!spawned) co_return std::unexpected(error_of(spawned.error()));
  // The number is taken only after the process has started. The session stays local until the
  // caller installs it, so a failure below drops the new service and leaves the actor's current
  // session as it was.
  PlaybackActorSession session{a.next_session++, project_id, std::move(*spawned)};
  session.started = a.options.clock.now();
  auto receiver = co_await svc::take_service_receiver(session.handle);
  if (!receiver) co_return std::unexpected(error_of(receiver.error()));
  // Messages may be queued before the caller has installed the session. They are still accepted,
  // because the loop reads its queue again only after the current request is finished, and by then
  // the session with this number is in place.
  async::spawn_detached(a.executor, forward_playback_service_messages(session.id, std::move(*receiver),
                                                                      session.handle.state(), a.self));
  ::ostrel::log::info(kTarget, "Sending store snapshot to playback actor...");
  auto snapshot = co_await store::store_view_snapshot(a.view);
  Main first{Main::StoreSnapshot{std::move(snapshot)}};
  // The snapshot is the first message the service gets from here, ahead of any patch or transport
  // command, which can be sent only once the session is installed.
  auto sent = co_await svc::service_send_main(session.handle, std::move(first));
  if (!sent) co_return std::unexpected(error_of(sent.error()));
  co_return std::move(session);
}

// Needs a current session, which it uses without a test; callers check for one or have just
// installed it.
asio::awaitable<Result> send_main(Actor& a, Main message) {
  auto sent = co_await svc::service_send_main(a.session->handle, std::move(message));
  if (!sent) co_return std::unexpected(error_of(sent.error()));
  co_return Result{};
}

void send_playback_update_command(const Actor& a) {
  if (!a.session) return;
  const auto& s = *a.session;
  // A copy, because the command takes its metadata by move while the session keeps its own for
  // later.
  std::optional<store::VideoMetadata> metadata = s.video_metadata;
  store::GenericCommand command{
      store::CommandKind(cmd::PlaybackUpdate{s.time, s.duration, s.playback_speed, s.status, std::move(metadata)}),
      store::Scope(store::ProjectScope{s.project_id}), {}, {}, {}};
  // Offered without waiting, so a full command queue cannot stall the actor. The update is then
  // lost apart from the log line, and the next report from the service carries the whole state
  // again.
  if (auto offered = a.commands.try_send(std::move(command)); !offered) {
    ::ostrel::log::error(kTarget, "Failed to send playback update command to command actor: {}",
                         offered.error().text());
  }
}

// Drops the current session (its service is asked to exit) and voids a pending crash restart.
void drop_session(Actor& a) {
  a.session.reset();
  a.pending_restart = 0;
}

// Whether a crashed service of `project_id` waits for its back-off to run out.
bool restart_pending_for(const Actor& a, const std::string& project_id) {
  // The check of pending_restart comes before the project is compared, since an old restart record
  // may remain after it was voided.
  return !a.session && a.pending_restart != 0 && a.pending && a.pending->project_id == project_id;
}

// ---- requests ----------------------------------------------------------------------------------

asio::awaitable<Result> forward_transport(Actor& a, Main message, std::string_view warning) {
  // Having no session is logged but counts as success, so the loop does not log a second line for
  // it.
  if (!a.session) {
    ::ostrel::log::warn(kTarget, "{}", warning);
    co_return Result{};
  }
  co_return co_await send_main(a, std::move(message));
}

// Starts a new service and installs it as the current session, then seeks. The caller must have
// ended the old session first, and the time has to be passed in because the new session starts at
// 0.
asio::awaitable<Result> restart_now(Actor& a, const std::string& project_id, double time, bool hold) {
  auto created = co_await create_playback_session(a, project_id, hold);
  if (!created) co_return std::unexpected(created.error());
  a.session.emplace(std::move(*created));
  // The new service resumes where the old one was; it starts paused.
  Main seek{Main::Seek{time}};
  co_return co_await send_main(a, std::move(seek));
}

// All arguments are taken by value, since the coroutine is detached and may outlive the request
// that started it. Cancelling the token ends the wait without queueing anything.
asio::awaitable<void> restart_after(async::Clock clock, async::Duration delay, async::Sender<PlaybackActorRequest> actor,
                                    async::CancellationToken stopping, request::RestartAfterCrash restart) {
  async::Timer timer(std::move(clock), delay);
  auto woken = co_await async::select(stopping, timer);
  if (woken.index() == 0) co_return;
  PlaybackActorRequest request{std::move(restart)};
  (void)co_await actor.send(std::move(request));
}

asio::awaitable<Result> handle_service_message(Actor& a, request::ServiceMessage m) {
  if (auto* packet = m.message.get_if<ServiceMessageValue::VideoPacket>()) {
    auto sample = sample::video_sample_from_packet(std::move(packet->packet), a.pool, false);
    if (!sample) {
      ::ostrel::log::warn(kTarget, "Failed to deserialize video packet from playback actor: {}", sample.error().message);
      co_return Result{};
    }
    // The number is compared as well as the presence of a session: when session 4 has replaced
    // session 3, a frame of 3 still in the queue is dropped instead of being shown.
    if (!a.session || a.session->id != m.session) {
      ::ostrel::log::warn(kTarget, "Received video packet message, but no session is present");
      co_return Result{};
    }
    // A frame goes to one place only: a sink, when the options give one, takes it instead of the
    // window's framebuffers.
    if (a.options.frame_sink) {
      a.options.frame_sink(std::move(*sample));
    } else {
      ::ostrel::window::FramebufferList frames;
      frames.emplace_back(std::string(kFramebufferChannel), std::make_shared<PlaybackFrame>(std::move(*sample)));
      a.framebuffers.update_framebuffer_metadata(std::move(frames));
    }
    co_return Result{};
  }
  // Any message that is not a video packet must be a playback report; std::get throws for another
  // kind, so a new kind needs a branch before this line.
  auto& update = std::get<ServiceMessageValue::UpdatePlayback>(m.message.value);
  if (!a.session || a.session->id != m.session) {
    ::ostrel::log::warn(kTarget, "Received update playback message, but no session is present");
    co_return Result{};
  }
  auto& s = *a.session;
  s.status = update.status;
  s.time = update.time;
  s.duration = update.duration;
  s.playback_speed = update.playback_speed;
  // Cleared first, so that a report without metadata removes the old geometry from the session and
  // from the command sent below.
  s.video_metadata.reset();
  if (update.metadata && *update.metadata) s.video_metadata = store_metadata_of(**update.metadata);
  send_playback_update_command(a);
  co_return Result{};
}

asio::awaitable<Result> handle_request(Actor& a, PlaybackActorRequest request) {
  if (auto* r = std::get_if<request::Register>(&request)) {
    ::ostrel::log::info(kTarget, "Registering project {} to playback actor", r->project_id);
    // Registering the current project again is a success that keeps its running service and
    // position.
    if (a.session && a.session->project_id == r->project_id) co_return Result{};
    auto created = co_await create_playback_session(a, r->project_id, true);
    if (!created) co_return std::unexpected(created.error());
    // The old session is dropped only now that the new one exists. If the creation failed above,
    // the old session, or a restart waiting for its back-off, stays in force. Both services can
    // therefore run side by side for a short time.
    drop_session(a);
    a.failures = 0;
    a.session.emplace(std::move(*created));
    co_return Result{};
  }
  if (auto* r = std::get_if<request::Unregister>(&request)) {
    ::ostrel::log::info(kTarget, "Unregistering project {} from playback actor", r->project_id);
    if (a.session && a.session->project_id == r->project_id) {
      drop_session(a);
    } else {
      // A crashed service waiting for its back-off is not restarted for a project that left.
      if (restart_pending_for(a, r->project_id)) a.pending_restart = 0;
      ::ostrel::log::warn(kTarget, "Attempted to unregister project {} from playback actor, but it is not registered",
                          r->project_id);
    }
    co_return Result{};
  }
  if (std::holds_alternative<request::Play>(request)) {
    if (!a.session) {
      ::ostrel::log::warn(kTarget, "Requested to play a playback session, but no session is present");
      co_return Result{};
    }
    // Playback that has reached its end is sent back to 0 before the play command. If that seek
    // fails, play is not sent and the error goes to the loop.
    if (a.session->status == store::PlaybackStatus::End) {
      Main seek{Main::Seek{0.0}};
      if (auto sought = co_await send_main(a, std::move(seek)); !sought) co_return sought;
    }
    Main play{Main::Play{}};
    co_return co_await send_main(a, std::move(play));
  }
  if (std::holds_alternative<request::Pause>(request)) {
    Main message{Main::Pause{}};
    co_return co_await forward_transport(a, std::move(message), "Requested to pause a playback session, but no session is present");
  }
  if (auto* r = std::get_if<request::Seek>(&request)) {
    Main message{Main::Seek{r->time}};
    co_return co_await forward_transport(a, std::move(message), "Requested to seek a playback session, but no session is present");
  }
  if (auto* r = std::get_if<request::SetPlaybackSpeed>(&request)) {
    Main message{Main::SetPlaybackSpeed{r->playback_speed}};
    co_return co_await forward_transport(a, std::move(message), "Requested to set playback speed for a playback session, but no session is present");
  }
  if (auto* r = std::get_if<request::SetParameter>(&request)) {
    Main message{Main::SetParameter{r->key, r->value}};
    co_return co_await forward_transport(a, std::move(message), "Requested to set parameter for a playback session, but no session is present");
  }
  if (auto* r = std::get_if<request::ServiceMessage>(&request)) co_return co_await handle_service_message(a, std::move(*r));
  if (std::holds_alternative<request::Restart>(request)) {
    ::ostrel::log::info(kTarget, "Restarting playback session...");
    if (!a.session && a.pending_restart != 0 && a.pending) {
      // A crashed service waiting for its back-off is started at once on request.
      const request::RestartAfterCrash waiting = *a.pending;
      // Makes the timer's later request void: if attempt 5 was waiting, it arrives with 5, finds 0
      // here and is ignored, so only one service is started.
      a.pending_restart = 0;
      co_return co_await restart_now(a, waiting.project_id, waiting.time, true);
    }
    if (!a.session) {
      ::ostrel::log::warn(kTarget, "Requested to restart a playback session, but no session is present");
      co_return Result{};
    }
    // Both values are copied because dropping the session destroys them. Unlike registering, a
    // restart ends the old service before it creates the new one.
    const std::string project = a.session->project_id;
    const double time = a.session->time;
    drop_session(a);
    co_return co_await restart_now(a, project, time, true);
  }
  if (auto* r = std::get_if<request::ServiceCrashed>(&request)) {
    // Only the current session's crash counts; an ended session's service was asked to exit.
    if (!a.session || a.session->id != r->session) co_return Result{};
    request::RestartAfterCrash restart{a.next_attempt++, a.session->project_id, a.session->time};
    // A service that ran for at least the longest delay worked: its crash is the first of a new
    // run. Reports do not count, since a service can report at once and then keep failing.
    if (a.options.clock.now() - a.session->started >= kLongestRestartDelay) a.failures = 0;
    a.session.reset();
    a.pending_restart = restart.attempt;
    // Copied before the record is moved into the timer's task below. The actor's copy lets a
    // manual restart use the same project and position without waiting.
    a.pending = restart;
    // Counted before the delay is computed, so the first crash asks for restart_delay(1), the
    // shortest wait. After a long run the count was set to 0 just above and comes out as 1 again.
    ++a.failures;
    const async::Duration delay = restart_delay(a.failures);
    ::ostrel::log::info(kTarget, "Restarting the playback service of project {} in {} ms", restart.project_id,
                        std::chrono::duration_cast<std::chrono::milliseconds>(delay).count());
    // The wait and the queueing happen on a task of their own: the actor never waits for room in
    // its own queue, and serves requests meanwhile.
    async::spawn_detached(a.executor, restart_after(a.options.clock, delay, a.self, a.stopping, std::move(restart)));
    co_return Result{};
  }
  if (auto* r = std::get_if<request::RestartAfterCrash>(&request)) {
    // Accepts only the attempt that is still waited for. Attempts are numbered from 1 and 0 stands
    // for none, so a voided restart cannot match; a newer crash has a higher number, which rules
    // out an older timer as well.
    if (r->attempt != a.pending_restart || a.session) {
      ::ostrel::log::debug(kTarget, "Restart of the playback service of project {} is no longer wanted", r->project_id);
      co_return Result{};
    }
    a.pending_restart = 0;
    ::ostrel::log::info(kTarget, "Restarting playback session...");
    co_return co_await restart_now(a, r->project_id, r->time, false);
  }
  // The one kind left after the branches above. A new request kind needs a branch before this
  // line, as std::get would throw for it.
  const auto& r = std::get<request::TeardownProjectSession>(request);
  ::ostrel::log::info(kTarget, "Tearing down playback session for project {}", r.project_id);
  if (a.session && a.session->project_id == r.project_id) {
    drop_session(a);
  } else if (a.session) {
    ::ostrel::log::warn(kTarget,
                        "Attempted to teardown a playback session for project {}, but it is not the current session",
                        r.project_id);
  } else {
    // A crashed service of this project waiting for its restart: the teardown ends the wait too.
    if (restart_pending_for(a, r.project_id)) a.pending_restart = 0;
    ::ostrel::log::warn(kTarget, "Requested to teardown a playback session, but no session is present");
  }
  co_return Result{};
}

// Handles a batch of changes or a lag; a closed channel must be sorted out by the caller first.
// Failures to send are only logged, and the session is kept, since a dead service is reported by
// its forwarder.
asio::awaitable<void> handle_store_update(Actor& a, std::expected<store::StoreUpdate, async::RecvError>& update) {
  if (!update) {
    ::ostrel::log::warn(kTarget, "Playback actor store update lagged by {} messages, resending snapshot...",
                        update.error().missed);
    // Patches were missed, so forwarding later ones alone would leave the service's copy of the
    // store incomplete. A full snapshot replaces it.
    auto snapshot = co_await store::store_view_snapshot(a.view);
    if (!a.session) co_return;
    Main resend{Main::StoreSnapshot{std::move(snapshot)}};
    if (auto sent = co_await send_main(a, std::move(resend)); !sent) {
      ::ostrel::log::error(kTarget, "Failed to send store snapshot to playback service: {}", sent.error().message);
    }
    co_return;
  }
  auto* patch = update->get_if<store::StoreUpdate::Patch>();
  // Updates that are not patches are not forwarded, and without a session nothing is kept for
  // later: a new session starts from its own snapshot.
  if (!patch || !a.session) co_return;
  Main forwarded{Main::StorePatch{std::move(patch->records)}};
  if (auto sent = co_await send_main(a, std::move(forwarded)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to handle store update in playback actor: {}", sent.error().message);
  }
}

asio::awaitable<void> run_playback_actor(Actor a, async::Receiver<PlaybackActorRequest> requests,
                                         async::Receiver<PlaybackActorRequest> internal,
                                         async::BroadcastReceiver<store::StoreUpdate> updates) {
  for (;;) {
    // The two queues are chosen from at random when both are ready, so order holds within one
    // queue but not between them. That is why late messages are told apart by their numbers and
    // not by when they arrive.
    auto next = co_await async::select_random(requests, internal, updates);
    if (next.index() < 2) {
      auto& request = next.index() == 0 ? std::get<0>(next) : std::get<1>(next);
      if (!request) {
        // The internal queue never closes while the actor holds its sender.
        ::ostrel::log::debug(kTarget, "Playback actor request channel closed");
        break;
      }
      // A failed request is logged and the loop goes on; it does not end the actor.
      if (auto handled = co_await handle_request(a, std::move(*request)); !handled) {
        ::ostrel::log::error(kTarget, "Failed to handle playback actor request: {}", handled.error().message);
      }
      continue;
    }
    auto& update = std::get<2>(next);
    if (!update && update.error().is_closed()) {
      ::ostrel::log::debug(kTarget, "Playback actor store update channel closed");
      break;
    }
    co_await handle_store_update(a, update);
  }
  // Both ways out of the loop lead here. It wakes the timers still in their back-off, which then
  // end instead of sleeping on for an actor that is gone.
  a.stopping.cancel();
}

}  // namespace

namespace {
// Queues without waiting and turns a refusal into a sentence built from the verb, such as "Failed
// to register playback actor, channel is full". An actor that is not available keeps the error
// made by the sender.
std::expected<void, ActorError> offer(const PlaybackActorHandle& handle, PlaybackActorRequest request,
                                      std::string_view what) {
  auto sent = handle.requests.try_send(std::move(request));
  if (sent) return {};
  switch (sent.error().kind) {
    case TrySendError::Kind::Full:
      return std::unexpected(ActorError{"Failed to " + std::string(what) + " playback actor, channel is full"});
    case TrySendError::Kind::Closed:
      return std::unexpected(ActorError{"Failed to " + std::string(what) + " playback actor, channel is closed"});
    case TrySendError::Kind::NotAvailable:
      break;
  }
  return std::unexpected(sent.error().error);
}
}  // namespace

// Success means that the request was queued, not that the service has started; a later failure to
// create the session shows up only in the log.
std::expected<void, ActorError> playback_register_project(const PlaybackActorHandle& handle, std::string project_id) {
  return offer(handle, PlaybackActorRequest{request::Register{std::move(project_id)}}, "register");
}

std::expected<void, ActorError> playback_unregister_project(const PlaybackActorHandle& handle, std::string project_id) {
  return offer(handle, PlaybackActorRequest{request::Unregister{std::move(project_id)}}, "unregister");
}

asio::awaitable<std::expected<void, ActorError>> playback_actor_restart(const PlaybackActorHandle& handle) {
  PlaybackActorRequest restart{request::Restart{}};
  co_return co_await handle.requests.send(std::move(restart));
}

PlaybackActorHandle spawn_playback_actor(asio::any_io_executor executor, runtime::FramebufferRegistry framebuffers,
                                         runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool,
                                         runtime::StoreManagerHandle store_manager,
                                         runtime::CommandSender command_sender, task::TaskActorHandle task,
                                         PlaybackActorOptions options) {
  auto [sender, receiver] = async::Channel<PlaybackActorRequest>(kRequestCapacity);
  // Subscribed before the store handle is moved into the actor and before the loop is started, so
  // changes made between this call and the loop's first turn wait in the subscription.
  auto updates = store::store_manager_subscribe(store_manager);
  // The sessions' forwarders and the back-off timers queue on a channel of the actor's own, so
  // that the actor ends once every handle is gone while it still holds a sender for them.
  auto [internal_sender, internal_receiver] = async::Channel<PlaybackActorRequest>(kRequestCapacity);
  Actor actor{std::move(framebuffers), std::move(command_sender), std::move(store_manager), std::move(ipc),
              std::move(internal_sender), std::move(task), std::move(shared_pool), std::move(options), executor};
  async::spawn_detached(executor, run_playback_actor(std::move(actor), std::move(receiver), std::move(internal_receiver),
                                                     std::move(updates)));
  return PlaybackActorHandle{RequestSender<PlaybackActorRequest>(kActorName, std::move(sender))};
}

}  // namespace ostrel::app::actors::playback
