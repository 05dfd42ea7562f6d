// Display and window capture, the window monitor and cursor capture against a private Xvfb.
#include <gtest/gtest.h>

#include "pool.hpp"
#include <unistd.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <thread>

#include "ostrel/capture/monitor.hpp"
#include "ostrel/capture/screen.hpp"
#include "ostrel/capture/still.hpp"
#include "ostrel/capture/x11.hpp"
#include "ostrel/log/log.hpp"
#include <fmt/format.h>
#include "xvfb.hpp"

namespace ostrel::capture {
namespace {

using testing::Painter;

using testing::test_pool;

uint32_t pixel(const sample::VideoSample& s, uint32_t x, uint32_t y) {
  const auto lock = s.lock();
  const auto& plane = lock.planes.at(0);
  return reinterpret_cast<const uint32_t*>(plane.data.data() + size_t(y) * plane.bytes_per_row)[x];
}

SharedSource find_source(const std::vector<SharedSource>& sources, const std::string& id) {
  for (const auto& s : sources) {
    if (s->id() == id) return s;
  }
  return nullptr;
}

struct Channels {
  async::Broadcast<CapturePacket> screens{4};
  async::Broadcast<CaptureErrorPacket> errors{8};
};

TEST(ScreenSources, ListsTheMonitorAndTheVisibleWindows) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t shown = p.window(10, 10, 50, 40, 0x00ff00, "shown");
  const xcb_window_t unmapped = xcb_generate_id(p.get());
  const uint32_t bg = 0;
  xcb_create_window(p.get(), XCB_COPY_FROM_PARENT, unmapped, p.root(), 0, 0, 5, 5, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &bg);
  // A window that says it belongs to this process is left out.
  const xcb_window_t own = p.window(0, 0, 5, 5, 0, "own");
  auto conn = x11::Connection::open();
  ASSERT_TRUE(conn);
  const uint32_t pid = uint32_t(getpid());
  xcb_change_property(p.get(), XCB_PROP_MODE_REPLACE, own, (*conn)->atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32, 1, &pid);
  p.sync();

  auto sources = list_screen_sources(**conn);
  ASSERT_TRUE(sources) << sources.error().message;
  ASSERT_FALSE(sources->empty());
  auto first = downcast_screen_source(sources->front());
  ASSERT_TRUE(first);
  const auto& display = std::get<DisplaySource>(*first);
  EXPECT_EQ(display.width, 1920u);
  EXPECT_EQ(display.height, 1080u);
  EXPECT_EQ(sources->front()->kind(), NativeSourceKind::Display);
  EXPECT_FALSE(sources->front()->name().empty());

  auto w = find_source(*sources, std::to_string(shown));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->name(), "shown");
  EXPECT_EQ(w->kind(), NativeSourceKind::Window);
  EXPECT_FALSE(find_source(*sources, std::to_string(unmapped)));
  EXPECT_FALSE(find_source(*sources, std::to_string(own)));

  auto bounds = screen_source_bounds(**conn, std::get<WindowSource>(*downcast_screen_source(w)));
  ASSERT_TRUE(bounds);
  EXPECT_EQ(bounds->x, 10);
  EXPECT_EQ(bounds->width, 50.0f);
  EXPECT_EQ(downcast_screen_source(std::make_shared<NativeSystemSoundSource>()).error().message,
            "Failed to downcast source to NativeScreenSource");
}

TEST(ScreenCapture, DisplayRegionHoldsTheWindowPixels) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t win = p.window(100, 50, 200, 100, 0xff0000);
  p.fill(win, 100, 0, 100, 100, 0x0000ff);
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  Channels ch;
  auto rx = ch.screens.sender.subscribe();
  ScreenCaptureSpec spec{sources->front(), ScreenCaptureRegion{90, 40, 221, 121}, 60};
  auto session = ScreenCaptureSession::create(spec, {sample::VideoPixelFormat::NV12, sample::VideoPixelFormat::BGRA}, false, test_pool(),
                                              ch.screens.sender, ch.errors.sender);
  ASSERT_TRUE(session) << session.error().with_causes();
  ASSERT_TRUE((*session)->start());
  auto packet = rx.blocking_recv();
  ASSERT_TRUE(packet);
  const sample::VideoSample* s = packet->sample.video();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->width(), 220u);
  EXPECT_EQ(s->height(), 120u);
  EXPECT_EQ(s->lock().format, sample::VideoPixelFormat::BGRA);
  EXPECT_FALSE(s->metadata());  // displays carry no content bounds
  // Display frames are grabbed into their buffers and made opaque.
  EXPECT_EQ(pixel(*s, 10, 10), 0xFFFF0000u);  // window (100, 50) is at (10, 10) of the region
  EXPECT_EQ(pixel(*s, 109, 109), 0xFFFF0000u);
  EXPECT_EQ(pixel(*s, 110, 10), 0xFF0000FFu);
  EXPECT_EQ(pixel(*s, 0, 0), 0xFF000000u);    // black root (-br)
  EXPECT_GT(s->time().value, 0);
  EXPECT_EQ(s->time().timescale, 1000000000);

  // A change of the screen brings a new frame.
  p.fill(win, 0, 0, 10, 10, 0x00ff00);
  auto next = rx.blocking_recv();
  ASSERT_TRUE(next);
  EXPECT_EQ(pixel(*next->sample.video(), 10, 10), 0xFF00FF00u);
  EXPECT_TRUE(time::time_cmp(next->sample.video()->time(), s->time()) >= 0);
  ASSERT_TRUE((*session)->stop());
}

// The server writes display frames straight into their pool buffers (no copy of the image in
// this process). On this depth-24 display the fourth byte of a GetImage is padding (0): BGRA
// frames are copied opaque by the server itself, RGBA frames are made opaque here in the pass
// that swaps red and blue. The buffers are handed out again by the pool, so later frames land in
// buffers already attached.
TEST(ScreenCapture, DisplayFramesAreGrabbedIntoTheirPoolBuffers) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t win = p.window(0, 0, 64, 32, 0x123456);
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  struct Row {
    sample::VideoPixelFormat format;
    uint32_t window_pixel, black, mask;
    bool opaque_from_server;  // the server's copy sets the fourth byte; else a pass here does
  };
  for (const Row& r : {Row{sample::VideoPixelFormat::BGRA, 0xFF123456u, 0xFF000000u, 0xFFFFFFFFu, true},
                       Row{sample::VideoPixelFormat::RGBA, 0xFF563412u, 0xFF000000u, 0xFFFFFFFFu, false}}) {
    SCOPED_TRACE(std::string(sample::pixel_format_text(r.format)));
    log::Capture logs;
    Channels ch;
    auto rx = ch.screens.sender.subscribe();
    auto session = ScreenCaptureSession::create({sources->front(), ScreenCaptureRegion{0, 0, 128, 64}, 60}, {r.format}, false,
                                                test_pool(), ch.screens.sender, ch.errors.sender);
    ASSERT_TRUE(session) << session.error().with_causes();
    ASSERT_TRUE((*session)->start());
    for (uint32_t i = 0; i < 4; ++i) {
      auto packet = rx.blocking_recv();
      ASSERT_TRUE(packet);
      const sample::VideoSample* s = packet->sample.video();
      EXPECT_EQ(s->lock().format, r.format);
      EXPECT_EQ(pixel(*s, 1, 1) & r.mask, r.window_pixel);
      EXPECT_EQ(pixel(*s, 100, 50) & r.mask, r.black);  // the black root
      p.fill(win, 10, 10, 4, 4, 0x00ff00 + i);    // the next frame
    }
    EXPECT_FALSE(logs.contains(log::Level::Info, "are copied")) << "the frames were copied, not grabbed into the pool";
    EXPECT_EQ(logs.contains(log::Level::Info, "are made opaque by the X server"), r.opaque_from_server);
    EXPECT_FALSE(logs.contains(log::Level::Info, "are made opaque in this process"));
    ASSERT_TRUE((*session)->stop());
  }
}

// The server's opaque copy of the root holds the bytes of a GetImage made opaque in this process,
// for regions anywhere on the screen, of sizes that change on the same buffer.
TEST(ScreenGrab, TheServersOpaqueCopyEqualsTheImageMadeOpaque) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t a = p.window(5, 3, 300, 200, 0x123456);
  p.fill(a, 10, 10, 50, 50, 0xfedcba);
  p.window(250, 150, 100, 80, 0x00ff7f);
  p.window(1900, 1070, 20, 10, 0x808080);
  auto conn = x11::Connection::open();
  ASSERT_TRUE(conn) << conn.error().with_causes();
  auto opaque = x11::OpaqueRootGrabber::make(**conn);
  ASSERT_TRUE(opaque) << "this Xvfb has Render and a depth-24 root";
  auto pool = test_pool();
  const uint64_t whole = uint64_t(1920) * 1080 * 4;
  auto by_server = shared_pool::shared_pool_allocate(pool, whole);
  auto by_us = shared_pool::shared_pool_allocate(pool, whole);
  ASSERT_TRUE(by_server && by_us);
  auto seg_server = x11::shm_attach_descriptor(**conn, by_server->fd());
  auto seg_us = x11::shm_attach_descriptor(**conn, by_us->fd());
  ASSERT_TRUE(seg_server && seg_us);
  struct Row {
    int32_t x, y;
    uint32_t w, h;
  };
  for (const Row& r : {Row{0, 0, 1920, 1080}, Row{1, 2, 333, 211}, Row{249, 149, 7, 5}, Row{1899, 1069, 21, 11},
                       Row{0, 0, 1920, 1080}}) {
    SCOPED_TRACE(fmt::format("{}x{} at {},{}", r.w, r.h, r.x, r.y));
    std::memset(by_server->data_mut().data(), 0x11, whole);
    ASSERT_TRUE(opaque->grab_into(r.x, r.y, r.w, r.h, *seg_server, 4));
    ASSERT_TRUE(x11::shm_get_image_into(**conn, (*conn)->root(), r.x, r.y, r.w, r.h, *seg_us, 4));
    const size_t bytes = size_t(r.w) * r.h * 4;
    auto ours = by_us->data_mut().subspan(0, bytes);
    make_opaque_in_place(ours, false);
    auto theirs = by_server->data_mut().subspan(0, bytes);
    EXPECT_TRUE(std::equal(ours.begin(), ours.end(), theirs.begin()));
    EXPECT_EQ(theirs[3], 0xFF);
    if (bytes < whole) {
      EXPECT_EQ(by_server->data_mut()[bytes], 0x11) << "written past the rectangle";
    }
  }
  opaque.reset();
  x11::shm_detach(**conn, *seg_server);
  x11::shm_detach(**conn, *seg_us);
}

TEST(ScreenCapture, WindowFramesFollowTheWindowAndEndWhenItCloses) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t win = p.window(300, 200, 201, 101, 0x112233, "captured");
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  auto source = find_source(*sources, std::to_string(win));
  ASSERT_TRUE(source);
  std::optional<PacketReceiver> rx;
  std::optional<ErrorReceiver> erx;
  std::unique_ptr<ScreenCaptureSession> session;
  {
    Channels ch;
    rx.emplace(ch.screens.sender.subscribe());
    erx.emplace(ch.errors.sender.subscribe());
    auto created = ScreenCaptureSession::create({source, std::nullopt, 60}, {sample::VideoPixelFormat::BGRA}, false, test_pool(),
                                                ch.screens.sender, ch.errors.sender);
    ASSERT_TRUE(created) << created.error().with_causes();
    session = std::move(*created);
  }  // only the session thread holds senders now
  ASSERT_TRUE(session->start());
  auto first = rx->blocking_recv();
  ASSERT_TRUE(first);
  const sample::VideoSample* s = first->sample.video();
  EXPECT_EQ(s->width(), 200u);
  EXPECT_EQ(s->height(), 100u);
  ASSERT_TRUE(s->metadata());
  EXPECT_EQ(s->metadata()->content_bounds, (sample::VideoContentBounds{201, 101}));
  EXPECT_EQ(pixel(*s, 0, 0), 0xFF112233u);
  EXPECT_EQ(pixel(*s, 199, 99), 0xFF112233u);

  // Another window on top does not show in the window's frames (it is read from its own pixmap).
  const xcb_window_t cover = p.window(300, 200, 50, 50, 0xffffff);
  // Each wait below paints again after a frame that does not show the change yet: the session
  // may have taken the damage of a paint before it saw the change the paint was meant to show
  // (a new window on top, a resize, a size refresh), and then only a later paint brings the frame.
  p.fill(win, 0, 0, 4, 4, 0x445566);
  for (;;) {
    auto f = rx->blocking_recv();
    ASSERT_TRUE(f);
    if (pixel(*f->sample.video(), 0, 0) == 0xFF445566u) {
      EXPECT_EQ(pixel(*f->sample.video(), 10, 10), 0xFF112233u);
      break;
    }
    p.fill(win, 0, 0, 4, 4, 0x445566);
  }
  p.destroy(cover);

  // Shrinking: frames keep their size, the content bounds follow the window.
  p.move_resize(win, 300, 200, 120, 60);
  p.fill(win, 0, 0, 120, 60, 0x778899);
  for (;;) {
    auto f = rx->blocking_recv();
    ASSERT_TRUE(f);
    auto md = f->sample.video()->metadata();
    if (md && md->content_bounds == sample::VideoContentBounds{120, 60} && pixel(*f->sample.video(), 0, 0) == 0xFF778899u) {
      EXPECT_EQ(f->sample.video()->width(), 200u);
      EXPECT_EQ(pixel(*f->sample.video(), 150, 10), 0xFF000000u);  // beyond the content
      break;
    }
    p.fill(win, 0, 0, 120, 60, 0x778899);
  }
  ASSERT_TRUE(session->refresh_frame_size());
  p.fill(win, 0, 0, 120, 60, 0x010203);
  for (;;) {
    auto f = rx->blocking_recv();
    ASSERT_TRUE(f);
    if (f->sample.video()->width() == 120u) {
      EXPECT_EQ(f->sample.video()->height(), 60u);
      break;
    }
    p.fill(win, 0, 0, 120, 60, 0x010203);
  }

  // The window closes: the stream ends quietly (the channel closes), no error is reported.
  p.destroy(win);
  for (;;) {
    auto f = rx->blocking_recv();
    if (!f) {
      EXPECT_TRUE(f.error().is_closed());
      break;
    }
  }
  auto error = erx->blocking_recv();
  EXPECT_FALSE(error);
  EXPECT_TRUE(error.error().is_closed());
}

TEST(ScreenCapture, AWindowGoneBeforeTheStartFailsTheSetUp) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t win = p.window(0, 0, 20, 20, 0);
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  auto source = find_source(*sources, std::to_string(win));
  ASSERT_TRUE(source);
  p.destroy(win);
  Channels ch;
  auto erx = ch.errors.sender.subscribe();
  auto created = ScreenCaptureSession::create({source, std::nullopt, 60}, {sample::VideoPixelFormat::BGRA}, false, test_pool(),
                                              ch.screens.sender, ch.errors.sender);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().message, "Failed to receive thread ID");
  ASSERT_FALSE(created.error().causes.empty());
  EXPECT_EQ(created.error().causes[0], "Failed to open the window");
  auto reported = erx.try_recv();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->error->display(), "Failed to open the window");
  EXPECT_EQ(reported->source, source);

  EXPECT_EQ(ScreenCaptureSession::create({source, std::nullopt, 60}, {sample::VideoPixelFormat::NV12}, false, test_pool(),
                                         ch.screens.sender, ch.errors.sender)
                .error()
                .message,
            "No supported color format found for screen capture");
}

TEST(ScreenCapture, NoReceiverEndsTheSessionWithAnError) {
  OSTREL_START_XVFB(server);
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  Channels ch;
  auto erx = ch.errors.sender.subscribe();
  auto session = ScreenCaptureSession::create({sources->front(), std::nullopt, 60}, {sample::VideoPixelFormat::BGRA}, false,
                                              test_pool(), ch.screens.sender, ch.errors.sender);
  ASSERT_TRUE(session);
  { auto drop = std::move(ch.screens.receiver); }
  ASSERT_TRUE((*session)->start());
  auto reported = erx.blocking_recv();
  ASSERT_TRUE(reported);
  EXPECT_EQ(reported->error->display(), "Error capturing screen " + sources->front()->name());
}

// A stop ends the session while the screen keeps changing, whatever a frame costs: a window
// moved without pause from another connection leaves a change to take after every frame, and the
// frame rate keeps them all. The mover gives up after kMoves moves, so a session that does not
// see its stop ends only then, and the test fails instead of hanging.
TEST(ScreenCapture, AStopEndsTheSessionWhileTheScreenKeepsChanging) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t win = p.window(0, 0, 200, 200, 0xff0000);
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  for (auto format : {sample::VideoPixelFormat::BGRA, sample::VideoPixelFormat::RGBA}) {
    SCOPED_TRACE(std::string(sample::pixel_format_text(format)));
    Channels ch;
    auto rx = ch.screens.sender.subscribe();
    // The session holds the only sender: the channel closes when its thread has ended.
    auto session = ScreenCaptureSession::create({sources->front(), std::nullopt, 10000}, {format}, false, test_pool(),
                                                std::move(ch.screens.sender), ch.errors.sender);
    ASSERT_TRUE(session) << session.error().with_causes();
    constexpr int kMoves = 200000;
    std::atomic<bool> ended{false};
    std::atomic<int> moves{0};
    std::thread mover([&] {
      Painter painter;
      for (int i = 0; !ended && i < kMoves; ++i) {
        painter.move_resize(win, (i * 7) % 1000, 0, 200, 200);
        moves = i + 1;
      }
    });
    ASSERT_TRUE((*session)->start());
    for (int frames = 0; frames < 8;) {
      auto packet = rx.blocking_recv();
      if (packet) ++frames;
      ASSERT_TRUE(packet || !packet.error().is_closed()) << "the session ended before its stop";
    }
    ASSERT_TRUE((*session)->stop());
    for (;;) {
      auto packet = rx.blocking_recv();
      if (!packet && packet.error().is_closed()) break;
    }
    const int moved = moves;
    ended = true;
    mover.join();
    EXPECT_LT(moved, kMoves) << "the session ended only once the screen stopped changing";
    session->reset();
  }
}

TEST(WindowMonitor, ReportsInitializedMovedAndClosedOnce) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t win = p.window(10, 20, 30, 40, 0, "watched");
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  CaptureOptions options;
  options.screens.push_back({sources->front()});
  async::Broadcast<CaptureEvent> events(128);
  EXPECT_FALSE(WindowMonitor::create(options, events.sender));  // displays only: no monitor
  auto source = find_source(*sources, std::to_string(win));
  options.screens.push_back({source});
  auto monitor = WindowMonitor::create(options, events.sender);
  ASSERT_TRUE(monitor);
  ASSERT_TRUE(monitor->start());
  auto next = [&] {
    auto e = events.receiver.blocking_recv();
    EXPECT_TRUE(e);
    return std::get<WindowEvent>(e->value);
  };
  auto first = next();
  EXPECT_EQ(first.source, source);
  EXPECT_EQ(first.kind, (WindowEventKind{WindowEventKind::Kind::Initialized, {10, 20, 30, 40}}));
  p.move_resize(win, 25, 20, 30, 40);
  EXPECT_EQ(next().kind, (WindowEventKind{WindowEventKind::Kind::Bounds, {25, 20, 30, 40}}));
  p.destroy(win);
  EXPECT_EQ(next().kind.kind, WindowEventKind::Kind::Closed);
  monitor->stop();
  EXPECT_TRUE(events.receiver.try_recv().error().is_empty());  // Closed was sent once
}

TEST(CursorCapture, XTestMovesAndPressesArriveInTheArea) {
  OSTREL_START_XVFB(server);
  Painter p;
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  CaptureOptions options;
  // The first entry covers only the top-left quarter; the pointer in it goes there, elsewhere to the display.
  options.screens.push_back({sources->front(), ScreenCaptureRegion{0, 0, 960, 540}});
  options.screens.push_back({sources->front()});
  async::Broadcast<CaptureEvent> events(128);
  auto cursor = CursorCapture::create(options, events.sender);
  ASSERT_TRUE(cursor);
  ASSERT_TRUE((*cursor)->start());
  // The thread selects its events some time after start; moves are repeated (each with a round
  // trip) until the first one is reported.
  std::optional<CursorEvent> moved;
  for (int i = 0; !moved; ++i) {
    xcb_test_fake_input(p.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, p.root(), int16_t(100 + i % 2), 100, 0);
    p.sync();
    if (auto e = events.receiver.try_recv()) moved = std::get<CursorEvent>(e->value);
  }
  EXPECT_EQ(moved->kind, uint8_t(CursorEventKind::Moved));
  EXPECT_FLOAT_EQ(moved->width, 960.0f);
  xcb_test_fake_input(p.get(), XCB_MOTION_NOTIFY, 0, XCB_CURRENT_TIME, p.root(), 1500, 900, 0);
  xcb_test_fake_input(p.get(), XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  xcb_test_fake_input(p.get(), XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
  p.sync();
  std::vector<CursorEvent> got;
  while (got.size() < 2) {
    auto e = events.receiver.blocking_recv();
    ASSERT_TRUE(e);
    auto c = std::get<CursorEvent>(e->value);
    if (c.kind != uint8_t(CursorEventKind::Moved)) got.push_back(c);
  }
  EXPECT_EQ(got[0].kind, uint8_t(CursorEventKind::Pressed));
  EXPECT_EQ(got[1].kind, uint8_t(CursorEventKind::Released));
  EXPECT_FLOAT_EQ(got[0].x, 1500.0f);
  EXPECT_FLOAT_EQ(got[0].width, 1920.0f);
  EXPECT_EQ(got[0].shape, uint8_t(CursorShape::Arrow));
}

}  // namespace
}  // namespace ostrel::capture

namespace ostrel::capture {
namespace {

TEST(Screenshots, DisplayAndWindowImagesScaledAndFailuresLeftOut) {
  OSTREL_START_XVFB(server);
  Painter p;
  const xcb_window_t win = p.window(0, 0, 40, 20, 0x123456, "shot");
  p.fill(win, 20, 0, 20, 20, 0xabcdef);
  auto sources = list_screen_sources();
  ASSERT_TRUE(sources);
  auto window = find_source(*sources, std::to_string(win));
  ASSERT_TRUE(window);
  // A window that has gone: its image fails and it is left out.
  const xcb_window_t gone = p.window(0, 0, 5, 5, 0, "gone");
  auto gone_source = find_source(*list_screen_sources(), std::to_string(gone));
  ASSERT_TRUE(gone_source);
  p.destroy(gone);
  auto shots = take_screenshots({{sources->front(), window, gone_source}, 2.0f});
  ASSERT_TRUE(shots) << shots.error().message;
  ASSERT_EQ(shots->size(), 2u);
  const auto& display = shots->at(sources->front()->id());
  EXPECT_EQ(display->width(), 960u);
  EXPECT_EQ(display->height(), 540u);
  const auto& w = shots->at(window->id());
  EXPECT_EQ(w->width(), 20u);
  EXPECT_EQ(w->height(), 10u);
  EXPECT_EQ(pixel(*w, 0, 0), 0xFF123456u);
  EXPECT_EQ(pixel(*w, 10, 0), 0xFFABCDEFu);  // column 20 of the window
  EXPECT_FALSE(w->shared_descriptor());
  EXPECT_EQ(w->time(), (Time{0, 1}));
  EXPECT_EQ(take_screenshots({{std::make_shared<NativeSystemSoundSource>()}, 1.0f}).error().message,
            "Source is not a NativeScreenSource");
  EXPECT_TRUE(check_screen_capture_permission());
  EXPECT_FALSE(open_camera_privacy_settings());
}

}  // namespace
}  // namespace ostrel::capture
