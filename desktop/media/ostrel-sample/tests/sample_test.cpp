/*
 * Sends video and audio samples through their packet forms and checks what comes back. Owned
 * packets carry the pixels themselves, while shared packets carry a reference into a shared-memory
 * pool together with plane ranges, so the shared tests need both the producer and the consumer
 * that the fixture sets up. A valid shared packet is also damaged one field at a time to see that
 * each kind of damage is refused. The remaining tests cover metadata attachment, polling of
 * deferred samples and retimed audio.
 */
#include "ostrel/sample/video.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>

#include "ostrel/log/log.hpp"
#include "ostrel/sample/audio.hpp"
#include "ostrel/sample/pooled_audio.hpp"
#include "ostrel/test_support/temp_dir.hpp"

namespace ostrel::sample {
namespace {

// An 8x4 NV12 picture at 1.5 s, turned by 90: a luma plane of 8 bytes by 4 rows filled with 1,
// then a chroma plane of 8 bytes by 2 rows filled with 2. The different fill values show which
// plane a test is reading; together the planes take 32 + 16 = 48 bytes.
std::shared_ptr<OwnedVideoSample> nv12(std::optional<VideoSampleMetadata> metadata = std::nullopt) {
  std::vector<OwnedVideoSample::Plane> planes;
  planes.push_back({std::vector<uint8_t>(8 * 4, 1), 8});
  planes.push_back({std::vector<uint8_t>(8 * 2, 2), 8});
  return std::make_shared<OwnedVideoSample>(8, 4, time::Time{1500, 1000}, VideoPixelFormat::NV12, std::move(planes), 90,
                                            metadata);
}

// Pools in a private lock folder under a unique scope (shared-memory names are machine-wide).
class SharedPackets : public ::testing::Test {
 protected:
  // gtest constructs the members before it calls this, so root_ is already valid. The variable is
  // set ahead of both pool ends so that it is in place when they are created.
  void SetUp() override {
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    shared_pool::SharedPoolConfig config;
    // The process id keeps test programs that run at the same time out of each other's scope.
    config.scope = "sampletest-" + std::to_string(::getpid());
    producer_ = shared_pool::shared_pool_producer_new(config);
    consumer_ = shared_pool::shared_pool_consumer_new();
  }
  void TearDown() override {
    // The producer is let go while the temporary folder still exists.
    producer_.reset();
  }
  // Declared first: root_ is initialised from it, and since members are destroyed in reverse order
  // the folder outlives both pool ends.
  test_support::TempDir dir_{"ostrel-sample"};
  std::filesystem::path root_ = dir_.path();
  std::shared_ptr<shared_pool::SharedPoolProducer> producer_;
  std::shared_ptr<shared_pool::SharedPoolConsumer> consumer_;
};

TEST(Packets, OwnedRoundTripAndPrint) {
  const VideoSampleMetadata m{VideoContentBounds{6, 3}};
  auto sample = nv12(m);
  auto packet = video_sample_data_to_packet(*sample);
  // The sample holds its pixels in ordinary vectors, not in a pool, so the packet has to carry
  // them itself.
  ASSERT_TRUE(std::holds_alternative<VideoSamplePacketOwned>(packet.data));
  EXPECT_EQ(packet.width, 8u);
  EXPECT_EQ(packet.rotation, 90);
  EXPECT_EQ(packet.metadata, m);
  // Capturing starts before the conversion, or the warning it logs would be missed.
  log::Capture logs;
  auto back = video_sample_from_packet(packet, shared_pool::shared_pool_consumer_new());
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Using inefficient owned data deserialization"));
  // Packing the rebuilt sample again must give an equal packet, which checks the round trip
  // without comparing the two samples directly.
  EXPECT_EQ(video_sample_data_to_packet(**back), packet);
  EXPECT_EQ(video_sample_print_line(**back),
            "VideoSample: width=8, height=4, time=Time { value: 1500, timescale: 1000 }, format=NV12, "
            "planes=[VideoSamplePlane { data.len(): 32, bytes_per_row: 8 }, VideoSamplePlane { data.len(): 16, "
            "bytes_per_row: 8 }], rotation=90, metadata=Some(VideoSampleMetadata { content_bounds: "
            "Some(VideoContentBounds { width: 6, height: 3 }) })\n");
  // No planes: an Owned packet with an empty list.
  auto empty = std::make_shared<OwnedVideoSample>(0, 0, time::Time{0, 1}, VideoPixelFormat::BGRA,
                                                  std::vector<OwnedVideoSample::Plane>{});
  EXPECT_TRUE(std::get<VideoSamplePacketOwned>(video_sample_data_to_packet(*empty).data).planes.empty());
  // A packet without metadata rebuilds a sample without metadata.
  packet.metadata.reset();
  EXPECT_FALSE((*video_sample_from_packet(packet, shared_pool::shared_pool_consumer_new()))->metadata().has_value());
}

TEST_F(SharedPackets, SharedRoundTripWithoutPixelCopies) {
  // The pixels enter the pool here; from then on the test passes references around.
  auto shared = video_sample_to_shared(nv12(), producer_);
  ASSERT_TRUE(shared.has_value()) << shared.error().message;
  // Already in a pool: the same sample comes back.
  EXPECT_EQ(*video_sample_to_shared(*shared, producer_), *shared);
  auto packet = video_sample_data_to_packet(**shared);
  const auto& s = std::get<VideoSamplePacketShared>(packet.data);
  EXPECT_EQ(s.format, VideoPixelFormat::NV12);
  // Each record is offset, size and bytes per row. The planes lie back to back, so luma is 0 to 32
  // and chroma starts at 32 with 8 * 2 = 16 bytes.
  EXPECT_EQ(s.planes, (std::vector<VideoSamplePacketSharedDataPlane>{{0, 32, 8}, {32, 16, 8}}));
  auto received = video_sample_from_packet(packet, consumer_);
  ASSERT_TRUE(received.has_value()) << received.error().message;
  const auto lock = (*received)->lock();
  ASSERT_EQ(lock.planes.size(), 2u);
  EXPECT_EQ(lock.planes[0].data[0], 1);
  // The last byte of the chroma plane: a 2 here, not a 1, shows that the offset of 32 was applied.
  EXPECT_EQ(lock.planes[1].data[15], 2);
  // Forwarded again, it is the same reference with the same records.
  EXPECT_EQ(video_sample_data_to_packet(**received), packet);
}

// Pool-backed samples read their buffer in place: the video descriptor is the buffer itself, a
// plane record past the buffer is never read, and audio values are the bytes as f32.
TEST_F(SharedPackets, PooledSamplesReadTheirBufferInPlace) {
  // 48 bytes are exactly one 8x4 NV12 picture, so a single byte more in a plane record runs past
  // the end.
  auto buffer = shared_pool::shared_pool_allocate(producer_, 48);
  ASSERT_TRUE(buffer.has_value());
  std::fill(buffer->data_mut().begin(), buffer->data_mut().end(), uint8_t(7));
  // The reference and the address are noted now, because the buffer is moved into the sample
  // below.
  const auto ref = buffer->ref();
  const uint8_t* bytes = buffer->data().data();
  auto video = std::make_shared<PooledVideoSample>(std::move(*buffer), 8, 4, time::Time{1, 30}, VideoPixelFormat::NV12,
                                                   std::vector<VideoSamplePacketSharedDataPlane>{{0, 32, 8}, {32, 17, 8}});
  EXPECT_EQ(video->shared_descriptor()->shared_ref, ref);
  const auto lock = video->lock();
  // The second record ends at 32 + 17 = 49, past the 48 bytes, so it is left out and the first
  // plane remains.
  ASSERT_EQ(lock.planes.size(), 1u);
  // Equal addresses, not just equal bytes, prove that nothing was copied.
  EXPECT_EQ(lock.planes[0].data.data(), bytes);
  EXPECT_EQ(*video_sample_to_shared(video, producer_), video);

  // 480 frames of 2 channels make 960 values, the last of them at index 959.
  auto values = shared_pool::shared_pool_allocate(producer_, 960 * sizeof(float));
  ASSERT_TRUE(values.has_value());
  auto floats = values->data_mut();
  std::fill_n(reinterpret_cast<float*>(floats.data()), 960, 0.5f);
  PooledAudioSample audio(std::move(*values), time::Time{0, 48000}, 480, 2, 48000);
  EXPECT_EQ(audio.channels(), AudioChannelLayout::stereo());
  EXPECT_EQ(audio.frame_count(), 480u);
  ASSERT_EQ(audio.data().size(), 960u);
  EXPECT_EQ(audio.data()[959], 0.5f);
}

// Shared packets come from another process: their scope, producer and plane ranges are checked
// before any name is formed or any pixel read.
TEST_F(SharedPackets, RefusesUncheckedPeerInput) {
  auto shared = video_sample_to_shared(nv12(), producer_);
  ASSERT_TRUE(shared.has_value());
  const auto good = video_sample_data_to_packet(**shared);
  // One way to spoil a packet: `name` labels a failure, `damage` edits the packet in place, and
  // `message` is a fragment of the expected error.
  struct Case {
    const char* name;
    std::function<void(VideoSamplePacketShared&)> damage;
    const char* message;
  };
  // In the first case chroma ends at 32 + 17 = 49 of 48 bytes. In the second, 0xFFFFFFF0 + 32
  // wraps to 16 in 32-bit arithmetic and would look in range if the sum were not guarded.
  const Case cases[] = {
      {"plane past the end", [](auto& s) { s.planes[1].size = 17; }, "lies outside the shared buffer"},
      {"offset wraps", [](auto& s) { s.planes[0].offset = 0xFFFFFFF0u; }, "lies outside the shared buffer"},
      {"scope with a slash", [](auto& s) { s.shared_ref.scope = "../etc"; }, "Scope cannot contain '/'"},
      {"scope with a colon", [](auto& s) { s.shared_ref.scope = "a:b"; }, "Scope cannot contain ':'"},
      {"stale version", [](auto& s) { s.shared_ref.version += 1; }, "Shared buffer not found"},
      {"no producer", [](auto& s) { s.shared_ref.producer.clear(); }, "Shared buffer reference names no producer"},
      {"producer with a slash", [](auto& s) { s.shared_ref.producer = "1-a/../b"; }, "only letters, digits and '-'"},
      {"another producer", [](auto& s) { s.shared_ref.producer += "0"; }, "Shared buffer not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one kind of damage from hiding the next.
    auto packet = good;
    c.damage(std::get<VideoSamplePacketShared>(packet.data));
    auto r = video_sample_from_packet(packet, consumer_);
    // A fatal check, because error() may be read only when there is no value.
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

TEST(Metadata, AttachOnlyWhenDifferent) {
  auto none = nv12();
  auto empty = nv12(VideoSampleMetadata{});
  // These compare pointers. No metadata and empty metadata are different values, so the first call
  // gives a new sample, while the second finds nothing to change and hands back its argument.
  EXPECT_NE(video_sample_attach_metadata(none, VideoSampleMetadata{}), none);
  EXPECT_EQ(video_sample_attach_metadata(empty, VideoSampleMetadata{}), empty);
  const VideoSampleMetadata b{VideoContentBounds{4, 2}};
  auto attached = video_sample_attach_metadata(empty, b);
  EXPECT_EQ(attached->metadata(), b);
  EXPECT_EQ(attached->lock().planes.size(), 2u);
  EXPECT_EQ(video_sample_attach_metadata(attached, b), attached);
}

// A deferred sample that is ready after a few polls, counted rather than timed.
class LateSample final : public DeferredVideoSample {
 public:
  // `polls` is the number of calls that go unanswered before the sample is given out.
  LateSample(VideoSamplePtr s, int polls) : sample_(std::move(s)), left_(polls) {}
  time::Time time() const override { return sample_->time(); }
  MediaResult<std::optional<VideoSamplePtr>> try_resolve() const override {
    // fetch_sub returns the count before the subtraction: starting from 3, calls see 3, 2 and 1
    // and give nothing, and the fourth sees 0 and gives the sample. Later calls see negative
    // counts and stay ready.
    if (left_.fetch_sub(1) > 0) return std::optional<VideoSamplePtr>();
    return std::optional<VideoSamplePtr>(sample_);
  }

 private:
  VideoSamplePtr sample_;
  // Mutable because try_resolve is const and still has to count its calls.
  mutable std::atomic<int> left_;
};

TEST(Deferred, ResolveRetimeAndTimeOut) {
  auto late = std::make_shared<LateSample>(nv12(), 3);
  auto retimed = deferred_video_sample_retime(late, time::Time{7, 1});
  EXPECT_EQ(retimed->time(), (time::Time{7, 1}));
  // The conversion has to poll past three empty answers, and the packet must show the new time
  // rather than the 1.5 s of the sample inside.
  auto packet = video_sample_to_packet(*retimed);
  ASSERT_TRUE(packet.has_value());
  EXPECT_EQ(packet->time, (time::Time{7, 1}));
  EXPECT_EQ(packet->width, 8u);
  // So many empty answers cannot be used up within 30 ms, so it is the timeout that ends the wait.
  auto never = std::make_shared<LateSample>(nv12(), 1 << 30);
  auto timed_out = video_sample_to_packet(*never, std::chrono::milliseconds(30));
  ASSERT_FALSE(timed_out.has_value());
  EXPECT_EQ(timed_out.error().message, "Unable to resolve deferred video sample, timed out");
  auto ready = deferred_video_sample_ready(nv12());
  EXPECT_TRUE((*ready->try_resolve()).has_value());
}

TEST(Audio, ViewsAndRetiming) {
  // 960 interleaved values over 2 channels are 480 frames, and the time 480/48000 is 10 ms.
  auto s = std::make_shared<OwnedAudioSample>(std::vector<float>(960, 0.25f), time::Time{480, 48000}, 2, 48000);
  EXPECT_EQ(s->frame_count(), 480u);
  EXPECT_EQ(s->data().size(), 960u);
  EXPECT_EQ(s->channels(), AudioChannelLayout::stereo());
  RetimedAudioSample r(s, time::Time{0, 48000});
  EXPECT_EQ(r.time(), (time::Time{0, 48000}));
  EXPECT_EQ(r.sample_rate(), 48000u);
  EXPECT_EQ(r.frame_count(), 480u);
  // Retiming replaces the time alone; the values are still those of the original sample, at the
  // same address.
  EXPECT_EQ(r.data().data(), s->data().data());
  EXPECT_EQ(AudioChannelLayout::from_count(6), AudioChannelLayout::custom(6));
}

}  // namespace
}  // namespace ostrel::sample
