/*
 * Runs the recording actor as one coroutine that takes turns between queued requests and local
 * capture events. Requests are passed on to local capture or drive the countdown; events become
 * store commands that update the recorder and its media. Work that waits on time, a user's answer
 * or another actor's queue is spawned apart with its own copies of the handles, so the loop keeps
 * serving. Such work reports back by sending commands, and does not touch the actor's state.
 */
#include "process/main/runtime/actors/recording/recording_actor.hpp"

#include <fmt/format.h>

#include "ostrel/analytics/analytics.hpp"
#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/gen/lookup.hpp"
#include "util/wait.hpp"

namespace ostrel::app::actors::recording {

namespace {

namespace cmd = ::ostrel::store::cmd;
namespace lc = local_capture;
using store::GenericCommand;
using Result = std::expected<void, ActorError>;

constexpr std::string_view kDialogTitle = "Ostrel experienced an error.";

ActorError closed_channel() { return ActorError{"channel closed"}; }

// Whatever the reason for a failed send, the caller sees the fixed "channel closed" error.
asio::awaitable<Result> send_command(const runtime::CommandSender& sender, GenericCommand command) {
  auto sent = co_await sender.send(std::move(command));
  if (!sent) co_return std::unexpected(closed_channel());
  co_return Result{};
}

// Builds a command without a scope, for recorder-wide changes; for_media below fills in the
// project and media the command applies to.
GenericCommand plain(store::CommandKind kind) { return GenericCommand{std::move(kind), {}, {}, {}, {}}; }
GenericCommand for_media(store::CommandKind kind, const std::string& project, const std::string& media) {
  return GenericCommand{std::move(kind), store::Scope(store::MediaScope{project, media}), {}, {}, {}};
}

GenericCommand countdown_update(std::optional<int32_t> n) { return plain(store::CommandKind(cmd::RecorderCountdownUpdate{n})); }
// Shared by the Yes answer of the error dialog and by the crash path, so both ask for a stop with
// the same flags.
GenericCommand stop_recording_command() {
  return plain(store::CommandKind(cmd::RequestRecorderStopRecording{true, true}));
}

// Recorder statuses during which a take is under way: errors and crashes then threaten its data.
bool take_under_way(const store::RecorderStatus& s) {
  return s.is<store::RecorderStatus::Recording>() || s.is<store::RecorderStatus::Paused>();
}

// State of the actor, held by value in the frame of run_recording_actor. Requests and events are
// handled one after the other there, so the plain flags need no lock. The first eight members are
// filled by position in spawn_recording_actor, so their order matters.
struct Actor {
  runtime::CommandSender commands;
  lc::LocalCaptureActorHandle local_capture;
  dialog::DialogActorHandle dialog;
  store::StoreManagerHandle store;
  recovery::RecoveryActorHandle recovery;
  sound_effect::SoundEffectActorHandle sound_effect;
  RecordingActorOptions options;
  asio::any_io_executor executor;
  // Shared ownership, because a detached countdown holds this lock and may still be running when
  // the actor has ended.
  std::shared_ptr<async::AsyncMutex<>> countdown_lock = std::make_shared<async::AsyncMutex<>>();
  // Set when a countdown is spawned; emptied by stop_countdown and by a StartRecording that was
  // forwarded.
  std::optional<async::CancellationToken> countdown_token;
  // Limits error packets to one dialog per take. It stays set after a No answer and is cleared by
  // the next forwarded StartRecording.
  bool error_reported = false;
  // The capture service died under a take: its last reports of the take may still come in
  // behind the crash, and must not put the recorder back to recording.
  bool capture_lost = false;
};

// Wraps one capture request in the variant that local capture's queue carries. The result is that
// of the send, which the recording requests check before they log analytics.
template <class Request>
asio::awaitable<Result> forward(const Actor& a, Request request) {
  lc::LocalCaptureActorRequest wrapped{std::move(request)};
  co_return co_await a.local_capture.requests.send(std::move(wrapped));
}

// ---- countdown --------------------------------------------------------------------------------

asio::awaitable<std::expected<async::Sender<std::monostate>, ActorError>> countdown_sound_start(
    const sound_effect::SoundEffectActorHandle& handle) {
  // The sending end stays with the countdown and the receiving end travels in the request, so each
  // later send on the channel is one tick for the sound actor.
  auto [ticks, played] = async::Channel<std::monostate>(sound_effect::kCountdownTickCapacity);
  sound_effect::SoundEffectActorRequest request{sound_effect::CountdownSound{std::move(played)}};
  auto sent = co_await handle.requests.send(std::move(request));
  if (!sent) co_return std::unexpected(sent.error());
  co_return ticks;
}

// Runs with the countdown lock already held by the actor, so that exactly one countdown runs
// and the actor's token is the token of the running one.
asio::awaitable<void> run_countdown(std::shared_ptr<async::AsyncMutex<>> lock, async::AsyncMutex<>::Guard held,
                                    store::StoreManagerHandle store, sound_effect::SoundEffectActorHandle sound,
                                    async::CancellationToken token, runtime::CommandSender commands, async::Clock clock) {
  ::ostrel::log::info(kTarget, "Waiting for recorder to be ready...");
  // The read guard lives only as long as one call of this check, so the store is not held locked
  // between two checks and the recorder status can change.
  auto ready = [&store]() -> asio::awaitable<Readiness> {
    auto guard = co_await store->store->read();
    co_return ready_when(guard->root.recorder.status.is<store::RecorderStatus::Ready>());
  };
  auto waited = co_await wait_for_condition(clock, kReadyWait, ready);
  if (!waited) {
    ::ostrel::log::error(kTarget, "Recorder not ready, cannot start countdown");
    co_return;
  }
  // Sound is optional: if it cannot be started, the countdown goes on silently, and the test of
  // ticks in the loop skips the sends.
  auto ticks = co_await countdown_sound_start(sound);
  if (!ticks) ::ostrel::log::error(kTarget, "Failed to start countdown sound: {}", ticks.error().message);
  bool cancelled = false;
  for (int i = 0; i < kCountdownTicks; ++i) {
    // Cancellation is polled once per tick and does not interrupt the sleep below. A cancelled
    // countdown may thus hold the lock for up to about a second more, and a StartCountdown in that
    // time is skipped.
    if (token.is_cancelled()) {
      cancelled = true;
      break;
    }
    // Counts down to 1 and not to 0: if kCountdownTicks were 3, i = 0, 1, 2 would give 3, 2, 1.
    // Zero is never sent; the empty update after the loop ends the display.
    const int left = kCountdownTicks - i;
    ::ostrel::log::info(kTarget, "Recording starting in {} seconds...", left);
    if (ticks) {
      auto sent = co_await ticks->send(std::monostate{});
      if (!sent) ::ostrel::log::error(kTarget, "Failed to play countdown tick sound effect: channel closed");
    }
    auto update = countdown_update(left);
    if (auto sent = co_await send_command(commands, std::move(update)); !sent) {
      ::ostrel::log::error(kTarget, "Failed to send countdown update command: {}", sent.error().message);
    }
    // The clock is moved into the sleep, so each tick gives away a copy and keeps the original for
    // the next one.
    async::Clock sleep_clock = clock;
    co_await async::sleep_for(std::move(sleep_clock), std::chrono::seconds(1));
  }
  // Catches a cancel that came during the last sleep, after the loop's final check. Without it the
  // recording would start although the countdown had been cancelled.
  cancelled = cancelled || token.is_cancelled();
  // Sent even when stop_countdown has already cleared the number, because a tick sent around the
  // moment of the cancel could otherwise be left showing.
  auto cleared = countdown_update(std::nullopt);
  if (auto sent = co_await send_command(commands, std::move(cleared)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to send countdown update command: {}", sent.error().message);
  }
  // After a skip this branch is not taken either: stop_countdown sends the start command itself,
  // and a second one from here would ask for the recording twice.
  if (!cancelled) {
    auto start = plain(store::CommandKind(cmd::RequestRecorderStartRecording{}));
    if (auto sent = co_await send_command(commands, std::move(start)); !sent) {
      ::ostrel::log::error(kTarget, "Failed to send start recording command: {}", sent.error().message);
    }
  } else {
    ::ostrel::log::info(kTarget, "Countdown cancelled, skipping");
  }
  ticks = std::unexpected(ActorError{});  // closes the tick channel
  // Released after the last commands are sent, so a new countdown cannot begin while this one is
  // still clearing the number or asking for the start.
  held.unlock();
  (void)lock;
}

// Skip and cancel share the same steps: cancel the token and clear the number. Only skip then asks
// for the recording to start. Without a token there is nothing to stop, and the request succeeds
// with just a warning.
asio::awaitable<Result> stop_countdown(Actor& a, bool skip) {
  if (!a.countdown_token) {
    if (skip) ::ostrel::log::warn(kTarget, "Skip countdown requested but no cancellation token found");
    else ::ostrel::log::warn(kTarget, "Countdown cancellation requested but no cancellation token found");
    co_return Result{};
  }
  auto token = std::move(*a.countdown_token);
  // Emptied at once, so that a repeated skip finds no token and does not send another start
  // command.
  a.countdown_token.reset();
  token.cancel();
  auto cleared = countdown_update(std::nullopt);
  if (auto sent = co_await send_command(a.commands, std::move(cleared)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to send countdown update command: {}", sent.error().message);
  }
  if (!skip) co_return Result{};
  // Sent right away, without waiting for the countdown coroutine to notice its cancelled token.
  // Unlike the clearing above, a failure here is returned to the caller.
  auto start = plain(store::CommandKind(cmd::RequestRecorderStartRecording{}));
  co_return co_await send_command(a.commands, std::move(start));
}

// ---- requests ---------------------------------------------------------------------------------

asio::awaitable<Result> handle_recording_request(Actor& a, RecordingActorRequest request) {
  if (auto* r = std::get_if<request::PrepareSources>(&request.value)) {
    lc::request::PrepareSources prepare{std::move(r->sources)};
    co_return co_await forward(a, std::move(prepare));
  }
  if (std::holds_alternative<request::StartCountdown>(request.value)) {
    // Tries the lock without waiting, since waiting here would stall the loop, and with it the
    // cancel request that could end the running countdown. A second start counts as handled, not
    // as an error.
    auto held = a.countdown_lock->try_lock();
    if (!held) {
      ::ostrel::log::warn(kTarget, "Countdown already in progress, skipping");
      co_return Result{};
    }
    async::CancellationToken token;
    // The actor keeps one copy and the countdown gets the other: stop_countdown cancels through
    // the first, run_countdown polls the second.
    a.countdown_token = token;
    // The held guard moves into the coroutine, so the lock spans the whole countdown and not just
    // this request.
    async::spawn_detached(a.executor, run_countdown(a.countdown_lock, std::move(*held), a.store, a.sound_effect,
                                                    std::move(token), a.commands, a.options.clock));
    co_return Result{};
  }
  if (std::holds_alternative<request::SkipCountdown>(request.value)) co_return co_await stop_countdown(a, true);
  if (std::holds_alternative<request::CancelCountdown>(request.value)) co_return co_await stop_countdown(a, false);
  if (auto* r = std::get_if<request::StartRecording>(&request.value)) {
    lc::request::StartRecording start{std::move(r->sources), std::move(r->options), std::move(r->context)};
    // The state below changes only once local capture's queue has taken the request; a failed send
    // leaves the error flag and the token as they were.
    if (auto sent = co_await forward(a, std::move(start)); !sent) co_return sent;
    a.error_reported = false;
    // Drops the token without cancelling it, so a later skip or cancel finds nothing to act on.
    a.countdown_token.reset();
    analytics::analytics_capture("recording.started");
    co_return Result{};
  }
  if (std::holds_alternative<request::StopRecording>(request.value)) {
    // The event is captured only after a successful send. It records that the stop was requested,
    // not that capture has finished it; pause and resume below work the same way.
    if (auto sent = co_await forward(a, lc::request::StopRecording{}); !sent) co_return sent;
    analytics::analytics_capture("recording.stopped");
    co_return Result{};
  }
  if (std::holds_alternative<request::PauseRecording>(request.value)) {
    if (auto sent = co_await forward(a, lc::request::PauseRecording{}); !sent) co_return sent;
    analytics::analytics_capture("recording.paused");
    co_return Result{};
  }
  // Whatever alternative is left is treated as a resume, so a new kind of request needs its own
  // branch above this line.
  if (auto sent = co_await forward(a, lc::request::ResumeRecording{}); !sent) co_return sent;
  analytics::analytics_capture("recording.resumed");
  co_return Result{};
}

// ---- capture events ---------------------------------------------------------------------------

store::RecorderStatus recorder_status_of(const lc::LocalCaptureStatus& s) {
  using S = lc::LocalCaptureStatus;
  if (std::holds_alternative<S::Initializing>(s.value)) return store::RecorderStatus::Initializing{};
  if (std::holds_alternative<S::Ready>(s.value)) return store::RecorderStatus::Ready{};
  if (const auto* r = std::get_if<S::Recording>(&s.value)) return store::RecorderStatus::Recording{r->time};
  // Takes Paused as the only status left; std::get throws std::bad_variant_access for any other,
  // so a new capture status needs a branch before this.
  return store::RecorderStatus::Paused{std::get<S::Paused>(s.value).time};
}

// Turns each update into up to four commands, one group per field that is present. The first
// failed send ends the function, and the remaining updates of the event are then not applied.
asio::awaitable<Result> apply_media_updates(Actor& a, const lc::event::MediaUpdates& e) {
  bool sync = false;
  {
    // Read once, so one setting holds for all updates of the event. The block releases the store
    // before the first command is sent.
    auto guard = co_await a.store->store->read();
    sync = guard->root.settings.use_source_timestamps_synchronization;
  }
  const std::string& project = e.context.project_id;
  for (const auto& u : e.updates) {
    if (u.offset) {
      ::ostrel::log::info(kTarget, "Received media offset {} for media {}", *u.offset, u.media_id);
      if (sync) {
        // Scoped to the project rather than the media, with the media id carried in the command,
        // since the offset goes to all clips of that media.
        GenericCommand c{store::CommandKind(cmd::ClipStartOffsetUpdateAllForMedia{*u.offset, u.media_id}),
                         store::Scope(store::ProjectScope{project}), {}, {}, {}};
        if (auto sent = co_await send_command(a.commands, std::move(c)); !sent) co_return sent;
      } else {
        ::ostrel::log::info(kTarget, "Not using source timestamp offset for sync as it's disabled in settings");
      }
    }
    if (u.duration) {
      ::ostrel::log::info(kTarget, "Received media duration {} for media {}", *u.duration, u.media_id);
      // A known duration is what marks the media as ready here; the status goes out before the
      // duration itself.
      auto ready = for_media(store::CommandKind(cmd::MediaStatusUpdate{store::MediaStatus::Ready{}}), project, u.media_id);
      if (auto sent = co_await send_command(a.commands, std::move(ready)); !sent) co_return sent;
      auto duration = for_media(store::CommandKind(cmd::MediaDurationUpdate{*u.duration}), project, u.media_id);
      if (auto sent = co_await send_command(a.commands, std::move(duration)); !sent) co_return sent;
    }
    if (u.audio_stats) {
      const auto& s = *u.audio_stats;
      // Missing loudness values become -200 and a missing peak becomes 0, while a missing
      // signal-to-noise value stays empty so that it can be told from a measured one.
      store::MediaAudioStats stats{s.overall_lufs_db.value_or(-200.0f), s.max_peak.value_or(0.0f),
                                   s.max_lufs_db.value_or(-200.0f),
                                   s.snr_db ? std::optional<double>(*s.snr_db) : std::nullopt};
      auto c = for_media(store::CommandKind(cmd::MediaAudioStatsUpdate{stats}), project, u.media_id);
      if (auto sent = co_await send_command(a.commands, std::move(c)); !sent) co_return sent;
    }
  }
  co_return Result{};
}

// Runs detached because the dialog stays open until the user answers, and the actor must go on
// serving requests and events meanwhile. The arguments are taken by value as the coroutine
// outlives the call that spawned it.
asio::awaitable<void> confirm_stop_after_capture_error(std::optional<std::string> source, store::StoreManagerHandle store,
                                                       dialog::DialogActorHandle dialog, runtime::CommandSender commands) {
  std::optional<std::string> name;
  if (source) {
    // The name is copied out and the guard released before the dialog opens. An id that is not in
    // the store falls back to the text without a name.
    auto guard = co_await store->store->read();
    auto it = guard->root.app.sources.find(*source);
    if (it != guard->root.app.sources.end()) name = it->second.name;
  }
  std::string text =
      name ? "An error occurred while recording '" + *name +
                 "'. We recommend stopping the recording to avoid any data loss. Do you want to stop the recording?"
           : std::string("An error occurred while recording. We recommend stopping the recording to avoid any data "
                         "loss. Do you want to stop the recording?");
  dialog::MessageDialogParams box{std::string(kDialogTitle), std::move(text), dialog::MessageDialogLevel::Error,
                                  dialog::MessageDialogButtons::YesNo, true};
  auto answer = co_await dialog::show_message_dialog(dialog, std::move(box));
  if (!answer) {
    ::ostrel::log::error(kTarget, "Failed to show message dialog: {}", answer.error().message);
    co_return;
  }
  // Any answer but Yes lets the recording run on.
  if (*answer != dialog::DialogAnswer::Yes) co_return;
  auto stop = stop_recording_command();
  if (auto sent = co_await send_command(commands, std::move(stop)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to send stop recording command: {}", sent.error().message);
  }
}

asio::awaitable<void> request_recovery_for_take(std::optional<std::string> project,
                                                std::optional<std::vector<std::string>> medias,
                                                recovery::RecoveryActorHandle recovery) {
  // Both are needed. A take without clips gives an empty list, which passes this test and requests
  // nothing; a take that was not found gives no list and is reported here.
  if (!project || !medias) {
    ::ostrel::log::error(kTarget, "Unable to start recovery process, no active target found");
    co_return;
  }
  for (const auto& media : *medias) {
    recovery::RecoveryActorRequest request{recovery::RecoverMedia{*project, media}};
    auto sent = co_await recovery.requests.send(std::move(request));
    // One failed request does not keep the other media from being recovered.
    if (!sent) ::ostrel::log::error(kTarget, "Failed to start recovery for media {}: {}", media, sent.error().message);
  }
}

asio::awaitable<void> request_stop_after_crash(runtime::CommandSender commands) {
  auto stop = stop_recording_command();
  if (auto sent = co_await send_command(commands, std::move(stop)); !sent) {
    ::ostrel::log::error(kTarget, "Failed to send stop recording command: {}", sent.error().message);
  }
}

// Applies one capture event to the recorder. Errors and crashes count only while the store shows a
// take recording or paused. Event kinds without a branch are accepted and ignored.
asio::awaitable<Result> handle_local_capture_event(Actor& a, lc::LocalCaptureActorEvent event) {
  if (auto* e = std::get_if<lc::event::StatusUpdate>(&event.value)) {
    using S = lc::LocalCaptureStatus;
    const bool busy = std::holds_alternative<S::Recording>(e->status.value) ||
                      std::holds_alternative<S::Paused>(e->status.value);
    // After a crash, a late Recording or Paused report is dropped. With a sequence of crash,
    // Recording, Ready, the Recording is ignored, and the Ready clears the flag and is passed on.
    if (a.capture_lost && busy) co_return Result{};
    // A new session reports itself starting or ready: it is a live capture again.
    a.capture_lost = false;
    auto c = plain(store::CommandKind(cmd::RecorderStatusUpdate{recorder_status_of(e->status)}));
    co_return co_await send_command(a.commands, std::move(c));
  }
  if (auto* e = std::get_if<lc::event::MediaUpdates>(&event.value)) co_return co_await apply_media_updates(a, *e);
  if (auto* e = std::get_if<lc::event::WarningPacket>(&event.value)) {
    ::ostrel::log::warn(kTarget, "Received warning packet: {} for source {}", e->warning.debug(),
                        e->source ? "Some(\"" + *e->source + "\")" : std::string("None"));
    co_return Result{};
  }
  if (auto* e = std::get_if<lc::event::ErrorPacket>(&event.value)) {
    bool under_way = false;
    {
      auto guard = co_await a.store->store->read();
      under_way = take_under_way(guard->root.recorder.status);
    }
    // Capture may send many error packets for one fault; only the first of a take is logged and
    // shown to the user.
    if (!under_way || a.error_reported) co_return Result{};
    const std::string error = e->error ? e->error->debug() : std::string("Unknown");
    ::ostrel::log::error(kTarget, "Recording error occurred (source: {}): {}",
                         e->source ? "Some(\"" + *e->source + "\")" : std::string("None"), error);
    // Set before the dialog is spawned, so an error packet handled while it is still open does not
    // open another.
    a.error_reported = true;
    analytics::analytics_capture("recording.local_capture.error", {{"error", error}});
    async::spawn_detached(a.executor, confirm_stop_after_capture_error(e->source, a.store, a.dialog, a.commands));
    co_return Result{};
  }
  if (std::holds_alternative<lc::event::ServiceCrashed>(event.value)) {
    // Filled while the store is locked and used after the lock is released, so these are copies
    // and not references into the store.
    std::optional<std::string> project;
    std::optional<std::vector<std::string>> medias;
    {
      auto guard = co_await a.store->store->read();
      const auto& recorder = guard->root.recorder;
      // Without a take there is no data to recover, so the recorder status and the capture_lost
      // flag stay untouched.
      if (!take_under_way(recorder.status)) co_return Result{};
      ::ostrel::log::error(kTarget,
                           "Local capture service crashed while recording is in progress, stopping recording and "
                           "attempting recovery");
      analytics::analytics_capture("recording.local_capture.crashed");
      if (recorder.active_target) {
        project = recorder.active_target->project_id;
        const store::Project* p = store::root_get_project(guard->root, *project);
        if (p && recorder.active_take) {
          auto scene = p->scenes.find(recorder.active_target->scene_id);
          if (scene != p->scenes.end()) {
            auto take = scene->second.takes.find(*recorder.active_take);
            if (take != scene->second.takes.end()) {
              // Creates the list before any clip is added, so that a take that was found but has
              // no clips differs from one that was not found.
              medias.emplace();
              for (const auto& [id, clip] : take->second.clips) medias->push_back(clip.media);
            }
          }
        }
      }
    }
    // The dead child never reports the end of the take: the recorder is put back to initializing
    // (waiting for a new capture session), so that the stop below finds it at rest and closes
    // it, and closing the recorder is no longer taken for the interruption of a take.
    a.capture_lost = true;
    auto resting = plain(store::CommandKind(cmd::RecorderStatusUpdate{store::RecorderStatus::Initializing{}}));
    // A failure is logged and not returned, because recovery and the stop must still be requested.
    if (auto sent = co_await send_command(a.commands, std::move(resting)); !sent) {
      ::ostrel::log::error(kTarget, "Failed to send recorder status update: {}", sent.error().message);
    }
    async::spawn_detached(a.executor, request_recovery_for_take(std::move(project), std::move(medias), a.recovery));
    // Spawned after the status update has been sent, so the stop follows it in the command queue.
    // Recovery and stop run separately and neither waits for the other.
    async::spawn_detached(a.executor, request_stop_after_crash(a.commands));
    co_return Result{};
  }
  co_return Result{};
}

// Serves until the request channel closes. A failed request or event is logged and the loop goes
// on, so one failure does not end the actor.
asio::awaitable<void> run_recording_actor(Actor a, async::Receiver<RecordingActorRequest> requests,
                                          std::optional<async::BroadcastReceiver<lc::LocalCaptureActorEvent>> events) {
  for (;;) {
    // A closed or absent event stream is not waited on again: only requests are served then.
    if (!events) {
      auto request = co_await requests.recv();
      if (!request) break;
      if (auto r = co_await handle_recording_request(a, std::move(*request)); !r) {
        ::ostrel::log::error(kTarget, "Failed to handle Recording actor request: {}", r.error().message);
      }
      continue;
    }
    // Index 0 is a request and index 1 an event, in the order of the arguments. Picking at random
    // when both are ready keeps a busy event stream from starving the requests.
    auto next = co_await async::select_random(requests, *events);
    if (next.index() == 0) {
      auto& request = std::get<0>(next);
      if (!request) break;
      if (auto r = co_await handle_recording_request(a, std::move(*request)); !r) {
        ::ostrel::log::error(kTarget, "Failed to handle Recording actor request: {}", r.error().message);
      }
      continue;
    }
    auto& event = std::get<1>(next);
    if (!event) {
      // Lagging means that packets were lost but the stream is still open, so it is kept. Any
      // other error is taken as closed and drops the stream, which leaves the branch for requests
      // alone.
      if (event.error().is_lagged()) {
        ::ostrel::log::warn(kTarget, "Local capture actor packet channel lagged by {} packets", event.error().missed);
        continue;
      }
      ::ostrel::log::warn(kTarget, "Local capture actor packet channel closed");
      events.reset();
      continue;
    }
    if (auto r = co_await handle_local_capture_event(a, std::move(*event)); !r) {
      ::ostrel::log::error(kTarget, "Failed to handle local capture actor event: {}", r.error().message);
    }
  }
  ::ostrel::log::debug(kTarget, "Recording actor request channel closed");
}

// Common path of the handle's methods. Success means that the request was sent, not that it was
// carried out: errors from handling are logged in the loop and do not come back here.
template <class R>
asio::awaitable<Result> queue(const RecordingActorHandle& h, R r) {
  RecordingActorRequest request{std::move(r)};
  co_return co_await h.requests.send(std::move(request));
}

}  // namespace

RecordingActorHandle spawn_recording_actor(asio::any_io_executor executor, runtime::CommandSender command_sender,
                                           local_capture::LocalCaptureActorHandle local_capture,
                                           dialog::DialogActorHandle dialog, runtime::StoreManagerHandle store_manager,
                                           recovery::RecoveryActorHandle recovery,
                                           sound_effect::SoundEffectActorHandle sound_effect,
                                           RecordingActorOptions options) {
  auto [sender, receiver] = async::Channel<RecordingActorRequest>(kRequestCapacity);
  // Must come before the next statement, which moves local_capture into the actor.
  auto events = local_capture.subscribe();
  Actor actor{std::move(command_sender), std::move(local_capture), std::move(dialog), std::move(store_manager),
              std::move(recovery), std::move(sound_effect), std::move(options), executor};
  // The coroutine owns the actor and both receiving ends; the returned handle holds just the
  // sender and can outlive this call.
  async::spawn_detached(executor, run_recording_actor(std::move(actor), std::move(receiver), std::move(events)));
  return RecordingActorHandle{RequestSender<RecordingActorRequest>(kActorName, std::move(sender))};
}

asio::awaitable<Result> RecordingActorHandle::prepare_sources(std::vector<store::SourceSpec> sources) const {
  request::PrepareSources r{std::move(sources)};
  co_return co_await queue(*this, std::move(r));
}
asio::awaitable<Result> RecordingActorHandle::start_countdown() const { co_return co_await queue(*this, request::StartCountdown{}); }
asio::awaitable<Result> RecordingActorHandle::skip_countdown() const { co_return co_await queue(*this, request::SkipCountdown{}); }
asio::awaitable<Result> RecordingActorHandle::cancel_countdown() const {
  co_return co_await queue(*this, request::CancelCountdown{});
}
// The arguments are moved along from here through the queue to local capture's own StartRecording,
// where handle_recording_request moves them on once more.
asio::awaitable<Result> RecordingActorHandle::start_recording(std::vector<store::SourceSpec> sources,
                                                              local_capture::LocalCaptureRecordingOptions options,
                                                              local_capture::LocalCaptureRecordingContext context) const {
  request::StartRecording r{std::move(sources), std::move(options), std::move(context)};
  co_return co_await queue(*this, std::move(r));
}
asio::awaitable<Result> RecordingActorHandle::stop_recording() const { co_return co_await queue(*this, request::StopRecording{}); }
asio::awaitable<Result> RecordingActorHandle::pause_recording() const { co_return co_await queue(*this, request::PauseRecording{}); }
asio::awaitable<Result> RecordingActorHandle::resume_recording() const {
  co_return co_await queue(*this, request::ResumeRecording{});
}

}  // namespace ostrel::app::actors::recording
