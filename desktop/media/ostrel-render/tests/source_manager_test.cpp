#include "ostrel/render/source_manager.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <gtest/gtest.h>

#include "ostrel/log/log.hpp"
#include "scripted_decoder.hpp"

namespace ostrel::render {
namespace {

using namespace std::chrono_literals;
using testing::DecoderScript;
using testing::run_until_done;
using testing::scripted_opener;

VideoSegmentKind video_kind(std::optional<std::filesystem::path> path, std::optional<std::filesystem::path> cursor,
                            bool synthetic) {
  return VideoSegmentKind(VideoSegmentKind::Video{std::move(path), std::move(cursor), synthetic});
}
VideoSegmentKind image_kind(std::optional<std::filesystem::path> path) {
  return VideoSegmentKind(VideoSegmentKind::Image{std::move(path)});
}

// Pictures of 2 x 2 pixels; the first `failures` image requests fail; each image load moves
// `clock` on by `load_time` (a decode that takes that long).
class TinyPictures final : public StillPictureDecoder {
 public:
  mutable int image_requests = 0;
  int failures = 0;
  const async::VirtualClock* clock = nullptr;
  async::Duration load_time{};
  RenderResult<StillPicture> load_image_file(const std::filesystem::path& path) const override {
    if (clock) clock->advance(load_time);
    if (image_requests++ < failures) return sample::media_fail("unreadable image " + path.string());
    return picture();
  }
  RenderResult<StillPicture> cursor_picture(CursorImage) const override { return picture(); }
  static StillPicture picture() { return {std::make_shared<const std::vector<uint8_t>>(16, uint8_t(9)), 2, 2}; }
};

class Manager : public ::testing::Test {
 protected:
  Manager() {
    script->times = {0.0, 0.1, 0.2};
    VideoSourceManager::Options options;
    options.settings.open_decoder = scripted_opener(script);
    options.pictures = pictures;
    options.clock = clock;
    manager = std::make_unique<VideoSourceManager>(std::move(options));
  }
  ~Manager() override {
    manager.reset();
    script->wait([&] { return script->closes == script->opens; });
  }
  RenderResult<VideoSourcePtr> get(const VideoSegmentKind& kind) {
    return run_until_done(io, manager->get_or_create_source(kind));
  }
  RenderResult<VideoSourcePtr> cursor(CursorImage image) {
    return run_until_done(io, manager->get_or_create_cursor_source(image));
  }
  std::size_t media_count() { return run_until_done(io, manager->media_source_count()); }

  asio::io_context io;
  std::shared_ptr<DecoderScript> script = std::make_shared<DecoderScript>();
  std::shared_ptr<TinyPictures> pictures = std::make_shared<TinyPictures>();
  async::VirtualClock clock;
  std::unique_ptr<VideoSourceManager> manager;
};

TEST_F(Manager, EqualKindsShareOneSourceAndEveryFieldOfTheKeyCounts) {
  auto a = get(video_kind("/m/screen.mp4", std::nullopt, false));
  auto same = get(video_kind("/m//screen.mp4", std::nullopt, false));
  auto synthetic = get(video_kind("/m/screen.mp4", std::nullopt, true));
  auto cursor_file = get(video_kind("/m/screen.mp4", std::filesystem::path("/m/none.cursor"), false));
  ASSERT_TRUE(a && same && synthetic && cursor_file);
  EXPECT_EQ(a->get(), same->get());
  EXPECT_NE(a->get(), synthetic->get());
  EXPECT_NE(a->get(), cursor_file->get());
  EXPECT_EQ(media_count(), 3u);
  EXPECT_EQ((*a)->kind(), VideoSource::Kind::Video);
}

TEST_F(Manager, KindsWithoutAPathAreOneBlackPixel) {
  for (const auto& kind : {video_kind(std::nullopt, std::nullopt, false), image_kind(std::nullopt)}) {
    auto source = get(kind);
    ASSERT_TRUE(source.has_value());
    EXPECT_EQ((*source)->kind(), VideoSource::Kind::Black);
    auto frame = run_until_done(io, (*source)->frame_at(3.0, 1.0));
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ((*frame)->width(), 1u);
    auto pixels = (*frame)->lock().planes[0].data;
    EXPECT_EQ(std::vector<uint8_t>(pixels.begin(), pixels.end()), std::vector<uint8_t>(4, 0));
  }
}

TEST_F(Manager, SourcesIdleForMoreThanThirtySecondsAreFreedAndMadeAgain) {
  log::Capture logs;
  auto kind = video_kind("/m/screen.mp4", std::nullopt, false);
  auto first = get(kind);
  auto image = get(image_kind("/m/wallpaper.png"));
  ASSERT_TRUE(first && image);
  clock.advance(30s);
  auto kept = get(kind);  // idle exactly 30 s: kept; the image too
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(first->get(), kept->get());
  EXPECT_EQ(media_count(), 2u);
  EXPECT_FALSE(logs.contains(log::Level::Info, "[VideoSourceManager GC]"));
  clock.advance(30s + 1ns);
  auto again = get(kind);
  ASSERT_TRUE(again.has_value());
  EXPECT_NE(first->get(), again->get());
  EXPECT_EQ(media_count(), 1u);  // the image went, the video was made anew
  EXPECT_TRUE(logs.contains(log::Level::Info,
                            "[VideoSourceManager GC] Freed video source after timeout: Video { path: "
                            "Some(\"/m/screen.mp4\"), cursor_path: None, requires_synthetic_cursor: false }"));
  EXPECT_TRUE(logs.contains(log::Level::Info,
                            "[VideoSourceManager GC] Freed video source after timeout: Image { path: "
                            "Some(\"/m/wallpaper.png\") }"));
  // The freed source keeps serving whoever still holds it.
  auto frame = run_until_done(io, (*first)->frame_at(0.1, 1.0));
  ASSERT_TRUE(frame.has_value()) << frame.error().chain();
  EXPECT_DOUBLE_EQ(testing::seconds_of(*frame), 0.1);
}

// A picture that takes longer than the idle limit to load is idle from when it is ready: neither
// the next request nor one that waited behind the load frees it and loads it again.
TEST_F(Manager, ASourceSlowerToMakeThanTheIdleLimitIsKept) {
  pictures->clock = &clock;
  pictures->load_time = 40s;
  const auto kind = image_kind("/m/panorama.jpg");
  RenderResult<VideoSourcePtr> first, waited;
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { first = co_await manager->get_or_create_source(kind); },
                 asio::detached);
  asio::co_spawn(io, [&]() -> asio::awaitable<void> { waited = co_await manager->get_or_create_source(kind); },
                 asio::detached);
  io.restart();
  io.run();
  ASSERT_TRUE(first && waited);
  EXPECT_EQ(first->get(), waited->get());
  clock.advance(29s);
  auto next = get(kind);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(first->get(), next->get());
  EXPECT_EQ(pictures->image_requests, 1);
}

TEST_F(Manager, AFailedCreationStoresNothingAndIsTriedAgain) {
  pictures->failures = 1;
  auto failed = get(image_kind("/m/photo.png"));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message, "unreadable image /m/photo.png");
  EXPECT_EQ(media_count(), 0u);
  auto made = get(image_kind("/m/photo.png"));
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->kind(), VideoSource::Kind::Image);
  EXPECT_EQ(pictures->image_requests, 2);
}

TEST_F(Manager, CursorPicturesHaveTheirOwnMap) {
  log::Capture logs;
  auto arrow = cursor(CursorImage::MacArrow);
  auto same = cursor(CursorImage::MacArrow);
  auto beam = cursor(CursorImage::WindowsIBeam);
  ASSERT_TRUE(arrow && same && beam);
  EXPECT_EQ(arrow->get(), same->get());
  EXPECT_NE(arrow->get(), beam->get());
  EXPECT_EQ((*arrow)->kind(), VideoSource::Kind::Cursor);
  EXPECT_EQ(media_count(), 0u);
  clock.advance(31s);
  ASSERT_TRUE(cursor(CursorImage::WindowsIBeam).has_value());
  EXPECT_TRUE(logs.contains(log::Level::Info, "[VideoSourceManager GC] Freed cursor source after timeout: MacArrow"));
  EXPECT_EQ(run_until_done(io, manager->cursor_source_count()), 1u);
}

TEST(ManagerWithoutPictures, ImagesAndCursorsAreNotAvailable) {
  asio::io_context io;
  VideoSourceManager manager(VideoSourceManager::Options{});
  auto image = run_until_done(io, manager.get_or_create_source(image_kind("/m/a.png")));
  ASSERT_FALSE(image.has_value());
  EXPECT_EQ(image.error().message, "Image decoding is not available");
  auto arrow = run_until_done(io, manager.get_or_create_cursor_source(CursorImage::MacArrow));
  ASSERT_FALSE(arrow.has_value());
  EXPECT_EQ(arrow.error().message, "Cursor pictures are not available");
  EXPECT_EQ(cursor_image_size(CursorImage::MacPointingHand), (PictureSize{555, 549}));
  EXPECT_EQ(cursor_image_name(CursorImage::WindowsPointingHand), "WindowsPointingHand");
}

}  // namespace
}  // namespace ostrel::render
