#pragma once
// The video export: a project rendered into one plain MP4 file (H.264 and AAC at 48 kHz mono).
// A "renderer" thread with its own event loop renders the timeline's frames and audio blocks in
// time order; the task encodes them as they come, reports progress once a second and watches
// its cancellation token. The file is written under a temporary name beside the destination and
// takes the destination's name only when it is complete: a failed or cancelled export leaves
// neither a partial file nor a temporary one, and a file the user chose to replace stays as it
// was. Log target "ostrel::tasks::export_video".
#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/render/renderer.hpp"
#include "ostrel/render/timeline.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "tasks/task_context.hpp"

namespace ostrel::app::tasks {

inline constexpr std::string_view kExportVideoTarget = "ostrel::tasks::export_video";

struct ExportVideoTask {
  static constexpr std::string_view kind = "export_video";
  static constexpr std::string_view type_path = "ostrel::tasks::export_video::ExportVideoTask";
  static constexpr task::TaskProfile profile = task::TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = std::nullopt;
  using Args = ::ostrel::tasks::ExportVideoTaskArgs;
  using Update = ::ostrel::tasks::ExportVideoTaskUpdate;
  using Result = ::ostrel::tasks::ExportVideoTaskResult;
};

// What the export draws and hears with; the process's own by default, tests give theirs.
struct ExportVideoEnvironment {
  // The drawing back end of the renderer thread (the CPU back end on every core by default).
  std::function<std::shared_ptr<render::RenderBackend>()> backend;
  render::AudioRendererFactory audio;
  // The two noise model files; a missing one fails the export with the lookup's text.
  std::function<std::expected<std::pair<std::filesystem::path, std::filesystem::path>, std::string>()> model_paths;
  async::Clock clock = async::Clock::steady();
};

ExportVideoEnvironment default_export_video_environment();

// The render target scaled by the multiplier, rounded half away from zero and clamped to the
// unsigned 32-bit range (NaN gives 0).
uint32_t export_output_dimension(int32_t target, double multiplier);

// The exported span in seconds: none for the whole timeline, the two times of a Range, or the
// span of a scene starting 0.01 s after the scene's own start. Fails with "Scene with ID <id> not
// found in project".
std::expected<std::optional<std::pair<double, double>>, std::string> resolve_export_range(
    const store::Project& project, const std::optional<store::ExportVideoRange>& range);

// The temporary file an export of `output` writes before it takes the destination's name.
std::filesystem::path export_temporary_path(const std::filesystem::path& output);

asio::awaitable<std::expected<ExportVideoTask::Result, task::TaskError>> export_video_run(
    TaskRunContext context, ExportVideoTask::Args args, ExportVideoEnvironment environment);

task::TaskRun<ExportVideoTask> export_video_task_run(
    ExportVideoEnvironment environment = default_export_video_environment());

// ---- the renderer thread ----

struct RenderedSample {
  render::RenderOutput output;
  time::Time time;
};

struct RendererThreadInputs {
  std::optional<std::pair<double, double>> range;
  render::RendererOptions options;
  async::Sender<RenderedSample> samples;
  async::Receiver<render::Shared<render::RenderTimeline>> timeline;
  async::CancellationToken cancel;
};

// The render loop: renderer, timeline, seek to the range start, then samples in time order,
// dropped before the range, ended after it, moved so that the range starts at 0.
asio::awaitable<render::RenderResult<void>> export_video_render(RendererThreadInputs inputs);

// The thread body: its own single-threaded event loop runs the render loop. Gives the loop's
// failure (also logged), which names the medium when a recording cannot be decoded.
render::RenderResult<void> run_renderer_thread(RendererThreadInputs inputs);

}  // namespace ostrel::app::tasks
