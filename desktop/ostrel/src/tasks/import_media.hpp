#pragma once
// The import of one media file into a project: checks, metadata, and a chunked copy to the
// target with progress (0, 10, 20, then 20 + 80 x the copied fraction every 500 ms).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/async/clock.hpp"
#include "tasks/kinds.hpp"

namespace ostrel::app::tasks {

inline constexpr std::string_view kImportMediaTarget = "ostrel::tasks::import_media";
inline constexpr size_t kImportCopyChunk = 65536;
inline constexpr auto kImportProgressInterval = std::chrono::milliseconds(500);

struct MediaMetadata {
  std::vector<store::MediaTrack> tracks;
  std::optional<double> duration;
  std::optional<store::MediaAudioStats> audio_stats;
};
// "MediaMetadata { tracks: [Video, Audio], duration: Some(2.0), audio_stats: None }"
std::string media_metadata_debug(const MediaMetadata& metadata);

// The lower-cased extension when it is one of jpeg, jpg, png, mp4 and mov; otherwise the text of
// the refusal: "Invalid file format Some(\"mkv\")" or "Invalid file format None".
std::expected<std::string, std::string> accepted_import_extension(const std::filesystem::path& path);

// How far beyond the span of its packets a recording's declared duration may reach before the
// span is taken instead (an edit list or a last frame's length can reach a little further).
inline constexpr double kDeclaredDurationSlack = 1.0;

// Tracks, duration and loudness of a picture (decoded whole, to make sure it is readable and of
// a format and size the renderer draws) or of a recording (probed; its first video frame or
// audio samples decoded; its duration the span of its packets where the declared one is absent,
// zero or beyond that span by more than the slack; loudness at 48 kHz when it has audio, silence
// as -200 dB).
std::expected<MediaMetadata, std::string> extract_media_metadata(const std::filesystem::path& path);

// 20 + 80 x copied / total in 32-bit arithmetic; 100 for an empty source.
float import_copy_percentage(uint64_t copied, uint64_t total);

// The run with the clock of its progress interval (tests pass a virtual one).
RunResult<ImportMediaTask> import_media_run_with_clock(const ::ostrel::tasks::ImportMediaTaskArgs& args,
                                                       std::shared_ptr<TaskUpdateSink> sink, async::Clock clock);

}  // namespace ostrel::app::tasks
