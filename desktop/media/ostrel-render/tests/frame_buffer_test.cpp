// Frame buffers and the answers of the renderer's frames: a frame drawn into a slot of a real
// shared-memory pool names that slot, one without a pool carries its pixels itself, and a buffer
// shared read-only is never written.
#include <gtest/gtest.h>

#include "ostrel/render/frame_buffer.hpp"
#include "ostrel/render/video_source.hpp"
#include "ostrel/shared_pool/pool.hpp"

namespace ostrel::render {
namespace {

struct FrameCase {
  const char* name;
  bool pool;
  uint32_t width, height;
  sample::VideoPixelFormat format;
};

TEST(FrameBuffers, RenderedFramesWithAndWithoutAPool) {
  auto pool = shared_pool::shared_pool_producer_new(shared_pool::shared_pool_config_default());
  // Rows are packed without padding: 33 pixels of 4 bytes make 132 bytes, and 7 rows make 924.
  const FrameCase cases[] = {
      {"720p from the pool", true, 1280, 720, sample::VideoPixelFormat::RGBA},
      {"720p in its own memory", false, 1280, 720, sample::VideoPixelFormat::RGBA},
      {"an odd width from the pool", true, 33, 7, sample::VideoPixelFormat::BGRA},
  };
  for (const FrameCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Widening before the multiplication keeps the product from wrapping in 32 bits.
    const uint64_t bytes = uint64_t(c.width) * 4 * c.height;
    auto buffer = allocate_frame_buffer(c.pool ? pool : nullptr, bytes);
    ASSERT_TRUE(buffer.has_value()) << buffer.error().chain();
    EXPECT_EQ(buffer->is_pool(), c.pool);
    EXPECT_EQ(buffer->data().size(), bytes);
    // The slot has to be read now, because the buffer is moved into the frame below. It is
    // compared with the frame's descriptor at the end.
    const auto slot = buffer->shared_ref();
    if (!c.pool) {
      // Owned memory starts zero-filled.
      const auto view = buffer->data();
      EXPECT_TRUE(std::all_of(view.begin(), view.end(), [](uint8_t b) { return b == 0; }));
    }
    // The frame is written through the writable view, then read back through the frame.
    auto writable = buffer->data_mut();
    // Marking the first and the last byte shows that the view spans the full size and that the
    // move into the frame keeps the pixels.
    writable[0] = 7;
    writable[bytes - 1] = 9;
    const RenderedVideoFrame frame(std::move(*buffer), c.width, c.height, c.format);
    EXPECT_EQ(frame.bytes_per_row(), c.width * 4);
    EXPECT_EQ(frame.time(), (time::Time{0, 1000000000}));
    EXPECT_EQ(frame.rotation(), 0);
    EXPECT_FALSE(frame.metadata());
    const auto lock = frame.lock();
    EXPECT_EQ(lock.format, c.format);
    ASSERT_EQ(lock.planes.size(), 1u);
    EXPECT_EQ(lock.planes[0].bytes_per_row, c.width * 4);
    ASSERT_EQ(lock.planes[0].data.size(), bytes);
    EXPECT_EQ(lock.planes[0].data[0], 7);
    EXPECT_EQ(lock.planes[0].data[bytes - 1], 9);
    const auto descriptor = frame.shared_descriptor();
    if (!c.pool) {
      EXPECT_FALSE(descriptor) << "without a pool the pixels travel inline";
      continue;
    }
    // A frame from the pool is described by its slot and a single plane that covers all of its
    // bytes.
    ASSERT_TRUE(descriptor);
    ASSERT_TRUE(slot);
    EXPECT_EQ(descriptor->shared_ref, *slot);
    EXPECT_EQ(descriptor->format, c.format);
    EXPECT_EQ(descriptor->planes,
              (std::vector<sample::VideoSamplePacketSharedDataPlane>{{0, uint32_t(bytes), c.width * 4}}));
  }
  // The row of the 720p frame, in numbers: 5120 bytes a row, 3686400 bytes in all.
  auto buffer = allocate_frame_buffer(pool, 1280u * 4 * 720);
  ASSERT_TRUE(buffer.has_value());
  const RenderedVideoFrame frame(std::move(*buffer), 1280, 720, sample::VideoPixelFormat::RGBA);
  EXPECT_EQ(frame.bytes_per_row(), 5120u);
  EXPECT_EQ(frame.shared_descriptor()->planes.at(0).size, 3686400u);
}

// The limit is exclusive: a request of exactly kMaxBufferSize is refused. The same error comes
// back without a pool, so a frame's size does not depend on where its memory would have come from.
TEST(FrameBuffers, SizesNoPoolSlotCanHoldAreRefusedBeforeAllocating) {
  auto pool = shared_pool::shared_pool_producer_new(shared_pool::shared_pool_config_default());
  for (const auto& source : {pool, std::shared_ptr<shared_pool::SharedPoolProducer>()}) {
    auto buffer = allocate_frame_buffer(source, shared_pool::kMaxBufferSize);
    ASSERT_FALSE(buffer.has_value());
    EXPECT_NE(buffer.error().message.find("larger than a pool buffer can be"), std::string::npos);
  }
}

// A still picture lives in ordinary shared memory, so it has no descriptor to offer and is read
// through its lock. The row is 3 pixels of 4 bytes, 12 in all.
TEST(FrameBuffers, StillPicturesNameNoPoolSlot) {
  auto pixels = std::make_shared<const std::vector<uint8_t>>(std::vector<uint8_t>(3 * 2 * 4, 0x40));
  const StillImageSample still(StillPicture{pixels, 3, 2});
  EXPECT_FALSE(still.shared_descriptor());
  EXPECT_EQ(still.time(), (time::Time{0, 1000000000}));
  const auto lock = still.lock();
  EXPECT_EQ(lock.format, sample::VideoPixelFormat::RGBA);
  ASSERT_EQ(lock.planes.size(), 1u);
  EXPECT_EQ(lock.planes[0].bytes_per_row, 12u);
  // Comparing addresses rather than contents is what tells sharing from copying.
  EXPECT_EQ(lock.planes[0].data.data(), pixels->data()) << "the picture's pixels are shared, not copied";
}

// Other holders may be reading the same pixels, so asking for a writable view ends the process
// instead of returning one. Reading stays possible, and the buffer names no slot.
TEST(FrameBuffersDeath, ASharedBufferIsNeverWritten) {
  FrameBuffer shared(FrameBuffer::Shared{std::make_shared<const std::vector<uint8_t>>(16, uint8_t(1))});
  EXPECT_EQ(shared.data().size(), 16u);
  EXPECT_FALSE(shared.shared_ref());
  // The call runs in a child process, so its abort does not end the test run. The text must match
  // what that process prints to stderr.
  EXPECT_DEATH((void)shared.data_mut(), "Cannot get mutable slice from Arc");
}

}  // namespace
}  // namespace ostrel::render
