// The frame arithmetic of screen capture and the samples it makes, without a server.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

#include "pool.hpp"

#include "ostrel/capture/screen.hpp"
#include "ostrel/capture/monitor.hpp"

namespace ostrel::capture {
namespace {

using namespace std::chrono_literals;
using SC = std::chrono::steady_clock;

using testing::test_pool;

TEST(CaptureCrop, RegionsAreClampedAndMadeEven) {
  struct Row {
    uint32_t w, h;
    std::optional<ScreenCaptureRegion> region;
    std::optional<CropRect> expected;
  };
  const Row rows[] = {
      {1921, 1081, std::nullopt, CropRect{0, 0, 1920, 1080}},
      {1920, 1080, ScreenCaptureRegion{10, 20, 101, 51}, CropRect{10, 20, 100, 50}},
      // Past the left edge: only what lies in the frame is kept.
      {1920, 1080, ScreenCaptureRegion{-10, 0, 101, 50}, CropRect{0, 0, 90, 50}},
      // Past the right and bottom edges.
      {1920, 1080, ScreenCaptureRegion{1900, 1070, 500, 500}, CropRect{1900, 1070, 20, 10}},
      // Sums that overflow 32 bits.
      {1920, 1080, ScreenCaptureRegion{INT32_MAX, 0, INT32_MAX, 10}, std::nullopt},
      {1920, 1080, ScreenCaptureRegion{3000, 0, 10, 10}, std::nullopt},
      {1920, 1080, ScreenCaptureRegion{0, 0, 0, 10}, std::nullopt},
      {1, 1080, std::nullopt, std::nullopt},
  };
  for (const auto& r : rows) {
    auto crop = capture_crop(r.w, r.h, r.region);
    if (r.expected) {
      ASSERT_TRUE(crop) << crop.error().message;
      EXPECT_EQ(*crop, *r.expected);
    } else {
      EXPECT_FALSE(crop);
    }
  }
  EXPECT_EQ(capture_crop(1920, 1080, ScreenCaptureRegion{3000, 0, 10, 10}).error().message,
            "Capture region is outside the frame");
}

TEST(ScreenSample, CopiesRowsWithOpaqueAlphaAndBlackBeyondTheSource) {
  auto pool = test_pool();
  // 3 x 2 source pixels with alpha 0, stride of 4 pixels; the sample is 4 x 4.
  std::vector<uint32_t> src = {0x00112233, 0x00445566, 0x00778899, 0xDEADBEEF,
                               0x00010203, 0x00040506, 0x00070809, 0xDEADBEEF};
  auto s = screen_capture_sample_new(reinterpret_cast<const uint8_t*>(src.data()), 16, 3, 2, 4, 4, Time{7, 1000000000},
                                     sample::VideoPixelFormat::BGRA, sample::VideoContentBounds{3, 2}, pool);
  ASSERT_TRUE(s) << s.error().message;
  const auto lock = (*s)->lock();
  const auto& planes = lock.planes;
  ASSERT_EQ(planes.size(), 1u);
  EXPECT_EQ(planes[0].bytes_per_row, 16u);
  const auto* px = reinterpret_cast<const uint32_t*>(planes[0].data.data());
  EXPECT_EQ(px[0], 0xFF112233u);
  EXPECT_EQ(px[2], 0xFF778899u);
  EXPECT_EQ(px[3], 0xFF000000u);  // past the source columns
  EXPECT_EQ(px[4 + 1], 0xFF040506u);
  EXPECT_EQ(px[8], 0xFF000000u);  // past the source rows
  auto descriptor = (*s)->shared_descriptor();
  ASSERT_TRUE(descriptor);
  EXPECT_EQ(descriptor->shared_ref.size, 64u);
  EXPECT_EQ(descriptor->planes, (std::vector<sample::VideoSamplePacketSharedDataPlane>{{0, 64, 16}}));
  EXPECT_EQ(sample::video_sample_print_line(**s),
            "VideoSample: width=4, height=4, time=Time { value: 7, timescale: 1000000000 }, format=BGRA, "
            "planes=[VideoSamplePlane { data.len(): 64, bytes_per_row: 16 }], rotation=0, "
            "metadata=Some(VideoSampleMetadata { content_bounds: Some(VideoContentBounds { width: 3, height: 2 }) })\n");

  // RGBA swaps red and blue; zero content bounds give no metadata.
  auto rgba = screen_capture_sample_new(reinterpret_cast<const uint8_t*>(src.data()), 16, 3, 2, 2, 2, Time{0, 1},
                                        sample::VideoPixelFormat::RGBA, sample::VideoContentBounds{0, 720}, pool);
  ASSERT_TRUE(rgba);
  EXPECT_EQ(reinterpret_cast<const uint32_t*>((*rgba)->lock().planes[0].data.data())[0], 0xFF332211u);
  EXPECT_FALSE((*rgba)->metadata());
  EXPECT_FALSE(screen_capture_sample_new(nullptr, 0, 0, 0, 0, 2, Time{}, sample::VideoPixelFormat::BGRA, std::nullopt, pool));
}

// A screen sample goes out as a Shared packet (the pool reference, no pixel bytes) and comes back
// through a consumer of the pool as a view of the very buffer the capture wrote.
TEST(ScreenSample, TravelsAsASharedPacketWithoutCopyingPixels) {
  auto pool = test_pool();
  std::vector<uint32_t> src(8 * 4);
  for (uint32_t i = 0; i < src.size(); ++i) src[i] = i * 0x010203u;
  auto s = screen_capture_sample_new(reinterpret_cast<const uint8_t*>(src.data()), 32, 8, 4, 8, 4, Time{40, 1000},
                                     sample::VideoPixelFormat::BGRA, sample::VideoContentBounds{6, 4}, pool);
  ASSERT_TRUE(s) << s.error().message;
  auto packet = sample::video_sample_data_to_packet(**s);
  const auto* shared = std::get_if<sample::VideoSamplePacketShared>(&packet.data);
  ASSERT_TRUE(shared) << "the pixels were copied into an Owned packet";
  EXPECT_EQ(shared->shared_ref, (*s)->shared_descriptor()->shared_ref);
  EXPECT_EQ(shared->planes, (std::vector<sample::VideoSamplePacketSharedDataPlane>{{0, 128, 32}}));
  EXPECT_EQ(packet.metadata, (sample::VideoSampleMetadata{sample::VideoContentBounds{6, 4}}));

  auto received = sample::video_sample_from_packet(packet, shared_pool::shared_pool_consumer_new());
  ASSERT_TRUE(received) << received.error().message;
  EXPECT_EQ((*received)->width(), 8u);
  EXPECT_EQ((*received)->time(), (Time{40, 1000}));
  const auto sent = (*s)->lock();
  const auto got = (*received)->lock();
  ASSERT_EQ(got.planes.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(got.planes[0].data, sent.planes[0].data));
  EXPECT_EQ(got.planes[0].bytes_per_row, 32u);
  // Sent on again, it is the same reference: still no pixel copy.
  EXPECT_EQ(sample::video_sample_data_to_packet(**received), packet);
}

TEST(FrameThrottle, KeepsEverySecondFrameAt10msFor60fps) {
  auto t = FrameThrottle::make(60);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->min_interval().count(), int64_t(1e9 / 69.0));
  const auto base = SC::time_point{} + 1h;
  int kept = 0;
  for (int i = 0; i < 10; ++i) kept += t->keep(base + i * 10ms);
  EXPECT_EQ(kept, 5);
  EXPECT_EQ(FrameThrottle::make(0).error().message, "Frame rate must be positive");
}

// Over 10 s of frame arrivals, the throttle passes the asked rate and no more (the budget holds
// two frames: a start with a full budget may add those), keeps every frame of a source that is
// at or below the rate, even with jitter, and never keeps two frames closer than 1 / (1.15 rate).
TEST(FrameThrottle, PassesExactlyTheAskedRateInTheLongRun) {
  std::mt19937 rng(3);
  struct Row {
    const char* name;
    uint32_t fps;
    std::function<std::vector<std::chrono::nanoseconds>()> arrivals;
    int min_kept, max_kept;
  };
  auto every = [](std::chrono::nanoseconds period, std::chrono::nanoseconds jitter, std::mt19937& r) {
    std::vector<std::chrono::nanoseconds> out;
    std::uniform_int_distribution<int64_t> j(-jitter.count(), jitter.count());
    for (auto t = std::chrono::nanoseconds(0); t < 10s; t += period) out.push_back(t + std::chrono::nanoseconds(j(r)) + jitter);
    return out;
  };
  const Row rows[] = {
      {"a change every millisecond at 30 fps", 30, [&] { return every(1ms, 0ns, rng); }, 300, 302},
      {"60 Hz changes at 30 fps", 30, [&] { return every(std::chrono::nanoseconds(16666667), 0ns, rng); }, 300, 302},
      {"1000 Hz at 60 fps", 60, [&] { return every(1ms, 0ns, rng); }, 600, 602},
      {"30 Hz with 2 ms of jitter at 30 fps: all kept", 30,
       [&] { return every(std::chrono::nanoseconds(33333333), 2ms, rng); }, 301, 301},  // 301 arrivals
      {"24 Hz at 30 fps: all kept", 30, [&] { return every(std::chrono::nanoseconds(41666667), 0ns, rng); }, 240, 240},
      {"bursts after idle seconds at 30 fps", 30,
       [&] {
         std::vector<std::chrono::nanoseconds> out;
         for (int s = 0; s < 10; s += 2) {
           for (int i = 0; i < 500; ++i) out.push_back(std::chrono::seconds(s) + i * 1ms);
         }
         return out;
       },
       // Five half-second bursts: 15 frames each at the rate, plus the budget of two saved
       // over each idle second and a half.
       75, 85},
  };
  const auto base = SC::time_point{} + 1h;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto t = FrameThrottle::make(r.fps);
    ASSERT_TRUE(t);
    int kept = 0;
    std::optional<SC::time_point> last;
    for (auto at : r.arrivals()) {
      if (!t->keep(base + at)) continue;
      if (last) {
        EXPECT_GE(base + at - *last, t->min_interval());
      }
      last = base + at;
      ++kept;
    }
    EXPECT_GE(kept, r.min_kept);
    EXPECT_LE(kept, r.max_kept);
  }
}

// A frame held back is taken when the throttle says it may be: keeping it then succeeds.
TEST(FrameThrottle, AHeldBackFrameIsKeptAtItsAllowedTime) {
  auto t = FrameThrottle::make(30);
  ASSERT_TRUE(t);
  const auto base = SC::time_point{} + 1h;
  EXPECT_FALSE(t->next_allowed());
  auto now = base;
  int kept = 0;
  // Changes every millisecond, each held-back one taken at its allowed time: 30 a second.
  for (int i = 0; i < 300; ++i) {
    if (t->keep(now)) {
      ++kept;
      now += 1ms;
      continue;
    }
    auto at = t->next_allowed();
    ASSERT_TRUE(at);
    ASSERT_GT(*at, now);
    now = *at;
    ASSERT_TRUE(t->keep(now));
    ++kept;
  }
  EXPECT_LE(now - base, 10s + 1ms);
  EXPECT_GE(now - base, 9900ms);
}

TEST(FrameStats, LineAfterTwoSecondsThenCountersRestart) {
  const auto base = SC::time_point{} + 1h;
  FrameStats stats{base};
  std::optional<std::string> line;
  for (int i = 0; i < 149; ++i) EXPECT_FALSE(stats.arrived(base + 10ms * i, "DP-1", 60));
  stats.skipped_frames = 20;
  line = stats.arrived(base + 3s, "DP-1", 60);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, "Screen capture stats: source=DP-1, total_frames=150, skipped_frames=20, capture_rate=50.00 fps, target_fps=60");
  EXPECT_EQ(stats.frames, 0);
  EXPECT_EQ(stats.skipped_frames, 0);
}

TEST(Refresher, DecidesFromTheLastFrameAndTheLastRefresh) {
  const auto t = SC::time_point{} + 1h;
  EXPECT_EQ(refresher_decide(t, std::nullopt, std::nullopt), -1.0f);
  EXPECT_FALSE(refresher_decide(t, t - 1500ms, std::nullopt));
  EXPECT_FALSE(refresher_decide(t, t - 2s, std::nullopt));  // strictly more than 2 s
  EXPECT_FLOAT_EQ(*refresher_decide(t, t - 2500ms, std::nullopt), 2.5f);
  EXPECT_FALSE(refresher_decide(t, std::nullopt, t - 1999ms));
  EXPECT_EQ(refresher_decide(t, std::nullopt, t - 2s), -1.0f);
}

TEST(WindowSlot, StateTable) {
  using K = WindowEventKind::Kind;
  WindowSlot slot;
  const WindowBounds a{0, 0, 10, 10}, b{10, 0, 10, 10};
  EXPECT_EQ(window_slot_step(slot, a), (WindowEventKind{K::Initialized, a}));
  EXPECT_FALSE(window_slot_step(slot, a));
  EXPECT_EQ(window_slot_step(slot, b), (WindowEventKind{K::Bounds, b}));
  EXPECT_EQ(window_slot_step(slot, std::nullopt)->kind, K::Closed);
  EXPECT_FALSE(window_slot_step(slot, std::nullopt));
  EXPECT_EQ(window_slot_step(slot, a), (WindowEventKind{K::Bounds, a}));  // measurable again: Bounds, not Initialized
}

TEST(CursorClassification, ThrottleButtonsAndAreas) {
  const auto t = SC::time_point{} + 1h;
  std::optional<SC::time_point> last;
  using T = PointerReport::Type;
  EXPECT_EQ(classify_pointer_report({T::Motion, 0, 1, 0}, t, last), CursorEventKind::Moved);
  EXPECT_FALSE(classify_pointer_report({T::Motion, 0, 1, 0}, t + 29ms, last));
  EXPECT_EQ(last, t);  // a dropped move keeps the reference
  EXPECT_EQ(classify_pointer_report({T::Motion, 0, 1, 0}, t + 30ms, last), CursorEventKind::Moved);
  EXPECT_EQ(classify_pointer_report({T::ButtonPress, 1}, t + 31ms, last), CursorEventKind::Pressed);
  EXPECT_EQ(classify_pointer_report({T::ButtonRelease, 3}, t + 31ms, last), CursorEventKind::Released);
  EXPECT_FALSE(classify_pointer_report({T::ButtonPress, 2}, t + 31ms, last));
  EXPECT_FALSE(classify_pointer_report({T::ButtonPress, 4}, t + 31ms, last));  // wheel
  EXPECT_FALSE(classify_pointer_report({T::Motion, 0, 0, 0}, t + 100ms, last));
  EXPECT_EQ(last, t + 30ms);

  auto area = cursor_area({0, 0, 1920, 1080}, 1.5f, ScreenCaptureRegion{301, 0, 300, 150});
  ASSERT_TRUE(area);
  EXPECT_EQ(area->x, 200);
  EXPECT_FLOAT_EQ(area->width, 200.0f);
  EXPECT_TRUE(cursor_area_contains(*area, 400.0f, 100.0f));  // right edge is inside
  EXPECT_FALSE(cursor_area_contains(*area, 400.5f, 100.0f));
  EXPECT_FALSE(cursor_area({0, 0, 10, 10}, 1.0f, ScreenCaptureRegion{0, 0, 0, 10}));

  EXPECT_EQ(cursor_shape_from_name("xterm"), CursorShape::IBeam);
  EXPECT_EQ(cursor_shape_from_name("left_ptr_watch"), CursorShape::Progress);
  EXPECT_EQ(cursor_shape_from_name("nesw-resize"), CursorShape::ResizeNesw);
  EXPECT_EQ(cursor_shape_from_name("sb_up_arrow"), CursorShape::Arrow);
  EXPECT_EQ(cursor_shape_from_name(""), CursorShape::Arrow);
}

TEST(CaptureTypes, ChannelCapacitiesAndErrorTexts) {
  EXPECT_EQ(channel_capacity(20), 32u);
  EXPECT_EQ(channel_capacity(6), 8u);
  EXPECT_EQ(channel_capacity(100), 128u);
  EXPECT_EQ(channel_capacity(8), 8u);
  EXPECT_EQ(channel_capacity(4), 4u);
  EXPECT_EQ((CaptureBackendError{CaptureBackendError::Kind::SckStreamError, -3, {}}.display()), "sck stream error: -3");
  EXPECT_EQ(CaptureBackendError{CaptureBackendError::Kind::Disconnected}.display(), "disconnected");
  auto other = CaptureBackendError::from(Error("outer").context("top"));
  EXPECT_EQ(other.display(), "top");
  EXPECT_EQ(other.alternate(), "top: outer");
  EXPECT_EQ(Error("a", {"b", "c"}).with_causes(), "a\n\nCaused by:\n    0: b\n    1: c");
  auto d = capture_options_default();
  EXPECT_EQ(uint64_t(d.pool_reuse_delay_ms), 500u);
  EXPECT_EQ(d.pixel_formats, std::vector<sample::VideoPixelFormat>{sample::VideoPixelFormat::BGRA});
  EXPECT_EQ(d.audio_queue_capacity, 20u);
  EXPECT_EQ(d.camera_queue_capacity, 6u);
  EXPECT_EQ(d.screen_queue_capacity, 4u);
  EXPECT_TRUE(d.enable_screen_capture_refresh);
}

}  // namespace
}  // namespace ostrel::capture
