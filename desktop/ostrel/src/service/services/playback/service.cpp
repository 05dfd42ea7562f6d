/*
 * Plays one project for a client: a private copy of the store is turned into a render timeline,
 * two renderer threads draw from it, and a playback session paces them and reports back as events.
 * playback_service_main waits for the first store snapshot, starts the renderers and hands over to
 * pb_run, which builds the session and then loops over cancellation, client messages and session
 * events. Messages go down into the session, the renderers or the store copy; events come back up,
 * change the shared PlaybackHandler and leave as updates and video packets. One loop handles one
 * item at a time, so the handler needs no lock, while the store copy sits behind an async mutex.
 * An error returned by a handler ends the loop and becomes the service's result.
 */
#include "service/services/playback/service.hpp"

#include <algorithm>
#include <cmath>

#include "ostrel/execution_scope/execution_scope.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/audio_renderer.hpp"
#include "ostrel/render/cpu_backend.hpp"
#include "ostrel/sample/video.hpp"
#include "ostrel/store/store_engine.hpp"
#include "ostrel/store/store_error.hpp"
#include "ostrel/store_core/debug_text.hpp"
#include "service/types/select.hpp"
#include "shared/timeline/render/provider/model_paths.hpp"

namespace ostrel::service::playback {
namespace {

using store::PlaybackStatus;

// The pointer leads into the store's own map, so it may be used only while that store is neither
// changed nor replaced; null means the project is not in it.
const store::Project* pb_played_project(const store::Store& store, const std::string& id) {
  const auto found = store.root.projects.find(id);
  return found == store.root.projects.end() ? nullptr : &found->second;
}

// Returns a copy, because apply_patches compares the selection from before a change with the one
// after it. A project that is not there counts as an empty selection.
std::vector<store::TimelineSelection> pb_selection_of(const store::Store& store, const std::string& id) {
  if (const auto* project = pb_played_project(store, id)) return project->timeline_selection;
  return {};
}

app::ContextError pb_error(const sample::MediaError& e) {
  app::ContextError out{e.message, e.causes};
  return out;
}

// The state of the running loop.
struct PlaybackHandler {
  // Declared first and so destroyed last, after the handler's own reference to the render handle.
  // The session was given references to that handle too, and the renderers are told to end only
  // when the last one is gone.
  std::unique_ptr<ostrel::playback::PlaybackSession> session;
  std::shared_ptr<PlaybackRenderHandle> render;
  std::shared_ptr<StoreTimelineProvider> provider;
  render::Shared<render::RenderTimeline> timeline;
  // Length of the newest built timeline. It becomes `duration`, the value the client sees, only
  // once both renderers have been sent that timeline.
  double timeline_duration = 0;
  double time = 0;
  double duration = 0;
  double playback_speed = 1;
  // Geometry of the last frame sent; null until the first frame arrives, and updates then go out
  // without metadata.
  std::shared_ptr<const VideoMetadata> metadata;
  // Follows the session's events, not the client's commands: a Play message leaves it alone until
  // the session reports Playing.
  PlaybackStatus status = PlaybackStatus::Paused;
};

// Sends the whole state each time rather than what changed, so callers update the handler's fields
// first and then call this.
asio::awaitable<ServiceResult> pb_send_update(const PlaybackHandler& h, const ipc::IpcClient& client) {
  PlaybackServiceMessage::UpdatePlayback update;
  update.status = h.status;
  update.time = h.time;
  update.duration = h.duration;
  update.playback_speed = h.playback_speed;
  if (h.metadata) update.metadata = h.metadata;
  PlaybackServiceMessage message{std::move(update)};
  co_return co_await service_send_playback(client, std::move(message));
}

// Audio first, then video.
asio::awaitable<ServiceResult> pb_send_timeline(PlaybackHandler& h) {
  // Requests are built before the co_await: GCC 12 mishandles braced temporaries in its operand.
  RendererRequest to_audio{RendererRequest::SetTimeline{h.timeline}};
  // Waits for room in the renderer's request channel, so a busy renderer holds up the service loop
  // here. If this send fails, the video renderer is not sent the timeline at all.
  auto audio = co_await h.render->send_audio(std::move(to_audio));
  if (!audio) co_return std::unexpected(pb_error(audio.error()));
  RendererRequest to_video{RendererRequest::SetTimeline{h.timeline}};
  auto video = co_await h.render->send_video(std::move(to_video));
  if (!video) co_return std::unexpected(pb_error(video.error()));
  co_return ServiceResult{};
}

// The timeline to both renderers, then the report with the new duration.
asio::awaitable<ServiceResult> pb_push_timeline(PlaybackHandler& h, const ipc::IpcClient& client) {
  // On failure the old duration stays and nothing is reported, so the client never sees a length
  // that the renderers were not given.
  if (auto sent = co_await pb_send_timeline(h); !sent) co_return sent;
  h.duration = h.timeline_duration;
  co_return co_await pb_send_update(h, client);
}

// Waits (without blocking the loop) until both renderer threads have ended, at most `limit`.
asio::awaitable<void> pb_wait_renderers(async::Receiver<int>& finished, async::Clock clock,
                                        std::chrono::milliseconds limit) {
  // One timer serves the whole wait, so the limit covers both threads together: if the first ends
  // after 3 of 5 seconds, 2 remain for the second.
  async::Timer timer(clock, limit);
  for (int ended = 0; ended < 2;) {
    auto event = co_await async::select(timer, finished);
    if (event.index() == 0) {
      log::warn(kPlaybackTarget, "Renderer threads did not end in time");
      co_return;
    }
    // An empty receive means the channel is closed and no further ending can be counted.
    if (!std::get<1>(event)) co_return;
    ++ended;
  }
}

// A missing project is an outcome of its own rather than an error, so that pb_refresh can skip the
// update and keep the service running.
enum class RebuildOutcome { Rebuilt, ProjectNotFound };

// The guard keeps the store copy locked until this returns, since `project` points into it during
// the conversion. On a missing project or an error the previous timeline and its duration are left
// untouched.
asio::awaitable<std::expected<RebuildOutcome, app::ContextError>> pb_update_render_timeline(PlaybackHandler& h) {
  auto guard = co_await h.provider->get_project();
  if (!guard) co_return std::unexpected(app::ContextError::of("Other(" + guard.error().message + ")"));
  const store::Project* project = (*guard)->project();
  if (!project) co_return RebuildOutcome::ProjectNotFound;
  auto converted = render::convert_timeline_to_render_timeline(*project, true);
  if (!converted) co_return std::unexpected(app::ContextError::of("Other(" + converted.error().message + ")"));
  // A new object is made instead of changing the old one, because the renderer threads may still
  // be reading the timeline they were sent earlier.
  h.timeline = std::make_shared<const render::RenderTimeline>(std::move(converted->timeline));
  h.timeline_duration = converted->duration;
  co_return RebuildOutcome::Rebuilt;
}

// Rebuilds, pushes, then redraws if nothing is playing. While playing no seek is needed, as the
// session's next requests draw from the new timeline. For the redraw, a time of 12 in a timeline
// cut to 10 seconds seeks to 9.9, and a timeline of 0.05 seconds gives -0.05, which is raised to
// 0.
asio::awaitable<ServiceResult> pb_refresh(PlaybackHandler& h, const ipc::IpcClient& client) {
  auto rebuilt = co_await pb_update_render_timeline(h);
  if (!rebuilt) {
    log::error(kPlaybackTarget, "Failed to update timeline: {}", rebuilt.error().message);
    co_return std::unexpected(rebuilt.error());
  }
  // The renderers keep the timeline they have, and the client gets no update.
  if (*rebuilt == RebuildOutcome::ProjectNotFound) {
    log::warn(kPlaybackTarget, "Project not found, skipping timeline update");
    co_return ServiceResult{};
  }
  if (auto pushed = co_await pb_push_timeline(h, client); !pushed) co_return pushed;
  // Paused or at the end: the shown frame is drawn again from the new timeline, inside it (and not
  // before its start when the timeline is shorter than 0.1 s).
  if (h.status != PlaybackStatus::Playing) h.session->seek(std::max(0.0, std::min(h.duration - 0.1, h.time)));
  co_return ServiceResult{};
}

// Play, pause, seek and speed only instruct the session; the client hears of their effect later,
// through pb_handle_event. An error returned from here stops the service, so only failures it
// cannot go on from are passed up.
asio::awaitable<ServiceResult> pb_handle_message(PlaybackHandler& h, PlaybackMainMessage message,
                                                 const ipc::IpcClient& client) {
  using M = PlaybackMainMessage;
  if (message.is<M::Play>()) {
    h.session->play();
  } else if (message.is<M::Pause>()) {
    h.session->pause();
  } else if (auto* seek = message.get_if<M::Seek>()) {
    h.session->seek(seek->time);
  } else if (auto* speed = message.get_if<M::SetPlaybackSpeed>()) {
    h.session->set_playback_speed(speed->playback_speed);
    // The factor is the speed rounded down to 1, 2, 4 or 8 with a little slack: speed 3 gives 2,
    // and 1.99 also gives 2. A failure is only logged, as the session already has the new speed.
    auto sent = co_await set_render_factor(*h.render, render_factor_for_speed(speed->playback_speed));
    if (!sent) log::error(kPlaybackTarget, "Failed to set render factor: {}", sent.error().chain());
  } else if (auto* parameter = message.get_if<M::SetParameter>()) {
    auto sent = co_await set_renderer_parameter(*h.render, parameter->key, parameter->value);
    if (!sent) co_return std::unexpected(pb_error(sent.error()));
    // Renderers draw only on request, so without this seek to the current time a still picture
    // would go on showing the old parameter value.
    if (h.status != PlaybackStatus::Playing) h.session->seek(h.time);
  } else if (auto* snapshot = message.get_if<M::StoreSnapshot>()) {
    log::info(kPlaybackTarget, "Received store snapshot, applying it...");
    // Swaps the store copy only. The renderers keep their timeline until a patch leads to
    // pb_refresh.
    co_await h.provider->replace(std::move(snapshot->snapshot));
  } else if (auto* patch = message.get_if<M::StorePatch>()) {
    // Two separate reasons lead to a rebuild: a record of a kind that shapes the timeline, or a
    // changed timeline selection, which apply_patches reports as true. Other patches still reach
    // the store copy but cost no rebuild.
    const bool relevant = has_timeline_relevant_record(patch->records);
    auto applied = co_await h.provider->apply_patches(patch->records);
    if (!applied) co_return std::unexpected(applied.error());
    if (*applied || relevant) co_return co_await pb_refresh(h, client);
  }
  co_return ServiceResult{};
}

// Each event first changes the handler and then sends the full state. An error returned from here,
// whether from a failed send or from the session, ends the service loop.
asio::awaitable<ServiceResult> pb_handle_event(PlaybackHandler& h, ostrel::playback::PlaybackEvent event,
                                               const ipc::IpcClient& client) {
  using K = ostrel::playback::PlaybackEvent::Kind;
  switch (event.kind) {
    case K::Playing:
      h.status = PlaybackStatus::Playing;
      co_return co_await pb_send_update(h, client);
    case K::Paused:
      h.status = PlaybackStatus::Paused;
      co_return co_await pb_send_update(h, client);
    case K::Ended:
      h.status = PlaybackStatus::End;
      co_return co_await pb_send_update(h, client);
    case K::TimeUpdate:
      // This is the position pb_refresh and SetParameter seek back to when they redraw a still
      // picture.
      h.time = event.time;
      h.playback_speed = event.playback_speed;
      co_return co_await pb_send_update(h, client);
    case K::VideoFrame: {
      if (!event.sample) {
        log::error(kPlaybackTarget, "Failed to convert deferred video sample to packet in playback handler: {}",
                   "no sample");
        // One frame without a sample is dropped and playback goes on, unlike a K::Error event,
        // which stops the service.
        co_return ServiceResult{};
      }
      // The renderer thread resolved the frame: converting it never waits, so this loop never
      // blocks on pixel data.
      PlaybackServiceMessage message{PlaybackServiceMessage::VideoPacket{sample::video_sample_data_to_packet(*event.sample)}};
      // The packet leaves before the update, so the client has the frame by the time it is sent
      // the metadata describing it.
      if (auto sent = co_await service_send_playback(client, std::move(message)); !sent) {
        co_return sent;
      }
      // The render handle is the session's only video source, so an attachment is always ours.
      const auto* attachment = static_cast<const RenderedFrameAttachment*>(event.attachment.get());
      // Replaced with every frame, even by null, so metadata of an earlier frame is never reported
      // along with a later one.
      h.metadata = attachment ? attachment->metadata : nullptr;
      co_return co_await pb_send_update(h, client);
    }
    case K::Error: {
      const std::string text = event.error ? event.error->chain() : std::string("unknown error");
      log::error(kPlaybackTarget, "Playback error: {}", text);
      // Returning the error makes pb_run leave its loop and hand this text back as the service's
      // result.
      co_return std::unexpected(app::ContextError::of(text));
    }
  }
  co_return ServiceResult{};
}

}  // namespace

// ---- store copy ----

StoreTimelineProvider::StoreTimelineProvider(store::Store store, std::string project_id)
    : state_(State{std::move(store), std::move(project_id)}) {}

// The lock moves into the returned guard and is held for as long as the guard lives, so replace,
// apply_patches and patch_sequence wait until the caller drops it. This never returns an error
// itself; a missing project shows up as a null project().
asio::awaitable<std::expected<std::unique_ptr<render::ProjectGuard>, render::TimelineBuildError>>
StoreTimelineProvider::get_project() {
  class LockedGuard final : public render::ProjectGuard {
   public:
    explicit LockedGuard(async::AsyncMutex<State>::Guard guard) : guard_(std::move(guard)) {}
    // Looked up at each call by the id fixed at construction, under the lock that the guard holds.
    const store::Project* project() const override { return pb_played_project(guard_->store, guard_->project_id); }

   private:
    async::AsyncMutex<State>::Guard guard_;
  };
  auto guard = co_await state_.lock();
  co_return std::make_unique<LockedGuard>(std::move(guard));
}

// Only the store changes; the project id stays, so a new snapshot is searched for the same
// project.
asio::awaitable<void> StoreTimelineProvider::replace(store::Store store) {
  auto guard = co_await state_.lock();
  guard->store = std::move(store);
}

// True means that the patches changed the played project's timeline selection, not merely that
// they were applied. Both readings and the patching happen under one lock, so no other change can
// slip in between and distort the comparison.
asio::awaitable<std::expected<bool, app::ContextError>> StoreTimelineProvider::apply_patches(
    const std::vector<store::GenericPatchRecord>& records) {
  auto guard = co_await state_.lock();
  const auto before = pb_selection_of(guard->store, guard->project_id);
  auto applied = store::store_apply_patch_records(guard->store, records);
  if (!applied) co_return std::unexpected(app::ContextError::of(store::store_error_display(applied.error())));
  const auto after = pb_selection_of(guard->store, guard->project_id);
  co_return before != after;
}

// Takes the lock even for one number, since a replace or a patch run may be waiting or under way
// in another coroutine.
asio::awaitable<uint32_t> StoreTimelineProvider::patch_sequence() {
  auto guard = co_await state_.lock();
  co_return guard->store.patch_sequence;
}

std::string timeline_stats_debug_text(double duration) {
  std::string out = "TimelineStats { duration: ";
  store_core::append_debug_float(out, duration);
  out += " }";
  return out;
}

// Selection changes are not covered by these kinds; apply_patches detects them by comparison. A
// new kind of patch that alters what is drawn or heard has to be added here, or the preview goes
// on with the old timeline. A record without a patch never counts.
bool is_timeline_relevant(const store::GenericPatchRecord& record) {
  if (!record.patch) return false;
  const auto& kind = record.patch->kind;
  using P = store::PatchKind;
  return kind.is<P::Media>() || kind.is<P::SceneTimeline>() || kind.is<P::SceneTimelineSegment>() ||
         kind.is<P::ProjectTimeline>() || kind.is<P::ProjectBackground>() || kind.is<P::Wallpaper>();
}

// One relevant record is enough to rebuild for the whole batch; an empty batch gives false.
bool has_timeline_relevant_record(const std::vector<store::GenericPatchRecord>& records) {
  return std::any_of(records.begin(), records.end(), is_timeline_relevant);
}

// The snapshot has to be the very first message. Anything else, Play included, is an error and is
// not kept for later, because without a store there is no project to build a timeline from.
asio::awaitable<std::expected<store::Store, app::ContextError>> wait_for_store_snapshot(
    async::Receiver<PlaybackMainMessage>& messages) {
  auto first = co_await messages.recv();
  if (!first) {
    co_return std::unexpected(app::ContextError::of("Playback service terminated before sending StoreSnapshot message"));
  }
  auto* snapshot = first->get_if<PlaybackMainMessage::StoreSnapshot>();
  if (!snapshot) co_return std::unexpected(app::ContextError::of("Expected StoreSnapshot message"));
  co_return std::move(snapshot->snapshot);
}

// ---- options ----

render::RendererOptions video_renderer_options(const PlaybackArgs& args,
                                               std::shared_ptr<shared_pool::SharedPoolProducer> pool) {
  render::RendererOptions o;
  o.shared_pool = std::move(pool);
  o.frame_rate = 30;
  o.width = args.resolution.first;
  o.height = args.resolution.second;
  o.sample_rate = 44100;
  using Q = store::PlaybackQuality;
  // Best and Balanced share the scale 1.0 and differ only in the decode limits below, which Best
  // alone goes without. Faster and Fastest share 2.0, and only Fastest turns on fast_preview.
  switch (args.quality) {
    case Q::Best:
    case Q::Balanced: o.source_scale = 1.0F; break;
    case Q::Fast: o.source_scale = 1.5F; break;
    case Q::Faster:
    case Q::Fastest: o.source_scale = 2.0F; break;
  }
  o.limit_decode_size = args.quality != Q::Best;
  o.limit_decode_rate = args.quality != Q::Best;
  o.fast_preview = args.quality == Q::Fastest;
  o.realtime = false;
  o.hardware_decoding = args.win32_use_hardware_decoding;
  o.render_mode = render::RenderMode::VideoOnly;
  return o;
}

render::RendererOptions audio_renderer_options(std::shared_ptr<shared_pool::SharedPoolProducer> pool,
                                               std::optional<std::filesystem::path> deepfilternet,
                                               std::optional<std::filesystem::path> nnnoiseless) {
  // Unlike the video options, nothing here depends on the client's arguments: size, rates and
  // hardware decoding are fixed. A model path that is not given stays empty in the options.
  render::RendererOptions o;
  o.deepfilternet_model_path = std::move(deepfilternet);
  o.nnnoiseless_model_path = std::move(nnnoiseless);
  o.shared_pool = std::move(pool);
  o.frame_rate = 60;
  o.width = 1920;
  o.height = 1080;
  o.sample_rate = 48000;
  o.channels = sample::AudioChannelLayout::mono();
  o.realtime = true;  // the clip filter chains run as for live playback
  o.hardware_decoding = true;
  o.render_mode = render::RenderMode::AudioOnly;
  return o;
}

// Only the backend and the audio factory are set; the clock and the host keep the defaults of
// PlaybackEnvironment.
PlaybackEnvironment default_playback_environment() {
  PlaybackEnvironment environment;
  environment.backend = render::make_cpu_render_backend({.threads = 2});
  environment.audio = render::audio::audio_renderer_factory();
  return environment;
}

// ---- the service ----

asio::awaitable<ServiceResult> pb_run(const PlaybackArgs& args, ServiceContext<PlaybackMainMessage>& context,
                                      const PlaybackEnvironment& environment,
                                      std::shared_ptr<PlaybackRenderHandle> render_handle, store::Store snapshot);

// The arguments and the context are taken by value, so they live in this coroutine's frame and
// pb_run can safely borrow them by reference while it is awaited. The renderer threads start only
// after the snapshot has arrived, so a client that leaves early costs no threads.
asio::awaitable<ServiceResult> playback_service_main(PlaybackArgs args, ServiceContext<PlaybackMainMessage> context,
                                                     PlaybackEnvironment environment) {
  auto config = shared_pool::shared_pool_config_default();
  config.scope = "playback-" + std::string(scope::scope_word(scope::execution_scope()));
  // One pool serves both renderers, each of whose options holds a shared reference to it.
  auto pool = shared_pool::shared_pool_producer_new(std::move(config));
  if (!pool) co_return std::unexpected(app::ContextError::of("Failed to create shared pool for playback service"));

  log::debug(kPlaybackTarget, "Waiting for store snapshot...");
  auto snapshot = co_await wait_for_store_snapshot(context.messages);
  if (!snapshot) {
    co_return std::unexpected(snapshot.error().context("Failed to wait for store snapshot in playback service"));
  }
  log::info(kPlaybackTarget, "Initializing renderer for project {}", args.project_id);

  auto video_options = video_renderer_options(args, pool);
  // An environment without a backend still gets a picture, through a CPU backend with two threads.
  video_options.backend = environment.backend ? environment.backend : render::make_cpu_render_backend({.threads = 2});
  video_options.clock = environment.clock;
  // A missing noise model costs the preview its noise cancelling, not the whole preview.
  std::optional<std::filesystem::path> deepfilternet;
  std::optional<std::filesystem::path> nnnoiseless;
  if (auto models = app::audio_filter_model_paths()) {
    deepfilternet = models->deepfilternet_path;
    nnnoiseless = models->nnnoiseless_path;
  } else {
    log::warn(kPlaybackTarget, "Noise models are not available, previewing without noise cancelling: {}",
              models.error().message);
  }
  auto audio_options = audio_renderer_options(pool, std::move(deepfilternet), std::move(nnnoiseless));
  audio_options.audio = environment.audio;
  audio_options.clock = environment.clock;

  auto executor = co_await asio::this_coro::executor;
  // Two places, one for each renderer thread, so that neither has to wait for room when it reports
  // its end.
  async::Channel<int> finished(2);
  auto spawned = spawn_playback_renderers(executor, renderer_factory_from_options(std::move(video_options)),
                                          renderer_factory_from_options(std::move(audio_options)), environment.clock,
                                          finished.sender);
  if (!spawned) co_return std::unexpected(pb_error(spawned.error()));
  // The handle is moved in, not copied. A reference kept here would outlive pb_run, the renderers
  // would not be told to end, and the wait below would run to its limit.
  ServiceResult outcome = co_await pb_run(args, context, environment, std::move(*spawned), std::move(*snapshot));
  // The renderers end on the Terminate that the handle's release sent; the process must not exit
  // under them.
  co_await pb_wait_renderers(finished.receiver, async::Clock::steady(), std::chrono::seconds(5));
  co_return outcome;
}

// The steps build on one another: provider, timeline, timeline to the renderers, session, event
// receiver, first report, loop. Leaving at any point destroys the handler and with it this
// coroutine's hold on the session and the renderers.
asio::awaitable<ServiceResult> pb_run(const PlaybackArgs& args, ServiceContext<PlaybackMainMessage>& context,
                                      const PlaybackEnvironment& environment,
                                      std::shared_ptr<PlaybackRenderHandle> render_handle, store::Store snapshot) {

  PlaybackHandler h;
  h.render = std::move(render_handle);
  log::info(kPlaybackTarget, "Creating project provider...");
  h.provider = std::make_shared<StoreTimelineProvider>(std::move(snapshot), args.project_id);
  log::info(kPlaybackTarget, "Creating timeline adapter...");
  auto adapter = co_await render::build_render_timeline(h.provider, true);
  if (!adapter) {
    co_return std::unexpected(
        app::ContextError::of(adapter.error().message).context("Failed to create timeline adapter for playback service"));
  }
  h.timeline = std::make_shared<const render::RenderTimeline>(std::move(adapter->timeline));
  h.timeline_duration = adapter->duration;
  log::info(kPlaybackTarget, "Timeline stats: {}", timeline_stats_debug_text(adapter->duration));

  // The renderers hold the timeline before the session's first seek reaches them.
  if (auto sent = co_await pb_send_timeline(h); !sent) co_return sent;
  log::info(kPlaybackTarget, "Creating playback session...");
  ostrel::playback::PlaybackSessionOptions session_options;
  session_options.override_device_name = args.audio_output_device_override;
  session_options.host = environment.host;
  session_options.clock = environment.clock;
  // The same handle is the video source and the audio source; it passes each call on to the
  // renderer concerned.
  std::vector<std::shared_ptr<ostrel::playback::PlaybackVideoSource>> videos{h.render};
  std::vector<std::shared_ptr<ostrel::playback::PlaybackAudioSource>> audios{h.render};
  auto session = co_await ostrel::playback::playback_session_new(std::move(videos), std::move(audios),
                                                                 std::move(session_options));
  if (!session) co_return std::unexpected(pb_error(session.error()));
  h.session = std::move(*session);
  auto events = h.session->take_events();
  if (!events) co_return std::unexpected(pb_error(events.error()));

  // The first report tells the client the length before anything is drawn: paused, time 0, speed 1
  // and no metadata yet.
  h.duration = h.timeline_duration;
  if (auto sent = co_await pb_send_update(h, *context.outgoing); !sent) co_return sent;

  async::CancellationToken token = context.cancellation;
  log::info(kPlaybackTarget, "Starting playback loop...");
  ServiceResult outcome{};
  for (bool running = true; running;) {
    // The index tells which source fired: 0 is cancellation, 1 a client message, 2 a session
    // event. The next one is taken only after the current handler has finished, so a slow send to
    // the client or a renderer delays them all.
    auto event = co_await select_playback_service_event(token, context.messages, *events);
    switch (event.index()) {
      case 0:
        log::info(kPlaybackTarget, "Playback handler cancelled, terminating...");
        running = false;
        break;
      case 1: {
        auto& message = std::get<1>(event);
        // An empty item means that the sender's side is closed. That is a normal end: `outcome`
        // still holds success from the step before.
        if (!message) {
          log::info(kPlaybackTarget, "Playback main message channel closed, terminating...");
          running = false;
          break;
        }
        outcome = co_await pb_handle_message(h, std::move(*message), *context.outgoing);
        if (!outcome) running = false;
        break;
      }
      case 2: {
        auto& item = std::get<2>(event);
        if (!item) {
          log::info(kPlaybackTarget, "Playback event channel closed, terminating...");
          running = false;
          break;
        }
        outcome = co_await pb_handle_event(h, std::move(*item), *context.outgoing);
        if (!outcome) running = false;
        break;
      }
    }
  }
  // Success after cancellation or a closed channel, otherwise the error of the handler that
  // stopped the loop.
  co_return outcome;
}

}  // namespace ostrel::service::playback
