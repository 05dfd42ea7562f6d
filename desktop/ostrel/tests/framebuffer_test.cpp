#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "ostrel/log/log.hpp"
#include "process/main/runtime/framebuffer.hpp"

namespace ostrel::app::runtime {
namespace {

class Frame final : public window::VideoSample {
 public:
  Frame(uint32_t w, uint32_t h) : w_(w), h_(h) {}
  uint32_t width() const override { return w_; }
  uint32_t height() const override { return h_; }

 private:
  uint32_t w_, h_;
};

window::VideoSampleRef frame(uint32_t w, uint32_t h) { return std::make_shared<Frame>(w, h); }

struct Fixture {
  explicit Fixture(size_t queue_capacity = 16)
      : queue(window::WindowEventQueue::create()),
        commands(queue_capacity),
        registry(framebuffers_new(store::store_view_new(store::store_manager_new()), window::WindowHandle(queue),
                                  commands.sender)) {}

  // The channels of the one window request posted since the last call.
  std::vector<std::string> posted() {
    auto packet = queue->try_pop();
    EXPECT_TRUE(packet.has_value());
    EXPECT_FALSE(queue->try_pop().has_value());
    std::vector<std::string> channels;
    if (!packet) return channels;
    const auto* data = std::get_if<window::request::UpdateFramebufferData>(&packet->request);
    EXPECT_NE(data, nullptr);
    for (const auto& [channel, sample] : data->framebuffers) channels.push_back(channel);
    return channels;
  }
  // The metadata of the one command sent since the last call; nullopt when none was sent.
  std::optional<std::vector<store::FramebufferMetadata>> published() {
    auto command = commands.receiver.try_recv();
    if (!command) return std::nullopt;
    EXPECT_FALSE(command->scope.has_value());
    const auto* update = command->kind.get_if<store::cmd::AppFramebufferMetadataUpdate>();
    EXPECT_NE(update, nullptr);
    return update ? update->metadatas : std::vector<store::FramebufferMetadata>{};
  }

  std::shared_ptr<window::WindowEventQueue> queue;
  async::Channel<store::GenericCommand> commands;
  FramebufferRegistry registry;
};

using M = std::vector<store::FramebufferMetadata>;

TEST(FramebufferRegistry, PublishesOnlyChangedSizes) {
  Fixture f;
  struct Step {
    window::FramebufferList frames;
    std::vector<std::string> posted;
    std::optional<M> published;
  };
  const Step steps[] = {
      // The first frame of a channel, whatever its size.
      {{{"playback", frame(1920, 1080)}}, {"playback"}, M{{"playback", 1920, 1080}}},
      // The same size again: the window request only.
      {{{"playback", frame(1920, 1080)}}, {"playback"}, std::nullopt},
      // Two channels, one changed.
      {{{"playback", frame(1920, 1080)}, {"player-1", frame(640, 480)}},
       {"playback", "player-1"},
       M{{"player-1", 640, 480}}},
      // Only the height differs.
      {{{"player-1", frame(640, 360)}}, {"player-1"}, M{{"player-1", 640, 360}}},
      // One channel twice: an equal size once, a different size both times.
      {{{"camera", frame(100, 100)}, {"camera", frame(100, 100)}}, {"camera", "camera"}, M{{"camera", 100, 100}}},
      {{{"camera", frame(200, 100)}, {"camera", frame(300, 100)}},
       {"camera", "camera"},
       M{{"camera", 200, 100}, {"camera", 300, 100}}},
      {{{"camera", frame(300, 100)}}, {"camera"}, std::nullopt},
      // An empty list still reaches the window manager.
      {{}, {}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    f.registry.update_framebuffer_metadata(steps[i].frames);
    EXPECT_EQ(f.posted(), steps[i].posted);
    EXPECT_EQ(f.published(), steps[i].published);
  }
}

TEST(FramebufferRegistry, ASizeTheQueueRefusedIsOfferedAgain) {
  Fixture f(1);
  log::Capture capture;
  f.registry.update_framebuffer_metadata({{"a", frame(10, 10)}});
  f.registry.update_framebuffer_metadata({{"b", frame(20, 20)}});  // the queue is full
  EXPECT_TRUE(capture.contains(log::Level::Error, "Failed to update framebuffer metadata: no available capacity"));
  EXPECT_EQ(f.published(), (M{{"a", 10, 10}}));
  // The refused size was not recorded: the next frame of that size publishes it.
  f.registry.update_framebuffer_metadata({{"b", frame(20, 20)}});
  EXPECT_EQ(f.published(), (M{{"b", 20, 20}}));
  f.registry.update_framebuffer_metadata({{"b", frame(20, 20)}});
  EXPECT_EQ(f.published(), std::nullopt);
}

TEST(FramebufferRegistry, AHeldLockStillDeliversTheFrame) {
  Fixture f;
  log::Capture capture;
  {
    // Another caller holds the lock meanwhile.
    std::latch taken(1), done(1);
    std::thread other([&] {
      auto held = f.registry.hold_metadata_lock();
      taken.count_down();
      done.wait();
    });
    taken.wait();
    f.registry.update_framebuffer_metadata({{"a", frame(10, 10)}});
    done.count_down();
    other.join();
  }
  EXPECT_EQ(f.posted(), std::vector<std::string>{"a"});
  EXPECT_EQ(f.published(), std::nullopt);
  EXPECT_TRUE(capture.contains(log::Level::Error,
                               "Failed to update framebuffer metadata: Failed to lock framebuffers to update metadata"));
  // Nothing was recorded, so the same size is published with the next frame.
  f.registry.update_framebuffer_metadata({{"a", frame(10, 10)}});
  EXPECT_EQ(f.published(), (M{{"a", 10, 10}}));
}

TEST(FramebufferRegistry, AClosedEventLoopDropsTheFramesAndGoesOn) {
  Fixture f;
  log::Capture capture;
  f.queue->close();
  f.registry.update_framebuffer_metadata({{"a", frame(10, 10)}});
  EXPECT_TRUE(capture.contains(log::Level::Error, "failed to send packet to window manager event loop: "));
  EXPECT_EQ(f.published(), (M{{"a", 10, 10}}));
}

}  // namespace
}  // namespace ostrel::app::runtime
