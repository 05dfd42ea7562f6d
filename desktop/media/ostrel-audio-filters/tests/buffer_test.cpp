/*
 * Checks that AudioPullBuffer turns upstream chunks of one size into reads of another, and how it
 * behaves at the end of the stream, across gaps and after errors. FakeSource serves samples whose
 * ramp_value depends on frame and channel, so a misplaced sample shows. Its reads counter tells
 * whether a request was met from the held chunk or went upstream. The buffer keeps state between
 * calls, so the order of reads inside a test matters.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "fake_source.hpp"
#include "ostrel/audio_filters/buffer.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::audio_filters {
namespace {

using testing::FakeSource;
using testing::ramp_value;

TEST(AudioPullBuffer, ExactReadsOverLargerChunks) {
  auto up = std::make_shared<FakeSource>();
  AudioPullBuffer buffer(up);
  std::vector<float> out(480);
  for (int i = 0; i < 8; ++i) {
    auto got = buffer.read(480, 1, out);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (AudioSpan{uint64_t(i) * 480, 480}));
  }
  EXPECT_EQ(up->reads, 1u);
  // Read 9: the last 256 frames of the first chunk and 224 of the next.
  auto got = buffer.read(480, 1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{3840, 480}));
  EXPECT_EQ(up->reads, 2u);
  for (size_t f = 0; f < 480; ++f) ASSERT_EQ(out[f], ramp_value(3840 + f, 0)) << f;
}

TEST(AudioPullBuffer, SmallChunksAreJoinedAndStereoKeepsItsFrames) {
  auto up = std::make_shared<FakeSource>();
  up->chunk_frames = 100;
  AudioPullBuffer buffer(up);
  std::vector<float> out(960);
  auto got = buffer.read(480, 2, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{0, 480}));
  // Four chunks of 100 frames fall short of 480, so a fifth is pulled and 20 of its frames stay
  // behind.
  EXPECT_EQ(up->reads, 5u);
  for (size_t f = 0; f < 480; ++f)
    for (size_t c = 0; c < 2; ++c) ASSERT_EQ(out[f * 2 + c], ramp_value(f, c));
}

TEST(AudioPullBuffer, EndGivesAShortReadThenNothingUntilASeek) {
  auto up = std::make_shared<FakeSource>();
  up->end = 100;
  AudioPullBuffer buffer(up);
  // The -1 fill marks samples that the read must leave alone.
  std::vector<float> out(480, -1.0f);
  auto got = buffer.read(480, 1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{0, 100}));
  EXPECT_EQ(out[100], -1.0f) << "the rest of the buffer is not touched";
  const size_t reads = up->reads;
  got = buffer.read(480, 1, out);
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_EQ(up->reads, reads) << "no upstream call once ended";
  // The seek has to clear the ended state as well as move the position, or the next read would
  // again return nothing.
  ASSERT_TRUE(buffer.seek(20));
  got = buffer.read(50, 1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{20, 50}));
}

TEST(AudioPullBuffer, NonContiguousChunksWarnOnceAndAppend) {
  log::Capture capture;
  auto up = std::make_shared<FakeSource>();
  up->jump_after = 0;
  up->jump_to = 5000;
  AudioPullBuffer buffer(up);
  std::vector<float> out(480);
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(buffer.read(480, 1, out));
  auto got = buffer.read(480, 1, out);
  ASSERT_TRUE(got && *got);
  // The span is contiguous from its first frame even though its last 224 samples come from frame
  // 5000 on. The warning is the only sign of the gap.
  EXPECT_EQ(**got, (AudioSpan{3840, 480}));
  EXPECT_EQ(out[255], ramp_value(4095, 0));
  EXPECT_EQ(out[256], ramp_value(5000, 0));
  EXPECT_EQ(capture.count(log::Level::Warn, "Buffered audio is not contiguous. Expected 4096 but got 5000"), 1u);
}

TEST(AudioPullBuffer, BufferTooSmallChangesNothing) {
  auto up = std::make_shared<FakeSource>();
  AudioPullBuffer buffer(up);
  std::vector<float> small(479);
  // The size is checked before anything is pulled, so the refused call costs no audio.
  auto got = buffer.read(480, 1, small);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "Buffer is too small. Requested 480 samples, but buffer only has size 479");
  EXPECT_EQ(up->reads, 0u);
}

TEST(AudioPullBuffer, FailedSeekKeepsTheChunk) {
  auto up = std::make_shared<FakeSource>();
  AudioPullBuffer buffer(up);
  std::vector<float> out(480);
  ASSERT_TRUE(buffer.read(480, 1, out));
  up->fail_seek = true;
  auto sought = buffer.seek(0);
  ASSERT_FALSE(sought);
  EXPECT_EQ(sought.error().message, "seek failed");
  auto got = buffer.read(480, 1, out);
  ASSERT_TRUE(got && *got);
  // Reading goes on at frame 480 from the chunk already held. Had the failed seek dropped it, a
  // second upstream read would show.
  EXPECT_EQ(**got, (AudioSpan{480, 480}));
  EXPECT_EQ(up->reads, 1u);
}

TEST(AudioPullBuffer, UpstreamErrorKeepsTheCopiedFramesAndReportsNext) {
  auto up = std::make_shared<FakeSource>();
  up->chunk_frames = 300;
  AudioPullBuffer buffer(up);
  std::vector<float> out(480);
  ASSERT_TRUE(buffer.read(200, 1, out));
  up->fail_next_read = true;
  // 100 frames were left in the chunk: they are delivered, the failure comes with the next read.
  auto got = buffer.read(480, 1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{200, 100}));
  EXPECT_EQ(out[99], ramp_value(299, 0));
  got = buffer.read(480, 1, out);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "upstream failed");
  // The failure is reported once and loses no frames. This read takes 300 to 599 and part of 600
  // to 899, which leaves exactly the 120 frames that the next read drains before the second
  // failure.
  got = buffer.read(480, 1, out);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{300, 480}));
  // An error before any frame was copied is returned at once.
  std::vector<float> big(4096);
  got = buffer.read(120, 1, big);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (AudioSpan{780, 120}));
  up->fail_next_read = true;
  got = buffer.read(480, 1, big);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "upstream failed");
}

}  // namespace
}  // namespace ostrel::audio_filters
