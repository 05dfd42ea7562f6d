/*
 * Builds the render timeline of a project, turns it into JSON and writes that to the requested
 * path. Each stage ends the run with a TaskError when it fails, so the file is not touched unless
 * building and serializing succeeded. Only the file writing goes to the blocking pool.
 */
#include "tasks/dev_export_render_timeline.hpp"

#include <cerrno>
#include <cstring>
#include <memory>

#include "ostrel/async/blocking.hpp"
#include "ostrel/render/build.hpp"
#include "ostrel/render/timeline.hpp"

namespace ostrel::app::tasks {

namespace {

using DevOutcome = std::expected<DevExportRenderTimelineTask::Result, task::TaskError>;

// Creates or truncates the file and writes the whole text; the system's error text otherwise.
std::expected<void, std::string> write_whole_file(const std::string& path, const std::string& text) {
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::unexpected(std::string(std::strerror(errno)));
  const size_t written = std::fwrite(text.data(), 1, text.size(), file);
  // Saved at once, because fclose may change errno before the short write is reported.
  const int write_errno = errno;
  // The stream is buffered, so a full disk may show only when closing flushes the rest.
  if (std::fclose(file) != 0) return std::unexpected(std::string(std::strerror(errno)));
  if (written != text.size()) return std::unexpected(std::string(std::strerror(write_errno)));
  return {};
}

}  // namespace

asio::awaitable<DevOutcome> dev_export_render_timeline_run(TaskRunContext, DevExportRenderTimelineTask::Args args) {
  // The project is moved into a shared const object, which lives as long as the provider needs it.
  auto provider =
      std::make_shared<render::ProjectProvider>(std::make_shared<const store::Project>(std::move(args.project)));
  auto built = co_await render::build_render_timeline(provider, false);
  if (!built) co_return std::unexpected(task::TaskError::other(built.error().message));
  const render::RenderTimeline timeline = built->timeline;
  auto text = render::render_timeline_json(timeline);
  if (!text) {
    co_return std::unexpected(task::TaskError::other("Failed to serialize timeline to JSON: " + text.error().message));
  }
  // The job owns its path and text, since it runs on another thread.
  auto write = [path = args.output_path.text, text = std::move(*text)] { return write_whole_file(path, text); };
  auto written = co_await async::spawn_blocking(std::move(write));
  // The outer result tells whether the job ran, the inner one whether the file was written. A
  // missing folder ends in the inner one, as "Failed to write timeline to file: No such file or
  // directory".
  if (!written)
    co_return std::unexpected(task::TaskError::other("Failed to write timeline to file: background task failed"));
  if (!*written)
    co_return std::unexpected(task::TaskError::other("Failed to write timeline to file: " + written->error()));
  co_return DevExportRenderTimelineTask::Result{};
}

task::TaskRun<DevExportRenderTimelineTask> dev_export_render_timeline_task_run() {
  TaskBody<DevExportRenderTimelineTask> body = [](TaskRunContext context, DevExportRenderTimelineTask::Args args) {
    return dev_export_render_timeline_run(std::move(context), std::move(args));
  };
  return cancellable_task_run<DevExportRenderTimelineTask>(std::move(body));
}

}  // namespace ostrel::app::tasks
