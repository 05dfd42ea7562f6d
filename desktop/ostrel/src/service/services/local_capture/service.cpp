/*
 * Runs local capture as one coroutine: start-up matches the requested sources against the
 * machine's listing and opens the permitted ones through a capture manager, then a select loop
 * turns packets, events, timer ticks and main-thread messages into outgoing messages. Packets feed
 * the audio meter, the previews, the frame cache and, during a take, the recording session. Start,
 * stop and window refresh pass through a request queue that the same loop reads; pause and resume
 * act directly. The handler's state belongs to this coroutine, and detached helpers work on
 * channels and the IPC client. On a normal end, a running take is finalized before the manager
 * stops.
 */
#include "service/services/local_capture/service.hpp"

#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/log/log.hpp"
#include "process/screen_overlay/screen_overlay.hpp"
#include "service/services/local_capture/level_meter.hpp"
#include "service/services/local_capture/record/session.hpp"
#include "service/services/local_capture/sync_adjustment.hpp"
#include "service/types/select.hpp"

namespace ostrel::service::local_capture {

namespace {

constexpr std::string_view kLocalCaptureTarget = "ostrel::service::services::local_capture";
using Message = LocalCaptureServiceMessage;
using Resolved = std::pair<capture::SharedSource, std::optional<LocalCaptureSourceConfiguration>>;
using process::screen_overlay::ScreenOverlaySlot;

// Whatever is not a camera, microphone or system sound counts as a screen, windows included. Such
// sources are spared the silence check and have their latest frame cached.
bool is_screen(capture::NativeSourceKind kind) {
  return kind != capture::NativeSourceKind::Camera && kind != capture::NativeSourceKind::Microphone &&
         kind != capture::NativeSourceKind::SystemSound;
}

// `requested_at` is set once, when the main thread's message is read, and travels with the request
// through each retry. The retry limit therefore runs from the first attempt, not from the latest
// one.
struct StartRequest {
  std::vector<std::string> sources;
  LocalCaptureRecordingOptions options;
  async::TimePoint requested_at;
};
struct StopRequest {};
// Comes from two places: a window event that shows a changed size, and the end of a take for
// refreshes that were put off while it ran.
struct RefreshWindowBounds {
  std::string source;
};
using Request = std::variant<StartRequest, StopRequest, RefreshWindowBounds>;

struct WindowSize {
  int32_t width = 0, height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};

std::string status_debug(const LocalCaptureStatus& status) {
  if (auto* r = status.get_if<LocalCaptureStatus::Recording>()) return fmt::format("Recording {{ time: {} }}", r->time);
  if (auto* p = status.get_if<LocalCaptureStatus::Paused>()) return fmt::format("Paused {{ time: {} }}", p->time);
  return status.is<LocalCaptureStatus::Ready>() ? "Ready" : "Initializing";
}

// `Other` leaves the switch and keeps the error's display text, while the named kinds keep at most
// their code. With no default label, a compiler can warn when a new kind is not handled here.
LocalCaptureError translate(const capture::CaptureBackendError& error) {
  using K = capture::CaptureBackendError::Kind;
  switch (error.kind) {
    case K::Disconnected: return LocalCaptureError::Disconnected{};
    case K::SckTimeout: return LocalCaptureError::MacSCKTimeout{};
    case K::SckStreamError: return LocalCaptureError::MacSCKStreamError{error.code};
    case K::AvSessionRuntimeError: return LocalCaptureError::MacAVSessionRuntimeError{error.code};
    case K::AvSessionInterrupted: return LocalCaptureError::MacAVSessionInterrupted{error.code};
    case K::Other: break;
  }
  return LocalCaptureError::Other{error.display()};
}

// Runs detached from its caller, so it takes the clock, the sender and the request by value:
// references into the caller's frame could dangle during the sleep. A failed send is only logged,
// since nobody awaits the result.
asio::awaitable<void> requeue_after(async::Clock clock, std::chrono::milliseconds delay, async::Sender<Request> sender,
                                    Request request) {
  co_await async::sleep_for(clock, delay);
  if (auto sent = co_await sender.send(std::move(request)); !sent) {
    log::error(kLocalCaptureTarget, "Failed to retry the start recording request: {}", sent.error().text());
  }
}

// The shared pointer keeps the client alive for as long as this detached send is under way, even
// if the handler has gone by then.
asio::awaitable<void> send_later(std::shared_ptr<ipc::IpcClient> client, Message message) {
  if (auto sent = co_await service_send_local_capture(*client, std::move(message)); !sent) {
    log::error(kLocalCaptureTarget, "Failed to send media updates to main thread: {}", sent.error().text());
  }
}

// Holds the whole state of one service run. Its methods report trouble in two ways: an error
// result ends the loop and with it the service, while a problem that concerns one take or one
// message is logged and answered with an empty success. Keep that distinction when adding a path,
// because the callers pass errors straight up.
class Handler {
 public:
  Handler(LocalCaptureArgs args, ServiceContext<LocalCaptureMainMessage> context, LocalCaptureEnvironment environment)
      : args_(std::move(args)),
        context_(std::move(context)),
        env_(std::move(environment)),
        requests_(kRequestQueueCapacity),
        media_updates_(kMediaUpdatesCapacity) {}

  asio::awaitable<ServiceResult> run();

 private:
  using Result = ServiceResult;
  asio::awaitable<Result> start_up();
  asio::awaitable<bool> ended_before_capture(std::string_view step);
  asio::awaitable<Result> loop();

  // There are three outcomes: an error is passed on and ends the service, a message that was not
  // accepted is dropped, and a sent one returns empty success. The drop is logged only if the
  // caller gave a text; previews and source timeouts give none, so they vanish quietly.
  Result try_send(Message message, std::string_view full_log = {}) {
    auto sent = service_try_send_local_capture(*context_.outgoing, std::move(message));
    if (!sent) return std::unexpected(std::move(sent.error()));
    if (!*sent && !full_log.empty()) log::error(kLocalCaptureTarget, "{}", full_log);
    return {};
  }

  Result report_status();
  Result queue_request(Request request, std::string_view what);
  asio::awaitable<Result> handle_main_message(LocalCaptureMainMessage message);
  asio::awaitable<Result> handle_request(Request request);
  asio::awaitable<Result> start_recording(StartRequest request);
  asio::awaitable<Result> stop_recording();
  asio::awaitable<Result> refresh_window_bounds(const std::string& source);
  Result forward_media_update(MediaUpdate update);
  Result forward_capture_error(const capture::CaptureErrorPacket& packet);
  Result handle_capture_packet(const capture::CapturePacket& packet);
  Result handle_capture_event(const capture::CaptureEvent& event);
  Result check_source_timeouts();
  void log_queue_sizes();

  LocalCaptureArgs args_;
  ServiceContext<LocalCaptureMainMessage> context_;
  LocalCaptureEnvironment env_;
  // Sources found in the listing, including those without permission. The capture options are
  // built from the permitted ones alone, but the timeout check walks this list so that it can also
  // report the others.
  std::vector<Resolved> resolved_;
  // Requested sources that the machine does not have: reported once at start-up, then left out of
  // readiness and of the takes, so that the sources that do exist still record.
  std::set<std::string> not_found_;
  std::set<std::string> unauthorized_;
  // Ids whose missing permission has already led to a timeout error, kept so that the check, which
  // runs on each one-second tick, does not repeat it.
  std::set<std::string> unauthorized_reported_;
  SyncAdjustments sync_;
  // Has a slot only for screen and window sources that are captured without the legacy method, and
  // only when the overlay was asked for. Users of the map must therefore accept a missing entry.
  std::unordered_map<std::string, ScreenOverlaySlot> overlays_;
  // Empty until the start-up has spawned the meter; the loop and the recording methods use it
  // without a check, so they may run only after a complete start-up.
  std::optional<AudioMeter> meter_;
  // The loop's receivers of the capture threads' packets. Declared before the manager, so that
  // they outlive it: a back-end thread still delivering when the loop ends finds a receiver, and
  // a normal end is not reported as a failed capture.
  struct Subscriptions {
    capture::ErrorReceiver errors;
    capture::PacketReceiver audio;
    capture::PacketReceiver camera;
    capture::PacketReceiver screen;
    capture::EventReceiver events;
  };
  std::optional<Subscriptions> subscriptions_;
  std::unique_ptr<capture::CaptureManager> manager_;
  // Null when no take is running. Most methods use this as their test for an active recording, so
  // it must be set only once a session has really started.
  std::unique_ptr<RecordingSession> session_;
  std::optional<async::TimePoint> last_status_log_;
  std::set<std::string> ready_;
  std::unordered_map<std::string, async::TimePoint> last_packet_;
  // The latest adjusted frame of each screen source with its arrival time. It is filled whether or
  // not a take runs, and is handed to the session at its start, at its end and when still frames
  // are repeated.
  CachedFrames cached_;
  std::unordered_map<std::string, WindowSize> window_sizes_;
  // The sizes known when the current take began, the baseline for deciding whether a window has
  // grown during it. Empty between takes.
  std::unordered_map<std::string, WindowSize> window_sizes_at_start_;
  uint64_t lagged_ = 0;
  uint64_t total_ = 0;
  bool all_ready_ = false;
  async::Channel<Request> requests_;
  async::Channel<MediaUpdate> media_updates_;
  async::TimePoint capture_start_{};
  std::unordered_map<std::string, async::TimePoint> last_preview_;
  // Sources whose window changed during a take. An id stays here until a refresh succeeds, so a
  // failed refresh is tried again after the next take.
  std::set<std::string> scheduled_refreshes_;
  // Kept for `forward_media_update`, which is no coroutine and so cannot ask for its own executor.
  asio::any_io_executor executor_;
};

// True when the owner has already asked the service to end (Exit cancels the token): the
// start-up stops before `step`. The owner may end a session right after it started it, while
// this child was still starting; opening every source then only to close it again would hold
// that end back by the sources' whole start and stop. A yield first lets an Exit that has
// already arrived be read: the start-up's own steps block the runtime thread while they run.
asio::awaitable<bool> Handler::ended_before_capture(std::string_view step) {
  // Posting to the executor puts this coroutine behind the work already queued there, which lets
  // the token be cancelled before it is read on the next line.
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (!context_.cancellation.is_cancelled()) co_return false;
  log::info(kLocalCaptureTarget, "Local capture handler asked to end before {}, no source was opened", step);
  co_return true;
}

// Success has two meanings here: the handler is complete, or the owner asked to end early. In the
// second case `manager_` is still null, and `run` tells them apart by that.
asio::awaitable<ServiceResult> Handler::start_up() {
  if (co_await ended_before_capture("listing the sources")) co_return ServiceResult{};
  std::string requested;
  for (const auto& s : args_.sources) requested += (requested.empty() ? "\"" : ", \"") + s.source + "\"";
  log::info(kLocalCaptureTarget, "Initializing local capture handler for sources: [{}]", requested);
  if (!env_.sources) co_return std::unexpected(app::ContextError::of("Source listing is not available"));
  auto listed = env_.sources();
  if (!listed) co_return std::unexpected(app::ContextError{listed.error().message, listed.error().causes});
  for (const auto& request : args_.sources) {
    auto found = std::find_if(listed->begin(), listed->end(),
                              [&](const capture::NativeSourceEntry& e) { return e.source && e.source->id() == request.source; });
    // A missing source does not stop the start-up. The error goes out with an awaited send rather
    // than a try, and the id is remembered so that readiness and later takes can pass over it.
    if (found == listed->end()) {
      log::error(kLocalCaptureTarget, "Source not found: \"{}\"", request.source);
      Message message{Message::ErrorPacket{request.source, LocalCaptureError::SourceNotFound{}}};
      if (auto sent = co_await service_send_local_capture(*context_.outgoing, std::move(message)); !sent) co_return sent;
      not_found_.insert(request.source);
      continue;
    }
    resolved_.emplace_back(found->source, request.configuration);
  }
  // The callback is optional, unlike the source listing: without it, a default-constructed value
  // decides.
  const CapturePermissions permissions = env_.permissions ? env_.permissions() : CapturePermissions{};
  std::vector<Resolved> authorised;
  for (const auto& [source, configuration] : resolved_) {
    const auto kind = source->kind();
    // System sound is the one kind that is let through without a permission; windows share the
    // screen permission.
    const bool granted = kind == capture::NativeSourceKind::Camera       ? permissions.camera
                         : kind == capture::NativeSourceKind::Microphone  ? permissions.microphone
                         : kind == capture::NativeSourceKind::SystemSound ? true
                                                                           : permissions.screen_capture;
    if (!granted) {
      log::warn(kLocalCaptureTarget, "Source not authorized, skipping it: \"{}\"", source->id());
      unauthorized_.insert(source->id());
      continue;
    }
    register_source_adjustment(sync_, args_, source->id(), source->transport() == capture::SourceTransport::Bluetooth);
    authorised.emplace_back(source, configuration);
  }
  // Asked again because the listing may have taken a while, and this is the last point before the
  // meter and the capture back end are created.
  if (co_await ended_before_capture("opening the sources")) co_return ServiceResult{};
  const bool sidekick = scope::execution_scope() == scope::ExecutionScope::Sidekick;
  auto options = local_capture_options(args_, authorised, sidekick);
  // The slots must be set up before `options` is moved into the manager below, since they depend
  // on each screen's `legacy_capture` flag.
  if (args_.show_screen_capture_overlay) {
    for (const auto& screen : options.screens) {
      if (screen.legacy_capture) {
        log::info(kLocalCaptureTarget, "Skipping screen overlay as legacy macOS capture is enabled");
        continue;
      }
      overlays_[screen.source->id()] = ScreenOverlaySlot{};
    }
  }
  // The meter keeps real time on its own thread, whatever clock the loop runs on.
  auto meter = AudioMeter::spawn(context_.outgoing);
  if (!meter) co_return std::unexpected(meter.error().context("Failed to create audio meter"));
  meter_.emplace(std::move(*meter));
  auto manager = env_.create_manager(std::move(options));
  if (!manager) co_return std::unexpected(app::ContextError{manager.error().message, manager.error().causes});
  manager_ = std::move(*manager);
  // Sent after the manager exists, so the main thread does not get an adjustment list for a
  // start-up that failed at that step.
  Message adjustments{Message::SyncAdjustmentUpdated{sync_.list()}};
  if (auto sent = co_await service_send_local_capture(*context_.outgoing, std::move(adjustments)); !sent) co_return sent;
  co_return ServiceResult{};
}

// Never waits: a full request queue drops the request (logged), a closed one is an error.
ServiceResult Handler::queue_request(Request request, std::string_view what) {
  auto sent = requests_.sender.try_send(std::move(request));
  if (sent) return {};
  if (sent.error().is_full()) {
    log::error(kLocalCaptureTarget, "Local capture request channel is full, skipping {} recording request", what);
    return {};
  }
  return std::unexpected(app::ContextError::of("Local capture request channel closed"));
}

ServiceResult Handler::report_status() {
  LocalCaptureStatus status;
  // A session outranks readiness: while one exists, the status is Paused or Recording. Without
  // one, `all_ready_` decides between Ready and Initializing.
  if (!session_) {
    status = all_ready_ ? LocalCaptureStatus(LocalCaptureStatus::Ready{}) : LocalCaptureStatus(LocalCaptureStatus::Initializing{});
  } else if (session_->paused()) {
    status = LocalCaptureStatus::Paused{session_->recorded_secs()};
  } else {
    status = LocalCaptureStatus::Recording{session_->recorded_secs()};
  }
  auto sent = service_try_send_local_capture(*context_.outgoing, Message{Message::StatusUpdate{status}});
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) log::warn(kLocalCaptureTarget, "Failed to send local capture status update to main thread");
  const auto now = env_.clock.now();
  // The message goes out on each call, but the log line needs more than 3 s since the last one.
  // With calls at 0, 1, 2, 3 and 4 s, only those at 0 and 4 are logged.
  if (last_status_log_ && now - *last_status_log_ <= std::chrono::seconds(3)) return {};
  // Before the first packet both counters are zero, and the share is given as 0 instead of
  // dividing zero by zero.
  const double share = total_ == 0 ? 0.0 : double(lagged_) / double(total_) * 100.0;
  log::info(kLocalCaptureTarget, "Local capture status: {}, lagged packets: {:.2f}% (lagged: {}, total: {})",
            status_debug(status), share, lagged_, total_);
  last_status_log_ = now;
  return {};
}

// Start and stop are only queued here and run when the loop takes them from the request queue, one
// after the other. Pause and resume change the session at once. Their closing status goes out even
// when there was no session to change.
asio::awaitable<ServiceResult> Handler::handle_main_message(LocalCaptureMainMessage message) {
  if (auto* start = message.get_if<LocalCaptureMainMessage::StartRecording>()) {
    co_return queue_request(
        Request{StartRequest{std::move(start->value.first), std::move(start->value.second), env_.clock.now()}}, "start");
  }
  if (message.is<LocalCaptureMainMessage::StopRecording>()) co_return queue_request(Request{StopRequest{}}, "stop");
  if (message.is<LocalCaptureMainMessage::PauseRecording>()) {
    if (!session_) {
      log::warn(kLocalCaptureTarget, "Requested to pause recording, but no recording session is active");
    } else {
      session_->pause();
    }
  } else {
    // Reached by whatever is not a start, stop or pause. A new message type needs its own branch
    // above, or it would resume the recording.
    if (!session_) {
      log::warn(kLocalCaptureTarget, "Requested to resume recording, but no recording session is active");
    } else {
      session_->resume();
    }
  }
  co_return report_status();
}

asio::awaitable<ServiceResult> Handler::handle_request(Request request) {
  if (auto* start = std::get_if<StartRequest>(&request)) co_return co_await start_recording(std::move(*start));
  if (std::holds_alternative<StopRequest>(request)) co_return co_await stop_recording();
  co_return co_await refresh_window_bounds(std::get<RefreshWindowBounds>(request).source);
}

// A take that cannot start is logged and leaves the service running. Only a failure to send to the
// main thread, while closing an earlier take or reporting the status, comes back as an error.
asio::awaitable<ServiceResult> Handler::start_recording(StartRequest request) {
  if (!all_ready_) {
    if (env_.clock.now() - request.requested_at < kStartRetryLimit) {
      log::warn(kLocalCaptureTarget, "Cannot start recording session, status is not ready. Trying to delay it...");
      // Retried by a timer of its own: the loop goes on serving the samples that make the
      // sources ready meanwhile.
      auto executor = co_await asio::this_coro::executor;
      // The request is moved whole, with its original `requested_at`, so repeated retries still
      // reach the limit above. The sender is copied into the helper, which then does not depend on
      // this frame.
      async::spawn_detached(executor, requeue_after(env_.clock, kStartRetryDelay, requests_.sender, Request{std::move(request)}));
    } else {
      log::error(kLocalCaptureTarget, "Cannot start recording session, status is not ready. Timeout reached");
    }
    co_return ServiceResult{};
  }
  log::info(kLocalCaptureTarget, "Starting recording session");
  std::vector<capture::SharedSource> sources;
  std::optional<std::string> left_out;
  // Sorts the wanted ids into three cases: found ones join the take, ones reported missing at
  // start-up are skipped, and an id unknown to the start-up abandons the take. This runs before
  // the old session is touched, so a refused request leaves a running take as it was.
  for (const auto& id : request.sources) {
    auto found = std::find_if(resolved_.begin(), resolved_.end(), [&](const Resolved& r) { return r.first->id() == id; });
    if (found == resolved_.end() && not_found_.count(id)) {
      // Already reported as not found: the take goes on with the sources that exist.
      log::warn(kLocalCaptureTarget, "Recording without source {}, it was not found", id);
      if (!left_out) left_out = id;
      continue;
    }
    if (found == resolved_.end()) {
      log::error(kLocalCaptureTarget,
                 "Failed to start recording session, unable to find recording sources: Source not found: {}", id);
      co_return ServiceResult{};
    }
    sources.push_back(found->first);
  }
  // With each wanted source missing, there is nothing to record and the start is refused. If one
  // of two sources is missing, `sources` holds the other and the take goes on.
  if (sources.empty() && left_out) {
    log::error(kLocalCaptureTarget,
               "Failed to start recording session, unable to find recording sources: Source not found: {}", *left_out);
    co_return ServiceResult{};
  }
  for (const auto& source : sources) {
    if (source->kind() != capture::NativeSourceKind::Window) continue;
    auto slot = overlays_.find(source->id());
    // Windows under legacy capture, or with the overlay turned off, have no slot and get no tip. A
    // tip that fails to show is logged and does not hold up the take.
    if (slot == overlays_.end()) continue;
    process::screen_overlay::ScreenOverlayProcessRequest tip{process::screen_overlay::ScreenOverlayProcessRequest::Type::ShowTip,
                                                             "Avoid resizing the window while recording."};
    if (auto shown = process::screen_overlay::send_overlay_request(slot->second, std::move(tip)); !shown) {
      log::error(kLocalCaptureTarget, "Failed to show tip on screen overlay: {}", shown.error());
    }
  }
  if (session_) {
    // The running take is finished and reported before the next one replaces it.
    log::warn(kLocalCaptureTarget, "A recording session is already active, finalizing it before starting the next one");
    if (auto stopped = co_await stop_recording(); !stopped) co_return stopped;
  }
  // The take's audio statistics cover this take only.
  co_await meter_->restart_statistics();
  auto executor = co_await asio::this_coro::executor;
  // Gives the session the sender of `media_updates_`. What it sends there comes back through the
  // loop into `forward_media_update`, which adds the recording context.
  RecordingSession::Start start{std::move(request.options), std::move(sources), media_updates_.sender, env_.clock,
                                executor, env_.encoders};
  auto session = co_await RecordingSession::start(std::move(start), cached_);
  if (!session) {
    log::error(kLocalCaptureTarget, "Failed to start recording session: {}", session.error().text());
    co_return ServiceResult{};
  }
  // Set only after a successful start; on failure the handler stays without a session, because the
  // earlier one was already finalized above.
  session_ = std::move(*session);
  // Copied at the start of the take, so later size events change `window_sizes_` and leave this
  // baseline alone.
  window_sizes_at_start_ = window_sizes_;
  co_return report_status();
}

// Also used when a new start replaces a running take and when the service ends during one. Without
// a session it still reports the status and requeues the delayed refreshes.
asio::awaitable<ServiceResult> Handler::stop_recording() {
  // Taking the session out first leaves `session_` null, so the status reported below is no longer
  // Recording or Paused, even if finalizing fails.
  auto session = std::move(session_);
  if (!session) {
    log::warn(kLocalCaptureTarget, "Requested to stop recording, but no recording session is active");
  } else {
    // Copied now because the session is destroyed before the message that needs its context is
    // built.
    const LocalCaptureRecordingContext context = session->context();
    // The statistics are fetched first since `finalize` takes them as input. They cover this take
    // alone because the meter was restarted when it began.
    auto stats = co_await meter_->stats();
    auto updates = co_await session->finalize(cached_, stats);
    session.reset();
    if (updates) {
      Message message{Message::MediaUpdates{context, std::move(*updates)}};
      if (auto sent = co_await service_send_local_capture(*context_.outgoing, std::move(message)); !sent) co_return sent;
    } else {
      log::error(kLocalCaptureTarget, "Failed to finalize recording session: {}", updates.error().text());
    }
  }
  if (auto status = report_status(); !status) co_return status;
  if (!scheduled_refreshes_.empty()) {
    std::string ids;
    for (const auto& id : scheduled_refreshes_) ids += (ids.empty() ? "\"" : ", \"") + id + "\"";
    log::info(kLocalCaptureTarget, "Detected scheduled refresh window bounds for sources: {{{}}}", ids);
    // The ids are not erased here; a successful refresh does that. When a new start called this
    // method, its session is already in place by the time the loop reads these requests, so they
    // are put off once more.
    for (const auto& id : scheduled_refreshes_) {
      Request refresh{RefreshWindowBounds{id}};
      if (auto sent = co_await requests_.sender.send(std::move(refresh)); !sent) {
        co_return std::unexpected(app::ContextError::of(std::string(sent.error().text())));
      }
    }
  }
  window_sizes_at_start_.clear();
  co_return ServiceResult{};
}

// Between takes this refreshes the frame sizes at once. During a take the sizes are left alone:
// the source is put on the schedule and, if the window has grown, the user is warned.
asio::awaitable<ServiceResult> Handler::refresh_window_bounds(const std::string& source) {
  log::info(kLocalCaptureTarget, "Received request to refresh window bounds for source {}", source);
  if (session_) {
    log::warn(kLocalCaptureTarget, "Cannot refresh window bounds, a recording session is active");
    // Scheduled before the sizes are compared, so a window that merely shrank is also refreshed
    // after the take.
    scheduled_refreshes_.insert(source);
    auto start = window_sizes_at_start_.find(source);
    auto current = window_sizes_.find(source);
    // The return without a warning needs both sizes to be known and neither side to have grown.
    // From 800x600, 790x600 passes quietly, while 700x610 warns because of its height.
    if (start != window_sizes_at_start_.end() && current != window_sizes_.end() &&
        current->second.width <= start->second.width && current->second.height <= start->second.height) {
      co_return ServiceResult{};
    }
    log::warn(kLocalCaptureTarget, "Window resized (size incresed) while recording, quality may be affected.");
    Message warning{Message::WarningPacket{source, LocalCaptureWarning::WindowSizeChangedWhileRecording{}}};
    // A warning that cannot be sent is logged and not returned, so it does not end the service or
    // the take.
    if (auto sent = try_send_local_capture_message(*context_.outgoing, std::move(warning)); !sent) {
      log::error(kLocalCaptureTarget, "Failed to send warning packet to main thread: {}", sent.error().text());
    }
    if (auto slot = overlays_.find(source); slot != overlays_.end()) {
      if (auto shown = process::screen_overlay::show_overlay_warning(slot->second,
                                                                     "Window resized while recording, quality may be affected.");
          !shown) {
        log::error(kLocalCaptureTarget, "Failed to show warning on screen overlay: {}", shown.error());
      }
    }
    co_return ServiceResult{};
  }
  // Names no source: the call concerns the manager's frame sizes as a whole. If it fails, the
  // method returns before the erase and a scheduled id stays scheduled.
  if (auto refreshed = manager_->refresh_frame_sizes(); !refreshed) {
    log::error(kLocalCaptureTarget, "Failed to refresh window bounds: {}", refreshed.error().message);
    co_return ServiceResult{};
  }
  // `source` refers to the request held by `handle_request`, not to the element of the set, so it
  // can still be read after this erase.
  scheduled_refreshes_.erase(source);
  // Goes out after each successful refresh, whether or not a warning came before it, so a receiver
  // must accept a resolution without a matching warning.
  Message resolved{Message::WarningResolvedPacket{source, LocalCaptureWarning::WindowSizeChangedWhileRecording{}}};
  if (auto sent = try_send_local_capture_message(*context_.outgoing, std::move(resolved)); !sent) {
    log::error(kLocalCaptureTarget, "Failed to send warning resolved packet to main thread: {}", sent.error().text());
  }
  co_return ServiceResult{};
}

ServiceResult Handler::forward_media_update(MediaUpdate update) {
  if (!session_) {
    log::warn(kLocalCaptureTarget, "Media updates received, but no recording session is active");
    return {};
  }
  Message message{Message::MediaUpdates{session_->context(), {std::move(update)}}};
  // The message is passed without a move because it is needed again if it is not accepted. Unlike
  // a preview, recorded media are not dropped then: a detached helper sends them while the loop
  // goes on.
  auto sent = service_try_send_local_capture(*context_.outgoing, message);
  if (!sent) return std::unexpected(std::move(sent.error()));
  if (!*sent) {
    log::error(kLocalCaptureTarget,
               "Failed to send media updates to main thread, trying to reschedule it asynchronously");
    async::spawn_detached(executor_, send_later(context_.outgoing, std::move(message)));
  }
  return {};
}

ServiceResult Handler::forward_capture_error(const capture::CaptureErrorPacket& packet) {
  if (!packet.error) return {};
  std::optional<std::string> source;
  // The source is optional: an error that belongs to no single source is forwarded without an id.
  if (packet.source) source = packet.source->id();
  return try_send(Message{Message::ErrorPacket{source, translate(*packet.error)}},
                  "Failed to send local capture error packet to main thread");
}

// Handles audio and video packets alike, in a fixed order: readiness first, then the arrival time,
// then the sample itself. Because the session test comes last, previews, metering and caching also
// work between takes.
ServiceResult Handler::handle_capture_packet(const capture::CapturePacket& packet) {
  if (!packet.source) return {};
  const std::string id = packet.source->id();
  if (!all_ready_) {
    // `insert` reports true only for a new id, so the ready message is tried once for each source.
    if (ready_.insert(id).second) {
      if (auto sent = try_send(Message{Message::SourceReady{id}}, "Failed to send source ready message to main thread");
          !sent) {
        return sent;
      }
    }
    // A source that was not found can never deliver: readiness waits only for those that exist.
    const bool every = std::all_of(args_.sources.begin(), args_.sources.end(), [&](const LocalCaptureSourceSpecRequest& r) {
      // A source that lacks permission is not excused here, so it counts as still awaited.
      return ready_.count(r.source) > 0 || not_found_.count(r.source) > 0;
    });
    if (every) {
      log::info(kLocalCaptureTarget, "All sources are ready!");
      // Not set back afterwards: a source that falls silent later is reported by the timeout
      // check, and the status does not return to Initializing.
      all_ready_ = true;
      if (auto status = report_status(); !status) return status;
    }
  }
  const auto now = env_.clock.now();
  last_packet_[id] = now;
  if (auto* audio = std::get_if<std::shared_ptr<const sample::AudioSample>>(&packet.sample.value)) {
    // The adjustment comes before both uses, so the meter and the recording get the same sample.
    // The meter shares it, and the session then takes over the pointer.
    auto adjusted = sync_.adjust(id, *audio);
    meter_->push_sample(id, adjusted);
    if (session_) return session_->handle_audio_sample(id, std::move(adjusted));
    return {};
  }
  const auto& video = std::get<std::shared_ptr<const sample::VideoSample>>(packet.sample.value);
  auto adjusted = sync_.adjust(id, video);
  const auto kind = packet.source->kind();
  const auto interval = kind == capture::NativeSourceKind::Camera ? kCameraPreviewInterval : kScreenPreviewInterval;
  auto last = last_preview_.find(id);
  // The first frame of a source is shown at once. After that the elapsed time is cut to whole
  // milliseconds: with an interval of 100 ms, 99.9 ms counts as 99 and waits for the next frame.
  if (last == last_preview_.end() ||
      std::chrono::duration_cast<std::chrono::milliseconds>(now - last->second) >= interval) {
    // Noted before the send, so a dropped preview is not tried again until the interval has
    // passed, which spares a congested channel.
    last_preview_[id] = now;
    Message preview{Message::PreviewVideoPacket{id, sample::video_sample_data_to_packet(*adjusted)}};
    if (auto sent = try_send(std::move(preview)); !sent) return sent;
  }
  if (session_) {
    if (auto handled = session_->handle_video_sample(id, adjusted); !handled) return handled;
  }
  // The cache takes over the pointer here, so this must stay behind the preview and the session,
  // which still read it. Camera frames are not cached.
  if (is_screen(kind)) cached_[id] = CachedFrame{std::move(adjusted), now};
  return {};
}

// Cursor events matter only to a running take and are dropped without one. Window events are
// tracked at any time, so that a take starting later knows the current sizes.
ServiceResult Handler::handle_capture_event(const capture::CaptureEvent& event) {
  if (auto* cursor = std::get_if<capture::CursorEvent>(&event.value)) {
    if (session_) return session_->handle_cursor_event(*cursor);
    return {};
  }
  const auto& window = std::get<capture::WindowEvent>(event.value);
  if (!window.source) return {};
  const std::string id = window.source->id();
  using K = capture::WindowEventKind::Kind;
  const WindowSize size{window.kind.bounds.width, window.kind.bounds.height};
  if (window.kind.kind == K::Initialized) {
    window_sizes_[id] = size;
  } else if (window.kind.kind == K::Bounds) {
    auto old = window_sizes_.find(id);
    // Copied out before the next line overwrites the entry that `old` points to; otherwise the
    // comparison would see the new size twice.
    const std::optional<WindowSize> previous = old == window_sizes_.end() ? std::nullopt : std::optional(old->second);
    window_sizes_[id] = size;
    // Bounds for a window without a known size are only stored. A move that keeps width and height
    // is ignored too, since the comparison looks at nothing else.
    if (previous && *previous != size) {
      log::warn(kLocalCaptureTarget, "Window bounds changed for source {}, old size: ({}, {}), new size: ({}, {})", id,
                previous->width, previous->height, size.width, size.height);
      // Queued and not called directly, because this method cannot await the refresh, and so that
      // it takes its turn with starts and stops. A full queue drops the request.
      auto sent = requests_.sender.try_send(Request{RefreshWindowBounds{id}});
      if (!sent && sent.error().is_full())
        log::error(kLocalCaptureTarget, "Failed to send refresh window bounds request to main thread");
    }
  } else {
    log::warn(kLocalCaptureTarget, "Window closed for source {}", id);
  }
  return {};
}

ServiceResult Handler::check_source_timeouts() {
  const auto now = env_.clock.now();
  auto secs = [](async::Duration d) { return float(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) / 1e9f; };
  for (const auto& [source, configuration] : resolved_) {
    const auto kind = source->kind();
    // Screens and windows may stay silent without an error here; for them the loop repeats still
    // frames during a take.
    if (is_screen(kind)) continue;
    const std::string id = source->id();
    std::optional<LocalCaptureError> error;
    // A source that has delivered is measured from its last packet, one that has not from the
    // start of capture. The error is sent on each check while the silence lasts, except for
    // sources without permission.
    if (auto last = last_packet_.find(id); last != last_packet_.end()) {
      if (now - last->second > kReadySourceTimeout) {
        log::error(kLocalCaptureTarget, "ready source {} did not send any packet for {} seconds", id,
                   secs(now - last->second));
        error = LocalCaptureError::ReadySourcePacketTimeout{};
      }
    } else if (now - capture_start_ > kInitializationTimeout) {
      // A source left out for lack of permission can never deliver: it is reported once.
      if (unauthorized_.count(id) && !unauthorized_reported_.insert(id).second) continue;
      log::error(kLocalCaptureTarget, "initializing source {} did not send any packet for {} seconds", id,
                 secs(now - capture_start_));
      error = LocalCaptureError::InitializationSourceTimeout{};
    }
    if (!error) continue;
    if (auto sent = try_send(Message{Message::ErrorPacket{id, std::move(*error)}}); !sent) return sent;
  }
  return {};
}

// Returns success for an orderly end, such as cancellation or a closed channel, and an error when
// a step fails. `run` finalizes and stops only after success.
asio::awaitable<ServiceResult> Handler::loop() {
  auto errors_receiver = manager_->subscribe_errors();
  async::Interval second(env_.clock, std::chrono::seconds(1), async::MissedTicks::Delay);
  async::Interval three_seconds(env_.clock, std::chrono::seconds(3), async::MissedTicks::Delay);
  async::Interval still_frames(env_.clock, kStillFrameInterval, async::MissedTicks::Delay);
  // Taken before the back end starts, so the initialization timeout includes the time that `start`
  // itself needs.
  capture_start_ = env_.clock.now();
  // All subscriptions are made before `manager_->start()`, so that the first packets and errors
  // already have a receiver.
  subscriptions_.emplace(Subscriptions{std::move(errors_receiver), manager_->subscribe_audio_samples(),
                                       manager_->subscribe_camera_samples(), manager_->subscribe_screen_samples(),
                                       manager_->subscribe_events()});
  // These are references into `subscriptions_`, which must not be emplaced again or reset while
  // the loop runs.
  auto& errors = subscriptions_->errors;
  auto& audio = subscriptions_->audio;
  auto& camera = subscriptions_->camera;
  auto& screen = subscriptions_->screen;
  auto& events = subscriptions_->events;
  log::info(kLocalCaptureTarget, "Starting capture...");
  if (auto started = manager_->start(); !started) {
    co_return std::unexpected(app::ContextError{started.error().message, started.error().causes});
  }
  auto& cancellation = context_.cancellation;
  auto& messages = context_.messages;
  auto& updates = media_updates_.receiver;
  auto& requests = requests_.receiver;
  for (;;) {
    // The event's index follows the order of the arguments from `cancellation` as 0 to
    // `still_frames` as 11. The case numbers below rely on it, so an argument added in the middle
    // shifts those behind it.
    auto event = co_await select_local_capture_event(cancellation, messages, updates, requests, errors, audio, camera,
                                                     screen, events, second, three_seconds, still_frames);
    switch (event.index()) {
      case 0: log::debug(kLocalCaptureTarget, "Local capture handler cancelled"); co_return ServiceResult{};
      case 1: {
        auto& message = std::get<1>(event);
        if (!message) {
          log::warn(kLocalCaptureTarget, "Main thread closed");
          co_return ServiceResult{};
        }
        if (auto handled = co_await handle_main_message(std::move(*message)); !handled) co_return handled;
        break;
      }
      case 2: {
        auto& update = std::get<2>(event);
        if (!update) {
          log::warn(kLocalCaptureTarget, "Media updates channel closed");
          co_return ServiceResult{};
        }
        if (auto handled = forward_media_update(std::move(*update)); !handled) co_return handled;
        break;
      }
      case 3: {
        auto& request = std::get<3>(event);
        if (!request) co_return ServiceResult{};
        // The loop waits for the request to finish, so no packet is handled halfway through a
        // start or stop, and the handler's maps do not change under them.
        if (auto handled = co_await handle_request(std::move(*request)); !handled) co_return handled;
        break;
      }
      case 4: {
        auto& error = std::get<4>(event);
        if (error) {
          // Unlike the other branches, a failure to forward is only logged here and capture goes
          // on.
          if (auto handled = forward_capture_error(*error); !handled) {
            log::error(kLocalCaptureTarget, "Failed to handle error: {}", handled.error().text());
          }
        } else if (error.error().is_lagged()) {
          log::error(kLocalCaptureTarget, "Lagged {} error packets from capture preview", error.error().missed);
        } else {
          log::warn(kLocalCaptureTarget, "Error channel closed");
          co_return ServiceResult{};
        }
        break;
      }
      // The three packet queues are treated alike; `which` turns the index into a name for the
      // log, so index 6, the camera queue, gives entry 1.
      case 5:
      case 6:
      case 7: {
        static constexpr std::string_view kNames[] = {"High-priority", "Normal-priority", "Low-priority"};
        static constexpr std::string_view kLower[] = {"high-priority", "normal-priority", "low-priority"};
        const size_t which = event.index() - 5;
        auto& packet = event.index() == 5 ? std::get<5>(event) : event.index() == 6 ? std::get<6>(event) : std::get<7>(event);
        if (packet) {
          total_ += 1;
          if (auto handled = handle_capture_packet(*packet); !handled) co_return handled;
        } else if (packet.error().is_lagged()) {
          // Lag is not fatal: the missed packets are counted for the status log and the loop reads
          // on. A closed receiver ends the loop.
          lagged_ += packet.error().missed;
          total_ += 1;
          log::warn(kLocalCaptureTarget, "Lagged {} packets from {} capture", packet.error().missed, kLower[which]);
        } else {
          log::warn(kLocalCaptureTarget, "{} capture receiver closed", kNames[which]);
          co_return ServiceResult{};
        }
        break;
      }
      case 8: {
        auto& item = std::get<8>(event);
        if (item) {
          if (auto handled = handle_capture_event(*item); !handled) co_return handled;
        } else if (item.error().is_lagged()) {
          log::warn(kLocalCaptureTarget, "Lagged {} packets from extras capture", item.error().missed);
        } else {
          log::warn(kLocalCaptureTarget, "Extras capture receiver closed");
          co_return ServiceResult{};
        }
        break;
      }
      case 9: {
        // The once-a-second report also repeats status updates that were not accepted earlier, so
        // the main thread catches up by itself.
        if (auto status = report_status(); !status) co_return status;
        if (auto checked = check_source_timeouts(); !checked) co_return checked;
        // Packets still waiting at this tick; the line is logged only when at least one queue is
        // not empty.
        const uint64_t a = audio.len(), b = camera.len(), c = screen.len(), d = events.len();
        if (a || b || c || d) {
          log::info(kLocalCaptureTarget,
                    "Capture queues sizes: high-priority: {}, normal-priority: {}, low-priority: {}, extras: {}", a, b,
                    c, d);
        }
        break;
      }
      case 10:
        if (session_) session_->log_metrics();
        break;
      // Index 11, the still-frame timer. The cached screen frames go to the session again together
      // with the timer's own interval; without a take there is nothing to repeat.
      default:
        if (session_) {
          if (auto repeated = session_->repeat_still_frames(cached_, kStillFrameInterval); !repeated) co_return repeated;
        }
        break;
    }
  }
}

// Joins the phases in their required order: start-up, loop, finalizing, stop. The executor is
// stored first because `forward_media_update` needs it once the loop runs.
asio::awaitable<ServiceResult> Handler::run() {
  executor_ = co_await asio::this_coro::executor;
  if (auto started = co_await start_up(); !started) co_return started;
  if (!manager_) co_return ServiceResult{};  // ended during the start-up: nothing to stop
  auto outcome = co_await loop();
  if (!outcome) co_return outcome;  // the manager is released without a stop
  if (session_) {
    // A take that is still running when the service ends is finished and reported, so that its
    // media are not lost.
    log::warn(kLocalCaptureTarget, "Local capture handler is ending during a recording, finalizing it");
    // Must come before the manager is stopped. A failure is logged instead of returned, so the
    // stop below still happens.
    if (auto stopped = co_await stop_recording(); !stopped) {
      log::error(kLocalCaptureTarget, "Failed to report the last recording: {}", stopped.error().text());
    }
  }
  // A back end that has already ended (the thread of a closed window) cannot be told to stop;
  // the manager's release ends every thread all the same, so the service still ends well.
  if (auto stopped = manager_->stop(); !stopped)
    log::error(kLocalCaptureTarget, "Failed to stop capture: {}", stopped.error().alternate());
  co_return ServiceResult{};
}

}  // namespace

// Translates the service's arguments into the capture library's options, sorting each source by
// kind. The caller passes in only sources that may be captured; no permission is checked here.
capture::CaptureOptions local_capture_options(const LocalCaptureArgs& args, const std::vector<Resolved>& sources,
                                              bool sidekick) {
  capture::CaptureOptions options = capture::capture_options_default();
  options.pool_reuse_delay_ms = 100;
  options.pixel_formats = {sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::BGRA, sample::VideoPixelFormat::RGBA};
  for (const auto& [source, configuration] : sources) {
    switch (source->kind()) {
      case capture::NativeSourceKind::Camera: {
        capture::CameraCaptureSpec spec{source, std::nullopt};
        if (configuration) {
          // The configuration is used only if it is meant for a camera and its width, height and
          // rate are all above zero, which also keeps negative values out of the unsigned casts.
          // Otherwise `config` stays empty.
          if (auto* camera = configuration->get_if<LocalCaptureSourceConfiguration::Camera>();
              camera && camera->resolution.first > 0 && camera->resolution.second > 0 && camera->framerate > 0) {
            spec.config = capture::CameraConfiguration{uint32_t(camera->resolution.first),
                                                       uint32_t(camera->resolution.second), double(camera->framerate)};
          }
        }
        options.cameras.push_back(std::move(spec));
        break;
      }
      case capture::NativeSourceKind::Microphone:
        // The argument disables and the field enables, hence the negation.
        options.microphones.push_back({source, !args.disable_windows_native_audio_dsp});
        break;
      case capture::NativeSourceKind::SystemSound:
        options.system_sounds.push_back({source});
        break;
      default: {
        capture::ScreenCaptureSpec spec;
        spec.source = source;
        if (configuration) {
          if (auto* screen = configuration->get_if<LocalCaptureSourceConfiguration::Screen>(); screen && screen->region) {
            spec.region = capture::ScreenCaptureRegion{screen->region->x, screen->region->y, screen->region->width,
                                                       screen->region->height};
          }
        }
        spec.frame_rate = 60;
        spec.preserve_original_cursor = args.preserve_original_cursor;
        // Exactly one of the two capture flags is set: legacy in the sidekick scope, standard
        // elsewhere. The start-up reads the legacy flag again to leave out the overlay.
        spec.standard_capture = !sidekick;
        spec.legacy_capture = sidekick;
        options.screens.push_back(std::move(spec));
        break;
      }
    }
  }
  // Capacities for one source of each kind; the two configurations below replace all three
  // numbers.
  size_t audio = 150, camera = 8, screen = 6;
  if (args.queue_configuration == LocalCaptureQueueConfiguration::Balanced) audio = 100, camera = 6, screen = 4;
  if (args.queue_configuration == LocalCaptureQueueConfiguration::LowMemory) audio = 50, camera = 3, screen = 2;
  // Each queue grows with its number of sources but counts at least one, so none has a capacity of
  // zero. Balanced with two microphones and no camera gives 2 * 100 = 200 for audio and 1 * 6 = 6
  // for cameras. System sounds do not add to the audio queue.
  options.audio_queue_capacity = std::max<size_t>(1, options.microphones.size()) * audio;
  options.camera_queue_capacity = std::max<size_t>(1, options.cameras.size()) * camera;
  options.screen_queue_capacity = std::max<size_t>(1, options.screens.size()) * screen;
  options.enable_screen_capture_refresh = args.enable_screen_capture_refresh;
  return options;
}

LocalCaptureEnvironment default_local_capture_environment() {
  LocalCaptureEnvironment environment;
  // One listing, made when the start-up asks for it. A source manager would list the sources
  // again every 2 s on a thread of its own, for nobody (the service reads its sources once), and
  // the service's end would wait for a listing in progress.
  environment.sources = []() -> capture::Result<std::vector<capture::NativeSourceEntry>> {
    // The first call returns the lister and the second runs it; a failed listing is handed on and
    // ends the start-up with that error.
    auto listed = capture::default_source_lister()();
    if (!listed) return std::unexpected(std::move(listed.error()));
    std::vector<capture::NativeSourceEntry> entries;
    // The diff is made against an empty list, which fills `entries` from this one listing.
    capture::diff_sources(entries, *listed);
    return entries;
  };
  return environment;
}

// The handler lives in this coroutine's frame until `run` has finished, so its methods can use
// `this` across their waits. The arguments are taken by value and moved in, and so do not depend
// on the caller's copies.
asio::awaitable<ServiceResult> local_capture_service_main(LocalCaptureArgs args,
                                                          ServiceContext<LocalCaptureMainMessage> context,
                                                          LocalCaptureEnvironment environment) {
  Handler handler(std::move(args), std::move(context), std::move(environment));
  co_return co_await handler.run();
}

}  // namespace ostrel::service::local_capture
