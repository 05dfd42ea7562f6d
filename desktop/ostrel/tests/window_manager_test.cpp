// The window manager's event handling with recording fakes in place of GTK windows (ids, the
// request table, stale frame requests, frames waiting for upload, native events, opened URLs),
// the arithmetic of the window operations, the scaling debounce and the handle's sending.
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include <deque>
#include <fstream>

#include "ostrel/async/spawn.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "window/manager_core.hpp"
#include "window/resize_borders.hpp"
#include "window/scaling_manager.hpp"
#include "window/window_icon.hpp"

namespace ostrel::window {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using IdResult = std::expected<WindowId, WindowError>;
using ScriptText = std::expected<std::string, std::string>;
using Placed = std::expected<std::pair<double, double>, std::string>;

// The log is held through a shared pointer by the platform and by its windows, so a window
// destroyed by the manager can still add its last entry and the test can still read it.
struct Calls {
  std::vector<std::string> log;
};

// Recorded operations append "w<id> <what>" to one log shared by the windows, so a single
// comparison checks which window was called, with what, and in which order. Theme refresh and
// dragging fail with a fixed text that tests look for in the captured log. Setting the position,
// drag notifications and the resize workaround succeed without an entry, so an expected list says
// nothing about them.
class FakeWindow final : public ManagedWindow {
 public:
  FakeWindow(WindowId id, std::shared_ptr<Calls> calls) : id_(id), calls_(std::move(calls)) {}
  // Runs when the owner releases the window. The members are still alive in the destructor's body,
  // so id and log can be used here.
  ~FakeWindow() override { note("dropped"); }
  // Keeps native ids apart from manager ids: window 1 answers to 1001. A test that passes 1001
  // therefore proves that the core translates between the two.
  NativeWindowId native_id() const override { return NativeWindowId{intptr_t(1000 + id_)}; }
  bool is_visible() const override { return visible; }
  void request_repaint() override { note("repaint"); }
  std::expected<void, std::string> resize() override {
    note("resize");
    return {};
  }
  LogicalSize logical_size() const override { return {1200, 800}; }
  std::expected<std::pair<double, double>, std::string> outer_position() const override {
    return std::pair<double, double>{10, 20};
  }
  std::expected<void, std::string> redraw() override {
    note("redraw");
    return {};
  }
  std::expected<void, std::string> set_framebuffer_views(std::vector<FramebufferView> views) override {
    note("views " + std::to_string(views.size()));
    return {};
  }
  std::expected<void, std::string> refresh_theme() override { return std::unexpected(std::string("no theme")); }
  void update_fullscreen_status(bool f) override { note(f ? "fullscreen" : "windowed"); }
  void toggle_maximize() override { note("toggle-maximize"); }
  void minimize() override { note("minimize"); }
  std::expected<void, std::string> start_dragging() override { return std::unexpected(std::string("no pointer")); }
  void show() override { note("show"); }
  void hide() override { note("hide"); }
  void activate() override { note("activate"); }
  void set_min_size(int32_t w, int32_t h) override { note("min " + std::to_string(w) + "x" + std::to_string(h)); }
  void set_size(int32_t w, int32_t h) override { note("size " + std::to_string(w) + "x" + std::to_string(h)); }
  std::expected<void, std::string> set_position(const WindowPosition&) override { return {}; }
  void set_transparency(double t) override { note("transparency " + std::to_string(t)); }
  std::expected<void, std::string> send_ipc(const json::Value& message) override {
    note("ipc " + json::print(message));
    return {};
  }
  std::expected<void, std::string> notify_drag_event(const DragDropEvent&) override { return {}; }
  std::expected<void, std::string> check_webview_scaling(std::function<bool(WindowRequestPacket)>) override {
    note("scaling-check");
    return {};
  }
  std::expected<void, std::string> apply_resize_workaround() override { return {}; }
  std::expected<void, std::string> reset_surface(FramebufferTextures&) override {
    note("surface");
    return {};
  }
  void attach_app_menu(menu::Menu&) override { note("menu"); }
  void show_context_menu(const menu::Menu&) override { note("context-menu"); }
  void show_menu(const menu::Menu&) override { note("menu-popup"); }

  bool visible = true;

 private:
  // The prefix is the manager's id, so showing window 1 gives "w1 show".
  void note(std::string what) const { calls_->log.push_back("w" + std::to_string(id_) + " " + what); }
  WindowId id_;
  std::shared_ptr<Calls> calls_;
};

// Creates fake windows that write to one log, and replaces the clock by a script, so time limits
// can be tested to the millisecond without sleeping.
class FakePlatform final : public ManagerPlatform {
 public:
  std::expected<std::unique_ptr<ManagedWindow>, std::string> create_window(WindowId id, const WindowOptions&) override {
    // The failure is armed for one creation: the flag is cleared before the error returns, so the
    // following creation succeeds again. A failed creation leaves no entry in the window map.
    if (fail_next) {
      fail_next = false;
      return std::unexpected(std::string("no native window"));
    }
    auto window = std::make_unique<FakeWindow>(id, calls);
    // The map does not own the window; ownership goes to the caller with the returned pointer. An
    // entry may be used only while its window is still open.
    windows[id] = window.get();
    return window;
  }
  // The readings of the clock in order; it stands at the last one once they run out.
  Clock::time_point now() const override {
    // One reading is used up per call, so a script must hold exactly as many values as the tested
    // code reads. With an empty script, time moves only when a test changes the current time
    // itself.
    if (!readings.empty()) {
      current = readings.front();
      readings.pop_front();
    }
    return current;
  }
  std::shared_ptr<Calls> calls = std::make_shared<Calls>();
  std::map<WindowId, FakeWindow*> windows;
  bool fail_next = false;
  // Mutable because reading the clock is a const operation that still has to advance the script.
  mutable std::deque<Clock::time_point> readings;
  // Starting well after the epoch leaves room to subtract a packet's age; the largest used is 5 s.
  mutable Clock::time_point current = Clock::time_point{} + 1000s;
};

// A frame without picture data. Tests tell frames apart by the pointer to the sample, so the width
// merely gives it something to report.
class NoPixels final : public VideoSample {
 public:
  explicit NoPixels(uint32_t w) : w_(w) {}
  uint32_t width() const override { return w_; }
  uint32_t height() const override { return 1; }

 private:
  uint32_t w_;
};

// Member order matters. The handle comes before the receiver and the core, which are initialised
// from it, and the platform and the recording vectors come before the core, which keeps pointers
// or references to them. Destruction runs in reverse, so the core goes before what it refers to.
class ManagerCoreTest : public ::testing::Test {
 protected:
  WindowHandle handle{WindowEventQueue::create()};
  // Subscribed before the core exists, so events from the first request on are kept until a test
  // drains them.
  async::BroadcastReceiver<WindowManagerEvent> events = handle.manager_events().subscribe();
  FakePlatform platform;
  std::vector<WindowId> scheduled;
  std::vector<WindowRequestPacket> posted;
  // The last part, the watchdog state, is null here; the watchdog test further down builds its own
  // core with a real one.
  WindowManagerCore core{ManagerCoreParts{&platform, handle.manager_events(),
                                          [this](WindowRequestPacket p) {
                                            posted.push_back(std::move(p));
                                            return true;
                                          },
                                          [this](WindowId id) { scheduled.push_back(id); }, nullptr}};

  // A packet sent `age` before the platform's current time.
  WindowRequestPacket packet(WindowRequest request, Clock::duration age = 0s) {
    // The age is taken from the stored time and not from a clock call, so building a packet does
    // not use up a scripted reading.
    return WindowRequestPacket{std::move(request), platform.current - age};
  }
  // Creates a window and returns its id or error. The core answers while it handles the packet, so
  // the reply is already there when the blocking receive runs; receiving first would wait forever
  // on this single thread.
  IdResult create() {
    async::Oneshot<std::expected<WindowId, WindowError>> reply;
    core.handle_packet(packet(request::CreateWindow{WindowOptions{}, std::move(reply.sender)}));
    auto got = reply.receiver.blocking_recv();
    // The outer result is the reply channel's, the inner one the creation's. An empty outer result
    // means the sender went away without answering, which gets its own error text so it cannot
    // pass for a platform failure.
    if (!got) return std::unexpected(WindowError{"no reply"});
    return *got;
  }
  // Empties the receiver, so a second call returns only what was published in between. Tests also
  // call it with the result discarded, to get rid of the events from their setup.
  std::vector<std::string> event_names() {
    std::vector<std::string> out;
    while (auto e = events.try_recv()) out.emplace_back(window_manager_event_name(*e));
    return out;
  }
};

TEST_F(ManagerCoreTest, WindowsGetIdsThatAreNeverReused) {
  EXPECT_EQ(create(), IdResult(1));
  EXPECT_EQ(create(), IdResult(2));
  // Creation steps: surface, fitting to the size, the application menu.
  EXPECT_EQ(platform.calls->log, (std::vector<std::string>{"w1 surface", "w1 resize", "w1 menu", "w2 surface",
                                                           "w2 resize", "w2 menu"}));
  core.handle_packet(packet(request::CloseWindow{1}));
  EXPECT_EQ(core.window(1), nullptr);
  // Id 1 is free again after the close, yet the next window gets 3. With reuse, a late request
  // meant for the closed window would reach a newer one.
  EXPECT_EQ(create(), IdResult(3));
  // A failed creation answers its error and uses up its id.
  log::Capture logs;
  platform.fail_next = true;
  // The platform's text arrives twice: bare in the reply, and behind a prefix in the error log.
  EXPECT_EQ(create(), IdResult(std::unexpected(WindowError{"no native window"})));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Unable to create window: no native window"));
  // Windows 1, 2 and 3 and the failed attempt, 4, came before, so the next id is 5.
  EXPECT_EQ(create(), IdResult(5));
}

TEST_F(ManagerCoreTest, RequestsForUnknownWindows) {
  // One window exists, so id 9 is unknown in a table that is not empty.
  ASSERT_TRUE(create());
  (void)event_names();
  log::Capture logs;
  // Closing and refreshing report whatever the id.
  core.handle_packet(packet(request::CloseWindow{9}));
  core.handle_packet(packet(request::RefreshState{9}));
  EXPECT_EQ(event_names(), (std::vector<std::string>{"WindowClosed", "StaleSnapshot"}));
  // Others warn and do nothing.
  core.handle_packet(packet(request::ShowWindow{9}));
  core.handle_packet(packet(request::SetSize{-1, 600, 9}));
  core.handle_packet(packet(request::SendIpc{9, json::Value("x")}));
  core.handle_packet(packet(request::RequestWebviewScalingErrorCheck{9}));
  // The earlier events were drained by the check before, so an empty list shows that these four
  // requests published nothing.
  EXPECT_TRUE(event_names().empty());
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Requested show for unknown window id: 9"));
  // Together with the line before, these are the two records counted below. The capture began
  // before the close and the refresh, so the count also shows that those two log nothing for an
  // unknown id.
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Requested set size for unknown window id: 9"));
  // A message or a scaling check for a window that is gone is dropped without a word.
  EXPECT_EQ(logs.records().size(), 2u);
}

TEST_F(ManagerCoreTest, KnownWindowsCarryOutRequests) {
  ASSERT_TRUE(create());
  // The second window makes a misdirected request visible: it would show up under the wrong
  // prefix.
  ASSERT_TRUE(create());
  platform.calls->log.clear();
  (void)event_names();
  log::Capture logs;
  core.handle_packet(packet(request::ShowWindow{1}));
  core.handle_packet(packet(request::HideWindow{2}));
  // The core hands -1 on unchanged, as the log entry "w1 size -1x600" shows. Resolving it into a
  // real size is left to the window operations, tested below.
  core.handle_packet(packet(request::SetSize{-1, 600, 1}));
  core.handle_packet(packet(request::SetMinSize{-1, -1, 1}));
  // A missing transparency reaches the window as 0, which the log prints with six decimals.
  core.handle_packet(packet(request::SetTransparency{std::nullopt, 1}));
  core.handle_packet(packet(request::UpdateFramebufferViews{{FramebufferView{}}, 2}));
  // The fake refuses to drag and records nothing, so this request shows up in the captured log and
  // not in the list of calls.
  core.handle_packet(packet(request::StartDraggingWindow{1}));
  // A message to every window, then to one.
  json::Object object;
  object.insert("kind", json::Value("HistoryUpdate"));
  // No target means the message goes to both windows, here in the order of their ids.
  core.handle_packet(packet(request::SendIpc{std::nullopt, json::Value(object)}));
  core.handle_packet(packet(request::SendIpc{2, json::Value(1)}));
  core.handle_packet(packet(request::RequestWebviewScalingErrorCheck{2}));
  EXPECT_EQ(platform.calls->log,
            (std::vector<std::string>{"w1 show", "w2 hide", "w1 size -1x600", "w1 min -1x-1",
                                      "w1 transparency 0.000000", "w2 views 1", "w1 ipc {\"kind\":\"HistoryUpdate\"}",
                                      "w2 ipc {\"kind\":\"HistoryUpdate\"}", "w2 ipc 1", "w2 scaling-check"}));
  // Showing and hiding publish one event each; the other requests here publish none.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"WindowVisibilityChanged", "WindowVisibilityChanged"}));
  EXPECT_TRUE(logs.contains(log::Level::Error, "Unable to start dragging: no pointer"));
  // The exit request ends the loop with its status.
  EXPECT_EQ(core.handle_packet(packet(request::Exit{3})), std::optional<int>(3));
}

TEST_F(ManagerCoreTest, StaleFrameRequestsAreDroppedAndSummarised) {
  ASSERT_TRUE(create());
  log::Capture logs;
  // Builds a new request per call, because a request is moved into its packet and cannot be sent
  // twice.
  auto frames = [] { return request::UpdateFramebufferData{{{"camera", std::make_shared<NoPixels>(1)}}}; };
  // 100 ms old is still on time; older frame requests are counted and dropped.
  core.handle_packet(packet(frames(), 100ms));
  EXPECT_EQ(core.pending_frame_count(), 1u);
  for (int i = 0; i < 3; ++i) core.handle_packet(packet(frames(), 101ms));
  // The three late requests raise the counter by one each, whatever number of frames they carry.
  EXPECT_EQ(core.skipped_requests(), 3);
  // Other requests are carried out however late they are.
  core.handle_packet(packet(request::RefreshState{1}, 5s));
  // The clock has not moved since the core was built, so the interval between reports has not
  // passed and the three skips stay unreported.
  EXPECT_EQ(logs.count(log::Level::Warn, "Skipped"), 0u);
  // More than 10 s after the last report, the next request logs the count and resets it.
  platform.current += 11s;
  // The packet is built after the clock moved, so it is not late itself. It stands for any request
  // that lets the core look at the time.
  core.handle_packet(packet(request::WatchdogPing{}));
  EXPECT_EQ(logs.count(log::Level::Warn, "Skipped 3 window requests"), 1u);
  EXPECT_EQ(core.skipped_requests(), 0);
  platform.current += 11s;
  core.handle_packet(packet(request::WatchdogPing{}));
  // Another 11 s passed with nothing skipped. The count stays at the one earlier line, so a zero
  // count is not reported.
  EXPECT_EQ(logs.count(log::Level::Warn, "Skipped"), 1u);
}

TEST_F(ManagerCoreTest, FramesWaitPerChannelAndUploadWithinTheBudget) {
  ASSERT_TRUE(create());
  ASSERT_TRUE(create());
  // Hidden through the platform's pointer, behind the core's back, so the core has to ask the
  // window for its visibility when it wants a repaint.
  platform.windows[2]->visible = false;
  platform.calls->log.clear();
  // Two separate samples, so comparing pointers shows which of them is waiting for a channel.
  auto first = std::make_shared<NoPixels>(1), second = std::make_shared<NoPixels>(2);
  core.handle_packet(packet(request::UpdateFramebufferData{{{"camera", first}, {"screen", first}}}));
  core.handle_packet(packet(request::UpdateFramebufferData{{{"camera", second}}}));
  // The newest frame of a channel replaces the waiting one; only visible windows repaint.
  ASSERT_EQ(core.pending_frame_count(), 2u);
  // A replaced channel moves to the back of the queue: camera, screen becomes screen, camera once
  // the second camera frame arrives.
  EXPECT_EQ(core.pending_frames()[0].channel, "screen");
  EXPECT_EQ(core.pending_frames()[1].sample, second);
  // The first request carried two frames and the second one, yet there are two entries: a visible
  // window is asked once per request, not once per frame.
  EXPECT_EQ(platform.calls->log, (std::vector<std::string>{"w1 repaint", "w1 repaint"}));

  // Three new channels join the two waiting ones: screen, camera, a, b, c.
  core.handle_packet(packet(request::UpdateFramebufferData{{{"a", first}, {"b", first}, {"c", first}}}));
  ASSERT_EQ(core.pending_frame_count(), 5u);
  // The redraw starts at t0; the first two uploads begin within 30 ms, the third after it.
  const auto t0 = platform.current;
  // The first reading is the start, and one more is taken before each upload. At 10 ms screen
  // goes, at exactly 30 ms camera still goes, and at 31 ms the loop stops with a, b and c left.
  platform.readings = {t0, t0 + 10ms, t0 + 30ms, t0 + 31ms};
  core.handle_redraw(NativeWindowId{1001});
  ASSERT_EQ(core.pending_frame_count(), 3u);
  EXPECT_EQ(core.pending_frames()[0].channel, "a");
  EXPECT_EQ(core.pending_frames()[2].channel, "c");
  // The window is redrawn even though frames are still waiting; running out of time delays
  // uploads, not the drawing.
  EXPECT_EQ(platform.calls->log.back(), "w1 redraw");
  // The next redraw has time for the rest.
  core.handle_redraw(NativeWindowId{1001});
  // The script is used up and the clock stands still at 31 ms past t0, so no time passes during
  // this redraw and all three frames fit.
  EXPECT_EQ(core.pending_frame_count(), 0u);
  log::Capture logs;
  core.handle_redraw(NativeWindowId{77});
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Requested redraw for unknown internal window id: 77"));
}

// Native events arrive with the native id, and the core finds the window by it before it publishes
// or forwards anything.
TEST_F(ManagerCoreTest, NativeWindowEvents) {
  ASSERT_TRUE(create());
  (void)event_names();
  namespace we = native_window::window_event;
  core.handle_window_event(NativeWindowId{1001}, we::Resized{{1200, 800}});
  core.handle_window_event(NativeWindowId{1001}, we::Moved{{10, 20}});
  core.handle_window_event(NativeWindowId{1001}, we::CloseRequested{});
  core.handle_window_event(NativeWindowId{1001}, we::FullscreenChanged{true});
  // Three events for four calls: the fullscreen change goes to the window itself and is not
  // published.
  EXPECT_EQ(event_names(), (std::vector<std::string>{"WindowResized", "WindowMoved", "CloseWindowRequested"}));
  // The callback ran once over the four events and was given the manager's id 1, not the native
  // 1001.
  EXPECT_EQ(scheduled, std::vector<WindowId>{1});
  EXPECT_EQ(platform.calls->log.back(), "w1 fullscreen");
  // The window stays open: the subscriber decides.
  EXPECT_NE(core.window(1), nullptr);
  log::Capture logs;
  core.handle_window_event(NativeWindowId{1001}, we::ThemeChanged{});
  core.handle_window_event(NativeWindowId{5}, we::Resized{{1, 1}});
  EXPECT_TRUE(logs.contains(log::Level::Error, "Unable to refresh theme: no theme"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Requested resize for unknown internal window id: 5"));
  // Neither the failed theme refresh nor the resize of an unknown window publishes an event.
  EXPECT_TRUE(event_names().empty());
}

TEST_F(ManagerCoreTest, OpenedUrls) {
  test_support::TempDir dir{"ostrel-opened"};
  // The temporary stream closes at the end of this statement, so the file exists before the core
  // checks for it.
  std::ofstream(dir / "my file.ostrel") << "x";
  log::Capture logs;
  // One address for each outcome: the application's own scheme becomes a deep link, a file that
  // exists is opened with %20 decoded to a space, a file that does not exist is refused, and an
  // address that is no file path is refused with another warning.
  core.handle_opened({"ostrel-dev://open?x=1", "file://" + (dir / "my%20file.ostrel").string(),
                      "file://" + (dir / "missing.ostrel").string(), "https://example.invalid/"});
  std::vector<WindowManagerEvent> got;
  while (auto e = events.try_recv()) got.push_back(std::move(*e));
  // The refused addresses give no event, and the accepted ones keep their order. The assertion
  // also guards the two element accesses below.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(std::get<manager_event::DeepLinkRequested>(got[0]).url, "ostrel-dev://open?x=1");
  EXPECT_EQ(std::get<manager_event::OpenFileRequested>(got[1]).path, dir / "my file.ostrel");
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Unable to open non-existing file: \""));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "Unable to convert URL to file path: https://example.invalid/, "));
}

TEST_F(ManagerCoreTest, MenusAndShortcuts) {
  ASSERT_TRUE(create());
  (void)event_names();
  window_menu::Item save{"save", "Save", true, true, false, WindowMenuAccelerator{"KeyS", false, false, false, {}, true}};
  core.handle_packet(packet(request::UpdateAppMenu{{WindowMenuItem{save}}}));
  EXPECT_EQ(core.menus().primary().items().size(), 1u);
  // The page's key combination runs the item whose accelerator it is: a click for the subscribers.
  core.handle_packet(packet(request::Shortcut{true, false, false, false, "KeyS"}));
  // The same key with one more modifier set. Modifiers must match as a whole, so this press runs
  // nothing and one click remains.
  core.handle_packet(packet(request::Shortcut{true, true, false, false, "KeyS"}));
  std::vector<WindowManagerEvent> got;
  while (auto e = events.try_recv()) got.push_back(std::move(*e));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<manager_event::MenuClicked>(got[0]).menu_id, "save");
  platform.calls->log.clear();
  core.handle_packet(packet(request::ShowContextMenu{{WindowMenuItem{save}}, 1}));
  core.handle_packet(packet(request::ShowMenu{1}));
  EXPECT_EQ(platform.calls->log, (std::vector<std::string>{"w1 context-menu", "w1 menu-popup"}));
}

// The loop's watchdog, on explicit time points: the core disarms it as it handles Exit, the loop's
// last request, so the loop's end and the process's after it (the pings failing on the closed
// queue) bring no stall line however long they take. A loop that stops after any other request
// is reported from 3 s on.
TEST(ManagerCoreWatchdog, AnExitIsNoStallAndAStopAfterAnyOtherRequestIs) {
  struct Row {
    // A plain function that makes the request anew. It is called three times per row: for the exit
    // test, for the name and for the handling itself.
    WindowRequest (*last)();  // requests are move-only
    // Of the checks at 1 to 10 s the first still sees the request. The seven lines come from those
    // at 4 to 10 s, since the report is repeated while the stall lasts.
    size_t stall_lines;
  };
  const Row rows[] = {
      {[]() -> WindowRequest { return request::Exit{0}; }, 0},
      {[]() -> WindowRequest { return request::RefreshState{1}; }, 7},
      {[]() -> WindowRequest { return request::WatchdogPing{}; }, 7},
  };
  for (const auto& row : rows) {
    const bool is_exit = std::holds_alternative<request::Exit>(row.last());
    const std::string name(window_request_name(row.last()));
    SCOPED_TRACE(name);
    FakePlatform platform;
    WindowHandle handle{WindowEventQueue::create()};
    // Shared by the core, which notes the requests it handles, and the checker, which judges from
    // it whether the loop still moves.
    auto watchdog = std::make_shared<WatchdogState>();
    WindowManagerCore core{
        ManagerCoreParts{&platform, handle.manager_events(), [](WindowRequestPacket) { return true; }, {}, watchdog}};
    bool exited = false;
    WatchdogChecker checker(
        watchdog,
        [&]() -> std::expected<void, std::string> {
          // Imitates the closed queue. The flag is captured by reference and set after the checker
          // is built, so pings succeed before the exit and fail after it. In the other rows a ping
          // is accepted but nobody handles it, which is what a stuck loop looks like.
          if (exited) return std::unexpected(std::string("Tried to wake up a closed `EventLoop`"));
          return {};
        },
        platform.current);
    log::Capture logs;
    exited = core.handle_packet(WindowRequestPacket{row.last(), platform.current}).has_value();
    EXPECT_EQ(exited, is_exit);
    // The first check sees the request; those at 2 to 10 s see nothing more.
    for (int s = 1; s <= 10; ++s) checker.check(platform.current + std::chrono::seconds(s));
    EXPECT_EQ(logs.count(log::Level::Error, "Detected stalled event loop"), row.stall_lines);
    // The same count as for the shorter text, so all stall lines name the row's request as the
    // last event.
    EXPECT_EQ(logs.count(log::Level::Error, "Detected stalled event loop. Last event: " + name), row.stall_lines);
    // Holds for the exit row too, where the ping callback would fail at every check.
    EXPECT_EQ(logs.count(log::Level::Warn, "Unable to send watchdog ping"), 0u);
  }
}

TEST(ManagerEvents, WithoutSubscribersEventsAreLogged) {
  WindowHandle handle{WindowEventQueue::create()};
  log::Capture logs;
  // The handle is alive but nobody has subscribed, unlike in the fixture. Sending to no receivers
  // is reported as a closed channel, in the log and not to the caller.
  send_manager_event(handle.manager_events(), manager_event::StaleSnapshot{1});
  EXPECT_TRUE(logs.contains(log::Level::Error, "Unable to send manager event: channel closed"));
}

TEST(WindowHandleSend, ClosedLoopAndPageEvents) {
  // The test keeps the queue beside the handle so that it can take out what the handle put in, and
  // close it.
  auto queue = WindowEventQueue::create();
  WindowHandle handle{queue};
  ASSERT_TRUE(window_handle_send_ipc(handle, 4, main_event::HistoryUpdate{"p1", 2, 0}));
  auto sent = queue->try_pop();
  ASSERT_TRUE(sent);
  const auto& ipc = std::get<request::SendIpc>(sent->request);
  EXPECT_EQ(ipc.target, std::optional<WindowId>(4));
  // The keys print in alphabetical order, so redo comes before undo although the event was built
  // with undo 2 first and redo 0 second.
  EXPECT_EQ(json::print(ipc.message), R"({"kind":"HistoryUpdate","project_id":"p1","redo":0,"undo":2})");
  EXPECT_EQ(window_request_name(sent->request), "SendIPC");
  // After the loop ended nothing is queued and the attempt is logged.
  queue->close();
  log::Capture logs;
  show_window(handle, 1);
  EXPECT_TRUE(logs.contains(log::Level::Error,
                            "failed to send packet to window manager event loop: Tried to wake up a closed `EventLoop`"));
  EXPECT_FALSE(queue->try_pop());
  // A creation whose packet never reached the loop leaves its reply closed.
  async::Oneshot<std::expected<WindowId, WindowError>> reply;
  // The packet owns the reply's sender. Since the closed queue refuses it, the sender is destroyed
  // with it, and the blocking receive below returns empty at once instead of waiting for an
  // answer.
  window_handle_send(handle, window_request_packet_new(request::CreateWindow{{}, std::move(reply.sender)}));
  EXPECT_FALSE(reply.receiver.blocking_recv());
}

TEST(WindowHandleSend, PageCommandsReachTheCommandQueue) {
  asio::io_context io;
  WindowHandle handle{WindowEventQueue::create()};
  async::Channel<store::GenericCommand> commands(4);
  async::CancellationToken stop;
  // The subscription is made while the arguments are evaluated, before the coroutine first runs,
  // so a command sent from here on has a receiver.
  async::spawn_detached(io.get_executor(), forward_page_commands(handle.page_commands().subscribe(), commands.sender, stop));
  // Nothing runs on the context by itself. This poll brings the forwarder to its wait, the next
  // one lets it pass the command on, and the last one lets it end.
  io.poll();
  PageCommand command;
  command.command.kind = store::cmd::RequestUndo{};
  // The queue carries the inner command alone, so the window id is not passed along.
  command.window_id = 2;
  ASSERT_TRUE(handle.page_commands().send(command));
  io.poll();
  auto got = commands.receiver.try_recv();
  ASSERT_TRUE(got);
  EXPECT_NE(got->kind.get_if<store::cmd::RequestUndo>(), nullptr);
  stop.cancel();
  io.poll();
  // Cancelling only signals; the poll after it lets the forwarder finish and release its receiver,
  // which brings the count back to zero.
  EXPECT_EQ(handle.page_commands().receiver_count(), 0u);
}

// ---- the arithmetic ----

// The built-in icon decodes to the 256 x 256 RGBA picture every window gets: corners clear, the
// middle opaque. Bytes that are no picture, or none, give the decoder's error.
TEST(WindowIcon, TheBuiltInIconDecodesAndBrokenBytesGiveAnError) {
  auto icon = ostrel::window::decode_window_icon(ostrel::window::window_icon_png());
  ASSERT_TRUE(icon) << icon.error();
  EXPECT_EQ(icon->width, 256u);
  EXPECT_EQ(icon->height, 256u);
  // 256 x 256 pixels of four bytes are 262144. This is an assertion because the two checks below
  // index into the buffer.
  ASSERT_EQ(icon->rgba.size(), 256u * 256u * 4u);
  // Alpha is the fourth byte of a pixel, so the first pixel has it at index 3.
  EXPECT_EQ(icon->rgba[3], 0);                               // top-left corner: transparent
  // Pixel index is row times width plus column: 128 * 256 + 128 = 32896, whose alpha byte is at
  // 32896 * 4 + 3 = 131587.
  EXPECT_EQ(icon->rgba[(128u * 256u + 128u) * 4u + 3u], 255);  // centre: opaque
  const std::string junk = "not a picture at all";
  // The span only views the string, so the string has to outlive the loop.
  const auto junk_bytes = std::span(reinterpret_cast<const uint8_t*>(junk.data()), junk.size());
  for (auto bytes : {junk_bytes, std::span<const uint8_t>()}) {
    auto refused = ostrel::window::decode_window_icon(bytes);
    ASSERT_FALSE(refused) << bytes.size();
    EXPECT_FALSE(refused.error().empty());
  }
}

TEST(WindowArithmetic, SizesMinimumSizesAndTransparency) {
  EXPECT_EQ(window_size_values(1200, 800, 1, -1, 600), (LogicalSize{1200, 600}));
  // The current size is physical and the request logical. Any negative side, not just -1, keeps
  // the current one: 1800 / 1.5 = 1200, while the height becomes the requested 600.
  EXPECT_EQ(window_size_values(1800, 1200, 1.5, -5, 600), (LogicalSize{1200, 600}));
  EXPECT_EQ(window_size_values(1200, 800, 1, 640, -1), (LogicalSize{640, 800}));
  // With no earlier minimum to keep, a negative side falls back to 10.
  EXPECT_EQ(window_min_size_values(std::nullopt, -1, -1), (LogicalSize{10, 10}));
  EXPECT_EQ(window_min_size_values(LogicalSize{300, 200}, 400, -1), (LogicalSize{400, 200}));
  // A kept side loses its fraction: 300.7 becomes 300, not 301.
  EXPECT_EQ(window_min_size_values(LogicalSize{300.7, 200}, -1, 50), (LogicalSize{300, 50}));
  // Alpha runs against transparency: (1 - t) * 255, cut to a whole number, so 0.5 gives 127.5 and
  // then 127. Values outside 0 to 1 are clamped first, so -0.5 acts as 0 and 2 as 1.
  const std::pair<double, int> alphas[] = {{0.0, 255}, {1.0, 0}, {0.5, 127}, {-0.5, 255}, {2.0, 0}};
  for (const auto& [t, alpha] : alphas) EXPECT_EQ(transparency_alpha(t), alpha) << t;
}

TEST(WindowArithmetic, Placement) {
  const std::vector<MonitorRect> one{{0, 0, 1920, 1080}};
  const std::vector<MonitorRect> two{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
  struct Row {
    WindowPosition position;
    std::vector<MonitorRect> monitors;
    std::pair<double, double> expected;
    // How often the requested position had to be given up for another one.
    int repositioned;
  };
  auto fallback = std::make_shared<const WindowPosition>(WindowPosition{position::Anchored{0}});
  // The window is 400 x 300 and anchored corners keep 40 from the edges: the right column is 1920
  // - 400 - 40 = 1480, the lower row 1080 - 300 - 40 = 740. Centred is (1920 - 400) / 2 = 760 and
  // (1080 - 300) / 2 = 390. The unknown anchor 9 acts like 0. At x 1800 the window would reach
  // 2200, across the border at 1920, and is centred.
  const Row rows[] = {
      {{position::Anchored{0}}, one, {40, 40}, 0},
      {{position::Anchored{1}}, one, {1480, 40}, 0},
      {{position::Anchored{2}}, one, {40, 740}, 0},
      {{position::Anchored{3}}, one, {1480, 740}, 0},
      {{position::Anchored{4}}, one, {760, 390}, 0},
      {{position::Anchored{9}}, one, {40, 40}, 0},
      {{position::TopCenter{}}, one, {760, 0}, 0},
      {{position::Explicit{100.4, 200.6, nullptr}}, one, {100, 201}, 0},
      // Outside every monitor: centred, or the fallback.
      {{position::Explicit{5000, 5000, nullptr}}, one, {760, 390}, 1},
      {{position::Explicit{5000, 5000, fallback}}, one, {40, 40}, 1},
      // On the second monitor; straddling both counts as outside.
      {{position::Explicit{2000, 100, nullptr}}, two, {2000, 100}, 0},
      {{position::Explicit{1800, 100, nullptr}}, two, {760, 390}, 1},
  };
  for (const auto& row : rows) {
    int repositioned = 0;
    auto placed = place_window(row.position, row.monitors, 400, 300, &repositioned);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, row.expected) << row.expected.first << "," << row.expected.second;
    EXPECT_EQ(repositioned, row.repositioned);
  }
  // The only monitor has its corner at 100, 100 instead of 0, 0. The list is not empty, yet no
  // primary monitor is found, and the result is an error instead of a guessed place.
  EXPECT_EQ(place_window({position::Anchored{0}}, {{100, 100, 800, 600}}, 400, 300),
            (Placed(std::unexpected("Failed to get primary monitor"))));
}

TEST(WindowArithmetic, ScalingCheckAndDragScripts) {
  // Rounded to the nearest whole number: 1921 / 1.5 is about 1280.67, which gives 1281.
  EXPECT_EQ(logical_inner_width(1921, 1.5), 1281);
  const std::pair<std::string_view, std::optional<int32_t>> widths[] = {
      {"1280", 1280}, {"-3", -3}, {"+7", 7}, {"null", std::nullopt}, {"1280.5", std::nullopt}, {"", std::nullopt}};
  // The whole text has to be an integer with an optional sign. "1280.5" is refused and not cut to
  // 1280, and an empty text gives no value.
  for (const auto& [text, value] : widths) EXPECT_EQ(parse_inner_width(text), value) << text;
  EXPECT_FALSE(is_scaling_issue(1280, 1275));
  EXPECT_FALSE(is_scaling_issue(1290, 1280));
  // A difference of up to 10 is tolerated, so 1290 against 1280 passes and 1291 is the first to
  // count.
  EXPECT_TRUE(is_scaling_issue(1291, 1280));
  // Positions are sent as fractions of the window: 300 / 600 and 200 / 400 are both 0.5. Paths go
  // in as an array of quoted strings.
  EXPECT_EQ(drag_event_script(drag_event::Enter{{"/tmp/a b.mp4"}, 300, 200}, 600, 400),
            ScriptText(
                R"(window.ostrel.fileDragDrop.onDragEnter(0.5, 0.5, ["/tmp/a b.mp4"]))"));
  EXPECT_EQ(drag_event_script(drag_event::Over{200, 100}, 600, 400),
            ScriptText("window.ostrel.fileDragDrop.onDragOver(0.3333333333333333, 0.25)"));
  EXPECT_EQ(drag_event_script(drag_event::Leave{}, 600, 400),
            ScriptText("window.ostrel.fileDragDrop.onDragLeave()"));
  // The byte 0xff cannot occur in UTF-8, so the drop yields an error and no script at all.
  EXPECT_EQ(drag_event_script(drag_event::Drop{{std::string("/tmp/\xff")}, 0, 0}, 600, 400),
            ScriptText(std::unexpected("path contains invalid UTF-8 characters")));
}

TEST(WindowArithmetic, ResizeEdges) {
  const struct {
    double x, y;
    ResizeEdge edge;
  } rows[] = {{0, 100, ResizeEdge::Left},       {399, 100, ResizeEdge::Right},     {200, 0, ResizeEdge::Top},
              {200, 299, ResizeEdge::Bottom},   {1, 1, ResizeEdge::TopLeft},       {398, 2, ResizeEdge::TopRight},
              {3, 297, ResizeEdge::BottomLeft}, {399, 299, ResizeEdge::BottomRight}, {200, 150, ResizeEdge::None},
              {8, 8, ResizeEdge::None}};
  // With a band of 8 in a 400 x 300 window, two touched bands make a corner, as at 398, 2. The
  // band ends before 8, so the point 8, 8 already lies inside.
  for (const auto& row : rows) EXPECT_EQ(resize_edge_of(row.x, row.y, 400, 300, 8), row.edge) << row.x << "," << row.y;
  // A window narrower than both bands has the left and the right edge at once.
  EXPECT_EQ(resize_edge_of(5, 100, 10, 300, 8), ResizeEdge::Ambiguous);
}

TEST(ScalingDebounce, TwoChecksAfterTheLastResizeOfEachWindow) {
  ScalingDebounce debounce;
  const Clock::time_point t0{};
  // Each new call for a window replaces its earlier times, so the five resizes lead to one pair of
  // checks counted from the last, at 40 ms.
  for (int i = 0; i < 5; ++i) debounce.schedule(1, t0 + i * 10ms);  // the fifth at +40 ms
  debounce.schedule(2, t0 + 20ms);
  std::vector<std::pair<Clock::duration, WindowId>> checks;
  // Steps of 1 ms make a check appear at its exact due time, and running to 2 s would reveal a
  // repeated or leftover one.
  for (auto t = t0; t <= t0 + 2s; t += 1ms) {
    for (WindowId id : debounce.take_due(t)) checks.emplace_back(t - t0, id);
  }
  // The checks come 100 ms and 1 s after a window's last resize: 20 ms gives 120 and 1020 for
  // window 2, 40 ms gives 140 and 1040 for window 1. The windows do not delay each other.
  EXPECT_EQ(checks, (std::vector<std::pair<Clock::duration, WindowId>>{
                        {120ms, 2}, {140ms, 1}, {1020ms, 2}, {1040ms, 1}}));
  // Taking a due check removes it, so after both rounds no deadline is left to wait for.
  EXPECT_FALSE(debounce.next_deadline());
}

}  // namespace
}  // namespace ostrel::window
