/*
 * Pairs a compile-time descriptor for each task kind with a coroutine that turns the kind's Args
 * into its Result or a TaskError. Four descriptors are stamped out by a macro; the other runs use
 * kinds that ::ostrel::tasks declares itself, and both sorts fit RunResult because it reads
 * nothing but K::Result. An asio::awaitable does nothing until it is awaited, and the arguments go
 * in by reference: the caller must keep them alive until the run has ended, whereas the coroutine
 * holds its own share of the sink.
 */
#pragma once
// The application's task kinds: the contracts of the kinds whose payloads the task component
// declares without constants (import, transcription, permissions), and the run of every kind
// built here. Each run takes its arguments and the sink of its progress; the worker cancels a
// run by aborting the wait it is in (the run then ends Cancelled). Log targets
// "ostrel::tasks::<kind>".
#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "ostrel/task/kinds/kinds.hpp"
#include "ostrel/task/kinds/media_work.hpp"
#include "ostrel/task/typed.hpp"

namespace ostrel::app::tasks {

using ::ostrel::task::TaskError;
using ::ostrel::task::TaskProfile;
using ::ostrel::task::TaskUpdateSink;

// Kind and Path must be constant expressions, as they initialise constexpr views. Payloads is
// given as a bare name, since the macro puts ::ostrel::tasks:: before it, and must have nested
// Args, Update and Result. The expansion brings its own semicolon, so a use needs none. Kinds made
// here share one profile and one set of limits; a kind that needs other values has to be written
// out as a struct.
#define OSTREL_APP_TASK_KIND(Name, Kind, Path, Payloads)                                 \
  struct Name {                                                                          \
    static constexpr std::string_view kind = Kind;                                       \
    static constexpr std::string_view type_path = Path;                                  \
    static constexpr TaskProfile profile = TaskProfile::CPUBound;                        \
    static constexpr bool poisonous = false;                                             \
    static constexpr std::optional<size_t> max_concurrency = std::nullopt;               \
    using Args = ::ostrel::tasks::Payloads::Args;                                        \
    using Update = ::ostrel::tasks::Payloads::Update;                                    \
    using Result = ::ostrel::tasks::Payloads::Result;                                    \
  };

// Expands to a struct whose kind is "import_media" and whose Args is
// ::ostrel::tasks::ImportMediaTaskPayloads::Args, which makes RunResult<ImportMediaTask> an
// awaitable of std::expected<ImportMediaTask::Result, TaskError>.
OSTREL_APP_TASK_KIND(ImportMediaTask, "import_media", "ostrel::tasks::import_media::ImportMediaTask",
                     ImportMediaTaskPayloads)
OSTREL_APP_TASK_KIND(TranscribeMediaTask, "transcribe_media", "ostrel::tasks::transcribe_media::TranscribeMediaTask",
                     TranscribeMediaTaskPayloads)
OSTREL_APP_TASK_KIND(CheckPermissionsTask, "check_permissions",
                     "ostrel::tasks::check_permissions::CheckPermissionsTask", CheckPermissionsTaskPayloads)
OSTREL_APP_TASK_KIND(RequestPermissionsTask, "request_permissions",
                     "ostrel::tasks::request_permissions::RequestPermissionsTask", RequestPermissionsTaskPayloads)

#undef OSTREL_APP_TASK_KIND

template <class K>
using RunResult = asio::awaitable<std::expected<typename K::Result, TaskError>>;

// ---- the runs, one module each ----------------------------------------------------------------

RunResult<ImportMediaTask> import_media_run(const ::ostrel::tasks::ImportMediaTaskArgs& args,
                                            std::shared_ptr<TaskUpdateSink> sink);
RunResult<::ostrel::tasks::RecoverMediaTask> recover_media_run(const ::ostrel::tasks::RecoverMediaTaskArgs& args,
                                                               std::shared_ptr<TaskUpdateSink> sink);
// Sends no progress. The probe works on copies of the path and time, and its failure ends the run
// with the probe's own message.
RunResult<::ostrel::tasks::FetchMediaMetadataTask> media_metadata_run(
    const ::ostrel::tasks::FetchMediaMetadataTaskArgs& args, std::shared_ptr<TaskUpdateSink> sink);
RunResult<::ostrel::tasks::ComputeThumbnailTask> compute_thumbnail_run(
    const ::ostrel::tasks::ComputeThumbnailTaskArgs& args, std::shared_ptr<TaskUpdateSink> sink);
RunResult<::ostrel::tasks::ComputeWaveformTask> compute_waveform_run(
    const ::ostrel::tasks::ComputeWaveformTaskArgs& args, std::shared_ptr<TaskUpdateSink> sink);
RunResult<::ostrel::tasks::SourceThumbnailTask> source_thumbnail_run(
    const ::ostrel::tasks::SourceThumbnailTaskArgs& args, std::shared_ptr<TaskUpdateSink> sink);
RunResult<CheckPermissionsTask> check_permissions_run(const ::ostrel::tasks::CheckPermissionsTaskArgs& args,
                                                      std::shared_ptr<TaskUpdateSink> sink);
RunResult<RequestPermissionsTask> request_permissions_run(const ::ostrel::tasks::RequestPermissionsTaskArgs& args,
                                                          std::shared_ptr<TaskUpdateSink> sink);
RunResult<::ostrel::tasks::ReadDiskStatsTask> read_disk_stats_run(const ::ostrel::tasks::ReadDiskStatsTaskArgs& args,
                                                                  std::shared_ptr<TaskUpdateSink> sink);
// Uses neither the arguments nor the sink. A fontconfig configuration that cannot be loaded gives
// an empty list, not an error.
RunResult<::ostrel::tasks::ListFontsTask> list_fonts_run(const ::ostrel::tasks::ListFontsTaskArgs& args,
                                                         std::shared_ptr<TaskUpdateSink> sink);
RunResult<TranscribeMediaTask> transcribe_media_run(const ::ostrel::tasks::TranscribeMediaTaskArgs& args,
                                                    std::shared_ptr<TaskUpdateSink> sink);

}  // namespace ostrel::app::tasks
