#include "tasks/export_video.hpp"

#include <pthread.h>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fmt/format.h>
#include <limits>
#include <random>
#include <system_error>
#include <thread>

#include "ostrel/async/blocking.hpp"
#include "ostrel/async/own_thread_context.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/encode/encoder.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/render/audio_renderer.hpp"
#include "ostrel/render/build.hpp"
#include "ostrel/render/cpu_backend.hpp"
#include "ostrel/store/gen/debug_text.hpp"
#include "ostrel/store/project_ops.hpp"
#include "shared/timeline/render/provider/model_paths.hpp"

namespace ostrel::app::tasks {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kVideoTarget = kExportVideoTarget;
// Rendered samples on their way to the encoder (video frames and audio blocks, about three
// blocks to two frames). libx264 takes most frames at once but now and then holds the writer
// for tens of milliseconds while its frame threads catch up; room for about three frames lets
// the renderer draw on meanwhile (with room for two samples it waited at 200 of 600 frames of
// a 1080p export, 0.65 s of its 11 s; with six, at 58, 0.29 s), for 16 MB more at 1080p.
constexpr size_t kSampleCapacity = 6;
constexpr size_t kTimelineCapacity = 1;
constexpr auto kSampleDataTimeout = std::chrono::seconds(5);

using VideoOutcome = std::expected<ExportVideoTask::Result, task::TaskError>;
using TimelineChannel = async::Channel<render::Shared<render::RenderTimeline>>;

VideoOutcome fail(std::string message) { return std::unexpected(task::TaskError::other(std::move(message))); }

std::string requested_range_text(const std::optional<store::ExportVideoRange>& range) {
  if (!range) return "None";
  return "Some(" + store::debug_text(*range) + ")";
}

std::string resolved_range_text(const std::optional<std::pair<double, double>>& range) {
  if (!range) return "None";
  return fmt::format("Some(({}, {}))", range->first, range->second);
}

// Removes a file when it exists; a file that is not there is no error.
std::expected<void, std::string> remove_if_present(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return std::unexpected(ec.message());
  return {};
}

// The temporary file and its metadata companion, if the encoder wrote one.
void remove_partial(const fs::path& temporary) {
  if (auto removed = remove_if_present(temporary); !removed)
    log::warn(kVideoTarget, "Failed to remove partial video export {}: {}", temporary.string(), removed.error());
  fs::path companion = temporary;
  companion += ".metadata";
  (void)remove_if_present(companion);
}

// How the renderer thread ended, written by the thread before it ends and read after the join.
struct RendererEnd {
  std::optional<std::string> failure;  // the render loop's error chain
  bool ended = false;
};

// The renderer thread as the task holds it: joined on the blocking pool, never on the loop.
class RendererThread {
 public:
  RendererThread() = default;
  RendererThread(std::thread thread, std::shared_ptr<RendererEnd> end)
      : thread_(std::make_shared<std::thread>(std::move(thread))), end_(std::move(end)) {}
  RendererThread(RendererThread&&) = default;
  RendererThread& operator=(RendererThread&&) = default;
  ~RendererThread() {
    // A thread nobody waited for runs on by itself: it ends at its next send into the closed
    // sample channel.
    if (thread_ && thread_->joinable()) thread_->detach();
  }

  // Nothing when the thread ended without a failure; otherwise the task's error text, with the
  // render loop's failure.
  asio::awaitable<std::optional<std::string>> join() {
    auto thread = std::move(thread_);
    auto end = end_;
    auto wait = [thread] {
      if (thread && thread->joinable()) thread->join();
      return true;
    };
    auto joined = co_await async::spawn_blocking(std::move(wait));
    if (!joined) co_return "Failed to join renderer thread: " + std::string(joined.error().text());
    if (!end || !end->ended) co_return std::string("Failed to join renderer thread: the renderer did not end");
    if (end->failure) co_return "Failed to render video: " + *end->failure;
    co_return std::nullopt;
  }

 private:
  std::shared_ptr<std::thread> thread_;
  std::shared_ptr<RendererEnd> end_;
};

// Stops the renderer: cancel, close the timeline channel, then drain the samples until the
// renderer drops its end (it may be waiting for room and must reach its cancellation check).
asio::awaitable<void> terminate_renderer(async::CancellationToken cancel,
                                         std::optional<async::Sender<render::Shared<render::RenderTimeline>>>& timeline,
                                         async::Receiver<RenderedSample>& samples) {
  cancel.cancel();
  timeline.reset();
  while (auto dropped = co_await samples.recv()) {
  }
}

struct ExportState {
  fs::path output;
  fs::path temporary;
  std::unique_ptr<encode::Encoder> encoder;
  double time = 0;
  double total_time = 0;
};

asio::awaitable<VideoOutcome> write_sample(ExportState& state, RenderedSample sample) {
  state.time = double(sample.time.value) / double(sample.time.timescale);
  if (auto* video = std::get_if<sample::DeferredVideoSamplePtr>(&sample.output)) {
    auto ready = (*video)->try_resolve();
    if (!ready) co_return fail(ready.error().message);
    sample::VideoSamplePtr pixels;
    if (*ready) {
      pixels = std::move(**ready);
    } else {
      // Pixel data still on its way: wait for it off the loop, so updates and the cancellation
      // go on meanwhile.
      auto deferred = *video;
      auto resolve = [deferred] { return deferred->resolve(kSampleDataTimeout); };
      auto resolved = co_await async::spawn_blocking(std::move(resolve));
      if (!resolved) co_return fail(resolved.error().text());
      if (!*resolved) co_return fail(resolved->error().message);
      pixels = std::move(**resolved);
    }
    if (auto written = state.encoder->write_video_sample(std::move(pixels)); !written)
      co_return fail(written.error().message);
  } else {
    auto audio = std::get<sample::AudioSamplePtr>(std::move(sample.output));
    if (auto written = state.encoder->write_audio_sample(std::move(audio)); !written)
      co_return fail(written.error().message);
  }
  co_return VideoOutcome{};
}

}  // namespace

uint32_t export_output_dimension(int32_t target, double multiplier) {
  const double scaled = std::round(double(target) * multiplier);
  if (std::isnan(scaled)) return 0;
  return uint32_t(std::clamp(scaled, 0.0, double(std::numeric_limits<uint32_t>::max())));
}

std::expected<std::optional<std::pair<double, double>>, std::string> resolve_export_range(
    const store::Project& project, const std::optional<store::ExportVideoRange>& range) {
  using Out = std::optional<std::pair<double, double>>;
  if (!range) return Out();
  if (const auto* times = range->get_if<store::ExportVideoRange::Range>())
    return Out(std::pair{times->absolute_start_time, times->absolute_end_time});
  const auto& scene_id = range->get_if<store::ExportVideoRange::Scene>()->scene_id;
  const auto resolved = store::project_timeline_resolve(project);
  for (const auto& scene : resolved.scenes) {
    if (scene.scene && scene.scene->id == scene_id) {
      // Just after the scene's start, so that the frame at the start of the scene (still showing
      // the transition from the scene before) is not part of the export.
      return Out(
          std::pair{double(scene.absolute_start_time) / 10000.0 + 0.01, double(scene.absolute_end_time) / 10000.0});
    }
  }
  return std::unexpected("Scene with ID " + scene_id + " not found in project");
}

fs::path export_temporary_path(const fs::path& output) {
  std::random_device device;
  const uint32_t tag = std::uniform_int_distribution<uint32_t>()(device);
  return output.parent_path() / fmt::format(".{}.{:08x}.part.mp4", output.filename().string(), tag);
}

ExportVideoEnvironment default_export_video_environment() {
  ExportVideoEnvironment environment;
  environment.backend = [] {
    const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
    return render::make_cpu_render_backend({.threads = std::min(cores, 8)});
  };
  environment.audio = render::audio::audio_renderer_factory();
  environment.model_paths = []() -> std::expected<std::pair<fs::path, fs::path>, std::string> {
    auto models = audio_filter_model_paths();
    if (!models) return std::unexpected(models.error().text());
    return std::pair{models->deepfilternet_path, models->nnnoiseless_path};
  };
  return environment;
}

// ---- the renderer thread ----

asio::awaitable<render::RenderResult<void>> export_video_render(RendererThreadInputs inputs) {
  using Result = render::RenderResult<void>;
  auto renderer = render::Renderer::create(std::move(inputs.options));
  if (!renderer) co_return Result(std::unexpected(renderer.error()));
  auto timeline = co_await inputs.timeline.recv();
  if (!timeline) {
    log::error(kVideoTarget, "Failed to receive timeline, terminating renderer");
    co_return Result{};
  }
  (*renderer)->set_timeline(std::move(*timeline));
  if (inputs.range) (*renderer)->seek(inputs.range->first);
  for (;;) {
    if (inputs.cancel.is_cancelled()) {
      log::debug(kVideoTarget, "Renderer termination signal received, terminating renderer");
      co_return Result{};
    }
    auto next = co_await (*renderer)->render_next();
    if (!next) co_return Result(std::unexpected(next.error()));
    if (!*next) co_return Result{};
    render::RenderOutput output = std::move(**next);
    time::Time at = render::render_output_time(output);
    if (inputs.range) {
      const auto [start, end] = *inputs.range;
      const double t = double(at.value) / double(at.timescale);
      if (start > t) continue;
      if (t > end) co_return Result{};
      const time::Duration shift = time::Duration::from_nanos(uint64_t(std::llround(start * 1e9)));
      auto moved = time::time_saturating_sub_duration(at, shift);
      if (!moved) co_return Result(sample::media_fail(moved.error().message));
      at = *moved;
      if (auto* video = std::get_if<sample::DeferredVideoSamplePtr>(&output)) {
        output = sample::deferred_video_sample_retime(std::move(*video), at);
      } else {
        auto audio = std::get<sample::AudioSamplePtr>(std::move(output));
        output = sample::AudioSamplePtr(std::make_shared<sample::RetimedAudioSample>(std::move(audio), at));
      }
    }
    RenderedSample item{std::move(output), at};
    auto sent = co_await inputs.samples.send(std::move(item));
    if (!sent) co_return Result(sample::media_fail("channel closed"));
  }
}

render::RenderResult<void> run_renderer_thread(RendererThreadInputs inputs) {
  asio::io_context io(1);
  // The context is destroyed as soon as the renderer ends, while the task's thread may have just
  // woken it.
  async::wake_through_reactor(io);
  auto work = asio::make_work_guard(io);
  std::optional<render::RenderResult<void>> outcome;
  asio::co_spawn(io, export_video_render(std::move(inputs)),
                 [&](std::exception_ptr error, render::RenderResult<void> result) {
                   work.reset();
                   if (error) {
                     try {
                       std::rethrow_exception(error);
                     } catch (const std::exception& e) {
                       outcome = render::RenderResult<void>(sample::media_fail(e.what()));
                     }
                   } else {
                     outcome = std::move(result);
                   }
                 });
  io.run();
  if (!outcome) outcome = render::RenderResult<void>(sample::media_fail("The render loop gave no result"));
  if (!*outcome) log::error(kVideoTarget, "Failed to run renderer: {}", outcome->error().chain());
  return std::move(*outcome);
}

// ---- the task ----

asio::awaitable<VideoOutcome> export_video_run(TaskRunContext context, ExportVideoTask::Args args,
                                               ExportVideoEnvironment environment) {
  const auto& target = args.project.render_target;
  const uint32_t width = export_output_dimension(target.width, args.resolution_multiplier);
  const uint32_t height = export_output_dimension(target.height, args.resolution_multiplier);
  auto range = resolve_export_range(args.project, args.range);
  if (!range) co_return fail(range.error());
  log::info(
      kVideoTarget,
      "Exporting video with resolution: {}x{} (render target: {}x{} - multiplier: {}) (fps: {}) (range: {} -> {})",
      width, height, target.width, target.height, args.resolution_multiplier, args.fps,
      requested_range_text(args.range), resolved_range_text(*range));
  if (args.fps == 0) co_return fail("Frame rate must be positive");
  if (*range && !(std::isfinite((*range)->first) && std::isfinite((*range)->second) && (*range)->first >= 0))
    co_return fail("Export range must start at a finite, non-negative time");

  auto models = environment.model_paths ? environment.model_paths()
                                        : std::expected<std::pair<fs::path, fs::path>, std::string>(
                                              std::unexpected("Noise models are not available"));
  render::RendererOptions options;
  // No package ships the noise-cancelling weights: without them the clips' noise cancelling
  // passes audio through (as in the preview), and the export goes on with a warning instead of
  // failing every export of the program.
  if (models) {
    options.deepfilternet_model_path = models->first;
    options.nnnoiseless_model_path = models->second;
  } else {
    log::warn(kExportVideoTarget, "Noise models are not available, exporting without noise cancelling: {}",
              models.error());
  }
  options.shared_pool = nullptr;
  options.frame_rate = args.fps;
  options.width = width;
  options.height = height;
  options.sample_rate = 48000;
  options.source_scale = 1.0F;
  options.channels = sample::AudioChannelLayout::mono();
  options.realtime = false;
  options.limit_decode_size = false;
  options.limit_decode_rate = false;
  options.fast_preview = false;
  options.hardware_decoding = true;
  // An export renders each frame once, in order: decoded frames behind it are let go at once.
  options.forward_only = true;
  // A recording that cannot be decoded fails the export naming it, instead of black frames.
  options.fail_on_unreadable_media = true;
  options.render_mode = render::RenderMode::VideoAndAudio;
  options.backend = environment.backend ? environment.backend() : nullptr;
  options.audio = environment.audio;
  options.clock = environment.clock;

  async::Channel<RenderedSample> sample_channel(kSampleCapacity);
  TimelineChannel timeline_channel(kTimelineCapacity);
  std::optional<async::Sender<render::Shared<render::RenderTimeline>>> timeline_sender(
      std::move(timeline_channel.sender));
  async::Receiver<RenderedSample> samples = std::move(sample_channel.receiver);
  async::CancellationToken renderer_cancel;

  RendererThread renderer;
  try {
    auto end = std::make_shared<RendererEnd>();
    RendererThreadInputs inputs{*range, std::move(options), std::move(sample_channel.sender),
                                std::move(timeline_channel.receiver), renderer_cancel};
    std::thread thread([inputs = std::move(inputs), end]() mutable {
      pthread_setname_np(pthread_self(), "renderer");
      auto ran = run_renderer_thread(std::move(inputs));
      if (!ran) end->failure = ran.error().chain();
      end->ended = true;
    });
    renderer = RendererThread(std::move(thread), end);
  } catch (const std::system_error& e) {
    co_return fail(std::string("Failed to spawn renderer thread: ") + e.what());
  }

  ExportState state;
  state.output = fs::path(args.output_path.text);
  state.temporary = export_temporary_path(state.output);

  // From here on every ending stops the renderer thread and waits for it, and every ending but
  // success removes the temporary file: nothing of a failed export stays behind.
  auto stop = [&]() -> asio::awaitable<std::optional<std::string>> {
    co_await terminate_renderer(renderer_cancel, timeline_sender, samples);
    co_return co_await renderer.join();
  };
  auto failed = [&](VideoOutcome outcome) -> asio::awaitable<VideoOutcome> {
    state.encoder.reset();
    (void)co_await stop();
    remove_partial(state.temporary);
    co_return outcome;
  };

  auto provider = std::make_shared<render::ProjectProvider>(std::make_shared<const store::Project>(args.project));
  auto built = co_await render::build_render_timeline(provider, false);
  if (!built) {
    VideoOutcome out = fail(built.error().message);
    co_return co_await failed(std::move(out));
  }
  auto timeline = std::make_shared<const render::RenderTimeline>(std::move(built->timeline));
  const double duration = built->duration;

  {
    auto handed = timeline;
    auto sent = co_await timeline_sender->send(std::move(handed));
    if (!sent) {
      VideoOutcome out = fail("Failed to send timeline to renderer: channel closed");
      co_return co_await failed(std::move(out));
    }
  }

  encode::EncoderOptions encoder_options;
  encoder_options.path = state.temporary;
  encoder_options.preferred_video_encoder = args.preferred_video_encoder == store::VideoEncoderKind::HardwareLegacy
                                                ? encode::VideoEncoderKind::HardwareLegacy
                                                : encode::VideoEncoderKind::Hardware;
  encoder_options.video = encode::VideoCodec::H264;
  encoder_options.fragmented = false;
  encoder_options.quality = 2;
  encoder_options.audio = encode::AudioCodec::Aac;
  auto encoder = encode::create_encoder(std::move(encoder_options));
  if (!encoder) {
    VideoOutcome out = fail(encoder.error().message);
    co_return co_await failed(std::move(out));
  }
  state.encoder = std::move(*encoder);

  async::CancellationToken cancel = context.cancellation;
  async::Interval progress(environment.clock, std::chrono::seconds(1), async::MissedTicks::Burst);
  state.time = 0;
  state.total_time = *range ? (*range)->second - (*range)->first : duration;

  for (;;) {
    auto event = co_await async::select_random(cancel, progress, samples);
    if (event.index() == 0) {
      log::info(kVideoTarget, "Received cancel signal, terminating export video task...");
      state.encoder.reset();
      auto joined = co_await stop();
      log::info(kVideoTarget, "Removing temporary video export path...");
      remove_partial(state.temporary);
      if (joined) co_return fail(std::move(*joined));
      co_return std::unexpected(task::TaskError::cancelled());
    }
    if (event.index() == 1) {
      ::ostrel::tasks::ExportVideoTaskUpdate update(
          ::ostrel::tasks::ExportVideoTaskUpdate::Progress{state.time, state.total_time});
      co_await context.send_update(std::move(update));
      log::info(kVideoTarget, "Exporting video: {:.2f} / {:.2f} seconds", state.time, state.total_time);
      continue;
    }
    auto& next = std::get<2>(event);
    if (next) {
      auto written = co_await write_sample(state, std::move(*next));
      if (!written) co_return co_await failed(std::move(written));
      continue;
    }
    // The renderer has dropped its end of the channel: it has finished or failed. A failed
    // render is not finished into a file that looks complete.
    if (auto joined = co_await stop()) {
      state.encoder.reset();
      remove_partial(state.temporary);
      log::error(kVideoTarget, "{}", *joined);
      co_return fail(std::move(*joined));
    }
    auto finished = state.encoder->finish();
    state.encoder.reset();
    if (!finished) {
      remove_partial(state.temporary);
      co_return fail(finished.error().message);
    }
    std::error_code ec;
    fs::rename(state.temporary, state.output, ec);
    if (ec) {
      remove_partial(state.temporary);
      co_return fail("Failed to move the export to " + state.output.string() + ": " + ec.message());
    }
    co_return ExportVideoTask::Result{};
  }
}

task::TaskRun<ExportVideoTask> export_video_task_run(ExportVideoEnvironment environment) {
  TaskBody<ExportVideoTask> body = [environment = std::move(environment)](TaskRunContext context,
                                                                          ExportVideoTask::Args args) {
    return export_video_run(std::move(context), std::move(args), environment);
  };
  return cancellable_task_run<ExportVideoTask>(std::move(body));
}

}  // namespace ostrel::app::tasks
