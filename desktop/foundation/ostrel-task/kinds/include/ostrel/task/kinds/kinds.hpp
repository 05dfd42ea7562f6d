#pragma once
// Kind contracts of the task kinds known to the framework so far; their payload types are
// generated from schema/kinds.schema (ostrel/tasks/gen/kinds.hpp). Each kind copies its
// constants into every request (all CPU-bound; thumbnails and waveforms at most one at a time).
// Kinds whose result depends on nothing but their arguments are `cacheable`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/task/payload.hpp"
#include "ostrel/task/task.hpp"
#include "ostrel/task/typed.hpp"
#include "ostrel/tasks/gen/kinds.hpp"
#include "ostrel/tasks/gen/kinds_json.hpp"

namespace ostrel::tasks {

using task::TaskPath;
using task::TaskProfile;
using task::TaskTags;

// Registers every payload type below, those of media_work.hpp and VoidTaskUpdate in their
// families. Idempotent; call at
// start-up before the first payload is read.
void register_task_kind_payloads();

// An update type without variants: no value of it ever exists.
#define OSTREL_TASK_NO_UPDATE(Name)                        \
  struct Name {                                            \
    static constexpr std::string_view kTypeName = #Name;   \
    Name() = delete;                                       \
  };

// ---- compute_waveform -------------------------------------------------------------------------

OSTREL_TASK_NO_UPDATE(ComputeWaveformTaskUpdate)

struct ComputeWaveformTask {
  static constexpr std::string_view kind = "compute_waveform";
  static constexpr std::string_view type_path = "ostrel::tasks::compute_waveform::ComputeWaveformTask";
  static constexpr TaskProfile profile = TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = 1;
  static constexpr bool cacheable = true;
  using Args = ComputeWaveformTaskArgs;
  using Update = ComputeWaveformTaskUpdate;
  using Result = ComputeWaveformTaskResult;
};

// ---- compute_thumbnail ------------------------------------------------------------------------

OSTREL_TASK_NO_UPDATE(ComputeThumbnailTaskUpdate)

struct ComputeThumbnailTask {
  static constexpr std::string_view kind = "compute_thumbnail";
  static constexpr std::string_view type_path = "ostrel::tasks::compute_thumbnail::ComputeThumbnailTask";
  static constexpr TaskProfile profile = TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = 1;
  static constexpr bool cacheable = true;
  using Args = ComputeThumbnailTaskArgs;
  using Update = ComputeThumbnailTaskUpdate;
  using Result = ComputeThumbnailTaskResult;
};

// ---- fetch_media_metadata ---------------------------------------------------------------------

OSTREL_TASK_NO_UPDATE(FetchMediaMetadataTaskUpdate)

struct FetchMediaMetadataTask {
  static constexpr std::string_view kind = "fetch_media_metadata";
  static constexpr std::string_view type_path = "ostrel::tasks::fetch_media_metadata::FetchMediaMetadataTask";
  static constexpr TaskProfile profile = TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = std::nullopt;
  static constexpr bool cacheable = true;
  using Args = FetchMediaMetadataTaskArgs;
  using Update = FetchMediaMetadataTaskUpdate;
  using Result = FetchMediaMetadataTaskResult;
};

// ---- list_fonts -------------------------------------------------------------------------------

OSTREL_TASK_NO_UPDATE(ListFontsTaskUpdate)

// Installed fonts change: the list is never taken from the cache.
struct ListFontsTask {
  static constexpr std::string_view kind = "list_fonts";
  static constexpr std::string_view type_path = "ostrel::tasks::list_fonts::ListFontsTask";
  static constexpr TaskProfile profile = TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = std::nullopt;
  using Args = ListFontsTaskArgs;
  using Update = ListFontsTaskUpdate;
  using Result = ListFontsTaskResult;
};

// ---- source_thumbnail -------------------------------------------------------------------------

OSTREL_TASK_NO_UPDATE(SourceThumbnailTaskUpdate)

// A capture source shows something else every moment: never cached.
struct SourceThumbnailTask {
  static constexpr std::string_view kind = "source_thumbnail";
  static constexpr std::string_view type_path = "ostrel::tasks::source_thumbnail::SourceThumbnailTask";
  static constexpr TaskProfile profile = TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = std::nullopt;
  using Args = SourceThumbnailTaskArgs;
  using Update = SourceThumbnailTaskUpdate;
  using Result = SourceThumbnailTaskResult;
};

// ---- read_disk_stats --------------------------------------------------------------------------

OSTREL_TASK_NO_UPDATE(ReadDiskStatsTaskUpdate)

// Free space changes all the time: never cached.
struct ReadDiskStatsTask {
  static constexpr std::string_view kind = "read_disk_stats";
  static constexpr std::string_view type_path = "ostrel::tasks::read_disk_stats::ReadDiskStatsTask";
  static constexpr TaskProfile profile = TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = std::nullopt;
  using Args = ReadDiskStatsTaskArgs;
  using Update = ReadDiskStatsTaskUpdate;
  using Result = DiskStats;
};

// ---- recover_media ----------------------------------------------------------------------------

// Recovery rewrites files: it runs every time.
struct RecoverMediaTask {
  static constexpr std::string_view kind = "recover_media";
  static constexpr std::string_view type_path = "ostrel::tasks::recover_media::RecoverMediaTask";
  static constexpr TaskProfile profile = TaskProfile::CPUBound;
  static constexpr bool poisonous = false;
  static constexpr std::optional<size_t> max_concurrency = std::nullopt;
  using Args = RecoverMediaTaskArgs;
  using Update = RecoverMediaTaskUpdate;
  using Result = RecoverMediaTaskResult;
};

}  // namespace ostrel::tasks
