// Video packets on the service wire: the bounds every received packet must pass before a pixel is
// read, the once-per-receiver warning of inline packets, and a frame through a real shared pool
// from a child process to this one.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "ostrel/json/read.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/service/packets.hpp"

namespace ostrel::service {
namespace {

using sample::VideoPixelFormat;
using sample::VideoSamplePacket;
using sample::VideoSamplePacketOwned;
using sample::VideoSamplePacketShared;

class PacketPool : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrel-packets-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    scope_ = "packettest-" + std::to_string(::getpid());
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::shared_ptr<shared_pool::SharedPoolProducer> producer() {
    shared_pool::SharedPoolConfig config;
    config.scope = scope_;
    return shared_pool::shared_pool_producer_new(config);
  }

  std::string root_, scope_;
};

// An NV12 frame of w x h in one pool buffer: luma bytes (row + column) % 251, chroma 0x80 + row.
VideoSamplePacket write_nv12(shared_pool::SharedBuffer& buffer, uint32_t w, uint32_t h) {
  auto data = buffer.data_mut();
  const uint32_t luma = w * h, chroma = w * ((h + 1) / 2);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) data[y * w + x] = uint8_t((y + x) % 251);
  for (uint32_t y = 0; y < (h + 1) / 2; ++y)
    for (uint32_t x = 0; x < w; ++x) data[luma + y * w + x] = uint8_t(0x80 + y);
  VideoSamplePacket p;
  p.width = w;
  p.height = h;
  p.time = time::Time{3003, 30000};
  p.data = VideoSamplePacketShared{buffer.ref(), VideoPixelFormat::NV12, {{0, luma, w}, {luma, chroma, w}}};
  return p;
}

// Every way a peer can lie about sizes. Each is refused before the buffer is opened: the
// reference names no existing buffer, so a packet that got as far as opening would fail with
// "Shared buffer not found" instead.
TEST(PacketBounds, RefusedBeforeAnyPixelIsRead) {
  VideoSamplePacket good;
  good.width = 8;
  good.height = 4;
  good.data = VideoSamplePacketShared{{"nowhere", 48, 0, 1, "1-nowhere"}, VideoPixelFormat::NV12, {{0, 32, 8}, {32, 16, 8}}};
  struct Case {
    const char* name;
    std::function<void(VideoSamplePacket&, VideoSamplePacketShared&)> lie;
    const char* message;
  };
  const Case cases[] = {
      {"plane past the buffer", [](auto&, auto& s) { s.planes[1].size = 17; }, "lies outside the shared buffer of 48"},
      {"offset past the buffer", [](auto&, auto& s) { s.planes[1].offset = 33; }, "lies outside the shared buffer"},
      {"offset plus size wraps 32 bits", [](auto&, auto& s) { s.planes[0].offset = 0xFFFFFFF0u; },
       "lies outside the shared buffer"},
      {"buffer size smaller than planes", [](auto&, auto& s) { s.shared_ref.size = 47; }, "lies outside"},
      {"more rows than the luma plane holds", [](auto& p, auto&) { p.height = 5; }, "Plane 0 of 32 bytes cannot hold 5 rows"},
      {"more rows than the chroma plane holds", [](auto&, auto& s) { s.planes[1].size = 8; },
       "Plane 1 of 8 bytes cannot hold 2 rows of 8 bytes"},
      {"stride too large for the plane", [](auto&, auto& s) { s.planes[0].bytes_per_row = 9; },
       "Plane 0 of 32 bytes cannot hold 4 rows of 9 bytes"},
      {"stride shorter than a row", [](auto&, auto& s) { s.planes[0].bytes_per_row = 7; },
       "Plane 0 has 7 bytes per row, fewer than the 8"},
      {"width wider than the stride", [](auto& p, auto&) { p.width = 9; }, "Plane 0 has 8 bytes per row, fewer than the 9"},
      {"huge height, product past 32 bits", [](auto& p, auto&) { p.height = 0xFFFFFFFFu; }, "cannot hold 4294967295 rows"},
      {"missing chroma plane", [](auto&, auto& s) { s.planes.pop_back(); }, "has 1 planes, expected 2"},
      {"extra plane", [](auto&, auto& s) { s.planes.push_back({0, 1, 8}); }, "has 3 planes, expected 2"},
      {"BGRA with NV12 strides", [](auto&, auto& s) { s.format = VideoPixelFormat::BGRA; s.planes.pop_back(); },
       "Plane 0 has 8 bytes per row, fewer than the 32"},
  };
  VideoPacketReceiver receiver(shared_pool::shared_pool_consumer_new());
  {
    auto r = receiver.receive(good);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message, "Shared buffer not found");
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = good;
    c.lie(p, std::get<VideoSamplePacketShared>(p.data));
    auto r = receiver.receive(std::move(p));
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().message.find(c.message), std::string::npos) << r.error().message;
  }
}

TEST(PacketBounds, InlinePlanesAreCheckedAndWarnedOncePerReceiver) {
  VideoSamplePacket p;
  p.width = 2;
  p.height = 2;
  p.data = VideoSamplePacketOwned{VideoPixelFormat::BGRA, {{std::vector<uint8_t>(16, 7), 8}}};
  log::Capture logs;
  VideoPacketReceiver receiver(shared_pool::shared_pool_consumer_new());
  for (int i = 0; i < 3; ++i) {
    auto r = receiver.receive(p);
    ASSERT_TRUE(r.has_value()) << r.error().message;
    EXPECT_EQ((*r)->lock().planes[0].data[15], 7);
  }
  auto short_plane = p;
  std::get<VideoSamplePacketOwned>(short_plane.data).planes[0].data.resize(15);
  auto r = receiver.receive(short_plane);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message, "Plane 0 of 15 bytes cannot hold 2 rows of 8 bytes");
  EXPECT_EQ(logs.count(log::Level::Warn, kInefficientOwnedData), 1u);
  // A second receiver warns once of its own.
  VideoPacketReceiver other(shared_pool::shared_pool_consumer_new());
  ASSERT_TRUE(other.receive(p).has_value());
  EXPECT_EQ(logs.count(log::Level::Warn, kInefficientOwnedData), 2u);
}

// A child process allocates a pool buffer, draws a frame into it and writes the packet's JSON text
// to a pipe; this process reads the text as a value tree, turns it into a frame through its own
// consumer and reads the pixels while the child keeps the buffer.
TEST_F(PacketPool, FrameThroughARealPoolBetweenTwoProcesses) {
  int to_parent[2], to_child[2];
  ASSERT_EQ(::pipe(to_parent), 0);
  ASSERT_EQ(::pipe(to_child), 0);
  const uint32_t w = 64, h = 36;
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(to_parent[0]);
    ::close(to_child[1]);
    int status = 1;
    {
      auto pool = producer();
      auto buffer = shared_pool::shared_pool_allocate(pool, uint64_t(w) * h * 3 / 2);
      if (buffer) {
        const auto text = json::print(json::to_tree(write_nv12(*buffer, w, h))) + "\n";
        if (::write(to_parent[1], text.data(), text.size()) == ssize_t(text.size())) {
          char c = 0;
          if (::read(to_child[0], &c, 1) == 1) status = 0;  // the parent has read the frame
        }
      }
    }
    // The buffer is given back and the pool dropped: tell the parent.
    const char done = 'd';
    if (::write(to_parent[1], &done, 1) != 1) status = 1;
    ::_exit(status);
  }
  ::close(to_parent[1]);
  ::close(to_child[0]);
  std::string text;
  char c = 0;
  while (::read(to_parent[0], &c, 1) == 1 && c != '\n') text.push_back(c);
  auto tree = json::parse(text);
  ASSERT_TRUE(tree.has_value()) << text;
  EXPECT_TRUE(text.starts_with(R"({"data":{"Shared":{"format":"NV12","planes":[{"bytes_per_row":64,"offset":0,"size":2304},)"))
      << text;
  auto packet = json::from_tree<VideoSamplePacket>(std::move(*tree));
  ASSERT_TRUE(packet.has_value()) << packet.error().message;
  VideoPacketReceiver receiver(shared_pool::shared_pool_consumer_new());
  {
    auto frame = receiver.receive(*packet);
    ASSERT_TRUE(frame.has_value()) << frame.error().message;
    const auto lock = (*frame)->lock();
    ASSERT_EQ(lock.planes.size(), 2u);
    ASSERT_EQ(lock.planes[0].data.size(), size_t(w) * h);
    bool same = true;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) same = same && lock.planes[0].data[y * w + x] == uint8_t((y + x) % 251);
    EXPECT_TRUE(same);
    EXPECT_EQ(lock.planes[1].data[w * 17 + 3], 0x80 + 17);
    EXPECT_EQ((*frame)->time(), (time::Time{3003, 30000}));
  }
  ASSERT_EQ(::write(to_child[1], "x", 1), 1);
  ASSERT_EQ(::read(to_parent[0], &c, 1), 1);
  EXPECT_EQ(c, 'd');
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ::close(to_parent[0]);
  ::close(to_child[1]);
}

}  // namespace
}  // namespace ostrel::service
