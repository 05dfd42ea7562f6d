// The source preview actor with scripted fakes behind the local capture and window actors'
// handles and the real framebuffer registry over a window event queue; and the playback actor's
// non-waiting handle. One io_context that the test drives; no wait is timed.
#include <gtest/gtest.h>

#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/manager.hpp"
#include "process/main/runtime/actors/playback/playback_actor.hpp"
#include "process/main/runtime/actors/source_preview/source_preview_actor.hpp"

namespace ostrel::app::actors::source_preview {
namespace {

namespace lc = local_capture;
using Level = ::ostrel::log::Level;

store::SourceSpec spec(std::string id, std::optional<int32_t> width = std::nullopt) {
  std::optional<store::SourceConfiguration> configuration;
  if (width) configuration = store::SourceConfiguration::Camera{*width, 720, 30.0};
  return store::SourceSpec{std::move(id), configuration};
}

sample::VideoSamplePtr frame() {
  std::vector<sample::OwnedVideoSample::Plane> planes;
  planes.push_back({std::vector<uint8_t>(4 * 4 * 2, 0x80), 16});
  return std::make_shared<sample::OwnedVideoSample>(4, 2, time::Time{0, 1000}, sample::VideoPixelFormat::BGRA,
                                                    std::move(planes));
}

class SourcePreviewActorTest : public ::testing::Test {
 public:
  void SetUp() override {
    lc::LocalCaptureActorHandle capture{RequestSender<lc::LocalCaptureActorRequest>(lc::kActorName, capture_queue.sender)};
    capture.events = capture_events.sender;
    window::WindowActorHandle windows{RequestSender<window::WindowActorRequest>(window::kActorName, window_queue.sender)};
    windows.events = window_events.sender;
    handle = spawn_source_preview_actor(io.get_executor(), std::move(capture), std::move(windows), registry);
    async::run_ready(io);
  }

  void reg(std::vector<store::SourceSpec> sources, std::string tag, uint32_t window) {
    ASSERT_TRUE(register_previews(handle, std::move(sources), PreviewRegistration{std::move(tag), window}));
    async::run_ready(io);
  }
  void unreg(std::vector<std::string> sources, std::string tag, uint32_t window) {
    ASSERT_TRUE(unregister_previews(handle, std::move(sources), PreviewRegistration{std::move(tag), window}));
    async::run_ready(io);
  }
  // What the local capture actor was told since the last call: "stop", or the previewed ids
  // (sorted) with the camera width where one is set.
  std::vector<std::string> told() {
    std::vector<std::string> out;
    while (auto r = capture_queue.receiver.try_recv()) {
      if (std::holds_alternative<lc::request::StopPreview>(r->value)) {
        out.push_back("stop");
        continue;
      }
      const auto* start = std::get_if<lc::request::StartPreview>(&r->value);
      if (!start) {
        out.push_back("?");
        continue;
      }
      std::vector<std::string> ids;
      for (const auto& s : start->sources) {
        std::string id = s.source;
        if (s.configuration) {
          if (const auto* cam = s.configuration->get_if<store::SourceConfiguration::Camera>())
            id += "@" + std::to_string(cam->width);
        }
        ids.push_back(id);
      }
      std::sort(ids.begin(), ids.end());
      std::string joined;
      for (const auto& id : ids) joined += (joined.empty() ? "" : ",") + id;
      out.push_back(joined);
    }
    return out;
  }
  // The audio levels sent to windows since the last call: "<window>:<source>".
  std::vector<std::string> levels() {
    std::vector<std::string> out;
    while (auto r = window_queue.receiver.try_recv()) {
      const auto* stats = std::get_if<window::request::SendAudioStatsUpdate>(&*r);
      out.push_back(stats ? std::to_string(stats->window) + ":" + stats->source_id : "?");
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  // The framebuffer channels posted to the windows since the last call.
  std::vector<std::string> shown() {
    std::vector<std::string> out;
    while (auto packet = window_manager->try_pop()) {
      if (const auto* data = std::get_if<::ostrel::window::request::UpdateFramebufferData>(&packet->request))
        for (const auto& [channel, sample] : data->framebuffers) out.push_back(channel);
    }
    return out;
  }
  void emit(lc::LocalCaptureActorEvent e) {
    ASSERT_TRUE(capture_events.sender.send(std::move(e)));
    async::run_ready(io);
  }
  void level(std::string source) { emit({lc::event::AudioLevel{std::move(source), 0.5f}}); }

  asio::io_context io;
  log::Capture logs;
  async::Channel<lc::LocalCaptureActorRequest> capture_queue{64};
  async::Broadcast<lc::LocalCaptureActorEvent> capture_events{lc::kEventCapacity};
  async::Channel<window::WindowActorRequest> window_queue{64};
  async::Broadcast<window::WindowActorEvent> window_events{window::kEventCapacity};
  std::shared_ptr<::ostrel::window::WindowEventQueue> window_manager = ::ostrel::window::WindowEventQueue::create();
  async::Channel<store::GenericCommand> commands{64};
  runtime::FramebufferRegistry registry = runtime::framebuffers_new(
      store::store_view_new(store::store_manager_new()), ::ostrel::window::WindowHandle(window_manager), commands.sender);
  SourcePreviewActorHandle handle;
};

TEST_F(SourcePreviewActorTest, TellsLocalCaptureTheWholeSetAfterEveryChange) {
  reg({spec("cam")}, "T1", 1);
  reg({spec("cam")}, "T2", 1);
  reg({spec("mic")}, "T1", 2);
  EXPECT_EQ(told(), (std::vector<std::string>{"cam", "cam", "cam,mic"}));
  // A source stays previewed while any registration of it remains.
  unreg({"cam"}, "T1", 1);
  unreg({"mic"}, "T1", 2);
  unreg({"cam"}, "T2", 1);
  EXPECT_EQ(told(), (std::vector<std::string>{"cam,mic", "cam", "stop"}));
  // Nothing to withdraw: the unchanged set (here none) all the same.
  unreg({"ghost"}, "T1", 1);
  reg({spec("cam", 1280)}, "T", 1);
  unreg({"cam"}, "other tag", 1);
  EXPECT_EQ(told(), (std::vector<std::string>{"stop", "cam@1280", "cam@1280"}));
  // The latest configuration wins, also within one list.
  reg({spec("cam", 640), spec("cam", 1920)}, "T", 3);
  EXPECT_EQ(told(), (std::vector<std::string>{"cam@1920"}));
}

TEST_F(SourcePreviewActorTest, FansFramesAndLevelsOutToWhoRegistered) {
  reg({spec("cam"), spec("mic")}, "T1", 1);
  reg({spec("mic")}, "T2", 1);
  reg({spec("mic")}, "T1", 2);
  (void)told();
  level("mic");
  EXPECT_EQ(levels(), (std::vector<std::string>{"1:mic", "1:mic", "2:mic"}));
  level("cam");
  EXPECT_EQ(levels(), (std::vector<std::string>{"1:cam"}));
  // Sources no page registered: nothing.
  level("other");
  emit({lc::event::PreviewFrame{"other", frame()}});
  EXPECT_TRUE(levels().empty());
  EXPECT_TRUE(shown().empty());
  emit({lc::event::PreviewFrame{"cam", frame()}});
  EXPECT_EQ(shown(), (std::vector<std::string>{"cam"}));
  // Its size reached the store's framebuffer metadata, under the source id.
  auto published = commands.receiver.try_recv();
  ASSERT_TRUE(published);
  const auto* update = published->kind.get_if<store::cmd::AppFramebufferMetadataUpdate>();
  ASSERT_NE(update, nullptr);
  ASSERT_EQ(update->metadatas.size(), 1u);
  EXPECT_EQ(update->metadatas[0].id, "cam");
}

TEST_F(SourcePreviewActorTest, AClosedWindowsRegistrationsAreWithdrawn) {
  reg({spec("a"), spec("b")}, "T", 1);
  reg({spec("c")}, "T", 2);
  (void)told();
  ASSERT_TRUE(window_events.sender.send(window::WindowActorEvent{window::event::WindowClosed{1}}));
  async::run_ready(io);
  // One withdrawal per registration found (the key covers two sources), each with the set.
  EXPECT_EQ(told(), (std::vector<std::string>{"c", "c"}));
  level("a");
  level("c");
  EXPECT_EQ(levels(), (std::vector<std::string>{"2:c"}));
  ASSERT_TRUE(window_events.sender.send(window::WindowActorEvent{window::event::WindowClosed{2}}));
  async::run_ready(io);
  EXPECT_EQ(told(), (std::vector<std::string>{"stop"}));
}

TEST_F(SourcePreviewActorTest, FailuresAreLoggedAndTheLoopGoesOn) {
  reg({spec("mic")}, "T", 1);
  (void)told();
  // The window actor has gone: the level's handling fails.
  window_queue.receiver.close();
  level("mic");
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to handle local capture preview actor packet: Window actor request queue closed"));
  // A lagging receiver is told how many events it missed.
  for (int i = 0; i < 13; ++i) ASSERT_TRUE(capture_events.sender.send({lc::event::AudioLevel{"other", 0.1f}}));
  async::run_ready(io);
  EXPECT_TRUE(logs.contains(Level::Warn, "Local capture preview actor packet channel lagged by 3 packets"));
  // The local capture actor has gone: the request fails, the registration stands.
  capture_queue.receiver.close();
  reg({spec("cam")}, "T", 1);
  EXPECT_TRUE(logs.contains(Level::Error, "Failed to handle source preview actor request: Local capture actor request queue closed"));
}

TEST(SourcePreviewActorHandle, NeverWaits) {
  asio::io_context io;
  async::Channel<SourcePreviewActorRequest> queue{kRequestCapacity};
  SourcePreviewActorHandle handle{RequestSender<SourcePreviewActorRequest>(kActorName, queue.sender)};
  for (size_t i = 0; i < kRequestCapacity; ++i) ASSERT_TRUE(register_previews(handle, {spec("s")}, {"t", 1}));
  auto full = register_previews(handle, {spec("s")}, {"t", 1});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message, "Failed to register source preview actor, channel is full");
  EXPECT_EQ(unregister_previews(handle, {"s"}, {"t", 1}).error().message,
            "Failed to unregister source preview actor, channel is full");
  queue.receiver.close();
  EXPECT_EQ(unregister_previews(handle, {"s"}, {"t", 1}).error().message,
            "Failed to unregister source preview actor, channel is closed");
}

TEST(PlaybackActorHandle, RegisterAndUnregisterNeverWait) {
  namespace pb = ::ostrel::app::actors::playback;
  async::Channel<pb::PlaybackActorRequest> queue{pb::kRequestCapacity};
  pb::PlaybackActorHandle handle{RequestSender<pb::PlaybackActorRequest>(pb::kActorName, queue.sender)};
  for (size_t i = 0; i < pb::kRequestCapacity; ++i) ASSERT_TRUE(pb::playback_register_project(handle, "p"));
  EXPECT_EQ(pb::playback_register_project(handle, "p").error().message, "Failed to register playback actor, channel is full");
  // The queued requests are unaffected.
  size_t queued = 0;
  while (auto r = queue.receiver.try_recv()) {
    EXPECT_EQ(std::get<pb::request::Register>(*r).project_id, "p");
    ++queued;
  }
  EXPECT_EQ(queued, pb::kRequestCapacity);
  queue.receiver.close();
  EXPECT_EQ(pb::playback_unregister_project(handle, "p").error().message,
            "Failed to unregister playback actor, channel is closed");
  EXPECT_EQ(pb::playback_unregister_project(pb::PlaybackActorHandle{}, "p").error().message,
            "Playback actor is not available");
}

}  // namespace
}  // namespace ostrel::app::actors::source_preview
