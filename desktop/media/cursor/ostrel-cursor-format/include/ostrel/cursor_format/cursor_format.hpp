#pragma once
// The ".cursor" tracking file of a recorded screen: a 4-byte big-endian version (1), then one
// length-prefixed record per cursor event in arrival order. Every record is 30 bytes of
// big-endian fields (kind, x, y, width, height, time value, timescale, shape). The writer
// appends each record straight to the file, so a crash loses at most the last one; the reader
// stops cleanly at a record cut off by the end of the file.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ostrel/time/time.hpp"

namespace ostrel::cursor {

enum class CursorEventKind : uint8_t {
  Press = 0,    // a left or right button went down
  Release = 1,  // a left or right button went up
  Move = 2,     // the pointer moved
};

// The shape class of the system cursor. The reserved values are valid and carried through, but
// the capture back ends never produce them.
enum class CursorShape : uint8_t {
  Arrow = 0,
  Reserved1 = 1,
  Text = 2,
  Crosshair = 3,
  Hand = 4,
  Reserved5 = 5,
  Reserved6 = 6,
  SizeAll = 7,
  NotAllowed = 8,
  Reserved9 = 9,
  Wait = 10,
  AppStarting = 11,
  Help = 12,
  Reserved13 = 13,
  Reserved14 = 14,
  SizeWestEast = 15,
  SizeNorthSouth = 16,
  SizeNorthWestSouthEast = 17,
  SizeNorthEastSouthWest = 18,
};
inline constexpr uint8_t kCursorShapeCount = 19;

struct CursorEvent {
  time::Time time;  // on the screen video's time line
  float x = 0;      // pixels from the captured area's top-left corner
  float y = 0;
  float width = 0;  // size of the captured area
  float height = 0;
  CursorShape shape = CursorShape::Arrow;
  CursorEventKind kind = CursorEventKind::Move;
  friend bool operator==(const CursorEvent&, const CursorEvent&) = default;
};

// A record as stored: the kind and shape ids before they are checked against the event's enums.
struct SerializedCursorEvent {
  uint8_t kind = 0;  // 0 (unknown, rejected), 1 Press, 2 Release, 3 Move
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  int64_t time_value = 0;
  int32_t timescale = 0;
  uint8_t shape = 0;  // the shape + 1; 0 also reads as the arrow
};

struct CursorFileError {
  std::string message;
  friend bool operator==(const CursorFileError&, const CursorFileError&) = default;
};

template <class T>
using Result = std::expected<T, CursorFileError>;

inline constexpr uint32_t kCursorFileVersion = 1;
inline constexpr size_t kSerializedEventSize = 30;
// The largest record the reader accepts. The writer always writes 30 bytes; a larger count comes
// from a damaged file and must not make the reader allocate whatever the count says.
inline constexpr uint32_t kMaxRecordSize = 4096;

// The 30 bytes of a record (without its count).
std::array<uint8_t, kSerializedEventSize> serialize_cursor_event(const CursorEvent& event);
// Parses the first 30 bytes of `bytes`; the rest is ignored. Errors are the parser's description
// ("Not enough data, need 32 bits (or 4 bytes)", "Parse error: Could not match enum variant id =
// 4 on enum `SerializedCursorEventKind`").
Result<SerializedCursorEvent> parse_serialized_cursor_event(std::span<const uint8_t> bytes);
// "Unknown cursor event kind" for kind id 0.
Result<CursorEvent> cursor_event_from_serialized(const SerializedCursorEvent& serialized);

// An open file being written. Move-only; closes the file when destroyed.
class CursorFileWriter {
 public:
  CursorFileWriter(CursorFileWriter&& other) noexcept;
  CursorFileWriter& operator=(CursorFileWriter&& other) noexcept;
  CursorFileWriter(const CursorFileWriter&) = delete;
  CursorFileWriter& operator=(const CursorFileWriter&) = delete;
  ~CursorFileWriter();

 private:
  explicit CursorFileWriter(int fd) : fd_(fd) {}
  int fd_ = -1;
  friend Result<CursorFileWriter> cursor_file_create(const std::filesystem::path& path);
  friend Result<void> cursor_file_write_event(CursorFileWriter& file, const CursorEvent& event);
};

// An open file being read, through an 8192-byte buffer. Move-only.
class CursorFileReader {
 public:
  CursorFileReader(CursorFileReader&& other) noexcept;
  CursorFileReader& operator=(CursorFileReader&& other) noexcept;
  CursorFileReader(const CursorFileReader&) = delete;
  CursorFileReader& operator=(const CursorFileReader&) = delete;
  ~CursorFileReader();

 private:
  explicit CursorFileReader(int fd);
  explicit CursorFileReader(std::span<const uint8_t> memory);
  // Reads exactly `out.size()` bytes: the count read, short of it only at the end of the file;
  // a system error as its errno.
  std::expected<size_t, int> read_exact(std::span<uint8_t> out);

  int fd_ = -1;
  std::span<const uint8_t> memory_;  // the source when there is no file
  std::vector<uint8_t> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
  std::vector<uint8_t> record_;
  friend Result<CursorFileReader> cursor_file_open(const std::filesystem::path& path);
  friend Result<std::optional<CursorEvent>> cursor_file_read(CursorFileReader& reader);
  friend Result<CursorFileReader> cursor_bytes_open(std::span<const uint8_t> bytes);
  static Result<CursorFileReader> check_version(CursorFileReader reader);
};

// Creates (or truncates) the file and writes the version header.
Result<CursorFileWriter> cursor_file_create(const std::filesystem::path& path);
// Appends one record, unbuffered.
Result<void> cursor_file_write_event(CursorFileWriter& file, const CursorEvent& event);
// Opens the file and checks its version.
Result<CursorFileReader> cursor_file_open(const std::filesystem::path& path);
// The next event, or nullopt at the end of the events (also at a record cut off by the end of
// the file).
Result<std::optional<CursorEvent>> cursor_file_read(CursorFileReader& reader);

// A reader over the bytes of a whole file in memory (which must outlive it), with the same rules
// as the file reader.
Result<CursorFileReader> cursor_bytes_open(std::span<const uint8_t> bytes);

}  // namespace ostrel::cursor
