// The clip sources: ranges served from the chunks already read, repositioning with its pre-roll
// and warm-up, the filters' part in the buffer, and the end of the media, over a scripted chain.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "ostrel/log/log.hpp"
#include "ostrel/render/audio_renderer.hpp"
#include "scripted_graph.hpp"

namespace ostrel::render::audio {
namespace {

using testing::GraphScript;
using testing::ScriptedGraph;

// Reads ranges from a DecoderAudioSource that sits on a ScriptedGraph, and compares them with the
// value function of the script. Fixture and graph share one GraphScript: the test sets failures in
// it between reads, and the graph records seeks and frames read there. The list of seeks is the
// main evidence, since correct samples alone do not tell whether a range came from the buffer or
// from repositioning. Start, end and source use this one rate, except where a mismatch is the
// point.
constexpr int32_t kRate = 48000;

struct SourceFixture {
  std::shared_ptr<GraphScript> script = std::make_shared<GraphScript>();
  std::unique_ptr<DecoderAudioSource> source;

  // Replaces the contents of the script, not the object, so `script` and the graph keep looking at
  // the same one. Changes made through `script` after construction therefore act at once.
  explicit SourceFixture(bool warmup = false, GraphScript pattern = {}) {
    *script = std::move(pattern);
    source = std::make_unique<DecoderAudioSource>(std::make_unique<ScriptedGraph>(script), kRate, 1, warmup);
  }
  RenderResult<AudioFrame> read(int64_t start, int64_t end, const AudioSegmentFilters& filters = {}) {
    return source->read(start, kRate, end, kRate, filters);
  }
};

// The output holds exactly the stream's frames [start, end).
void expect_stream_frames(const AudioFrame& frame, const GraphScript& script, int64_t start, int64_t end) {
  // A fatal failure leaves this helper only; the calling test goes on with its next statement.
  ASSERT_EQ(frame.frames, uint64_t(end - start));
  ASSERT_EQ(frame.channels, 1u);
  const auto samples = frame.samples();
  for (int64_t i = 0; i < end - start; ++i) {
    // Frames past the length of the stream must be filled with silence, not left out.
    const float expected = start + i < script.length ? script.value(start + i) : 0.0F;
    ASSERT_EQ(samples[size_t(i)], expected) << "frame " << start + i;
  }
}

TEST(ClipAudioSource, ConsecutiveRangesAreServedFromTheChunksWithOneSeek) {
  SourceFixture f;
  auto first = f.read(48000, 49024);
  ASSERT_TRUE(first.has_value()) << first.error().chain();
  expect_stream_frames(*first, *f.script, 48000, 49024);
  // Pre-roll of 2000 frames, then reading up to the first chunk that starts after the range.
  EXPECT_EQ(f.script->seek_positions(), (std::vector<int64_t>{46000}));
  ASSERT_FALSE(f.source->buffer().empty());
  // Chunks start at 46000, 47000 and so on. The one at 49000 already covers the end of the range,
  // but reading goes on until a chunk starts after 49024, which is the one at 50000.
  EXPECT_GT(f.source->buffer().back()->start, 49024);

  for (int64_t start = 49024; start < 49024 + 1024 * 20; start += 1024) {
    auto next = f.read(start, start + 1024);
    ASSERT_TRUE(next.has_value()) << next.error().chain();
    expect_stream_frames(*next, *f.script, start, start + 1024);
  }
  EXPECT_EQ(f.script->seeks.size(), 1u);
  // Twenty more blocks pass through the buffer, so old chunks have to be dropped along the way;
  // this holds the bound.
  EXPECT_LE(f.source->buffer().size(), kAudioChunkBufferLimit + 1);
}

TEST(ClipAudioSource, RepositionsOnlyWhenTheBufferCannotServe) {
  struct Case {
    const char* name;
    int64_t first_start;
    int64_t second_start;
    std::vector<int64_t> seeks;
  };
  // A seek goes to the start less 2000 frames, but not below 0, so starts of 0 and 2000 both give
  // 0. In the last case the pre-roll from 94000 is still buffered and holds frame 95500, so going
  // back a little costs no seek.
  const Case cases[] = {
      {"start of the stream: no negative pre-roll", 0, 1024, {0}},
      {"pre-roll of exactly 2000 is not taken", 2000, 3024, {0}},
      {"a jump ahead", 48000, 96000, {46000, 94000}},
      {"backwards behind the oldest chunk", 96000, 48000, {94000, 46000}},
      {"backwards within the buffered chunks", 96000, 95500, {94000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SourceFixture f;
    ASSERT_TRUE(f.read(c.first_start, c.first_start + 1024).has_value());
    auto second = f.read(c.second_start, c.second_start + 1024);
    ASSERT_TRUE(second.has_value());
    expect_stream_frames(*second, *f.script, c.second_start, c.second_start + 1024);
    EXPECT_EQ(f.script->seek_positions(), c.seeks);
  }
}

TEST(ClipAudioSource, ChangedFiltersDropTheBufferAndRepositionWithTheNewSettings) {
  SourceFixture f;
  AudioSegmentFilters loud;
  loud.volume = 3.0F;
  ASSERT_TRUE(f.read(48000, 49024).has_value());
  // The same range again: the buffer covers it, but with samples made under the old settings, so
  // they must not be served.
  ASSERT_TRUE(f.read(48000, 49024, loud).has_value());
  ASSERT_EQ(f.script->seeks.size(), 2u);
  EXPECT_EQ(f.script->seeks[1].first, 46000);
  EXPECT_EQ(f.script->seeks[1].second, loud);
  for (const auto& chunk : f.source->buffer()) EXPECT_EQ(chunk->filters, loud);

  // A NaN setting never equals itself: each request repositions.
  AudioSegmentFilters odd;
  odd.noise_cancelling_strength = std::nanf("");
  ASSERT_TRUE(f.read(49024, 50048, odd).has_value());
  // This range follows on from the last one and would need no seek if the settings compared equal.
  // With the two seeks before and the one for the previous request it makes four.
  ASSERT_TRUE(f.read(50048, 51072, odd).has_value());
  EXPECT_EQ(f.script->seeks.size(), 4u);
}

TEST(ClipAudioSource, WarmUpReadsAndDiscardsThenSeeksAgain) {
  struct Case {
    bool warmup;
    std::optional<std::chrono::nanoseconds> latency;
    std::vector<int64_t> seeks;
    uint64_t discarded;  // frames read before the range's own chunks
  };
  using std::chrono::milliseconds;
  // In the first case 100 ms at 48000 Hz is 4800 frames, read from 46000 and thrown away; the
  // second seek returns to 46000. The script reports the same latency for that seek too, and it
  // must not start another warm-up.
  const Case cases[] = {
      {true, milliseconds(100), {46000, 46000}, 5000},  // 4800 needed: five chunks of 1000
      {false, milliseconds(100), {46000}, 0},           // real time: no warm-up
      {true, std::nullopt, {46000}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.warmup << " " << (c.latency ? c.latency->count() : -1));
    GraphScript pattern;
    pattern.warm_up = c.latency;
    SourceFixture f(c.warmup, pattern);
    log::Capture capture;
    auto frame = f.read(48000, 49024);
    ASSERT_TRUE(frame.has_value());
    expect_stream_frames(*frame, *f.script, 48000, 49024);
    EXPECT_EQ(f.script->seek_positions(), c.seeks);
    // After the seek at 46000, chunks up to the first one starting after 49024 (46000..51000).
    EXPECT_EQ(f.script->frames_read, c.discarded + 5000);
    EXPECT_EQ(capture.contains(log::Level::Debug, "DecoderAudioSource seeking requires warmup for 100ms"),
              c.discarded > 0);
  }
}

TEST(ClipAudioSource, PastTheEndOfTheMediaIsSilenceWithoutSeekingEveryBlock) {
  GraphScript pattern;
  pattern.length = 10000;
  SourceFixture f(false, pattern);
  // The block that holds the end: audio, then silence.
  auto last = f.read(9500, 10524);
  ASSERT_TRUE(last.has_value());
  expect_stream_frames(*last, *f.script, 9500, 10524);
  EXPECT_TRUE(f.source->end_of_stream());
  EXPECT_EQ(f.source->stream_end(), 10000);
  // Later blocks: silence, and no seek for any of them.
  for (int64_t start = 10524; start < 10524 + 1024 * 50; start += 1024) {
    auto block = f.read(start, start + 1024);
    ASSERT_TRUE(block.has_value());
    expect_stream_frames(*block, *f.script, start, start + 1024);
  }
  EXPECT_EQ(f.script->seeks.size(), 1u);
  // Going back into the media plays it again.
  auto again = f.read(1000, 2024);
  ASSERT_TRUE(again.has_value());
  expect_stream_frames(*again, *f.script, 1000, 2024);
  // The oldest buffered chunk starts at 7500, so going back to 1000 needs a seek, and the pre-roll
  // stops at 0.
  EXPECT_EQ(f.script->seek_positions(), (std::vector<int64_t>{7500, 0}));
}

TEST(ClipAudioSource, FirstRangeBeyondTheEndSeeksOnceAndThenStaysSilent) {
  GraphScript pattern;
  pattern.length = 10000;
  SourceFixture f(false, pattern);
  // The chain delivers no chunk at all here, so the source has to remember the end itself;
  // otherwise an empty buffer would cause a seek for every block.
  for (int64_t start = 48000; start < 48000 + 1024 * 10; start += 1024) {
    auto block = f.read(start, start + 1024);
    ASSERT_TRUE(block.has_value());
    expect_stream_frames(*block, *f.script, start, start + 1024);
  }
  EXPECT_EQ(f.script->seek_positions(), (std::vector<int64_t>{46000}));
}

TEST(ClipAudioSource, RangeChecksAndErrors) {
  SourceFixture f;
  // An empty range is valid and gives a frame without samples; only an end before the start is an
  // error.
  auto empty = f.read(5000, 5000);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->frames, 0u);
  EXPECT_TRUE(empty->samples().empty());

  auto backwards = f.read(5000, 4999);
  ASSERT_FALSE(backwards.has_value());
  EXPECT_EQ(backwards.error().message, "Invalid range: end < start");

  f.script->fail_read = "decoder broke";
  auto unread = f.read(0, 1024);
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error().chain(), "Failed to read frame when finding frames in range: decoder broke");

  f.script->fail_read.reset();
  // Seen only if the read below has to reposition, which it does: the failed read left nothing
  // that covers 48000.
  f.script->fail_seek = "cannot seek";
  auto unsought = f.read(48000, 49024);
  ASSERT_FALSE(unsought.has_value());
  EXPECT_EQ(unsought.error().chain(),
            "Failed to seek to the start time of the audio range when finding frames in range: cannot seek");

  // The source recovers with the next request once the chain works again.
  f.script->fail_seek.reset();
  auto fine = f.read(48000, 49024);
  ASSERT_TRUE(fine.has_value());
  expect_stream_frames(*fine, *f.script, 48000, 49024);
}

TEST(ClipAudioSource, WarmUpReadFailureGivesTheSeekMessage) {
  GraphScript pattern;
  pattern.warm_up = std::chrono::seconds(1);
  pattern.fail_read = "broken";
  SourceFixture f(true, pattern);
  auto frame = f.read(0, 1024);
  ASSERT_FALSE(frame.has_value());
  // The read fails inside the warm-up, which is part of the seek, so the outer message names the
  // seek and not the read.
  EXPECT_EQ(frame.error().message, "Failed to seek to the start time of the audio range when finding frames in range");
}

TEST(ClipAudioSource, ChunkOutOfOrderIsLoggedAndNotUsed) {
  GraphScript pattern;
  // Has to be the start of a chunk: the seek goes to 45000, and the chunks follow at 46000, 47000,
  // 47000 again and 48000. Using the repeat would shift all later frames by 1000.
  pattern.repeat_at = 47000;  // inside the range: collected, then delivered again
  SourceFixture f(false, pattern);
  log::Capture capture;
  auto frame = f.read(47000, 49024);
  ASSERT_TRUE(frame.has_value());
  expect_stream_frames(*frame, *f.script, 47000, 49024);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Frame out of order. Last frame time: 47000, new frame time: 47000"));
}

TEST(ClipAudioSource, EmptySourceIsSilenceOfOneChannel) {
  auto empty = PipelineAudioSource::empty();
  EXPECT_EQ(empty->kind(), PipelineAudioSource::Kind::Empty);
  auto frame = pipeline_source_frames_in_range(*empty, 10, kRate, 1034, kRate, {});
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->frames, 1024u);
  EXPECT_EQ(frame->channels, 1u);
  for (float v : frame->samples()) ASSERT_EQ(v, 0.0F);
  // Here a mixed timescale is an ordinary error, while the decoder source ends the program on one.
  auto mixed = pipeline_source_frames_in_range(*empty, 10, kRate, 1034, 44100, {});
  ASSERT_FALSE(mixed.has_value());
  EXPECT_EQ(mixed.error().message, "Empty audio source must have the same timescale for start and end");
}

TEST(ClipAudioSourceDeath, TimescaleMismatchIsAFaultOfTheProgram) {
  SourceFixture f;
  // The death check runs the call in a child process, so the fixture stays usable for the next
  // one. Both ends are wrong here and the start is reported, so it is checked first.
  EXPECT_DEATH((void)f.source->read(0, 44100, 10, 44100, {}), "Start sample timescale mismatch");
  EXPECT_DEATH((void)f.source->read(0, kRate, 10, 44100, {}), "End sample timescale mismatch");
}

}  // namespace
}  // namespace ostrel::render::audio
