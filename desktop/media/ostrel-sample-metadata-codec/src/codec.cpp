/*
 * Stores content bounds as a change log beside the media file and answers which bounds apply at a
 * given time. On the write side, create puts down the version, and write skips unchanged bounds,
 * converts the time to an offset from the first recorded event and appends a record; closing the
 * file pushes out the buffer. On the read side, metadata_decoder_open loads the file into memory,
 * metadata_events_parse walks the records through parse_event and sorts them, and metadata_lookup
 * does a binary search that relies on that order.
 */
#include "ostrel/sample_metadata_codec/codec.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>

#include "ostrel/log/log.hpp"

namespace ostrel::sample_metadata_codec {

namespace {

constexpr std::string_view kEncoderTarget = "ostrel_encode::shared::metadata";
constexpr std::string_view kDecoderTarget = "ostrel_decode::shared::metadata";
// The I/O error of a read that ran out of data.
constexpr std::string_view kEof = "failed to fill whole buffer";

MediaError fail(std::string message) { return MediaError{std::move(message), {}, 0}; }

// The casts come before the shifts because a byte promotes to signed int, where shifting 0x80 or
// more by 24 would not fit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}

std::string not_enough(size_t bytes) {
  return "Not enough data, need " + std::to_string(bytes * 8) + " bits (or " + std::to_string(bytes) + " bytes)";
}

// One event; nothing for a kind-0 event.
MediaResult<std::optional<MetadataEntry>> parse_event(std::span<const uint8_t> e) {
  auto parse_error = [](std::string text) { return std::unexpected(fail("Failed to parse serialized event: " + text)); };
  if (e.size() < 1) return parse_error(not_enough(1));
  const uint8_t kind = e[0];
  if (kind > 1) {
    return parse_error("Parse error: Could not match enum variant id = " + std::to_string(kind) +
                       " on enum `SerializedMetadataEventKind`");
  }
  // Fields after the kind, by size: time, timescale, flag, width, height.
  constexpr size_t kSizes[] = {8, 4, 1, 4, 4};
  // Walks the field sizes to find the first one that does not fit, so the error names that field's
  // size. A 13-byte event passes time (to 9) and timescale (to 13), then fails on the 1-byte flag.
  // A complete event ends at 22; bytes beyond that are ignored.
  size_t at = 1;
  for (size_t s : kSizes) {
    if (e.size() < at + s) return parse_error(not_enough(s));
    at += s;
  }
  // Comes after the size checks, so a truncated kind-0 event is still an error and not silently
  // skipped.
  if (kind == 0) return std::optional<MetadataEntry>();
  MetadataEntry entry;
  entry.time.value = int64_t(be64(&e[1]));
  entry.time.timescale = int32_t(be32(&e[9]));
  // Offset 13 is 1 + 8 + 4, the flag. When it is zero, width and height must be present but are
  // not used.
  if (e[13] != 0) entry.metadata.content_bounds = sample::VideoContentBounds{be32(&e[14]), be32(&e[18])};
  return std::optional<MetadataEntry>(entry);
}

}  // namespace

std::filesystem::path metadata_file_path(const std::filesystem::path& media_path) {
  std::filesystem::path p = media_path;
  if (p.has_extension()) {
    // Appends to the whole name, since replace_extension would lose the media extension and let
    // take.mp4 and take.mov share one companion.
    p += ".metadata";
  } else {
    p.replace_extension("metadata");
  }
  return p;
}

MediaResult<std::vector<MetadataEntry>> metadata_events_parse(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4) return std::unexpected(fail("Failed to read version: " + std::string(kEof)));
  const uint32_t version = be32(bytes.data());
  if (version != 1) return std::unexpected(fail("Unsupported metadata version: " + std::to_string(version)));
  std::vector<MetadataEntry> entries;
  size_t at = 4;
  // at never passes bytes.size(), so the unsigned subtraction cannot wrap. One to three leftover
  // bytes end the loop without an error.
  while (bytes.size() - at >= 4) {
    const uint32_t length = be32(&bytes[at]);
    at += 4;
    if (length > kMaxEventLength) {
      return std::unexpected(fail("Failed to read serialized event: event length " + std::to_string(length) +
                                  " exceeds the limit of " + std::to_string(kMaxEventLength) + " bytes"));
    }
    // Compares against what remains instead of adding to at, and must precede subspan, which
    // requires the range to exist.
    if (bytes.size() - at < length) {
      return std::unexpected(fail("Failed to read serialized event: " + std::string(kEof)));
    }
    auto event = parse_event(bytes.subspan(at, length));
    if (!event) return std::unexpected(event.error());
    // The outer layer is success, the inner one is whether the event produced an entry.
    if (*event) entries.push_back(**event);
    at += length;
  }
  // Stability matters for equal times: the later record in the file stays later, and
  // metadata_lookup returns that one.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const MetadataEntry& a, const MetadataEntry& b) { return time::time_cmp(a.time, b.time) < 0; });
  return entries;
}

MediaResult<std::optional<MetadataDecoder>> metadata_decoder_open(const std::filesystem::path& media_path) {
  const auto path = metadata_file_path(media_path);
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) return std::optional<MetadataDecoder>();
  log::info(kDecoderTarget, "Creating metadata decoder for media at: {}", path.string());
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fail(std::strerror(errno)));
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(fail(ec.message()));
  if (size > kMaxFileSize) {
    return std::unexpected(fail("Metadata file of " + std::to_string(size) + " bytes exceeds the limit of " +
                                std::to_string(kMaxFileSize) + " bytes"));
  }
  std::vector<uint8_t> bytes(size);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(size));
  // Keeps only the bytes really read. Leftover zeros from a short read would otherwise be parsed
  // as records of length 0.
  bytes.resize(size_t(in.gcount()));
  auto entries = metadata_events_parse(bytes);
  if (!entries) return std::unexpected(entries.error());
  return std::optional<MetadataDecoder>(MetadataDecoder{std::move(*entries)});
}

std::optional<VideoSampleMetadata> metadata_lookup(const MetadataDecoder& decoder, time::Time time) {
  const auto& e = decoder.entries;
  // First entry whose time is after `time`; the one before it is in force.
  auto it = std::upper_bound(e.begin(), e.end(), time,
                             [](time::Time t, const MetadataEntry& m) { return time::time_cmp(t, m.time) < 0; });
  // Reached when there are no entries or time lies before the first. This differs from a found
  // entry whose content_bounds is empty.
  if (it == e.begin()) return std::nullopt;
  // With entries at 0 and 4000, time 3999 makes the search stop at 4000, and the step back gives
  // the entry at 0.
  return std::prev(it)->metadata;
}

MediaResult<MetadataEncoder> MetadataEncoder::create(const std::filesystem::path& media_path) {
  const auto path = metadata_file_path(media_path);
  log::info(kEncoderTarget, "Creating metadata encoder for media at: {}", path.string());
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return std::unexpected(fail(std::strerror(errno)));
  // setvbuf has to be called before any other operation on the stream, hence ahead of the header.
  std::setvbuf(file, nullptr, _IOFBF, 8192);
  const uint8_t header[4] = {0, 0, 0, 1};
  std::fwrite(header, 1, 4, file);
  return MetadataEncoder(file);
}

// Ownership of the file moves by nulling the source, so its destructor closes nothing. The
// moved-from encoder must not be written to or flushed.
MetadataEncoder::MetadataEncoder(MetadataEncoder&& other) noexcept
    : file_(std::exchange(other.file_, nullptr)), base_(other.base_), last_(other.last_) {}

MetadataEncoder& MetadataEncoder::operator=(MetadataEncoder&& other) noexcept {
  if (this != &other) {
    // The file already owned is closed first, which writes out its buffered records.
    if (file_) std::fclose(file_);
    file_ = std::exchange(other.file_, nullptr);
    base_ = other.base_;
    last_ = other.last_;
  }
  return *this;
}

MetadataEncoder::~MetadataEncoder() {
  if (file_) std::fclose(file_);
}

MediaResult<void> MetadataEncoder::write(time::Time time, const VideoSampleMetadata& metadata) {
  // Until something is written, last_ holds default metadata, so leading samples without bounds
  // produce no record and do not set base_.
  if (metadata.content_bounds == last_.content_bounds) return {};
  int64_t relative = 0;
  if (!base_) {
    // The first change becomes the origin and is stored with relative time 0.
    base_ = time;
  } else if (time.timescale == base_->timescale) {
    relative = time.value - base_->value;
  } else {
    if (time.timescale == 0 || base_->timescale == 0) {
      return std::unexpected(fail("Cannot compute relative time with zero timescale"));
    }
    // Rescales to the base's timescale before subtracting. For base 1000/1000 and time
    // 480000/48000: 480000 * 1000 / 48000 = 10000, minus 1000 gives 9000. The product of a 64-bit
    // and a 32-bit value fits in __int128, and multiplying first keeps the precision; the division
    // truncates toward zero.
    const __int128 v = __int128(time.value) * base_->timescale / time.timescale - base_->value;
    if (v > std::numeric_limits<int64_t>::max() || v < std::numeric_limits<int64_t>::min()) {
      return std::unexpected(fail(std::string(time::kConversionError)));
    }
    relative = int64_t(v);
  }
  // Zero-filled, so an event without bounds gets flag 0 and zero width and height while keeping
  // its full size.
  uint8_t record[4 + kEventSize] = {};
  put32(record, kEventSize);
  uint8_t* e = record + 4;
  e[0] = 1;
  put64(e + 1, uint64_t(relative));
  // The base's timescale, not the caller's, because relative is expressed in it.
  put32(e + 9, uint32_t(base_->timescale));
  if (metadata.content_bounds) {
    e[13] = 1;
    put32(e + 14, metadata.content_bounds->width);
    put32(e + 18, metadata.content_bounds->height);
  }
  if (std::fwrite(record, 1, 4, file_) != 4) {
    return std::unexpected(fail("Failed to write serialized count: " + std::string(std::strerror(errno))));
  }
  if (std::fwrite(e, 1, kEventSize, file_) != kEventSize) {
    return std::unexpected(fail("Failed to write serialized bytes: " + std::string(std::strerror(errno))));
  }
  // Reached only after both writes succeed, so a time refused above leaves the change pending for
  // the next call with the same bounds.
  last_ = metadata;
  return {};
}

MediaResult<void> MetadataEncoder::flush() {
  // Hands the buffer to the operating system; it does not force the data onto the disk.
  if (std::fflush(file_) != 0) {
    return std::unexpected(fail("Failed to flush writer: " + std::string(std::strerror(errno))));
  }
  return {};
}

}  // namespace ostrel::sample_metadata_codec
