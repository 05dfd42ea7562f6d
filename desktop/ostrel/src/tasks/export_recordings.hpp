#pragma once
// The recordings export: every take that a project's timeline uses, its recorded media written
// again as ordinary files into a new folder named after the project (MP4 for recordings with
// video, WAV for sound alone; optionally one MP4 joining a take's camera picture with its
// microphone sound). Files are planned first, then written one at a time by the recordings
// muxer on the blocking pool while the task forwards its progress and watches its cancellation.
// Log target "ostrel::tasks::export_recordings".
#include <asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/muxer/muxer.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "tasks/task_context.hpp"

namespace ostrel::app::tasks {

inline constexpr std::string_view kExportRecordingsTarget = "ostrel::tasks::export_recordings";

struct ExportRecordingsTask {
  static constexpr std::string_view kind = "export_recordings";
  static constexpr std::string_view type_path = "ostrel::tasks::export_recordings::ExportRecordingsTask";
  static constexpr task::TaskProfile profile = task::TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = std::nullopt;
  using Args = ::ostrel::tasks::ExportRecordingsTaskArgs;
  using Update = ::ostrel::tasks::ExportRecordingsTaskUpdate;
  using Result = ::ostrel::tasks::ExportRecordingsTaskResult;
};

// One output file.
struct RecordingsGroup {
  std::vector<std::string> sources;  // project source names, in file-name order
  std::optional<muxer::MuxInput> audio;
  std::optional<muxer::MuxInput> video;
  size_t scene_index = 0;
  size_t take_index = 0;
};

// The files of a project in writing order.
std::vector<RecordingsGroup> plan_recordings_groups(const store::Project& project, bool merge_audio_and_video);

// "S<scene>_T<take>_<sources>.mp4" (".wav" without video), counted from 1.
std::string recordings_group_file_name(const RecordingsGroup& group);

// The folder for the export under `output_dir`: the project's cleaned name, else with the local
// date and time, else with a random number; "failed to find unique dir" when all exist.
// `now_text` and `random` are the clock's text and the number source (tests fix them).
std::expected<std::filesystem::path, std::string> choose_recordings_export_dir(const std::filesystem::path& output_dir,
                                                                               const std::string& project_name,
                                                                               const std::string& now_text,
                                                                               const std::function<int()>& random);

using MuxRecordings = std::function<sample::MediaResult<void>(muxer::MuxRecordingsArgs)>;

asio::awaitable<std::expected<ExportRecordingsTask::Result, task::TaskError>> export_recordings_run(
    TaskRunContext context, ExportRecordingsTask::Args args, MuxRecordings mux = muxer::mux_recordings);

task::TaskRun<ExportRecordingsTask> export_recordings_task_run();

}  // namespace ostrel::app::tasks
