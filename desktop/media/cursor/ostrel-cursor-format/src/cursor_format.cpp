/*
 * Converts cursor events to fixed 30-byte big-endian records and back, and moves them through a
 * file descriptor or a span of memory. Writing serialises the event and sends its length and then
 * its bytes through write_all. Reading starts with check_version, which uses up the header; after
 * that each cursor_file_read takes a length and a record from the same advancing position through
 * read_exact. A record is decoded in two steps, first into raw ids and then into a CursorEvent.
 * Failures come back as error values with a text, built from errno where the system refused.
 */
#include "ostrel/cursor_format/cursor_format.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

namespace ostrel::cursor {

namespace {

// A record with its count takes 34 bytes, so one system call can bring in about 240 of them.
constexpr size_t kReadBufferSize = 8192;

std::string os_error_text(int code) { return std::error_code(code, std::generic_category()).message(); }

CursorFileError error(std::string message) { return CursorFileError{std::move(message)}; }

// The parser's text for a record that ends inside the field of `bits` bits.
std::string not_enough_data(size_t bits) {
  return "Not enough data, need " + std::to_string(bits) + " bits (or " + std::to_string(bits / 8) + " bytes)";
}

std::string no_variant(unsigned id, std::string_view enum_name) {
  return "Parse error: Could not match enum variant id = " + std::to_string(id) + " on enum `" +
         std::string(enum_name) + "`";
}

// Stores `value` with its highest byte first, whatever the byte order of the machine; `out` must
// have room for sizeof(T) bytes. Floats are handled as their bit pattern, so that NaN and negative
// zero survive unchanged.
template <class T>
void put_be(uint8_t* out, T value) {
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>, T>>;
  U bits = std::bit_cast<U>(value);
  // For four bytes the shifts are 24, 16, 8 and 0, so 30 is stored as 00 00 00 1E.
  for (size_t i = 0; i < sizeof(U); ++i) out[i] = uint8_t(bits >> (8 * (sizeof(U) - 1 - i)));
}

// The reverse of put_be; `in` must hold at least sizeof(T) bytes, which the callers check
// beforehand.
template <class T>
T get_be(const uint8_t* in) {
  using U = std::make_unsigned_t<std::conditional_t<std::is_floating_point_v<T>,
                                                    std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>, T>>;
  U bits = 0;
  // Each step moves the earlier bytes up by eight bits, which leaves the first byte at the top.
  for (size_t i = 0; i < sizeof(U); ++i) bits = U(bits << 8) | U(in[i]);
  return std::bit_cast<T>(bits);
}

// Writes all of `bytes`, retrying interrupted writes; errno on failure.
std::expected<void, int> write_all(int fd, const uint8_t* bytes, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, bytes, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    // write may accept only part of the bytes, so go on from where it stopped.
    bytes += n;
    size -= size_t(n);
  }
  return {};
}

}  // namespace

std::array<uint8_t, kSerializedEventSize> serialize_cursor_event(const CursorEvent& event) {
  std::array<uint8_t, kSerializedEventSize> out{};
  // Kinds are stored one higher, Press as 1, which leaves 0 to mean unknown.
  out[0] = uint8_t(uint8_t(event.kind) + 1);
  // The offsets follow from the field sizes: one byte of kind, four floats from 1 to 16, eight
  // bytes of time at 17, four of timescale at 25 and the shape at 29.
  // parse_serialized_cursor_event reads in this same order, so the two must change together.
  put_be(&out[1], event.x);
  put_be(&out[5], event.y);
  put_be(&out[9], event.width);
  put_be(&out[13], event.height);
  put_be(&out[17], event.time.value);
  put_be(&out[25], event.time.timescale);
  out[29] = uint8_t(uint8_t(event.shape) + 1);
  return out;
}

Result<SerializedCursorEvent> parse_serialized_cursor_event(std::span<const uint8_t> bytes) {
  // Field by field, so that a short record names the first field that does not fit.
  SerializedCursorEvent out;
  // Never passes bytes.size(), because it moves only after the check below; the subtraction there
  // cannot wrap.
  size_t at = 0;
  // Hands out the next `size` bytes and steps past them, or fails naming that size. With 13 bytes,
  // the kind and three floats use up everything and the height fails with "need 32 bits".
  auto need = [&](size_t size) -> Result<const uint8_t*> {
    if (bytes.size() - at < size) return std::unexpected(error(not_enough_data(size * 8)));
    const uint8_t* p = bytes.data() + at;
    at += size;
    return p;
  };
  auto kind = need(1);
  if (!kind) return std::unexpected(kind.error());
  out.kind = **kind;
  // Checked before the other fields are read, so a bad kind is reported even in a record that is
  // also too short. Kind 0 passes here and is refused by cursor_event_from_serialized.
  if (out.kind > 3) return std::unexpected(error(no_variant(out.kind, "SerializedCursorEventKind")));
  // The order of this list is the order in the record.
  float* floats[] = {&out.x, &out.y, &out.width, &out.height};
  for (float* f : floats) {
    auto p = need(4);
    if (!p) return std::unexpected(p.error());
    *f = get_be<float>(*p);
  }
  auto value = need(8);
  if (!value) return std::unexpected(value.error());
  out.time_value = get_be<int64_t>(*value);
  auto timescale = need(4);
  if (!timescale) return std::unexpected(timescale.error());
  out.timescale = get_be<int32_t>(*timescale);
  auto shape = need(1);
  if (!shape) return std::unexpected(shape.error());
  out.shape = **shape;
  // The count itself is allowed, since shapes are stored one higher: 19 is the last shape, and 20
  // is the first bad id.
  if (out.shape > kCursorShapeCount) return std::unexpected(error(no_variant(out.shape, "SerializedCursor")));
  return out;
}

Result<CursorEvent> cursor_event_from_serialized(const SerializedCursorEvent& s) {
  // The ids are checked again because a caller can fill in the struct without the parser. Without
  // this, kind 0 would become -1 in the cast below.
  if (s.kind == 0 || s.kind > 3) return std::unexpected(error("Unknown cursor event kind"));
  if (s.shape > kCursorShapeCount) return std::unexpected(error("Unknown cursor shape"));
  CursorEvent event;
  event.kind = CursorEventKind(s.kind - 1);
  // 0 and 1 both give the arrow, 5 gives 4 (Hand) and 19 gives 18. An event read with shape 0 is
  // therefore written back with 1.
  event.shape = CursorShape(s.shape <= 1 ? 0 : s.shape - 1);
  event.x = s.x;
  event.y = s.y;
  event.width = s.width;
  event.height = s.height;
  event.time = time::Time{s.time_value, s.timescale};
  return event;
}

// ---- writer ----

CursorFileWriter::CursorFileWriter(CursorFileWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
CursorFileWriter& CursorFileWriter::operator=(CursorFileWriter&& other) noexcept {
  // Without this test, assigning a writer to itself would close the descriptor it is to keep.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}
CursorFileWriter::~CursorFileWriter() {
  if (fd_ >= 0) ::close(fd_);
}

Result<CursorFileWriter> cursor_file_create(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return std::unexpected(error(os_error_text(errno)));
  // Takes ownership before the header is written, so that the early return below closes the
  // descriptor.
  CursorFileWriter file(fd);
  uint8_t header[4];
  put_be(header, kCursorFileVersion);
  if (auto w = write_all(fd, header, sizeof header); !w) return std::unexpected(error(os_error_text(w.error())));
  return file;
}

Result<void> cursor_file_write_event(CursorFileWriter& file, const CursorEvent& event) {
  const auto bytes = serialize_cursor_event(event);
  uint8_t count[4];
  // The count covers the record only, not its own four bytes.
  put_be(count, uint32_t(bytes.size()));
  // Count and record go out in two writes. If the program dies between them, the file ends in a
  // count without its record, which cursor_file_read takes as the end.
  if (auto w = write_all(file.fd_, count, sizeof count); !w)
    return std::unexpected(error("Failed to write serialized count: " + os_error_text(w.error())));
  if (auto w = write_all(file.fd_, bytes.data(), bytes.size()); !w)
    return std::unexpected(error("Failed to write serialized bytes: " + os_error_text(w.error())));
  return {};
}

// ---- reader ----

CursorFileReader::CursorFileReader(int fd) : fd_(fd), buffer_(kReadBufferSize) {}
// fd_ stays at -1, which is how read_exact knows to read from memory; no buffer is needed.
CursorFileReader::CursorFileReader(std::span<const uint8_t> memory) : memory_(memory) {}

// begin_ and end_ are positions in buffer_, so they move with it and go back to 0 in the source. A
// moved-from reader has no descriptor and no memory left, and reads as if at its end.
CursorFileReader::CursorFileReader(CursorFileReader&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      memory_(std::exchange(other.memory_, {})),
      buffer_(std::move(other.buffer_)),
      begin_(std::exchange(other.begin_, 0)),
      end_(std::exchange(other.end_, 0)),
      record_(std::move(other.record_)) {}

CursorFileReader& CursorFileReader::operator=(CursorFileReader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    memory_ = std::exchange(other.memory_, {});
    buffer_ = std::move(other.buffer_);
    begin_ = std::exchange(other.begin_, 0);
    end_ = std::exchange(other.end_, 0);
    record_ = std::move(other.record_);
  }
  return *this;
}

CursorFileReader::~CursorFileReader() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<size_t, int> CursorFileReader::read_exact(std::span<uint8_t> out) {
  size_t done = 0;
  if (fd_ < 0) {
    done = std::min(out.size(), memory_.size());
    // Skipped for zero bytes, as the pointer of an empty span may be null and memcpy must not be
    // given one.
    if (done > 0) std::memcpy(out.data(), memory_.data(), done);
    // The span shrinks from the front, so what is left of it is also the read position.
    memory_ = memory_.subspan(done);
    return done;
  }
  while (done < out.size()) {
    // Refills only when all buffered bytes are used, so unread ones are never overwritten. With
    // full reads, the 8192 bytes hold the header, 240 records and 28 bytes of the next one, whose
    // last 6 come from the following read.
    if (begin_ == end_) {
      ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(errno);
      }
      // At the end of the file the short count is returned, and the caller decides whether that is
      // an error.
      if (n == 0) break;
      begin_ = 0;
      end_ = size_t(n);
    }
    const size_t take = std::min(out.size() - done, end_ - begin_);
    std::memcpy(out.data() + done, buffer_.data() + begin_, take);
    begin_ += take;
    done += take;
  }
  return done;
}

// Owns the reader while checking it, so each error return also closes the file.
Result<CursorFileReader> CursorFileReader::check_version(CursorFileReader reader) {
  uint8_t header[4];
  auto got = reader.read_exact(header);
  if (!got) return std::unexpected(error("Failed to read version: " + os_error_text(got.error())));
  // A file that ends inside the header is an error, whereas one that ends inside a record is a
  // normal end in cursor_file_read.
  if (*got < sizeof header) return std::unexpected(error("Failed to read version: failed to fill whole buffer"));
  const uint32_t version = get_be<uint32_t>(header);
  if (version != kCursorFileVersion)
    return std::unexpected(error("Unsupported version: " + std::to_string(version)));
  return reader;
}

Result<CursorFileReader> cursor_file_open(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error(os_error_text(errno)));
  return CursorFileReader::check_version(CursorFileReader(fd));
}

Result<CursorFileReader> cursor_bytes_open(std::span<const uint8_t> bytes) {
  return CursorFileReader::check_version(CursorFileReader(bytes));
}

Result<std::optional<CursorEvent>> cursor_file_read(CursorFileReader& reader) {
  uint8_t count_bytes[4];
  auto got = reader.read_exact(count_bytes);
  if (!got) return std::unexpected(error("Failed to read serialized count: " + os_error_text(got.error())));
  // Covers both a clean end, with no bytes left, and a count cut off after one to three bytes.
  if (*got < sizeof count_bytes) return std::optional<CursorEvent>();
  const uint32_t count = get_be<uint32_t>(count_bytes);
  // Must come before the resize below, which would otherwise allocate whatever the file asks for,
  // up to 4 GiB.
  if (count > kMaxRecordSize) {
    return std::unexpected(error("Failed to read from reader: record of " + std::to_string(count) +
                                 " bytes is larger than the limit of " + std::to_string(kMaxRecordSize) + " bytes"));
  }
  // The vector belongs to the reader, so its memory is used again for the next record.
  reader.record_.resize(count);
  got = reader.read_exact(reader.record_);
  if (!got) return std::unexpected(error("Failed to read from reader: " + os_error_text(got.error())));
  if (*got < count) return std::optional<CursorEvent>();
  // All `count` bytes have been taken by now, though only the first 30 are parsed. A longer record
  // thus leaves the reader at the start of the next one, and a shorter one fails on its first
  // missing field.
  auto parsed = parse_serialized_cursor_event(reader.record_);
  if (!parsed) return std::unexpected(error("Failed to parse serialized event: " + parsed.error().message));
  auto event = cursor_event_from_serialized(*parsed);
  if (!event) return std::unexpected(event.error());
  return std::optional<CursorEvent>(*event);
}

}  // namespace ostrel::cursor
