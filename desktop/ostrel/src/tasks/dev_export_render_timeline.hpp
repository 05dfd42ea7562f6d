#pragma once
// The development export of a project's render timeline: the renderer's whole input for that
// project written as pretty JSON (two spaces of indentation, no trailing newline) into a file.
// It renders nothing, sends no updates and does not watch its cancellation.
// Log target "ostrel::tasks::dev_export_render_timeline".
#include <asio/awaitable.hpp>

#include <expected>
#include <optional>

#include "ostrel/task/kinds/media_work.hpp"
#include "tasks/task_context.hpp"

namespace ostrel::app::tasks {

struct DevExportRenderTimelineTask {
  static constexpr std::string_view kind = "dev_export_render_timeline";
  static constexpr std::string_view type_path =
      "ostrel::tasks::dev_export_render_timeline::DevExportRenderTimelineTask";
  static constexpr task::TaskProfile profile = task::TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = std::nullopt;
  using Args = ::ostrel::tasks::DevExportRenderTimelineTaskArgs;
  using Update = ::ostrel::tasks::DevExportRenderTimelineTaskUpdate;
  using Result = ::ostrel::tasks::DevExportRenderTimelineTaskResult;
};

asio::awaitable<std::expected<DevExportRenderTimelineTask::Result, task::TaskError>> dev_export_render_timeline_run(
    TaskRunContext context, DevExportRenderTimelineTask::Args args);

task::TaskRun<DevExportRenderTimelineTask> dev_export_render_timeline_task_run();

}  // namespace ostrel::app::tasks
