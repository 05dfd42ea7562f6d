/*
 * Captures local sources through a child process, at most one session at a time, and reports what
 * the child says. A single loop owns the session and handles one request after another, fed by the
 * handles' queue and by an internal queue. A detached watcher for each session puts the child's
 * messages on the internal queue, so the session is changed only from the loop. Results leave as
 * broadcast events and as commands to the store. For each outside request the session is chosen or
 * replaced first, then the request is applied, and last an idle session without previews is ended.
 */
#include "process/main/runtime/actors/local_capture/local_capture_actor.hpp"

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/service/gen/debug_text.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "process/main/runtime/actors/service_forward.hpp"
#include "service/handle/handle.hpp"

namespace ostrel::app::actors::local_capture {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace svc = ::ostrel::service;
using Result = std::expected<void, ActorError>;
using Handle = svc::ServiceHandle<svc::LocalCaptureKind>;
using ServiceMessageValue = svc::LocalCaptureServiceMessage;

// What a session captures and previews, and the child's last status.
struct SessionDescriptor {
  // What the child was started with. Later requests are checked against this list, which does not
  // change during the session.
  std::vector<store::SourceSpec> sources;
  // As long as this list has an entry, an idle session is not expired.
  std::vector<store::SourceSpec> previewed_sources;
  // Empty until the child's first status update; an empty status does not count as busy.
  std::optional<svc::LocalCaptureStatus> status;
  // A recording was asked for and the child has not reported it yet: the session counts as busy,
  // so it is neither replaced nor expired before the take has started.
  bool recording_requested = false;
};

// Holds the child through its handle, so moving or dropping a session moves or drops the hold on
// the child with it.
struct LocalCaptureSession {
  SessionDescriptor descriptor;
  Handle handle;
};

// The loop's whole state. It is moved into local_capture_actor_run and reached from there alone,
// which is why the session needs no lock.
struct Actor {
  runtime::IpcManager ipc;
  runtime::SharedPoolConsumerRef pool;
  runtime::CommandSender commands;
  runtime::StoreManagerHandle store;
  // The sending end of the internal queue, copied into the watcher of each new session.
  async::Sender<LocalCaptureActorRequest> self;
  async::BroadcastSender<LocalCaptureActorEvent> events;
  LocalCaptureActorOptions options;
  std::optional<LocalCaptureSession> session;
};

// Matches by the equality of SourceSpec, on which the compatibility check, the recording check and
// the removal of double previews all rest.
bool contains(const std::vector<store::SourceSpec>& list, const store::SourceSpec& spec) {
  return std::find(list.begin(), list.end(), spec) != list.end();
}

// Paused counts as busy because the take is still open. The flag is looked at first, as the status
// may still be the one from before the take was asked for.
bool is_busy(const SessionDescriptor& d) {
  if (d.recording_requested) return true;
  return d.status && (d.status->is<svc::LocalCaptureStatus::Recording>() || d.status->is<svc::LocalCaptureStatus::Paused>());
}

// Text for the log only. The region of a Screen configuration is left out, so two different
// regions print alike.
std::string spec_debug(const store::SourceSpec& spec) {
  std::string out = "LocalCaptureSourceSpecRequest { source: \"" + spec.source + "\", configuration: ";
  if (!spec.configuration) {
    out += "None";
  } else if (const auto* c = spec.configuration->get_if<store::SourceConfiguration::Camera>()) {
    out += "Some(Camera { resolution: (" + std::to_string(c->width) + ", " + std::to_string(c->height) +
           "), framerate: " + fmt::format("{}", c->framerate) + " })";
  } else {
    out += "Some(Screen { .. })";
  }
  return out + " }";
}

// Describes a new session in the log; recording_requested is not part of the text.
std::string descriptor_debug(const SessionDescriptor& d) {
  auto list = [](const std::vector<store::SourceSpec>& specs) {
    std::string out = "[";
    for (size_t i = 0; i < specs.size(); ++i) out += (i ? ", " : "") + spec_debug(specs[i]);
    return out + "]";
  };
  std::string status = "None";
  if (d.status) {
    status.clear();
    svc::append_debug_text(status, *d.status);
    status = "Some(" + status + ")";
  }
  return "SessionDescriptor { sources: " + list(d.sources) + ", previewed_sources: " + list(d.previewed_sources) +
         ", status: " + status + " }";
}

// Null means that the request brings no sources, which also tells handle_request that it cannot
// start a session. The pointer leads into the request and is valid only as long as the request is.
const std::vector<store::SourceSpec>* requested_sources(const LocalCaptureActorRequest& request) {
  if (const auto* r = std::get_if<request::PrepareSources>(&request.value)) return &r->sources;
  if (const auto* r = std::get_if<request::StartPreview>(&request.value)) return &r->sources;
  if (const auto* r = std::get_if<request::StartRecording>(&request.value)) return &r->sources;
  return nullptr;
}

svc::LocalCaptureSourceSpecRequest to_service_spec(const store::SourceSpec& spec) {
  svc::LocalCaptureSourceSpecRequest out;
  out.source = spec.source;
  if (spec.configuration) {
    if (const auto* c = spec.configuration->get_if<store::SourceConfiguration::Camera>()) {
      out.configuration = svc::LocalCaptureSourceConfiguration(
          svc::LocalCaptureSourceConfiguration::Camera{{c->width, c->height}, float(c->framerate)});
    } else {
      // Camera was dealt with above, so Screen is expected here: std::get throws for any other
      // alternative. A new kind of configuration needs its own branch before this one.
      const auto& s = std::get<store::SourceConfiguration::Screen>(spec.configuration->value);
      svc::LocalCaptureSourceConfiguration::Screen screen;
      if (s.region) screen.region = svc::ScreenCaptureRegion{s.region->x, s.region->y, s.region->width, s.region->height};
      out.configuration = svc::LocalCaptureSourceConfiguration(std::move(screen));
    }
  }
  return out;
}

// The arguments of a new child: its sources and the current capture settings.
svc::LocalCaptureArgs capture_args(const Actor& a, const std::vector<store::SourceSpec>& sources) {
  svc::LocalCaptureArgs args;
  for (const auto& s : sources) args.sources.push_back(to_service_spec(s));
  args.queue_configuration = svc::LocalCaptureQueueConfiguration::Balanced;
  // Settings are read once, when the child is started. A change made later reaches the capture
  // only with the next session.
  LocalCaptureSettings settings = read_local_capture_settings(a.store);
  args.sync_adjustments = std::move(settings.sync_adjustments);
  args.preserve_original_cursor = settings.preserve_original_cursor;
  args.show_screen_capture_overlay = settings.show_screen_capture_overlay;
  args.enable_retained_native_video_samples = settings.enable_retained_native_video_samples;
  args.enable_screen_capture_refresh = settings.enable_screen_capture_refresh;
  args.enable_bluetooth_microphone_sync_adjustment = settings.enable_bluetooth_microphone_sync_adjustment;
  args.disable_windows_native_audio_dsp = settings.disable_windows_native_audio_dsp;
  return args;
}

ActorError error_of(const ContextError& e) { return ActorError{e.text()}; }

// Waits for the command channel, so a slow store holds the loop up instead of losing a capture
// change. An error means that the channel is closed.
asio::awaitable<Result> send_command(const Actor& a, store::CommandKind kind) {
  store::GenericCommand command = runtime::command_of(std::move(kind));
  auto sent = co_await a.commands.send(std::move(command));
  if (!sent) co_return std::unexpected(ActorError{"Failed to send command to command actor: channel closed"});
  co_return Result{};
}

// ---- the session's watcher ---------------------------------------------------------------------

asio::awaitable<void> watch_local_capture_service(async::Receiver<ServiceMessageValue> messages,
                                                  async::Sender<LocalCaptureActorRequest> actor,
                                                  svc::SharedHandleState<svc::LocalCaptureKind> state,
                                                  async::BroadcastSender<LocalCaptureActorEvent> events,
                                                  runtime::CommandSender commands) {
  // The message channel ends with the child's connection; its exit status follows shortly after.
  // Waiting for it (rather than reading the status once) keeps a crash from passing as a child
  // that is still running.
  auto status = co_await service_forward::forward_until_exit(
      {kTarget, "local capture preview", "Local capture preview service handle closed"}, std::move(messages), state, actor,
      [](ServiceMessageValue message) { return request::ServiceMessage{std::move(message)}; });
  // An ordinary exit, or no status at all, ends the watcher silently. Only a crash is reported,
  // once to the listeners and once to the store.
  if (!status || !status->crashed()) co_return;
  ::ostrel::log::error(kTarget, "Local capture preview service crashed");
  if (auto sent = events.send(LocalCaptureActorEvent{event::ServiceCrashed{}}); !sent) {
    ::ostrel::log::error(kTarget, "Failed to forward service crashed event to event channel: channel closed");
  }
  // No source is named, because the crash concerns the whole child and not one of its sources.
  store::CaptureError error{store::CaptureErrorCategory::ServiceCrashed{}, std::nullopt};
  // Offered without waiting: a queue that is full or closed costs the store this error, and the
  // loss is logged.
  if (auto offered = commands.try_send(runtime::command_of(store::CommandKind(cmd::CaptureErrorsAdd{error})));
      !offered) {
    ::ostrel::log::error(kTarget, "Failed to forward service crashed command to command channel: {}",
                         offered.error().text());
  }
}

// ---- sessions ----------------------------------------------------------------------------------

// Ends the current session (if any) and returns its descriptor. A busy session whose child still
// runs is kept: a take is never cut off by a session change.
asio::awaitable<std::expected<std::optional<SessionDescriptor>, ActorError>> terminate_local_capture_session(Actor& a) {
  // The descriptor keeps the last status it was given. After a crash during a take it still says
  // Recording, so the handle is asked whether the child has really exited; that is what lets a
  // Restart replace a crashed session.
  if (a.session && is_busy(a.session->descriptor)) {
    auto status = co_await svc::service_handle_status(a.session->handle);
    if (!status.is_exited()) {
      co_return std::unexpected(ActorError{"Can't terminate a busy session that is still going"});
    }
  }
  ::ostrel::log::debug(kTarget, "Terminating existing local capture session");
  if (!a.session) co_return std::optional<SessionDescriptor>{};
  // Taken out of the actor before the wait below, so a.session is already empty while the child is
  // being ended. The descriptor survives in the local copy and is returned, to carry sources and
  // previews over.
  LocalCaptureSession session = std::move(*a.session);
  a.session.reset();
  co_await svc::service_terminate(session.handle, kTerminateLimit);
  // Sent only when there was a session to end; without one the function has returned above and the
  // listeners hear nothing.
  if (auto sent = a.events.send(LocalCaptureActorEvent{event::StatusCleared{}}); !sent) {
    ::ostrel::log::error(kTarget, "Failed to forward status update to event channel: channel closed");
  }
  co_return std::optional<SessionDescriptor>(std::move(session.descriptor));
}

// Builds a session but does not install it: the caller puts it into the actor on success. The
// descriptor depends on the request: Restart copies the old sources and previews, StartPreview
// previews what it brings, and PrepareSources and StartRecording keep those old previews that are
// still captured. Status and recording flag begin afresh in each case, so a restart does not
// resume a take.
asio::awaitable<std::expected<LocalCaptureSession, ActorError>> create_session_for_request(
    Actor& a, const LocalCaptureActorRequest& request, const std::optional<SessionDescriptor>& previous) {
  SessionDescriptor descriptor;
  if (std::holds_alternative<request::Restart>(request.value)) {
    if (!previous) co_return std::unexpected(ActorError{"Can't restart session after crash, no previous session found"});
    descriptor.sources = previous->sources;
    descriptor.previewed_sources = previous->previewed_sources;
  } else if (const auto* preview = std::get_if<request::StartPreview>(&request.value)) {
    descriptor.sources = preview->sources;
    // A source listed twice is previewed once; the list for the child stays as the request gave
    // it.
    for (const auto& s : preview->sources) {
      if (!contains(descriptor.previewed_sources, s)) descriptor.previewed_sources.push_back(s);
    }
  } else {
    const auto* sources = requested_sources(request);
    // A guard: handle_request does not ask for a new session for a request without sources, other
    // than Restart.
    if (!sources) {
      co_return std::unexpected(
          ActorError{"unexpected request in create_session_for_request: " + std::string(local_capture_request_name(request))});
    }
    descriptor.sources = *sources;
    // Previews of sources that are no longer captured fall away. With old previews A and B and new
    // sources B and C, only B stays previewed.
    if (previous) {
      for (const auto& s : previous->previewed_sources) {
        if (contains(descriptor.sources, s)) descriptor.previewed_sources.push_back(s);
      }
    }
  }
  // Built before the descriptor is moved into the session below.
  auto args = capture_args(a, descriptor.sources);
  svc::SpawnOptions spawn_options;
  spawn_options.executable = a.options.executable;
  spawn_options.clock = a.options.clock;
  auto spawned = co_await svc::spawn_service_process<svc::LocalCaptureKind>(std::move(args), a.ipc, false,
                                                                             std::move(spawn_options));
  // A session that was being replaced has already ended by now, so a failed start leaves the actor
  // with none until a later request creates one.
  if (!spawned) co_return std::unexpected(error_of(spawned.error()));
  LocalCaptureSession session{std::move(descriptor), std::move(*spawned)};
  ::ostrel::log::info(kTarget, "Starting new local capture session (descriptor: {})", descriptor_debug(session.descriptor));
  auto receiver = co_await svc::take_service_receiver(session.handle);
  // Returning here drops the local session and with it the handle of the child just started.
  if (!receiver) co_return std::unexpected(error_of(receiver.error()));
  // The store forgets the last session's capture state before any message of the new child is
  // applied: the reset goes on the command queue ahead of every command this actor makes from
  // the new child's messages, which are all sent from this actor's own task. Its kind is given
  // by type, so building it cannot fail ("Failed to build command to reset capture" has no
  // cause here); only a closed command channel can keep it from the store.
  store::GenericCommand reset = runtime::command_of(store::CommandKind(cmd::CaptureReset{}));
  // A failure is only logged: the session goes on with the store's old capture state.
  if (auto sent = co_await a.commands.send(std::move(reset)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to send command to clear capture");
  }
  auto executor = co_await asio::this_coro::executor;
  // The watcher gets senders and the handle's shared state, not a reference to the actor or the
  // session, since it runs detached and either may be gone before it ends.
  async::spawn_detached(executor, watch_local_capture_service(std::move(*receiver), a.self, session.handle.state(),
                                                              a.events, a.commands));
  co_return std::move(session);
}

// ---- the child's messages ----------------------------------------------------------------------

LocalCaptureProblem problem_of(const svc::LocalCaptureError& e) {
  // The kind is the variant's name. Only the four variants below add a detail, and at most one of
  // the tests can match; for the others the detail keeps its default.
  LocalCaptureProblem p;
  p.kind = std::string(svc::variant_name(e.kind()));
  if (const auto* o = e.get_if<svc::LocalCaptureError::Other>()) p.detail = o->value;
  if (const auto* o = e.get_if<svc::LocalCaptureError::MacSCKStreamError>()) p.detail = std::to_string(o->value);
  if (const auto* o = e.get_if<svc::LocalCaptureError::MacAVSessionRuntimeError>()) p.detail = std::to_string(o->value);
  if (const auto* o = e.get_if<svc::LocalCaptureError::MacAVSessionInterrupted>()) p.detail = std::to_string(o->value);
  return p;
}

// Only Other brings a text of its own; for the remaining warnings the kind has to say it all.
LocalCaptureProblem problem_of(const svc::LocalCaptureWarning& w) {
  LocalCaptureProblem p;
  p.kind = std::string(svc::variant_name(w.kind()));
  if (const auto* o = w.get_if<svc::LocalCaptureWarning::Other>()) p.detail = o->message;
  return p;
}

std::string debug_of(const svc::LocalCaptureError& e) {
  std::string out;
  svc::append_debug_text(out, e);
  return out;
}
std::string debug_of(const svc::LocalCaptureWarning& w) {
  std::string out;
  svc::append_debug_text(out, w);
  return out;
}

store::CaptureError capture_error_of(const std::optional<std::string>& source, const svc::LocalCaptureError& e) {
  using E = svc::LocalCaptureError;
  using C = store::CaptureErrorCategory;
  // Starts as Other with the debug text, and the switch replaces it for the kinds that the store
  // knows by name. A kind without a case, such as MacSCKStreamError, thus still reaches the store
  // in readable form.
  store::CaptureErrorCategory category = C::Other{debug_of(e)};
  switch (e.kind()) {
    case E::Kind::SourceNotFound: category = C::SourceNotFound{}; break;
    case E::Kind::Disconnected: category = C::Disconnected{}; break;
    case E::Kind::InitializationSourceTimeout: category = C::InitializationTimeout{}; break;
    case E::Kind::ReadySourcePacketTimeout: category = C::CaptureTimeout{}; break;
    case E::Kind::MacSCKTimeout: category = C::SCKTimeout{}; break;
    default: break;
  }
  return store::CaptureError{std::move(category), source};
}

// Used both to add a warning and to remove it once resolved. The same source and warning must give
// the same value both times, so nothing that varies between calls belongs in it.
store::CaptureWarning capture_warning_of(const std::optional<std::string>& source, const svc::LocalCaptureWarning& w) {
  store::CaptureWarningCategory category = store::CaptureWarningCategory::Other{debug_of(w)};
  if (w.is<svc::LocalCaptureWarning::WindowSizeChangedWhileRecording>()) {
    category = store::CaptureWarningCategory::WindowSizeChangedWhileRecording{};
  }
  return store::CaptureWarning{std::move(category), source};
}

// Paused comes last by elimination: std::get throws for any other status, so a new one needs a
// test before this line. Recording and Paused take their time along.
LocalCaptureStatus actor_status_of(const svc::LocalCaptureStatus& s) {
  if (s.is<svc::LocalCaptureStatus::Initializing>()) return {LocalCaptureStatus::Initializing{}};
  if (s.is<svc::LocalCaptureStatus::Ready>()) return {LocalCaptureStatus::Ready{}};
  if (const auto* r = s.get_if<svc::LocalCaptureStatus::Recording>()) return {LocalCaptureStatus::Recording{r->time}};
  return {LocalCaptureStatus::Paused{std::get<svc::LocalCaptureStatus::Paused>(s.value).time}};
}

// Applies one message of the child. A returned error is logged by the loop and ends nothing. Lost
// preview frames and audio levels are logged on the spot and count as handled, while other events
// that cannot be sent are returned as errors.
asio::awaitable<Result> handle_service_message(Actor& a, ServiceMessageValue message) {
  using M = ServiceMessageValue;
  if (auto* m = message.get_if<M::SourceReady>()) {
    store::CommandKind kind(cmd::CaptureReadySourcesAdd{m->source});
    co_return co_await send_command(a, std::move(kind));
  }
  if (auto* m = message.get_if<M::MediaUpdates>()) {
    event::MediaUpdates e;
    e.context = {m->context.project_id, m->context.scene_id, m->context.take_id};
    for (auto& u : m->updates) {
      MediaUpdate update{u.source_id, u.media_id, u.offset, u.duration, std::nullopt};
      // An update without measurements keeps the field empty, so listeners can tell "not measured"
      // from a measured zero.
      if (u.audio_stats) {
        update.audio_stats = MediaUpdateAudioStats{u.audio_stats->overall_lufs_db, u.audio_stats->max_peak,
                                                   u.audio_stats->max_lufs_db, u.audio_stats->snr_db};
      }
      e.updates.push_back(std::move(update));
    }
    if (!a.events.send(LocalCaptureActorEvent{std::move(e)})) {
      co_return std::unexpected(ActorError{"Failed to forward medias finalized to event channel: channel closed"});
    }
    co_return Result{};
  }
  if (auto* m = message.get_if<M::StatusUpdate>()) {
    // The child's messages wait in a queue, so one may be handled after its session has ended. The
    // descriptor is then left alone, but the listeners still get the status.
    if (a.session) {
      // Stored before the event goes out; is_busy reads this value for the requests that follow.
      a.session->descriptor.status = m->status;
      // The child has taken the recording request up (or reports the end of the take).
      if (!m->status.is<svc::LocalCaptureStatus::Initializing>()) {
        const bool busy_status = m->status.is<svc::LocalCaptureStatus::Recording>() ||
                                 m->status.is<svc::LocalCaptureStatus::Paused>();
        // A Ready that was already under way when the recording was asked for must not clear the
        // flag, or the session would look idle before its take begins. Once Recording or Paused
        // arrives, the status itself keeps the session busy.
        if (busy_status) a.session->descriptor.recording_requested = false;
      }
    } else {
      ::ostrel::log::warn(kTarget, "Received status update for non-existing session");
    }
    if (!a.events.send(LocalCaptureActorEvent{event::StatusUpdate{actor_status_of(m->status)}})) {
      co_return std::unexpected(ActorError{"Failed to forward status update to event channel: channel closed"});
    }
    co_return Result{};
  }
  if (auto* m = message.get_if<M::PreviewVideoPacket>()) {
    auto sample = sample::video_sample_from_packet(std::move(m->packet), a.pool, false);
    // One frame that cannot be read is logged and dropped, and the message counts as handled.
    if (!sample) {
      ::ostrel::log::warn(kTarget, "Failed to deserialize video packet from local capture preview actor: {}",
                          sample.error().message);
      co_return Result{};
    }
    if (!a.events.send(LocalCaptureActorEvent{event::PreviewFrame{m->source, std::move(*sample)}})) {
      ::ostrel::log::error(kTarget, "Failed to forward video packet to local capture preview actor: channel closed");
    }
    co_return Result{};
  }
  if (auto* m = message.get_if<M::AudioLevelUpdate>()) {
    if (!a.events.send(LocalCaptureActorEvent{event::AudioLevel{m->source, m->current_peak}})) {
      ::ostrel::log::error(kTarget, "Failed to forward audio level to local capture preview actor: channel closed");
    }
    co_return Result{};
  }
  if (auto* m = message.get_if<M::ErrorPacket>()) {
    // Shared and const: copies of the event point to the same problem, which nobody can change.
    auto shared = std::make_shared<const LocalCaptureError>(problem_of(m->error));
    if (!a.events.send(LocalCaptureActorEvent{event::ErrorPacket{m->source, shared}})) {
      co_return std::unexpected(ActorError{"Failed to forward error packet to event channel: channel closed"});
    }
    store::CommandKind kind(cmd::CaptureErrorsAdd{capture_error_of(m->source, m->error)});
    co_return co_await send_command(a, std::move(kind));
  }
  if (auto* m = message.get_if<M::WarningPacket>()) {
    if (!a.events.send(LocalCaptureActorEvent{event::WarningPacket{m->source, problem_of(m->warning)}})) {
      co_return std::unexpected(ActorError{"Failed to forward warning packet to event channel: channel closed"});
    }
    store::CommandKind kind(cmd::CaptureWarningsAdd{capture_warning_of(m->source, m->warning)});
    co_return co_await send_command(a, std::move(kind));
  }
  // Resolving a warning only removes it from the store; no event is sent for it.
  if (auto* m = message.get_if<M::WarningResolvedPacket>()) {
    store::CommandKind kind(cmd::CaptureWarningsRemove{capture_warning_of(m->source, m->warning)});
    co_return co_await send_command(a, std::move(kind));
  }
  // The last kind by elimination. A new message kind without its own branch above would make
  // std::get throw here.
  const auto& m = std::get<M::SyncAdjustmentUpdated>(message.value);
  std::vector<store::CaptureSyncAdjustment> adjustments;
  for (const auto& u : m.adjustments) {
    // Any reason other than Bluetooth is passed on as Explicit.
    const auto reason = u.reason == svc::LocalCaptureSyncAdjustmentReason::Bluetooth
                            ? store::CaptureSyncAdjustmentReason::Bluetooth
                            : store::CaptureSyncAdjustmentReason::Explicit;
    adjustments.push_back({u.source, u.adjustment_ms, reason});
  }
  store::CommandKind kind(cmd::CaptureSyncAdjustmentsUpdate{std::move(adjustments)});
  co_return co_await send_command(a, std::move(kind));
}

// ---- requests ----------------------------------------------------------------------------------

asio::awaitable<Result> send_main(Actor& a, svc::LocalCaptureMainMessage message) {
  // Needs a session, as the optional is dereferenced unchecked. The callers return before this
  // point when there is none.
  auto sent = co_await svc::service_send_main(a.session->handle, std::move(message));
  if (!sent) co_return std::unexpected(error_of(sent.error()));
  co_return Result{};
}

svc::LocalCaptureRecordingOptions service_options(const request::StartRecording& r) {
  svc::LocalCaptureRecordingOptions o;
  o.context = {r.context.project_id, r.context.scene_id, r.context.take_id};
  o.destination_ids = r.options.destination_ids;
  for (const auto& [k, v] : r.options.destination_paths) o.destination_paths[k] = v;
  for (const auto& [k, v] : r.options.destination_cursor_tracking_paths) o.destination_cursor_tracking_paths[k] = v;
  // Only the exact text "HardwareLegacy" selects the legacy encoder. No preference, or any other
  // text, gives Hardware.
  o.preferred_video_encoder = r.options.preferred_video_encoder == std::optional<std::string>("HardwareLegacy")
                                  ? store::VideoEncoderKind::HardwareLegacy
                                  : store::VideoEncoderKind::Hardware;
  return o;
}

// Applies a request to the session that handle_request has settled on. There may be none, for
// instance when StopPreview comes first; that counts as success, since nothing is there to stop,
// pause or resume.
asio::awaitable<Result> handle_capture_request(Actor& a, const LocalCaptureActorRequest& request) {
  const auto& v = request.value;
  if (auto* r = std::get_if<request::StartPreview>(&v)) {
    if (!a.session) co_return Result{};
    // A session just created for this request already previews these sources, so the loop adds
    // something only to a session that was kept.
    for (const auto& s : r->sources) {
      if (!contains(a.session->descriptor.previewed_sources, s)) a.session->descriptor.previewed_sources.push_back(s);
    }
    co_return Result{};
  }
  if (std::holds_alternative<request::StopPreview>(v)) {
    if (!a.session) {
      ::ostrel::log::warn(kTarget, "Requested to stop preview for sources, but no session is running");
      co_return Result{};
    }
    // Clears the previews of all sources and sends the child nothing. If the session is idle, the
    // expiry step of handle_request then ends it.
    a.session->descriptor.previewed_sources.clear();
    co_return Result{};
  }
  if (auto* r = std::get_if<request::StartRecording>(&v)) {
    if (!a.session) co_return Result{};
    std::vector<std::string> ids;
    for (const auto& s : r->sources) {
      // Needed because a busy session is kept even when its sources do not fit. With a session on
      // A and a request for A and B, the check fails at B, before the flag is set or anything is
      // sent.
      if (!contains(a.session->descriptor.sources, s)) {
        co_return std::unexpected(ActorError{"Can't start recording, session does not have the required sources"});
      }
      ids.push_back(s.source);
    }
    a.session->descriptor.recording_requested = true;
    svc::LocalCaptureMainMessage start{svc::LocalCaptureMainMessage::StartRecording{{std::move(ids), service_options(*r)}}};
    auto sent = co_await send_main(a, std::move(start));
    // Takes the flag back when the message did not reach the child; no Recording status would come
    // to clear it, and the session would stay busy. The session is tested again because the send
    // is a suspension point.
    if (!sent && a.session) a.session->descriptor.recording_requested = false;
    co_return sent;
  }
  if (std::holds_alternative<request::StopRecording>(v)) {
    if (!a.session) {
      ::ostrel::log::warn(kTarget, "Requested to stop recording, but no session is running");
      co_return Result{};
    }
    // Cleared without waiting for the child: if the take is stopped before it was ever reported,
    // the flag would otherwise stay set. From here on the last status alone decides whether the
    // session is busy.
    a.session->descriptor.recording_requested = false;
    svc::LocalCaptureMainMessage message{svc::LocalCaptureMainMessage::StopRecording{}};
    co_return co_await send_main(a, std::move(message));
  }
  if (std::holds_alternative<request::PauseRecording>(v)) {
    if (!a.session) {
      ::ostrel::log::warn(kTarget, "Requested to pause recording, but no session is running");
      co_return Result{};
    }
    // The descriptor is not touched here: it changes when the child reports Paused. Resuming works
    // the same way.
    svc::LocalCaptureMainMessage message{svc::LocalCaptureMainMessage::PauseRecording{}};
    co_return co_await send_main(a, std::move(message));
  }
  if (std::holds_alternative<request::ResumeRecording>(v)) {
    if (!a.session) {
      ::ostrel::log::warn(kTarget, "Requested to resume recording, but no session is running");
      co_return Result{};
    }
    svc::LocalCaptureMainMessage message{svc::LocalCaptureMainMessage::ResumeRecording{}};
    co_return co_await send_main(a, std::move(message));
  }
  co_return Result{};  // Prepare, Restart: the session itself is the answer
}

// Messages of the child return before the session is chosen and before the expiry step. The end of
// a take therefore does not end the session by itself; the next request from a handle looks at
// that.
asio::awaitable<Result> handle_request(Actor& a, LocalCaptureActorRequest request) {
  if (auto* m = std::get_if<request::ServiceMessage>(&request.value)) {
    co_return co_await handle_service_message(a, std::move(m->message));
  }
  // Session selection.
  bool needed = false;
  // Asks for a new session whatever the state of the current one. If that one is busy and its
  // child still runs, terminate_local_capture_session refuses and the restart fails.
  if (std::holds_alternative<request::Restart>(request.value)) {
    needed = true;
  } else if (!a.session) {
    // Only a request with sources can start a session from nothing; stopping, pausing or resuming
    // does not start a child.
    needed = requested_sources(request) != nullptr;
  } else if (!is_busy(a.session->descriptor)) {
    if (is_session_compatible(a.session->descriptor.sources, request)) {
      ::ostrel::log::debug(kTarget, "Existing local capture session is compatible, preserving the current one");
    } else {
      needed = true;
    }
  }
  if (needed) {
    std::optional<SessionDescriptor> previous;
    // The old child is ended before the new one starts. A crashed session is still held here, and
    // its descriptor is what Restart builds on; with no session at all, previous stays empty and
    // Restart fails.
    if (a.session) {
      auto ended = co_await terminate_local_capture_session(a);
      if (!ended) co_return std::unexpected(ended.error());
      previous = std::move(*ended);
    }
    auto created = co_await create_session_for_request(a, request, previous);
    if (!created) co_return std::unexpected(created.error());
    // Installed only when the child, its message receiver and its watcher are in place, so a
    // failure on the way leaves no half-made session behind.
    a.session.emplace(std::move(*created));
  }
  if (auto handled = co_await handle_capture_request(a, request); !handled) co_return handled;
  // Expiry: an idle session without previews ends. A recording just asked for makes the session
  // busy, so the take it starts is not ended with it.
  if (a.session && a.session->descriptor.previewed_sources.empty()) {
    // StopPreview on an idle session shows the path: the list was cleared just before, and the
    // child is ended here within the same request.
    if (!is_busy(a.session->descriptor)) {
      ::ostrel::log::debug(kTarget, "Dropping expired local capture session");
      auto ended = co_await terminate_local_capture_session(a);
      if (!ended) co_return std::unexpected(ended.error());
    } else {
      ::ostrel::log::debug(kTarget, "Local capture session is busy, not dropping");
    }
  }
  co_return Result{};
}

asio::awaitable<void> local_capture_actor_run(Actor a, async::Receiver<LocalCaptureActorRequest> requests,
                                              async::Receiver<LocalCaptureActorRequest> internal,
                                              async::CancellationToken shutdown, async::CancellationToken finished) {
  for (;;) {
    // The result's index is 0 for the shutdown, 1 for a handle's request and 2 for a watcher's
    // message. The random draw keeps a busy queue, such as one full of preview frames, from
    // shutting the other out.
    auto next = co_await async::select_random(shutdown, requests, internal);
    // A shutdown ends the loop whichever source the draw looked at first: what is still queued
    // is let go unhandled (a queued StartPreview or StartRecording would start a child after the
    // end), the same whether the shutdown came while the loop waited or while it handled a request.
    if (shutdown.is_cancelled()) break;
    // The watchers' queue never closes while the actor holds its sender.
    auto& request = next.index() == 1 ? std::get<1>(next) : std::get<2>(next);
    // An empty value means that the queue is closed.
    if (!request) {
      ::ostrel::log::debug(kTarget, "Local capture preview actor request channel closed");
      break;
    }
    // A failed request is logged and the loop takes the next one; errors do not stop the actor.
    if (auto handled = co_await handle_request(a, std::move(*request)); !handled) {
      ::ostrel::log::error(kTarget, "Failed to handle local capture preview actor request: {}", handled.error().message);
    }
  }
  // Both ways out of the loop lead here. Without this, whoever awaits wait_stopped would go on
  // waiting.
  finished.cancel();
  // Dropping the session's handle ends its child (Exit, then a kill after 3 s).
}

}  // namespace

// The visitor has one overload for each request and no catch-all, so a new kind of request does
// not compile until it is named here. The views refer to string literals and stay valid.
std::string_view local_capture_request_name(const LocalCaptureActorRequest& request) {
  struct Name {
    std::string_view operator()(const request::PrepareSources&) const { return "PrepareSources"; }
    std::string_view operator()(const request::StartPreview&) const { return "StartPreview"; }
    std::string_view operator()(const request::StopPreview&) const { return "StopPreview"; }
    std::string_view operator()(const request::StartRecording&) const { return "StartRecording"; }
    std::string_view operator()(const request::StopRecording&) const { return "StopRecording"; }
    std::string_view operator()(const request::PauseRecording&) const { return "PauseRecording"; }
    std::string_view operator()(const request::ResumeRecording&) const { return "ResumeRecording"; }
    std::string_view operator()(const request::Restart&) const { return "Restart"; }
    std::string_view operator()(const request::ServiceMessage&) const { return "ServiceMessage"; }
  };
  return std::visit(Name{}, request.value);
}

// Asks whether the session covers the request, not whether the lists are equal: a session on A and
// B fits a request for B, but not one for A and C. Order and repetition do not matter, and an
// empty list fits any session.
bool is_session_compatible(const std::vector<store::SourceSpec>& session_sources,
                           const LocalCaptureActorRequest& request) {
  if (std::holds_alternative<request::ServiceMessage>(request.value)) {
    ::ostrel::log::error(kTarget, "Unexpected service message request in is_session_compatible");
    return false;
  }
  if (std::holds_alternative<request::Restart>(request.value)) return false;
  const auto* wanted = requested_sources(request);
  // Stopping, pausing or resuming brings no sources, so any session will do.
  if (!wanted) return true;
  for (const auto& s : *wanted) {
    if (!contains(session_sources, s)) return false;
  }
  return true;
}

LocalCaptureSettings read_local_capture_settings(const runtime::StoreManagerHandle& store_manager) {
  LocalCaptureSettings out;
  // Tries the lock without waiting, so the actor's loop is not held up by a writer. When the lock
  // is taken, the defaults are returned and the new session runs with them.
  auto guard = store_manager->store->try_read();
  if (!guard) {
    ::ostrel::log::error(kTarget, "Failed to read store manager view for local capture settings: {}",
                         "the store is locked by a writer");
    return out;
  }
  // The reference is valid only while the guard lives, so the values are copied out before the
  // return.
  const auto& settings = (*guard)->root.settings;
  for (const auto& adjustment : settings.source_sync_adjustments) {
    out.sync_adjustments.push_back({adjustment.source_id, adjustment.adjustment_ms});
  }
  out.preserve_original_cursor = settings.preserve_original_cursor;
  out.show_screen_capture_overlay = settings.show_screen_capture_overlay;
  out.enable_retained_native_video_samples = settings.enable_retained_native_video_samples;
  out.enable_screen_capture_refresh = settings.enable_screen_capture_refresh;
  out.enable_bluetooth_microphone_sync_adjustment = settings.enable_bluetooth_microphone_sync_adjustment;
  out.disable_windows_native_audio_dsp = settings.disable_windows_native_audio_dsp;
  return out;
}

// Returns at once with the handle, while the loop runs detached on the executor. Requests sent
// before the loop's first turn wait in the queue.
LocalCaptureActorHandle spawn_local_capture_actor(asio::any_io_executor executor, runtime::IpcManager ipc, runtime::SharedPoolConsumerRef shared_pool,
                                                  runtime::CommandSender command_sender,
                                                  runtime::StoreManagerHandle store_manager,
                                                  LocalCaptureActorOptions options) {
  auto [sender, receiver] = async::Channel<LocalCaptureActorRequest>(kRequestCapacity);
  // The sessions' watchers queue the children's messages on a channel of the actor's own, so that
  // the actor also ends once every handle is gone.
  auto [internal_sender, internal_receiver] = async::Channel<LocalCaptureActorRequest>(kRequestCapacity);
  async::Broadcast<LocalCaptureActorEvent> events(kEventCapacity);
  // The loop and the handle get copies of the same pair of tokens: the handle asks for the stop
  // through one, and the loop reports its end through the other.
  ShutdownSignal shutdown;
  Actor actor{std::move(ipc),  std::move(shared_pool), std::move(command_sender), std::move(store_manager),
              std::move(internal_sender), events.sender, std::move(options), std::nullopt};
  async::spawn_detached(executor, local_capture_actor_run(std::move(actor), std::move(receiver),
                                                          std::move(internal_receiver), shutdown.request,
                                                          shutdown.done));
  LocalCaptureActorHandle handle;
  handle.requests = RequestSender<LocalCaptureActorRequest>(kActorName, std::move(sender));
  handle.shutdown = shutdown;
  handle.events = events.sender;
  return handle;
}

// Success means only that the request was queued. Whether a new session came up is not reported
// back; a failure there is logged by the loop. The handle must stay alive until the send has
// finished.
asio::awaitable<std::expected<void, ActorError>> local_capture_actor_restart(const LocalCaptureActorHandle& handle) {
  LocalCaptureActorRequest restart{request::Restart{}};
  co_return co_await handle.requests.send(std::move(restart));
}

}  // namespace ostrel::app::actors::local_capture
