/*
 * Checks the cursor file format from both sides: the exact bytes the writer produces, and what the
 * reader makes of good, damaged and random ones. Input comes either from files in a directory made
 * for each test or straight from memory, and drain turns both kinds of reader into a list of
 * events or the first error. Most damaged inputs are variants of one reference record, built by
 * record() with another kind, shape, count or length.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "ostrel/cursor_format/cursor_format.hpp"

namespace ostrel::cursor {
namespace {

using Bytes = std::vector<uint8_t>;

// Every event of an opened file, then the end; or the first error.
Result<std::vector<CursorEvent>> drain(Result<CursorFileReader> reader) {
  // Takes the result of opening as it is, so a failed open and a failed read reach the caller in
  // the same form.
  if (!reader) return std::unexpected(reader.error());
  std::vector<CursorEvent> events;
  for (;;) {
    auto next = cursor_file_read(*reader);
    // Events read before the error are dropped. The test of damaged files needs their number and
    // so has its own loop.
    if (!next) return std::unexpected(next.error());
    if (!next->has_value()) return events;
    events.push_back(**next);
  }
}

Result<std::vector<CursorEvent>> cursor_events_of(const Bytes& bytes) { return drain(cursor_bytes_open(bytes)); }

class CursorFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep tests that run at the same time apart.
    dir_ = std::filesystem::temp_directory_path() /
           ("ostrel-cursor-format-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  // Runs after a failed assertion too, so the directory does not stay behind.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path path(const std::string& name) const { return dir_ / name; }

  std::filesystem::path write_bytes(const std::string& name, const Bytes& bytes) const {
    std::ofstream out(path(name), std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    // The stream closes as the function returns, so the bytes are in the file before the caller
    // opens it.
    return path(name);
  }

  static Bytes read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    // The empty braces make a default iterator, which marks the end of the stream.
    return Bytes(std::istreambuf_iterator<char>(in), {});
  }

  static Result<std::vector<CursorEvent>> read_all(const std::filesystem::path& p) { return drain(cursor_file_open(p)); }

  std::filesystem::path dir_;
};

// The coordinates and sizes are whole numbers that a float holds exactly, so comparing for
// equality is sound.
CursorEvent move_hand() {
  CursorEvent e;
  e.kind = CursorEventKind::Move;
  e.shape = CursorShape::Hand;
  e.time = {1500000000, 1000000000};
  e.x = 10;
  e.y = 20;
  e.width = 1920;
  e.height = 1080;
  return e;
}

const Bytes kHeader = {0, 0, 0, 1};
// The count and the 30 bytes expected for move_hand(). Being literal, they tie the format down
// independently of the code: if writer and reader changed in the same way, a round trip would
// still pass, but the comparison with these would not.
const Bytes kMoveHandRecord = {0x00, 0x00, 0x00, 0x1E, 0x03, 0x41, 0x20, 0x00, 0x00, 0x41, 0xA0, 0x00,
                               0x00, 0x44, 0xF0, 0x00, 0x00, 0x44, 0x87, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x59, 0x68, 0x2F, 0x00, 0x3B, 0x9A, 0xCA, 0x00, 0x05};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The move/hand record with its kind byte and shape byte replaced, and its count changed.
Bytes record(uint8_t kind, uint8_t shape, uint32_t count = 30, size_t body = 30) {
  std::array<uint8_t, 30> r{};
  // Skips the four bytes of the count, which is written separately below.
  std::copy(kMoveHandRecord.begin() + 4, kMoveHandRecord.end(), r.begin());
  r[0] = kind;
  r[29] = shape;
  // The count is independent of `body`, so a record can claim a length it does not have.
  Bytes out = {uint8_t(count >> 24), uint8_t(count >> 16), uint8_t(count >> 8), uint8_t(count)};
  // A body under 30 cuts the record short, and one over 30 is filled up with 0xEE. record(3, 5,
  // 40, 40) gives 44 bytes: the count, 30 bytes of record and 10 of filling.
  for (size_t i = 0; i < body; ++i) out.push_back(i < r.size() ? r[i] : uint8_t(0xEE));
  return out;
}

TEST_F(CursorFile, WritesTheExactBytesAndReadsThemBack) {
  auto file = cursor_file_create(path("a.cursor"));
  ASSERT_TRUE(file.has_value()) << file.error().message;
  ASSERT_TRUE(cursor_file_write_event(*file, move_hand()).has_value());
  // The writer is still open here. The bytes can be read already because each record goes straight
  // to the file and is not held in a buffer.
  EXPECT_EQ(read_bytes(path("a.cursor")), concat({kHeader, kMoveHandRecord}));
  auto events = read_all(path("a.cursor"));
  ASSERT_TRUE(events.has_value()) << events.error().message;
  EXPECT_EQ(*events, std::vector<CursorEvent>{move_hand()});
}

TEST_F(CursorFile, EveryKindAndShapeRoundTripsAndCreateTruncates) {
  std::vector<CursorEvent> events;
  for (uint8_t shape = 0; shape < kCursorShapeCount; ++shape) {
    for (auto kind : {CursorEventKind::Press, CursorEventKind::Release, CursorEventKind::Move}) {
      CursorEvent e;
      e.kind = kind;
      e.shape = CursorShape(shape);
      // Shape 0 gives -7 and shape 1 gives 993, so times on both sides of zero are covered.
      e.time = {int64_t(shape) * 1000 - 7, 1000};
      // Starts at -3.5, since a pointer position may be negative.
      e.x = -3.5f + shape;
      e.y = 1e30f;
      e.width = 0;
      e.height = 2560;
      events.push_back(e);
    }
  }
  {
    auto old = cursor_file_create(path("b.cursor"));
    ASSERT_TRUE(old.has_value());
    ASSERT_TRUE(cursor_file_write_event(*old, move_hand()).has_value());
  }
  auto file = cursor_file_create(path("b.cursor"));
  ASSERT_TRUE(file.has_value());
  for (const auto& e : events) ASSERT_TRUE(cursor_file_write_event(*file, e).has_value());
  auto back = read_all(path("b.cursor"));
  ASSERT_TRUE(back.has_value()) << back.error().message;
  // 19 shapes times 3 kinds make 57 events, compared exactly because floats are stored bit for
  // bit.
  EXPECT_EQ(*back, events);
}

TEST_F(CursorFile, DamagedFilesGiveTheirErrorsOrEndCleanly) {
  struct Row {
    const char* what;
    Bytes bytes;
    size_t events;             // events read before the end or the error
    std::string error;         // empty: the file ends without an error
  };
  // 4 + 34 + 34 = 72 bytes, from which the two cut files are made.
  const Bytes full = concat({kHeader, kMoveHandRecord, kMoveHandRecord});
  // The first cut keeps 4 + 34 + 2 = 40 bytes, so one event is read and half a count is taken as
  // the end. Count 13 covers the kind and three floats, and the fourth float finds nothing. In the
  // row with count 40 the filling is skipped and the ordinary record after it is still found,
  // which makes two events.
  const Row rows[] = {
      {"empty", {}, 0, "Failed to read version: failed to fill whole buffer"},
      {"three header bytes", {0, 0, 0}, 0, "Failed to read version: failed to fill whole buffer"},
      {"header only", kHeader, 0, ""},
      {"version 2", {0, 0, 0, 2}, 0, "Unsupported version: 2"},
      {"cut in the second count", Bytes(full.begin(), full.begin() + 4 + 34 + 2), 1, ""},
      {"cut in the second record", Bytes(full.begin(), full.end() - 1), 1, ""},
      {"count 0", concat({kHeader, record(3, 5, 0, 0)}), 0,
       "Failed to parse serialized event: Not enough data, need 8 bits (or 1 bytes)"},
      {"count 13", concat({kHeader, record(3, 5, 13, 13)}), 0,
       "Failed to parse serialized event: Not enough data, need 32 bits (or 4 bytes)"},
      {"count 40, the last 10 bytes ignored", concat({kHeader, record(3, 5, 40, 40), kMoveHandRecord}), 2, ""},
      {"kind 0", concat({kHeader, record(0, 5)}), 0, "Unknown cursor event kind"},
      {"kind 4", concat({kHeader, record(4, 5)}), 0,
       "Failed to parse serialized event: Parse error: Could not match enum variant id = 4 on enum "
       "`SerializedCursorEventKind`"},
      {"shape 20", concat({kHeader, record(3, 20)}), 0,
       "Failed to parse serialized event: Parse error: Could not match enum variant id = 20 on enum "
       "`SerializedCursor`"},
      // A damaged count must not become a 4 GiB allocation.
      {"count 0xFFFFFFFF", concat({kHeader, record(3, 5, 0xFFFFFFFFu, 30)}), 0,
       "Failed to read from reader: record of 4294967295 bytes is larger than the limit of 4096 bytes"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto reader = cursor_file_open(write_bytes("c.cursor", row.bytes));
    std::string error;
    size_t events = 0;
    // Errors from opening and from reading go into the same string, so a row need not say which
    // step fails. After a failed open the loop is not entered.
    if (!reader) error = reader.error().message;
    while (reader) {
      auto next = cursor_file_read(*reader);
      if (!next) error = next.error().message;
      // Stops at an error as well as at the end; only the former has set the string.
      if (!next || !next->has_value()) break;
      ++events;
    }
    EXPECT_EQ(error, row.error);
    EXPECT_EQ(events, row.events);
    // The same bytes in memory read the same way.
    auto in_memory = cursor_events_of(row.bytes);
    // Compares success or failure only, not the text or the number of events.
    EXPECT_EQ(in_memory.has_value(), row.error.empty());
  }
}

TEST_F(CursorFile, ShapeIdsMapOneDown) {
  // Ids 0 and 1 share the arrow, 5 is one from the middle, and 19 is the highest valid id.
  const std::pair<uint8_t, CursorShape> rows[] = {
      {0, CursorShape::Arrow}, {1, CursorShape::Arrow}, {5, CursorShape::Hand}, {19, CursorShape::SizeNorthEastSouthWest}};
  for (const auto& [id, shape] : rows) {
    auto events = cursor_events_of(concat({kHeader, record(1, id)}));
    ASSERT_TRUE(events.has_value()) << int(id);
    ASSERT_EQ(events->size(), 1u);
    EXPECT_EQ((*events)[0].shape, shape) << int(id);
    EXPECT_EQ((*events)[0].kind, CursorEventKind::Press);
  }
}

TEST_F(CursorFile, AMissingFileAndRandomBytesGiveErrorsNotCrashes) {
  auto missing = cursor_file_open(path("missing.cursor"));
  ASSERT_FALSE(missing.has_value());
  // The system's own text for the error, with no prefix from the reader.
  EXPECT_EQ(missing.error().message, "No such file or directory");

  // A fixed seed gives the same 300 inputs on each run, so a failure can be repeated.
  std::mt19937 rng(28);
  for (int round = 0; round < 300; ++round) {
    // Lengths run from 0 to 199, including files too short for a header.
    Bytes bytes(rng() % 200);
    for (auto& b : bytes) b = uint8_t(rng());
    // Every other round, if it has at least 8 bytes, gets a valid version. Purely random bytes
    // would almost always fail there and never reach the records.
    if (round % 2 == 0 && bytes.size() >= 8) {
      // Past the header, so that the records are exercised too.
      bytes[0] = bytes[1] = bytes[2] = 0;
      bytes[3] = 1;
      // Clears the upper half of the first count, which then is at most 65535. Some counts now
      // fall within the limit of 4096, where a fully random one nearly always exceeds it.
      bytes[4] = bytes[5] = 0;
    }
    (void)cursor_events_of(bytes);
  }
}

}  // namespace
}  // namespace ostrel::cursor
