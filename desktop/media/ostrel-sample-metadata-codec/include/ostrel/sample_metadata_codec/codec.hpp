#pragma once
// The ".metadata" companion of a media file: the history of the frames' content bounds.
//
// Layout (big-endian): a 4-byte version 1, then records back to back: a 4-byte length N and an
// N-byte event {kind u8 (1), time i64 relative to the first event, timescale u32, bounds flag u8,
// width u32, height u32}. A record cut off inside its length prefix ends the data.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <span>
#include <vector>

#include "ostrel/sample/error.hpp"
#include "ostrel/sample/metadata.hpp"
#include "ostrel/time/time.hpp"

namespace ostrel::sample_metadata_codec {

using sample::MediaError;
using sample::MediaResult;
using sample::VideoSampleMetadata;

inline constexpr size_t kEventSize = 22;
// Declared event lengths above this are refused before anything is allocated for them; the
// writer only ever writes 22-byte events.
inline constexpr uint32_t kMaxEventLength = 4096;
// Whole companion files above this are refused before they are read (a file holds one 26-byte
// record per change of the content bounds).
inline constexpr uint64_t kMaxFileSize = uint64_t(64) << 20;

// take.mp4 → take.mp4.metadata; a path without extension gets the extension "metadata".
std::filesystem::path metadata_file_path(const std::filesystem::path& media_path);

struct MetadataEntry {
  time::Time time;
  VideoSampleMetadata metadata;
  friend bool operator==(const MetadataEntry&, const MetadataEntry&) = default;
};

struct MetadataDecoder {
  std::vector<MetadataEntry> entries;  // sorted by time, stable
};

// The whole file's bytes to entries (sorted by time). Never reads outside `bytes`.
MediaResult<std::vector<MetadataEntry>> metadata_events_parse(std::span<const uint8_t> bytes);

// Nothing when the companion file does not exist; an error when it exists but is unreadable or
// malformed.
MediaResult<std::optional<MetadataDecoder>> metadata_decoder_open(const std::filesystem::path& media_path);

// The metadata of the last entry whose time is not after `time`; nothing before the first entry.
std::optional<VideoSampleMetadata> metadata_lookup(const MetadataDecoder& decoder, time::Time time);

class MetadataEncoder {
 public:
  static MediaResult<MetadataEncoder> create(const std::filesystem::path& media_path);
  MetadataEncoder(MetadataEncoder&& other) noexcept;
  MetadataEncoder& operator=(MetadataEncoder&& other) noexcept;
  MetadataEncoder(const MetadataEncoder&) = delete;
  MetadataEncoder& operator=(const MetadataEncoder&) = delete;
  // Writes out what is buffered, ignoring errors.
  ~MetadataEncoder();

  // Records `metadata` at `time` when its content bounds differ from the last written.
  MediaResult<void> write(time::Time time, const VideoSampleMetadata& metadata);
  MediaResult<void> flush();

 private:
  explicit MetadataEncoder(std::FILE* file) : file_(file) {}
  std::FILE* file_ = nullptr;
  std::optional<time::Time> base_;
  VideoSampleMetadata last_;
};

}  // namespace ostrel::sample_metadata_codec
