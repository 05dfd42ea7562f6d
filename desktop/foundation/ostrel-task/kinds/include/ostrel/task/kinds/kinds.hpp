#pragma once
// Kind contracts and payload types of the task kinds known to the framework so far. Each kind
// copies its constants into every request (all CPU-bound; thumbnails and waveforms at most one
// at a time). Kinds whose result depends on nothing but their arguments are `cacheable`.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "ostrel/task/payload.hpp"
#include "ostrel/task/task.hpp"
#include "ostrel/task/typed.hpp"

namespace ostrel::tasks {

using task::field;
using task::RecordFields;
using task::TaskPath;
using task::TaskProfile;
using task::TaskTags;

// Registers every payload type below (and VoidTaskUpdate) in its family. Idempotent; call at
// start-up before the first payload is read.
void register_task_kind_payloads();

// An update type without variants: no value of it ever exists.
#define OSTREL_TASK_NO_UPDATE(Name)                        \
  struct Name {                                            \
    static constexpr std::string_view kTypeName = #Name;   \
    Name() = delete;                                       \
  };

// ---- compute_waveform -------------------------------------------------------------------------

struct ComputeWaveformTaskArgs {
  static constexpr std::string_view kTypeName = "ComputeWaveformTaskArgs";
  std::string project_id;
  TaskPath path;
  float pps = 0;
  TaskTags tags() const { return {{"compute_waveform", path.text}, {"project", project_id}}; }
  friend bool operator==(const ComputeWaveformTaskArgs&, const ComputeWaveformTaskArgs&) = default;
};
struct ComputeWaveformTaskResult {
  static constexpr std::string_view kTypeName = "ComputeWaveformTaskResult";
  std::vector<uint8_t> waveform;
  friend bool operator==(const ComputeWaveformTaskResult&, const ComputeWaveformTaskResult&) = default;
};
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

enum class ThumbnailFormat : uint8_t { Jpeg };

struct Thumbnail {
  ThumbnailFormat format = ThumbnailFormat::Jpeg;
  std::vector<uint8_t> bytes;
  uint32_t width = 0;
  uint32_t height = 0;
  friend bool operator==(const Thumbnail&, const Thumbnail&) = default;
};

struct ComputeThumbnailTaskArgs {
  static constexpr std::string_view kTypeName = "ComputeThumbnailTaskArgs";
  std::string project_id;
  TaskPath path;
  double time = 0;
  std::optional<int32_t> rotation;
  std::optional<bool> mirror;
  std::optional<uint32_t> max_width;
  std::optional<uint32_t> max_height;
  TaskTags tags() const { return {{"compute_thumbnail", path.text}, {"project", project_id}}; }
  friend bool operator==(const ComputeThumbnailTaskArgs&, const ComputeThumbnailTaskArgs&) = default;
};
struct ComputeThumbnailTaskResult {
  static constexpr std::string_view kTypeName = "ComputeThumbnailTaskResult";
  Thumbnail thumbnail;
  friend bool operator==(const ComputeThumbnailTaskResult&, const ComputeThumbnailTaskResult&) = default;
};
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

struct MediaMetadataSize {
  std::pair<uint32_t, uint32_t> original;
  std::pair<uint32_t, uint32_t> transformed;
  friend bool operator==(const MediaMetadataSize&, const MediaMetadataSize&) = default;
};

struct MediaMetadataResult {
  bool has_video = false;
  bool has_audio = false;
  double duration = 0;
  std::optional<MediaMetadataSize> size;
  friend bool operator==(const MediaMetadataResult&, const MediaMetadataResult&) = default;
};

struct FetchMediaMetadataTaskArgs {
  static constexpr std::string_view kTypeName = "FetchMediaMetadataTaskArgs";
  std::string project_id;
  TaskPath path;
  double time = 0;
  TaskTags tags() const { return {{"fetch_media_metadata", path.text}, {"project", project_id}}; }
  friend bool operator==(const FetchMediaMetadataTaskArgs&, const FetchMediaMetadataTaskArgs&) = default;
};
struct FetchMediaMetadataTaskResult {
  static constexpr std::string_view kTypeName = "FetchMediaMetadataTaskResult";
  MediaMetadataResult metadata;
  friend bool operator==(const FetchMediaMetadataTaskResult&, const FetchMediaMetadataTaskResult&) = default;
};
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

struct ListFontsTaskArgs {
  static constexpr std::string_view kTypeName = "ListFontsTaskArgs";
  TaskTags tags() const { return {{"list_fonts", "true"}}; }
  friend bool operator==(const ListFontsTaskArgs&, const ListFontsTaskArgs&) = default;
};
struct ListFontsTaskResult {
  static constexpr std::string_view kTypeName = "ListFontsTaskResult";
  std::vector<std::string> fonts;
  friend bool operator==(const ListFontsTaskResult&, const ListFontsTaskResult&) = default;
};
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

struct SourceThumbnailTaskArgs {
  static constexpr std::string_view kTypeName = "SourceThumbnailTaskArgs";
  std::string source_id;
  TaskTags tags() const { return {{"source_thumbnail", "true"}}; }
  friend bool operator==(const SourceThumbnailTaskArgs&, const SourceThumbnailTaskArgs&) = default;
};
struct SourceThumbnailTaskResult {
  static constexpr std::string_view kTypeName = "SourceThumbnailTaskResult";
  std::vector<uint8_t> data;
  friend bool operator==(const SourceThumbnailTaskResult&, const SourceThumbnailTaskResult&) = default;
};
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

struct ReadDiskStatsTaskArgs {
  static constexpr std::string_view kTypeName = "ReadDiskStatsTaskArgs";
  std::vector<TaskPath> paths;
  TaskTags tags() const { return {{"read_disk_stats", "true"}}; }
  friend bool operator==(const ReadDiskStatsTaskArgs&, const ReadDiskStatsTaskArgs&) = default;
};
struct DiskStatsEntry {
  TaskPath path;
  uint64_t total_bytes = 0;
  uint64_t free_bytes = 0;
  friend bool operator==(const DiskStatsEntry&, const DiskStatsEntry&) = default;
};
struct DiskStats {
  static constexpr std::string_view kTypeName = "DiskStats";
  std::vector<DiskStatsEntry> entries;
  friend bool operator==(const DiskStats&, const DiskStats&) = default;
};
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

struct RecoverMediaTaskArgs {
  static constexpr std::string_view kTypeName = "RecoverMediaTaskArgs";
  std::string project_id;
  TaskPath path;
  TaskTags tags() const { return {{"recover_media", path.text}, {"project", project_id}}; }
  friend bool operator==(const RecoverMediaTaskArgs&, const RecoverMediaTaskArgs&) = default;
};
// The one variant `Progress`, whose data is the fraction itself: {"Progress":0.25}.
struct RecoverMediaTaskUpdate {
  static constexpr std::string_view kTypeName = "RecoverMediaTaskUpdate";
  float progress = 0;
  friend bool operator==(const RecoverMediaTaskUpdate&, const RecoverMediaTaskUpdate&) = default;
};
struct RecoverMediaTaskResult {
  static constexpr std::string_view kTypeName = "RecoverMediaTaskResult";
  double duration = 0;
  friend bool operator==(const RecoverMediaTaskResult&, const RecoverMediaTaskResult&) = default;
};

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

// ---- field lists ------------------------------------------------------------------------------

namespace ostrel::task {

#define OSTREL_TASK_RECORD(T, ...)                                   \
  template <>                                                        \
  struct RecordFields<tasks::T> {                                    \
    static constexpr std::string_view name = #T;                     \
    static constexpr auto fields = std::tuple{__VA_ARGS__};          \
  };

OSTREL_TASK_RECORD(ComputeWaveformTaskArgs, field("project_id", &tasks::ComputeWaveformTaskArgs::project_id),
                   field("path", &tasks::ComputeWaveformTaskArgs::path),
                   field("pps", &tasks::ComputeWaveformTaskArgs::pps))
OSTREL_TASK_RECORD(ComputeWaveformTaskResult, field("waveform", &tasks::ComputeWaveformTaskResult::waveform))
OSTREL_TASK_RECORD(Thumbnail, field("format", &tasks::Thumbnail::format), field("bytes", &tasks::Thumbnail::bytes),
                   field("width", &tasks::Thumbnail::width), field("height", &tasks::Thumbnail::height))
OSTREL_TASK_RECORD(ComputeThumbnailTaskArgs, field("project_id", &tasks::ComputeThumbnailTaskArgs::project_id),
                   field("path", &tasks::ComputeThumbnailTaskArgs::path),
                   field("time", &tasks::ComputeThumbnailTaskArgs::time),
                   field("rotation", &tasks::ComputeThumbnailTaskArgs::rotation),
                   field("mirror", &tasks::ComputeThumbnailTaskArgs::mirror),
                   field("max_width", &tasks::ComputeThumbnailTaskArgs::max_width),
                   field("max_height", &tasks::ComputeThumbnailTaskArgs::max_height))
OSTREL_TASK_RECORD(ComputeThumbnailTaskResult, field("thumbnail", &tasks::ComputeThumbnailTaskResult::thumbnail))
OSTREL_TASK_RECORD(MediaMetadataSize, field("original", &tasks::MediaMetadataSize::original),
                   field("transformed", &tasks::MediaMetadataSize::transformed))
OSTREL_TASK_RECORD(MediaMetadataResult, field("has_video", &tasks::MediaMetadataResult::has_video),
                   field("has_audio", &tasks::MediaMetadataResult::has_audio),
                   field("duration", &tasks::MediaMetadataResult::duration),
                   field("size", &tasks::MediaMetadataResult::size))
OSTREL_TASK_RECORD(FetchMediaMetadataTaskArgs, field("project_id", &tasks::FetchMediaMetadataTaskArgs::project_id),
                   field("path", &tasks::FetchMediaMetadataTaskArgs::path),
                   field("time", &tasks::FetchMediaMetadataTaskArgs::time))
OSTREL_TASK_RECORD(FetchMediaMetadataTaskResult, field("metadata", &tasks::FetchMediaMetadataTaskResult::metadata))
OSTREL_TASK_RECORD(ListFontsTaskArgs)
OSTREL_TASK_RECORD(ListFontsTaskResult, field("fonts", &tasks::ListFontsTaskResult::fonts))
OSTREL_TASK_RECORD(SourceThumbnailTaskArgs, field("source_id", &tasks::SourceThumbnailTaskArgs::source_id))
OSTREL_TASK_RECORD(SourceThumbnailTaskResult, field("data", &tasks::SourceThumbnailTaskResult::data))
OSTREL_TASK_RECORD(ReadDiskStatsTaskArgs, field("paths", &tasks::ReadDiskStatsTaskArgs::paths))
OSTREL_TASK_RECORD(DiskStatsEntry, field("path", &tasks::DiskStatsEntry::path),
                   field("total_bytes", &tasks::DiskStatsEntry::total_bytes),
                   field("free_bytes", &tasks::DiskStatsEntry::free_bytes))
OSTREL_TASK_RECORD(DiskStats, field("entries", &tasks::DiskStats::entries))
OSTREL_TASK_RECORD(RecoverMediaTaskArgs, field("project_id", &tasks::RecoverMediaTaskArgs::project_id),
                   field("path", &tasks::RecoverMediaTaskArgs::path))
OSTREL_TASK_RECORD(RecoverMediaTaskResult, field("duration", &tasks::RecoverMediaTaskResult::duration))

#undef OSTREL_TASK_RECORD

}  // namespace ostrel::task

namespace ostrel::json {

template <>
struct Codec<tasks::ThumbnailFormat> {
  template <class D>
  static Status read(D& de, tasks::ThumbnailFormat& out) {
    std::string name;
    OSTREL_JSON_TRY(read_string(de, name, "variant identifier"));
    static constexpr std::string_view kNames[] = {"Jpeg"};
    if (name != kNames[0]) return std::unexpected(unknown_variant(name, kNames));
    out = tasks::ThumbnailFormat::Jpeg;
    return {};
  }
  static void write(TextWriter& w, tasks::ThumbnailFormat) { w.string("Jpeg"); }
  static Value to_tree(tasks::ThumbnailFormat) { return Value("Jpeg"); }
};

template <>
struct Codec<tasks::RecoverMediaTaskUpdate> {
  template <class D>
  static Status read(D& de, tasks::RecoverMediaTaskUpdate& out) {
    static constexpr std::string_view kNames[] = {"Progress"};
    static constexpr VariantShape kShapes[] = {VariantShape::Newtype};
    static const VariantsDesc desc{"enum RecoverMediaTaskUpdate", kNames, kShapes};
    auto index = read_external(de, desc, [&](size_t, auto& data) { return read_f32(data, out.progress); });
    if (!index) return std::unexpected(std::move(index.error()));
    return {};
  }
  static void write(TextWriter& w, const tasks::RecoverMediaTaskUpdate& v) {
    w.begin_object();
    w.key("Progress");
    w.f32(v.progress);
    w.end_object();
  }
  static Value to_tree(const tasks::RecoverMediaTaskUpdate& v) {
    Object o;
    o.insert("Progress", Value(double(v.progress)));
    return Value(std::move(o));
  }
};

}  // namespace ostrel::json
