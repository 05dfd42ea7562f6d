/*
 * Exercises the parser on hand-built bytes, the lookup on entries stored out of order, and the
 * encoder through a real file that is read back. The small builders produce events,
 * length-prefixed records and whole files without using the encoder, so a mistake shared by reader
 * and writer would still show up in the parser tests. The write test depends on the encoder's
 * scope ending before the file is opened for reading.
 */
#include "ostrel/sample_metadata_codec/codec.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace ostrel::sample_metadata_codec {
namespace {

using Bytes = std::vector<uint8_t>;
using sample::VideoContentBounds;

// Turns a number into bytes, the reverse of the codec's function of the same name.
Bytes be32(uint32_t v) { return {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)}; }
Bytes event(uint8_t kind, int64_t t, uint32_t ts, uint8_t flag, uint32_t w, uint32_t h) {
  Bytes e{kind};
  // Going through uint64_t keeps the two's complement bits of a negative time.
  auto hi = be32(uint32_t(uint64_t(t) >> 32)), lo = be32(uint32_t(t));
  e.insert(e.end(), hi.begin(), hi.end());
  e.insert(e.end(), lo.begin(), lo.end());
  for (auto& part : {be32(ts), Bytes{flag}, be32(w), be32(h)}) e.insert(e.end(), part.begin(), part.end());
  return e;
}
// A length of 0 means the event's real size; another value is written as the prefix even if it
// does not match.
Bytes record(const Bytes& e, uint32_t length = 0) {
  Bytes r = be32(length ? length : uint32_t(e.size()));
  r.insert(r.end(), e.begin(), e.end());
  return r;
}
Bytes file_of(std::initializer_list<Bytes> records) {
  Bytes f = be32(1);
  for (const auto& r : records) f.insert(f.end(), r.begin(), r.end());
  return f;
}

TEST(MetadataRead, ErrorsAndEdgeCases) {
  const Bytes good = record(event(1, 0, 1000, 1, 1920, 1080));
  Bytes long_record = event(1, 5, 1000, 0, 0, 0);
  // 22 event bytes plus 8 of filler show that the parser steps by the declared length and ignores
  // the extra bytes.
  long_record.resize(30, 0xAA);
  Bytes short_record = event(1, 0, 1000, 1, 1, 1);
  // 13 bytes cover kind, time and timescale, so the missing field is the one-byte flag.
  short_record.resize(13);
  struct Case {
    const char* name;
    Bytes bytes;
    const char* error;  // nullptr: parses
    size_t entries;
  };
  // Messages are compared in full, so changing any wording in the parser breaks these rows. The
  // entries column counts only when error is null; the kind-0 row has three records but expects
  // two.
  const Case cases[] = {
      {"empty file", {}, "Failed to read version: failed to fill whole buffer", 0},
      {"version 2", be32(2), "Unsupported metadata version: 2", 0},
      {"header only", be32(1), nullptr, 0},
      {"kind 2", file_of({record(event(2, 0, 1000, 0, 0, 0))}),
       "Failed to parse serialized event: Parse error: Could not match enum variant id = 2 on enum "
       "`SerializedMetadataEventKind`",
       0},
      {"13-byte record", file_of({record(short_record)}),
       "Failed to parse serialized event: Not enough data, need 8 bits (or 1 bytes)", 0},
      {"kind 0 skipped", file_of({good, record(event(0, 9, 1, 1, 5, 5)), record(event(1, 10, 1000, 0, 0, 0))}),
       nullptr, 2},
      {"30-byte record", file_of({record(long_record)}), nullptr, 1},
      {"cut inside the length", [&] { Bytes f = file_of({good}); f.push_back(0); f.push_back(0); return f; }(),
       nullptr, 1},
      {"cut inside the event", [&] { Bytes f = file_of({good, good}); f.resize(f.size() - 3); return f; }(),
       "Failed to read serialized event: failed to fill whole buffer", 0},
      // A declared length is capped before anything is sized to it.
      {"huge length", file_of({be32(0xFFFFFFF0u)}),
       "Failed to read serialized event: event length 4294967280 exceeds the limit of 4096 bytes", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = metadata_events_parse(c.bytes);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message, c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message;
      EXPECT_EQ(r->size(), c.entries);
    }
  }
}

TEST(MetadataRead, SortedLookup) {
  // Stored as 4000, 0, 6000 so that the lookups below succeed only if parsing sorted them.
  auto r = metadata_events_parse(file_of({record(event(1, 4000, 1000, 1, 1280, 720)),
                                          record(event(1, 0, 1000, 1, 1920, 1080)),
                                          record(event(1, 6000, 1000, 0, 0, 0))}));
  ASSERT_TRUE(r.has_value());
  MetadataDecoder d{*r};
  EXPECT_EQ(d.entries[0].time, (time::Time{0, 1000}));
  // One tick before the first entry: nothing is in force yet.
  EXPECT_EQ(metadata_lookup(d, {-1, 1000}), std::nullopt);
  EXPECT_EQ(metadata_lookup(d, {0, 1000})->content_bounds, (VideoContentBounds{1920, 1080}));
  EXPECT_EQ(metadata_lookup(d, {3999, 1000})->content_bounds, (VideoContentBounds{1920, 1080}));
  // 4/1 equals 4000/1000, which checks both comparison across timescales and that an entry applies
  // from its exact time on.
  EXPECT_EQ(metadata_lookup(d, {4, 1})->content_bounds, (VideoContentBounds{1280, 720}));
  // After an event without bounds: metadata without bounds, not none.
  auto after = metadata_lookup(d, {7, 1});
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->content_bounds.has_value());
  EXPECT_EQ(metadata_lookup(MetadataDecoder{}, {0, 1}), std::nullopt);
}

TEST(MetadataWrite, RelativeTimesOnChangeOnly) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("ostrel-mdc-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto media = dir / "take.mp4";
  EXPECT_EQ(metadata_file_path(media), dir / "take.mp4.metadata");
  EXPECT_EQ(metadata_file_path(dir / "take"), dir / "take.metadata");
  {
    auto e = MetadataEncoder::create(media);
    ASSERT_TRUE(e.has_value());
    const sample::VideoSampleMetadata none{}, big{VideoContentBounds{1920, 1080}}, small{VideoContentBounds{1280, 720}};
    ASSERT_TRUE(e->write({500, 1000}, none).has_value());  // no bounds before any bounds: nothing
    // The first recorded change, so 1000 becomes the origin and reads back as 0.
    ASSERT_TRUE(e->write({1000, 1000}, big).has_value());
    ASSERT_TRUE(e->write({2000, 1000}, big).has_value());  // unchanged: nothing
    // Stored as 5000 - 1000 = 4000.
    ASSERT_TRUE(e->write({5000, 1000}, small).has_value());
    ASSERT_TRUE(e->write({480000, 48000}, none).has_value());  // 480000 × 1000 / 48000 − 1000
    // The last written state has no bounds, so big counts as a change and reaches the timescale
    // check. The refused call adds no record, as the three expected entries confirm.
    EXPECT_EQ(e->write({1, 0}, big).error().message, "Cannot compute relative time with zero timescale");
  }  // dropping writes the buffer out
  auto d = metadata_decoder_open(media);
  ASSERT_TRUE(d.has_value());
  // The first check is that opening succeeded, this one that a companion file was found.
  ASSERT_TRUE(d->has_value());
  const std::vector<MetadataEntry> expected = {{{0, 1000}, {VideoContentBounds{1920, 1080}}},
                                               {{4000, 1000}, {VideoContentBounds{1280, 720}}},
                                               {{9000, 1000}, {}}};
  EXPECT_EQ((*d)->entries, expected);
  // A 4-byte version plus three records of 4 + 22 bytes, 82 in total.
  EXPECT_EQ(std::filesystem::file_size(metadata_file_path(media)), 4u + 3 * 26);
  std::filesystem::remove(metadata_file_path(media));
  // With the companion gone, opening still succeeds but holds no decoder.
  EXPECT_FALSE(metadata_decoder_open(media)->has_value());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::sample_metadata_codec
