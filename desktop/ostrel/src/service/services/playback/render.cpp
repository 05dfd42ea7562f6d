/*
 * Runs a video and an audio renderer, each on a thread of its own, and feeds what they produce
 * into sample channels. PlaybackRenderHandle puts requests into one queue per thread; the loop
 * there applies them to its renderer and answers a new seek or a plain request with a burst, which
 * renders until the sample channel is full, the time budget is spent or the renderer has nothing
 * more. A sample channel must be registered before a burst can run. Samples carry the id of the
 * last seek handled. A loop ends on Terminate, a closed channel or an error.
 */
#include "service/services/playback/render.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <any>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <cmath>

#include "ostrel/async/own_thread_context.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/video_source.hpp"

namespace ostrel::service::playback {
namespace {

using ostrel::playback::PlaybackItem;
using ostrel::playback::VideoPayload;
using render::RenderResult;

// A time with timescale 0 counts as 0 seconds, which avoids a division by zero; 3000 at timescale
// 600 gives 5.0.
double pb_seconds_of(const time::Time& t) { return t.timescale == 0 ? 0.0 : double(t.value) / double(t.timescale); }

// Puts the real renderer behind the PlaybackRenderer interface that the loops work with, so that a
// factory can supply another implementation. Each call is passed straight on.
class RendererAdapter final : public PlaybackRenderer {
 public:
  explicit RendererAdapter(std::unique_ptr<render::Renderer> renderer) : renderer_(std::move(renderer)) {}
  void set_timeline(render::Shared<render::RenderTimeline> timeline) override {
    renderer_->set_timeline(std::move(timeline));
  }
  void seek(double seconds) override { renderer_->seek(seconds); }
  void set_skip_transitions(bool on) override { renderer_->set_skip_transitions(on); }
  asio::awaitable<RenderResult<std::optional<render::VideoFrameOutput>>> render_video_frame(
      std::optional<double> requested) override {
    co_return co_await renderer_->render_video_frame(requested);
  }
  asio::awaitable<RenderResult<void>> skip_video_frame() override { co_return co_await renderer_->skip_video_frame(); }
  asio::awaitable<RenderResult<std::optional<sample::AudioSamplePtr>>> render_audio(
      std::optional<double> requested) override {
    co_return co_await renderer_->render_audio(requested);
  }

 private:
  std::unique_ptr<render::Renderer> renderer_;
};

// Best effort, silently: real-time scheduling needs a privilege the process rarely has, so the
// thread falls back to a raised nice value, and keeps its normal priority when neither works.
void pb_raise_current_thread_priority() {
  sched_param param{};
  // The lowest round-robin priority is enough to run ahead of normally scheduled threads.
  param.sched_priority = sched_get_priority_min(SCHED_RR);
  // The call returns 0 on success. Otherwise the nice value is set by kernel thread id, since
  // Linux keeps it per thread and the rest of the process should stay as it is.
  if (pthread_setschedparam(pthread_self(), SCHED_RR, &param) == 0) return;
  (void)setpriority(PRIO_PROCESS, id_t(::syscall(SYS_gettid)), -10);
}

CaptionsBoundingBox pb_captions_box(const render::Rect& r) { return {r.x, r.y, r.width, r.height}; }

// Stop sends the loop back to its request queue; EndLoop means that the receiver of the samples is
// gone, so the whole loop finishes.
enum class BurstEnd { Stop, EndLoop };

// What the video loop remembers between requests. The sample channels stay empty until a source is
// registered. Because seek_id starts at 0 and a seek with the current id is ignored, the first
// seek needs an id other than 0.
struct VideoLoopState {
  std::unique_ptr<PlaybackRenderer> renderer;
  std::optional<VideoSampleSender> samples;
  std::optional<VideoSampleSender> urgent;
  uint32_t seek_id = 0;
  uint64_t render_factor = 1;
  uint64_t frame_counter = 0;
  double requested = 0;
  bool urgent_flag = false;
  async::TimePoint burst_start{};
};

// Renders frames one after another for the position in s.requested. It never rewinds the renderer:
// a burst goes on from where the previous one stopped, unless a seek came between.
asio::awaitable<RenderResult<BurstEnd>> pb_video_burst(VideoLoopState& s, const async::Clock& clock) {
  using Out = RenderResult<BurstEnd>;
  for (;;) {
    // Checked before rendering, so that no frame is drawn while the channel has no room for it.
    // The consumer has to ask again once it has drained some.
    if (s.samples->free_slots() == 0) co_return BurstEnd::Stop;
    // The budget is looked at between frames only, so a single slow frame can overrun it. Leaving
    // here lets the loop get back to waiting requests.
    if (clock.now() - s.burst_start > kBurstBudget) co_return BurstEnd::Stop;
    const uint64_t factor = s.render_factor == 0 ? 1 : s.render_factor;
    // With a factor of 4 the frames counted 0, 4 and 8 are rendered, and the three after each of
    // them are only stepped over. A factor of 0 is taken as 1, since the remainder by 0 is
    // undefined.
    if (s.frame_counter % factor != 0) {
      auto skipped = co_await s.renderer->skip_video_frame();
      if (!skipped) co_return Out(std::unexpected(skipped.error()));
      s.frame_counter += 1;
      continue;
    }
    // Counted before the frame is judged, so a frame dropped further down still uses up its turn
    // in the pattern.
    s.frame_counter += 1;
    auto frame = co_await s.renderer->render_video_frame(s.requested);
    if (!frame) co_return Out(std::unexpected(frame.error()));
    // No error but no frame either: the renderer has nothing more to give. The end marker takes
    // the ordinary channel, behind the frames already queued, and carries the seek id it belongs
    // to.
    if (!*frame) {
      auto end = PlaybackItem<VideoPayload>::end(s.seek_id);
      auto sent = co_await s.samples->send_async(std::move(end));
      if (!sent) {
        log::info(kRenderTarget, "Video source channel closed, terminating renderer");
        co_return BurstEnd::EndLoop;
      }
      co_return BurstEnd::Stop;
    }
    // The renderer's readback is resolved here, on the renderer's own thread, so that the
    // service loop only ever handles frames whose pixels are ready.
    auto resolved = (*frame)->sample->resolve(std::chrono::seconds(5));
    // An error here is not skipped like an early frame: it ends the burst and the loop, and the
    // thread function logs it.
    if (!resolved) co_return Out(std::unexpected(resolved.error().wrap("Failed to render video frame")));
    const double t = pb_seconds_of((*resolved)->time());
    // After a seek, frames on either side of the target are dropped until one lies within the
    // tolerance. The flag stays set meanwhile, even across bursts, until such a frame is found or
    // a plain request clears it.
    if (s.urgent_flag && std::abs(t - s.requested) > kUrgentTolerance) {
      log::debug(kRenderTarget, "Skipping urgent video sample with time {}", render::seconds_plain_text(t));
      continue;
    }
    // For plain requests only early frames are dropped: with 2.0 requested, a frame at 1.97 is
    // skipped and one at 2.0 or later is sent.
    if (!s.urgent_flag && t < s.requested) {
      log::debug(kRenderTarget, "Skipping video sample with time {}", render::seconds_plain_text(t));
      continue;
    }
    auto attachment = std::make_shared<RenderedFrameAttachment>();
    attachment->metadata = std::make_shared<const VideoMetadata>(service_video_metadata((*frame)->metadata));
    std::shared_ptr<const void> shared_attachment = attachment;
    if (s.urgent_flag) {
      // The first fitting frame after a seek goes out twice, on the urgent channel and then on the
      // ordinary one, with one attachment shared by both. A failed urgent send costs nothing but
      // the early delivery, as the ordinary copy still follows.
      if (s.urgent) {
        auto sent = s.urgent->send(PlaybackItem<VideoPayload>::sample(s.seek_id, VideoPayload{*resolved, shared_attachment}));
        if (!sent) log::warn(kRenderTarget, "Error while sending urgent video sample, ignoring");
      }
      // Cleared after one frame, so the rest of the burst falls under the plain rule and goes to
      // the ordinary channel alone.
      s.urgent_flag = false;
    }
    auto item = PlaybackItem<VideoPayload>::sample(s.seek_id, VideoPayload{*resolved, shared_attachment});
    auto sent = co_await s.samples->send_async(std::move(item));
    if (!sent) {
      log::info(kRenderTarget, "Video source channel closed, terminating renderer");
      co_return BurstEnd::EndLoop;
    }
  }
}

// The audio counterpart of VideoLoopState, with neither an urgent channel nor a render factor:
// every block is rendered and takes the same way out.
struct AudioLoopState {
  std::unique_ptr<PlaybackRenderer> renderer;
  std::optional<AudioSampleSender> samples;
  uint32_t seek_id = 0;
  double requested = 0;
  async::TimePoint burst_start{};
};

// Follows the same stop rules as the video burst: room in the channel first, then the budget, then
// the end marker.
asio::awaitable<RenderResult<BurstEnd>> pb_audio_burst(AudioLoopState& s, const async::Clock& clock) {
  using Out = RenderResult<BurstEnd>;
  using Item = PlaybackItem<ostrel::playback::AudioPayload>;
  for (;;) {
    if (s.samples->free_slots() == 0) co_return BurstEnd::Stop;
    if (clock.now() - s.burst_start > kBurstBudget) co_return BurstEnd::Stop;
    auto block = co_await s.renderer->render_audio(s.requested);
    if (!block) co_return Out(std::unexpected(block.error()));
    if (!*block) {
      auto end = Item::end(s.seek_id);
      auto sent = co_await s.samples->send_async(std::move(end));
      if (!sent) {
        log::info(kRenderTarget, "Audio source channel closed, terminating renderer");
        co_return BurstEnd::EndLoop;
      }
      co_return BurstEnd::Stop;
    }
    const double t = pb_seconds_of((**block)->time());
    // Judged by the start of the block alone: with 2.0 requested, a block starting at 1.99 is
    // dropped whole, even if it reaches past 2.0.
    if (t < s.requested) {
      log::debug(kRenderTarget, "Skipping audio sample with time {}", render::seconds_plain_text(t));
      continue;
    }
    auto item = Item::sample(s.seek_id, std::move(**block));
    auto sent = co_await s.samples->send_async(std::move(item));
    if (!sent) {
      log::info(kRenderTarget, "Audio source channel closed, terminating renderer");
      co_return BurstEnd::EndLoop;
    }
  }
}

// Drives one loop coroutine to its end on the calling thread, with an event loop that belongs to
// this thread alone. The call blocks until the coroutine is done, and errors end in the log rather
// than with the caller.
template <class Loop>
void pb_run_renderer_thread(const char* what, PlaybackRendererFactory make, async::Receiver<RendererRequest> requests,
                            async::Clock clock, Loop loop) {
  pb_raise_current_thread_priority();
  asio::io_context io(1);
  // The context is destroyed as soon as the loop ends, while another thread may have just woken
  // it.
  async::wake_through_reactor(io);
  // Keeps the event loop running while the loop waits for requests from other threads.
  auto work = asio::make_work_guard(io);
  // Lives on this stack and is written by the completion handler through a reference. That holds
  // because the handler runs inside io.run(), before this function can return.
  std::optional<RenderResult<void>> outcome;
  asio::co_spawn(io, loop(std::move(make), std::move(requests), std::move(clock)),
                 [&](std::exception_ptr error, RenderResult<void> result) {
                   // Without this the guard would keep io.run() from ever returning after the loop
                   // has ended.
                   work.reset();
                   // An exception that escaped the coroutine is turned into an ordinary media
                   // error, so both kinds of failure reach the same log line below.
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       outcome = RenderResult<void>(sample::media_fail(e.what()));
                     }
                   } else {
                     outcome = std::move(result);
                   }
                 });
  io.run();
  if (outcome && !*outcome) {
    log::error(kRenderTarget, "{} renderer error: {}", what, outcome->error().chain());
  }
}

}  // namespace

// Only stores the options; the renderer is made when the loop calls the factory, and so on the
// renderer's own thread. The options are passed on without being moved out, which lets the factory
// be called more than once.
PlaybackRendererFactory renderer_factory_from_options(render::RendererOptions options) {
  return [options = std::move(options)]() -> RenderResult<std::unique_ptr<PlaybackRenderer>> {
    auto renderer = render::Renderer::create(options);
    if (!renderer) return std::unexpected(renderer.error());
    return std::make_unique<RendererAdapter>(std::move(*renderer));
  };
}

// Copies the renderer's metadata into the service's own types field by field. Captions and screen
// blur stay unset when the renderer reports none.
VideoMetadata service_video_metadata(const render::VideoMetadata& metadata) {
  VideoMetadata out;
  out.layers.reserve(metadata.layers.size());
  for (const auto& l : metadata.layers) {
    LayerBoundingBox box;
    box.layer = l.layer;
    box.x_ratio = l.x_ratio;
    box.y_ratio = l.y_ratio;
    box.width_ratio = l.width_ratio;
    box.height_ratio = l.height_ratio;
    box.border_radius_ratio = l.border_radius_ratio;
    box.lock_aspect_ratio = l.lock_aspect_ratio;
    box.overflow = l.overflow;
    // Every shape other than Squircle is reported as Regular, including one added to the
    // renderer's enum later.
    box.corner_shape = l.corner_shape == render::CustomLayoutCornerShape::Squircle ? LayerCornerShape::Squircle
                                                                                   : LayerCornerShape::Regular;
    out.layers.push_back(std::move(box));
  }
  if (metadata.captions) out.captions = CaptionsMetadata{pb_captions_box(*metadata.captions)};
  if (metadata.screen_blur) {
    const auto& r = metadata.screen_blur->layer_source_rect;
    const auto& p = metadata.screen_blur->layer_source_projection;
    out.screen_blur = ScreenBlurMetadata{{r.x, r.y, r.width, r.height}, {p.x, p.y, p.width, p.height}};
  }
  return out;
}

// Picks how many frames go by for each one rendered, as a power of two not above the speed, from 1
// to 8. The added 0.01 absorbs rounding just below a step: 1.995 becomes 2.005 and gives 2, while
// 1.98 stays below and gives 1. A speed of 3 gives 2, and 16 still gives 8.
uint64_t render_factor_for_speed(double speed) {
  const double s = speed + 0.01;
  if (s >= 8.0) return 8;
  if (s >= 4.0) return 4;
  if (s >= 2.0) return 2;
  return 1;
}

namespace {

// Done means that the request is fully handled, Burst that frames are wanted, End that the loop
// must finish.
enum class VideoStep { Done, Burst, End };

// One request of the video loop; Burst when it asks for frames.
VideoStep pb_video_request(VideoLoopState& s, RendererRequest request) {
  if (auto* r = std::get_if<RendererRequest::SetTimeline>(&request.value)) {
    s.renderer->set_timeline(std::move(r->timeline));
  } else if (auto* r = std::get_if<RendererRequest::RegisterVideoSource>(&request.value)) {
    // The first registration wins for the life of the loop; a later pair of channels is dropped
    // with the request.
    if (s.samples) {
      log::warn(kRenderTarget, "Video source already registered, ignoring new registration");
    } else {
      s.samples = std::move(r->samples);
      s.urgent = std::move(r->urgent);
    }
  } else if (std::holds_alternative<RendererRequest::RegisterAudioSource>(request.value)) {
    log::warn(kRenderTarget, "Audio source registration request received in video renderer, ignoring");
  } else if (auto* r = std::get_if<RendererRequest::SetParameter>(&request.value)) {
    // Only the exact text "true" switches it on, any other value switches it off, and other keys
    // are ignored without a log line.
    if (r->key == "skip_transitions") s.renderer->set_skip_transitions(r->value == "true");
  } else if (auto* r = std::get_if<RendererRequest::SetRenderFactor>(&request.value)) {
    s.render_factor = r->factor;
  } else if (auto* r = std::get_if<RendererRequest::Seek>(&request.value)) {
    // Ids are compared for equality only. A repeated seek neither moves the renderer nor asks for
    // a burst, even when its time differs.
    if (r->seek_id == s.seek_id) return VideoStep::Done;
    s.renderer->seek(r->time);
    s.seek_id = r->seek_id;
    // Restarting the count makes the first frame after a seek a rendered one, whatever the factor.
    s.frame_counter = 0;
    s.urgent_flag = true;
    s.requested = r->time;
    return VideoStep::Burst;
  } else if (auto* r = std::get_if<RendererRequest::Request>(&request.value)) {
    // A plain request cancels a pending urgent frame and leaves the renderer where it is. This is
    // why the loop below must not apply one before the burst of a seek has run.
    s.urgent_flag = false;
    s.requested = r->time;
    return VideoStep::Burst;
  } else {
    // Reached by Terminate, and by any request type that has no branch above.
    log::debug(kRenderTarget, "Video renderer termination request received, terminating renderer");
    return VideoStep::End;
  }
  return VideoStep::Done;
}

}  // namespace

// Alternates between taking requests and running at most one burst for them. The renderer lives in
// this coroutine, so it is created, used and destroyed on the thread that runs the loop.
asio::awaitable<RenderResult<void>> playback_render_loop(PlaybackRendererFactory make,
                                                         async::Receiver<RendererRequest> requests,
                                                         async::Clock clock) {
  auto made = make();
  if (!made) co_return RenderResult<void>(std::unexpected(made.error()));
  VideoLoopState s;
  s.renderer = std::move(*made);
  // A request taken from the queue while catching up, to be handled after the burst it follows.
  std::optional<RendererRequest> held;
  for (;;) {
    std::optional<RendererRequest> request = std::move(held);
    // Moving from an optional leaves it engaged, so it has to be emptied by hand; otherwise a
    // moved-out request would be handled again in the next round.
    held.reset();
    if (!request) {
      auto received = co_await requests.recv();
      if (!received) {
        log::debug(kRenderTarget, "Video renderer request channel closed, terminating renderer");
        co_return RenderResult<void>{};
      }
      request = std::move(*received);
    }
    bool burst = false;
    bool seek_burst = false;
    VideoStep step = pb_video_request(s, std::move(*request));
    // Catching up: a frame costs far more than a request, so the requests queued meanwhile are
    // taken before drawing, and only the last burst they ask for is run: frames for a position
    // that a later request moved away from would be dropped by the session anyway. The burst of
    // a seek is never skipped for a plain request after it, since it carries the urgent frame.
    for (;;) {
      if (step == VideoStep::End) co_return RenderResult<void>{};
      if (step == VideoStep::Burst) {
        // The flag tells which kind of burst was asked for last, as a seek sets it and a plain
        // request clears it. With Request 1.0, Seek 5.0 and Request 5.2 queued, the first is
        // overtaken, the burst runs for 5.0, and 5.2 is held for the next round.
        seek_burst = s.urgent_flag;
        burst = true;
      }
      // Does not wait. A closed queue also ends the catching up, and recv() reports it in a later
      // round.
      auto more = requests.try_recv();
      if (!more) break;
      // Only a plain request is held back. Timelines, parameters and newer seeks are applied at
      // once, and a newer seek takes the place of the one before it. Breaking off here keeps the
      // order, since the held request comes before anything still queued.
      if (burst && seek_burst && std::holds_alternative<RendererRequest::Request>(more->value)) {
        held = std::move(*more);
        break;
      }
      step = pb_video_request(s, std::move(*more));
    }
    if (!burst) continue;
    // The request has already changed the state, seek id included, so repeating the same seek
    // after registration brings no burst; a plain request does.
    if (!s.samples) {
      log::warn(kRenderTarget, "No video source registered, ignoring render request");
      continue;
    }
    // Taken after the queue has been drained, so catching up does not eat into the budget.
    s.burst_start = clock.now();
    auto ended = co_await pb_video_burst(s, clock);
    if (!ended) co_return RenderResult<void>(std::unexpected(ended.error()));
    if (*ended == BurstEnd::EndLoop) co_return RenderResult<void>{};
  }
}

// Handles requests strictly one at a time in queue order, without the catching up of the video
// loop, so each new seek or plain request gets a burst of its own.
asio::awaitable<RenderResult<void>> playback_audio_render_loop(PlaybackRendererFactory make,
                                                               async::Receiver<RendererRequest> requests,
                                                               async::Clock clock) {
  auto made = make();
  if (!made) co_return RenderResult<void>(std::unexpected(made.error()));
  AudioLoopState s;
  s.renderer = std::move(*made);
  for (;;) {
    auto request = co_await requests.recv();
    if (!request) {
      log::debug(kRenderTarget, "Audio renderer request channel closed, terminating renderer");
      co_return RenderResult<void>{};
    }
    bool burst = false;
    if (auto* r = std::get_if<RendererRequest::SetTimeline>(&request->value)) {
      s.renderer->set_timeline(std::move(r->timeline));
    } else if (std::holds_alternative<RendererRequest::RegisterVideoSource>(request->value)) {
      log::warn(kRenderTarget, "Video source registration request received in audio renderer, ignoring");
    } else if (auto* r = std::get_if<RendererRequest::RegisterAudioSource>(&request->value)) {
      if (s.samples) {
        log::warn(kRenderTarget, "Audio source already registered, ignoring new registration");
      } else {
        s.samples = std::move(r->samples);
      }
    } else if (std::holds_alternative<RendererRequest::SetParameter>(request->value) ||
               std::holds_alternative<RendererRequest::SetRenderFactor>(request->value)) {
      // No warning here, because set_renderer_parameter sends every parameter to both threads.
      continue;
    } else if (auto* r = std::get_if<RendererRequest::Seek>(&request->value)) {
      if (r->seek_id == s.seek_id) continue;
      s.renderer->seek(r->time);
      s.seek_id = r->seek_id;
      s.requested = r->time;
      burst = true;
    } else if (auto* r = std::get_if<RendererRequest::Request>(&request->value)) {
      s.requested = r->time;
      burst = true;
    } else {
      log::debug(kRenderTarget, "Renderer termination request received, terminating renderer");
      co_return RenderResult<void>{};
    }
    if (!burst) continue;
    if (!s.samples) {
      log::warn(kRenderTarget, "No audio source registered, ignoring render request");
      continue;
    }
    s.burst_start = clock.now();
    auto ended = co_await pb_audio_burst(s, clock);
    if (!ended) co_return RenderResult<void>(std::unexpected(ended.error()));
    if (*ended == BurstEnd::EndLoop) co_return RenderResult<void>{};
  }
}

void video_renderer_thread_main(PlaybackRendererFactory make, async::Receiver<RendererRequest> requests,
                                async::Clock clock) {
  // The lambda is not a coroutine itself. It moves its arguments into a function that takes them
  // by value, so they live in that coroutine's frame and do not depend on the lambda.
  pb_run_renderer_thread("Video", std::move(make), std::move(requests), std::move(clock),
                         [](auto m, auto r, auto c) { return playback_render_loop(std::move(m), std::move(r), std::move(c)); });
}

void audio_renderer_thread_main(PlaybackRendererFactory make, async::Receiver<RendererRequest> requests,
                                async::Clock clock) {
  pb_run_renderer_thread("Audio", std::move(make), std::move(requests), std::move(clock), [](auto m, auto r, auto c) {
    return playback_audio_render_loop(std::move(m), std::move(r), std::move(c));
  });
}

// ---- render handle ----

PlaybackRenderHandle::PlaybackRenderHandle(asio::any_io_executor executor, async::Sender<RendererRequest> audio,
                                           async::Sender<RendererRequest> video, std::thread audio_thread,
                                           std::thread video_thread)
    : executor_(std::move(executor)),
      audio_(std::move(audio)),
      video_(std::move(video)),
      audio_thread_(std::move(audio_thread)),
      video_thread_(std::move(video_thread)) {}

namespace {
// Takes the senders by value, because this coroutine outlives the handle whose destructor starts
// it.
asio::awaitable<void> pb_terminate_renderers(async::Sender<RendererRequest> audio, async::Sender<RendererRequest> video) {
  RendererRequest to_audio{RendererRequest::Terminate{}};
  (void)co_await audio.send(std::move(to_audio));
  RendererRequest to_video{RendererRequest::Terminate{}};
  (void)co_await video.send(std::move(to_video));
}
}  // namespace

PlaybackRenderHandle::~PlaybackRenderHandle() {
  // Terminate queues behind whatever requests are already waiting; the threads end on their own.
  async::spawn_detached(executor_, pb_terminate_renderers(audio_, video_));
  // Destroying a joinable std::thread would end the process, and joining would block the
  // destructor until the burst in progress is over.
  if (audio_thread_.joinable()) audio_thread_.detach();
  if (video_thread_.joinable()) video_thread_.detach();
}

// Success means that the request is queued, not that it has been carried out. A failed send comes
// back as a media error with the channel's own text.
asio::awaitable<sample::MediaResult<void>> PlaybackRenderHandle::send_video(RendererRequest request) const {
  auto sent = co_await video_.send(std::move(request));
  if (!sent) co_return sample::MediaResult<void>(sample::media_fail(std::string(sent.error().text())));
  co_return sample::MediaResult<void>{};
}

asio::awaitable<sample::MediaResult<void>> PlaybackRenderHandle::send_audio(RendererRequest request) const {
  auto sent = co_await audio_.send(std::move(request));
  if (!sent) co_return sample::MediaResult<void>(sample::media_fail(std::string(sent.error().text())));
  co_return sample::MediaResult<void>{};
}

// Moves one renderer only, so a session with picture and sound has to seek both kinds. The
// generation becomes the seek id that tags the samples, and needs a new value for each seek.
asio::awaitable<sample::MediaResult<void>> PlaybackRenderHandle::seek(ostrel::playback::PlaybackSourceKind kind,
                                                                      double time, uint32_t generation) {
  RendererRequest request{RendererRequest::Seek{time, generation}};
  if (kind == ostrel::playback::PlaybackSourceKind::Video) co_return co_await send_video(std::move(request));
  co_return co_await send_audio(std::move(request));
}

asio::awaitable<sample::MediaResult<void>> PlaybackRenderHandle::request_buffer(
    ostrel::playback::PlaybackSourceKind kind, double time) {
  RendererRequest request{RendererRequest::Request{time}};
  if (kind == ostrel::playback::PlaybackSourceKind::Video) co_return co_await send_video(std::move(request));
  co_return co_await send_audio(std::move(request));
}

// Has to be queued before the first seek or buffer request, which would otherwise run into the
// missing channel and yield no frames.
asio::awaitable<sample::MediaResult<void>> PlaybackRenderHandle::start_video(VideoSampleSender samples,
                                                                             VideoSampleSender urgent) {
  RendererRequest request{RendererRequest::RegisterVideoSource{std::move(samples), std::move(urgent)}};
  co_return co_await send_video(std::move(request));
}

asio::awaitable<sample::MediaResult<void>> PlaybackRenderHandle::start_audio(AudioSampleSender samples) {
  RendererRequest request{RendererRequest::RegisterAudioSource{std::move(samples)}};
  co_return co_await send_audio(std::move(request));
}

// Success means that both threads were started. A factory that fails does so later on its own
// thread, where the error is logged, and the caller notices through finished or through failing
// sends.
sample::MediaResult<std::shared_ptr<PlaybackRenderHandle>> spawn_playback_renderers(asio::any_io_executor executor,
                                                                                    PlaybackRendererFactory video,
                                                                                    PlaybackRendererFactory audio,
                                                                                    async::Clock clock,
                                                                                    std::optional<async::Sender<int>> finished) {
  async::Channel<RendererRequest> audio_channel(kRendererRequestCapacity);
  async::Channel<RendererRequest> video_channel(kRendererRequestCapacity);
  std::thread video_thread;
  std::thread audio_thread;
  try {
    // The lambda is mutable so that the factory and the receiver, which it owns, can be moved on
    // into the thread's main function.
    video_thread = std::thread([make = std::move(video), rx = std::move(video_channel.receiver), clock, finished]() mutable {
      // Linux limits a thread name to 15 characters; this one has 14.
      pthread_setname_np(pthread_self(), "video_renderer");
      video_renderer_thread_main(std::move(make), std::move(rx), clock);
      // Sent however the loop ended, with 0 for video and 1 for audio. try_send does not wait, so
      // a full channel cannot hold up the end of the thread.
      if (finished) (void)finished->try_send(0);
    });
    audio_thread = std::thread([make = std::move(audio), rx = std::move(audio_channel.receiver), clock, finished]() mutable {
      pthread_setname_np(pthread_self(), "audio_renderer");
      audio_renderer_thread_main(std::move(make), std::move(rx), clock);
      if (finished) (void)finished->try_send(1);
    });
  } catch (const std::system_error& e) {
    // A video thread already started ends when its request channel closes.
    if (video_thread.joinable()) video_thread.detach();
    // Returning destroys the local senders, and that closes the request channel of a video thread
    // left running.
    return std::unexpected(sample::MediaError{std::string("Failed to start renderer thread: ") + e.what(), {}, 0});
  }
  // Audio comes before video here, the reverse of this function's own parameters. The senders
  // share one type and so do the threads, so a swapped pair would still compile.
  return std::make_shared<PlaybackRenderHandle>(std::move(executor), std::move(audio_channel.sender),
                                                std::move(video_channel.sender), std::move(audio_thread),
                                                std::move(video_thread));
}

// Audio is told first, and if that fails video is not told at all. The handle is taken by
// reference and must stay alive until the coroutine has finished.
asio::awaitable<sample::MediaResult<void>> set_renderer_parameter(const PlaybackRenderHandle& handle, std::string key,
                                                                  std::string value) {
  RendererRequest to_audio{RendererRequest::SetParameter{key, value}};
  auto sent = co_await handle.send_audio(std::move(to_audio));
  if (!sent) co_return sent;
  RendererRequest to_video{RendererRequest::SetParameter{std::move(key), std::move(value)}};
  co_return co_await handle.send_video(std::move(to_video));
}

// Goes to the video thread alone, as the audio loop does nothing with a render factor. The new
// factor applies from the next burst and does not restart the frame count.
asio::awaitable<sample::MediaResult<void>> set_render_factor(const PlaybackRenderHandle& handle, uint64_t factor) {
  RendererRequest request{RendererRequest::SetRenderFactor{factor}};
  co_return co_await handle.send_video(std::move(request));
}

}  // namespace ostrel::service::playback
