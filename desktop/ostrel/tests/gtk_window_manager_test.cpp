// The GTK window manager under a private Xvfb with a real WebKitGTK window showing a small test
// bundle in app mode, and a back end on its own thread made of the real command actor over a
// real store: the page's command changes the store, the store's update is forwarded to the page,
// the page's control request resizes the window, a frame pushed to a channel shows under the
// page where the page placed its view, and a frame of another origin inside the page cannot send
// commands. The back end drives the scenario and ends the loop; every wait is on an event (a
// store update, a manager event, the pixels on the X server) with a generous limit that only
// stops a broken test.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "window/window_manager.hpp"
#include "page_back_end.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

// Last: Xlib defines macros (Bool, Status, None) the headers above would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <gdk/gdkx.h>

#include "xdnd_source.hpp"

namespace ostrel::window {
namespace {

using namespace std::chrono_literals;

// The page: its command at load, its video view in the lower half, a sandboxed frame that tries
// the bridge on its own, and a resize when the store update with its command's value arrives.
constexpr std::string_view kIndexHtml = R"html(<!doctype html>
<html><head><style>html, body { background: transparent; margin: 0; }</style></head>
<body>
<div style="position:absolute;left:0;top:0;width:100%;height:40px;background:rgb(0,0,255)"></div>
<script>
  window.ostrel.ipc.addMessageListener((m) => {
    if (m.kind === "StorePatch" && JSON.stringify(m).includes("37")) window.ostrel.window.setSize(640, 480);
  });
  window.ostrel.ipc.send({ kind: { kind: "teleprompter.font_size.update", font_size: 37 } });
  window.ostrel.control.send({ type: "update-framebuffer-views", updates: [{
    channel: "camera", xRatio: 0, yRatio: 0.5, widthRatio: 1, heightRatio: 0.5,
    mirrored: false, sizing_mode: "fill", rotation: 0 }] });
  const frame = document.createElement("iframe");
  frame.setAttribute("sandbox", "allow-scripts");
  frame.style.display = "none";
  frame.src = "zudidavodoraru://app/frame.html";
  frame.onload = () => window.ostrel.ipc.send({ kind: { kind: "teleprompter.font_size.update", font_size: 55 } });
  document.body.appendChild(frame);
</script>
</body></html>)html";

// Of the app's files, but shown in a sandboxed frame: its document has an origin of its own.
constexpr std::string_view kFrameHtml = R"html(<!doctype html><html><body><script>
  for (const post of [() => window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({ type: "ipc",
                        message: { kind: { kind: "teleprompter.font_size.update", font_size: 99 } } })),
                      () => window.ostrel.ipc.send({ kind: { kind: "teleprompter.font_size.update", font_size: 98 } }),
                      () => window.parent.ostrel.ipc.send({ kind: { kind: "teleprompter.font_size.update", font_size: 97 } })]) {
    try { post(); } catch (e) {}
  }
</script></body></html>)html";

class SolidSample final : public VideoSample {
 public:
  SolidSample(uint32_t w, uint32_t h, uint8_t r, uint8_t g, uint8_t b)
      : w_(w), h_(h), bytes_(std::make_shared<std::vector<uint8_t>>(size_t(w) * h * 4)) {
    for (size_t i = 0; i < bytes_->size(); i += 4) {
      (*bytes_)[i] = r, (*bytes_)[i + 1] = g, (*bytes_)[i + 2] = b, (*bytes_)[i + 3] = 255;
    }
  }
  uint32_t width() const override { return w_; }
  uint32_t height() const override { return h_; }
  std::optional<FrameData> frame_data() const override {
    return FrameData{FramePixelFormat::Rgba, w_, h_, 0, std::nullopt,
                     {FramePlane{bytes_->data(), bytes_->size(), w_ * 4}}, bytes_};
  }

 private:
  uint32_t w_, h_;
  std::shared_ptr<std::vector<uint8_t>> bytes_;
};

// What the scenario saw, read by the test after the loop ended.
struct Outcome {
  std::vector<std::string> failures;
  std::vector<double> font_sizes;
  std::optional<WindowId> window;
  bool resized = false;
  bool pixels = false;
  unsigned long lower = 0, upper = 0;
  // The window's picture once the frame showed: RGB rows of kShotWidth x kShotHeight.
  std::vector<uint8_t> shot;
};

constexpr int kShotWidth = 640, kShotHeight = 480;

std::vector<uint8_t> screenshot(Display* x, int width, int height) {
  std::vector<uint8_t> rgb;
  XImage* image = XGetImage(x, DefaultRootWindow(x), 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
  if (!image) return rgb;
  rgb.reserve(size_t(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int px = 0; px < width; ++px) {
      const unsigned long v = XGetPixel(image, px, y);
      rgb.push_back(uint8_t(v >> 16)), rgb.push_back(uint8_t(v >> 8)), rgb.push_back(uint8_t(v));
    }
  }
  XDestroyImage(image);
  return rgb;
}

// Compares with the golden picture (kept once it was looked at), or writes it when
// OSTREL_UPDATE_GOLDEN is set. A pixel may differ by 8 per channel; 0.5 % of them by more.
void expect_like_golden(const std::vector<uint8_t>& rgb, int width, int height, const std::string& name) {
  const std::string path = std::string(OSTREL_WINDOW_GOLDEN_DIR) + "/" + name;
  if (std::getenv("OSTREL_UPDATE_GOLDEN")) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, width, height, width * 3,
                                                 nullptr, nullptr);
    ASSERT_TRUE(gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(pixbuf);
    return;
  }
  GError* error = nullptr;
  GdkPixbuf* golden = gdk_pixbuf_new_from_file(path.c_str(), &error);
  ASSERT_NE(golden, nullptr) << (error ? error->message : path);
  ASSERT_EQ(gdk_pixbuf_get_width(golden), width);
  ASSERT_EQ(gdk_pixbuf_get_height(golden), height);
  const int stride = gdk_pixbuf_get_rowstride(golden), channels = gdk_pixbuf_get_n_channels(golden);
  const guchar* pixels = gdk_pixbuf_get_pixels(golden);
  size_t off = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      for (int c = 0; c < 3; ++c) {
        const int d = int(pixels[y * stride + x * channels + c]) - int(rgb[(size_t(y) * width + x) * 3 + c]);
        if (d > 8 || d < -8) {
          ++off;
          break;
        }
      }
    }
  }
  g_object_unref(golden);
  EXPECT_LE(off, size_t(width) * height / 200) << off << " pixels differ from " << path;
}

class GtkWindowManagerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display() = test_support::start_gtk_display("1024x768x24");
    ASSERT_TRUE(display());
  }
  static std::unique_ptr<test_support::XvfbProcess>& display() {
    static std::unique_ptr<test_support::XvfbProcess> d;
    return d;
  }

  test_support::TempDir dir{"ostrel-window-manager"};
};

// The colour of a root-window pixel, read from the X server.
unsigned long root_pixel(Display* x, int px, int py) {
  XImage* image = XGetImage(x, DefaultRootWindow(x), px, py, 1, 1, AllPlanes, ZPixmap);
  const unsigned long value = image ? XGetPixel(image, 0, 0) : 0;
  if (image) XDestroyImage(image);
  return value & 0xffffff;
}

double font_size_of(const PageCommand& command) {
  const auto* update = command.command.kind.get_if<store::cmd::TeleprompterFontSizeUpdate>();
  return update ? update->font_size : -1;
}

asio::awaitable<void> scenario(WindowHandle handle, store::StoreManagerHandle store, std::filesystem::path bundle,
                               std::string x_display, Outcome* out, async::CancellationToken stop) {
  auto updates = store::store_manager_subscribe(store);
  auto events = handle.manager_events().subscribe();
  auto page_commands = handle.page_commands().subscribe();
  double store_font_size = 0;
  const auto limit = std::chrono::steady_clock::now() + 120s;
  // One look at everything that arrived; `done` decides whether the wait is over.
  const auto wait_until = [&](std::string what, std::function<bool()> done) -> asio::awaitable<bool> {
    for (;;) {
      while (auto update = updates.try_recv()) {
        if (const auto* patch = update->get_if<store::StoreUpdate::Patch>()) {
          // The host's part: every store update goes to every page.
          (void)window_handle_send_ipc(handle, std::nullopt, main_event::StorePatch{patch->records});
          auto now = co_await store::store_view_snapshot(store::store_view_new(store));
          store_font_size = now.root.teleprompter.font_size;
        }
      }
      // Every command a page got through, in order.
      while (auto command = page_commands.try_recv()) out->font_sizes.push_back(font_size_of(*command));
      while (auto event = events.try_recv()) {
        if (const auto* resized = std::get_if<manager_event::WindowResized>(&*event)) {
          if (resized->width == 640 && resized->height == 480) out->resized = true;
        }
      }
      if (done()) co_return true;
      if (std::chrono::steady_clock::now() > limit) {
        out->failures.push_back("gave up waiting for " + what);
        co_return false;
      }
      co_await async::sleep_until(async::Clock(), std::chrono::steady_clock::now() + 20ms);
    }
  };
  const auto seen = [&](double size) {
    return std::find(out->font_sizes.begin(), out->font_sizes.end(), size) != out->font_sizes.end();
  };

  WindowOptions options;
  options.title = std::string("Ostrel test");
  options.root = std::string("main");
  options.size = LogicalSize{400, 300};
  options.position = WindowPosition{position::Explicit{0, 0, nullptr}};
  options.content = content::App{bundle};
  async::Oneshot<std::expected<WindowId, WindowError>> created;
  window_handle_send(handle, window_request_packet_new(request::CreateWindow{options, std::move(created.sender)}));
  auto id = co_await created.receiver.recv();
  if (!id || !*id) {
    out->failures.push_back("the window was not created");
  } else {
    out->window = **id;
    // The page's first command reached the store, whose update reached the page, which asked
    // for a new size (it does so on the update with its first command's value only).
    co_await wait_until("the window to follow the page's size request", [&] { return out->resized; });
    // The marker command the page sends once its sandboxed frame has run, through the command
    // actor into the store.
    co_await wait_until("the page's second command in the store", [&] { return seen(55) && store_font_size == 55; });

    // A frame of the view's channel shows in the lower half, under the transparent page; the
    // page's own title bar stays on top.
    Display* x = XOpenDisplay(x_display.c_str());
    if (!x) {
      out->failures.push_back("no connection to the X server");
    } else {
      auto sample = std::make_shared<SolidSample>(32, 32, 0, 200, 0);
      co_await wait_until("the frame under the page", [&] {
        window_handle_send(handle, window_request_packet_new(request::UpdateFramebufferData{{{"camera", sample}}}));
        out->lower = root_pixel(x, 320, 400);
        out->upper = root_pixel(x, 320, 20);
        out->pixels = out->lower == 0x00c800 && out->upper == 0x0000ff;
        return out->pixels;
      });
      if (out->pixels) out->shot = screenshot(x, kShotWidth, kShotHeight);
      XCloseDisplay(x);
    }
  }
  stop.cancel();
  window_handle_send(handle, window_request_packet_new(request::Exit{0}));
}

TEST_F(GtkWindowManagerTest, PagesAndBackEndTalkThroughTheManager) {
  std::ofstream(dir / "index.html") << kIndexHtml;
  std::ofstream(dir / "frame.html") << kFrameHtml;
  auto parts = create_gtk_window_manager(app::MainUITarget::Bundled, "0.1.0-test", {.exit_on_signals = false});
  ASSERT_TRUE(parts.has_value()) << "no display";
  ASSERT_TRUE(parts->has_value()) << parts->error().message;
  WindowManagerParts manager = std::move(**parts);

  // The back end: the real command actor over a real store, on its own thread.
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto store = store::store_manager_new();
  async::CancellationToken stop;
  auto actor = testing::start_page_back_end(io, store, manager.handle, stop);
  Outcome outcome;
  async::spawn_detached(io.get_executor(), scenario(manager.handle, store, dir.path(), display()->display(), &outcome, stop));
  std::thread back_end([&] { io.run(); });

  log::Capture logs;
  const int status = window_manager_run(std::move(manager.manager));
  actor.shutdown.request_stop();
  work.reset();
  io.stop();
  back_end.join();

  EXPECT_EQ(status, 0);
  EXPECT_TRUE(outcome.failures.empty()) << outcome.failures.front();
  EXPECT_EQ(outcome.window, std::optional<WindowId>(1));
  EXPECT_TRUE(outcome.resized);
  EXPECT_TRUE(outcome.pixels) << std::hex << outcome.lower << " " << outcome.upper;
  // The whole window: the page's bar over the frame's view in the lower half.
  ASSERT_EQ(outcome.shot.size(), size_t(kShotWidth) * kShotHeight * 3);
  expect_like_golden(outcome.shot, kShotWidth, kShotHeight, "page_over_camera_view.png");
  // The sandboxed frame's commands never reached the store.
  ASSERT_FALSE(outcome.font_sizes.empty());
  EXPECT_EQ(outcome.font_sizes.front(), 37);
  for (double refused : {99.0, 98.0, 97.0}) {
    EXPECT_EQ(std::count(outcome.font_sizes.begin(), outcome.font_sizes.end(), refused), 0) << refused;
  }
}

// An undecorated window has resize bands along its edges: a press on the bottom-right corner and
// a drag resize it from that corner. The pointer is moved again and again until the window
// reports the new size (the drag takes the moves that come after it began).
TEST_F(GtkWindowManagerTest, UndecoratedWindowsResizeFromTheirCorners) {
  auto parts = create_gtk_window_manager(app::MainUITarget::Bundled, "0.1.0-test", {.exit_on_signals = false});
  ASSERT_TRUE(parts.has_value() && parts->has_value());
  WindowManagerParts manager = std::move(**parts);
  std::vector<std::string> failures;
  std::thread driver([&, handle = manager.handle] {
    auto events = handle.manager_events().subscribe();
    WindowOptions options;
    options.title = std::nullopt;
    options.size = LogicalSize{300, 200};
    options.position = WindowPosition{position::Explicit{0, 0, nullptr}};
    options.content = content::Html{"<body style='background: rgb(128, 128, 128)'></body>"};
    async::Oneshot<std::expected<WindowId, WindowError>> created;
    window_handle_send(handle, window_request_packet_new(request::CreateWindow{options, std::move(created.sender)}));
    auto id = created.receiver.blocking_recv();
    Display* x = XOpenDisplay(display()->display().c_str());
    const auto limit = std::chrono::steady_clock::now() + 90s;
    double width = 0, height = 0;
    const auto drain = [&] {
      while (auto event = events.try_recv()) {
        if (const auto* r = std::get_if<manager_event::WindowResized>(&*event)) width = r->width, height = r->height;
      }
    };
    if (!id || !*id || !x) {
      failures.push_back("no window or no X connection");
    } else {
      // Mapped at its size first (the report of that size is waited for).
      while (!(width == 300 && height == 200)) {
        auto event = events.blocking_recv();
        if (!event) break;
        if (const auto* r = std::get_if<manager_event::WindowResized>(&*event)) width = r->width, height = r->height;
      }
      XTestFakeMotionEvent(x, -1, 297, 197, CurrentTime);
      XTestFakeButtonEvent(x, 1, True, CurrentTime);
      XFlush(x);
      for (int step = 0; !(width >= 380 && height >= 260) && std::chrono::steady_clock::now() < limit; ++step) {
        XTestFakeMotionEvent(x, -1, 397 + step % 2, 297 + step % 2, CurrentTime);
        XSync(x, False);
        drain();
      }
      XTestFakeButtonEvent(x, 1, False, CurrentTime);
      XFlush(x);
      if (!(width >= 380 && height >= 260)) failures.push_back("the window did not follow the corner drag");
      XCloseDisplay(x);
    }
    window_handle_send(handle, window_request_packet_new(request::Exit{0}));
  });
  EXPECT_EQ(window_manager_run(std::move(manager.manager)), 0);
  driver.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
}

// The page of the drop test: a left and a right half registered for file drops, each reporting
// what it is told (and the ratios of every hover) as an "open URL" command, and the page's own
// drag events, which a taken file drag must never reach.
constexpr std::string_view kDropHtml = R"html(<!doctype html>
<html><head><style>html, body { margin: 0; height: 100%; } div { position: absolute; top: 0; height: 100%; width: 50%; }</style></head>
<body><div id="a" style="left:0"></div><div id="b" style="left:50%"></div>
<script>
  const report = (text) => window.ostrel.ipc.send({ kind: { kind: "request.open_url", url: text } });
  for (const name of ["a", "b"]) {
    window.ostrel.fileDragDrop.register(document.getElementById(name),
                                        (event, paths) => report(name + ":" + event + ":" + JSON.stringify(paths)));
  }
  const drops = window.ostrel.fileDragDrop;
  const over = drops.onDragOver.bind(drops);
  drops.onDragOver = (x, y) => { report("over:" + x.toFixed(2) + "," + y.toFixed(2)); over(x, y); };
  for (const type of ["dragenter", "dragover", "drop"]) document.addEventListener(type, () => report("page:" + type));
  report("ready");
</script></body></html>)html";

// Files dragged from another X client onto a real page: a drag of a list without local files is
// refused and tells the page nothing; a file drag enters, hovers (with the ratios of the point)
// and moves from one registered element to the other, leaves, comes back and drops with the
// paths, which the source sees finished; the page's own drag handling never sees these drags.
// The sources live on the loop's thread (their X connections are read there); every step waits
// for the page's report of it.
TEST_F(GtkWindowManagerTest, FilesDraggedOntoAPageReachItsDropTargets) {
  std::ofstream(dir / "index.html") << kDropHtml;
  auto parts = create_gtk_window_manager(app::MainUITarget::Bundled, "0.1.0-test", {.exit_on_signals = false});
  ASSERT_TRUE(parts.has_value() && parts->has_value());
  WindowManagerParts manager = std::move(**parts);
  using native_window::testing::XdndSource;
  const std::string paths = "[\"/tmp/take one.mp4\",\"/tmp/b\xF0\x9F\x98\x80.wav\"]";
  std::vector<std::string> failures, reports;
  std::optional<bool> web_accepted, files_finished;
  std::mutex guard_mutex;
  std::condition_variable guard_wake;
  bool finished = false;
  // Used on the loop's thread; they outlive the loop.
  std::unique_ptr<XdndSource> web, files;
  Window target = None;
  int origin_x = 0, origin_y = 0;
  const auto open_url = [](std::string text) {
    store::GenericCommand command;
    command.kind = store::CommandKind(store::cmd::RequestOpenUrl{std::move(text)});
    return PageCommand{std::move(command), std::nullopt};
  };
  const auto report = [&, sender = manager.handle.page_commands()](std::string text) {
    (void)sender.send(open_url(std::move(text)));
  };
  std::thread driver([&, handle = manager.handle] {
    auto commands = handle.page_commands().subscribe();
    // A broken step wakes the driver with a last report after a generous limit.
    std::thread guard([&, sender = handle.page_commands()] {
      std::unique_lock lock(guard_mutex);
      if (!guard_wake.wait_for(lock, 90s, [&] { return finished; })) (void)sender.send(open_url("timeout"));
    });
    std::size_t seen_up_to = 0;
    // Waits until `text` is reported (after what earlier steps saw; anywhere for a report that
    // does not come through the page, and so has no order with the page's).
    const auto wait_for = [&](const std::string& text, bool anywhere = false) {
      for (;;) {
        if (anywhere && std::find(reports.begin(), reports.end(), text) != reports.end()) return true;
        for (; seen_up_to < reports.size(); ++seen_up_to) {
          if (reports[seen_up_to] == text && !anywhere) {
            ++seen_up_to;
            return true;
          }
          if (reports[seen_up_to] == "timeout") {
            failures.push_back("gave up waiting for " + text);
            return false;
          }
        }
        auto command = commands.blocking_recv();
        if (!command) return false;
        if (const auto* url = command->command.kind.get_if<store::cmd::RequestOpenUrl>()) reports.push_back(url->url);
      }
    };
    // Runs `job` on the loop's thread.
    const auto on_main = [&](std::function<void()> job) {
      window_handle_send(handle, window_request_packet_new(request::RunOnMain{std::move(job)}));
    };

    WindowOptions options;
    options.title = std::string("drop test");
    options.size = LogicalSize{400, 300};
    options.position = WindowPosition{position::Explicit{0, 0, nullptr}};
    options.content = content::App{dir.path()};
    async::Oneshot<std::expected<WindowId, WindowError>> created;
    window_handle_send(handle, window_request_packet_new(request::CreateWindow{options, std::move(created.sender)}));
    auto id = created.receiver.blocking_recv();
    if (!id || !*id) {
      failures.push_back("the window was not created");
    } else if (wait_for("ready")) {
      on_main([&] {
        for (GList* l = gtk_window_list_toplevels(), *i = l; i; i = i->next) {
          GtkWindow* w = GTK_WINDOW(i->data);
          if (g_strcmp0(gtk_window_get_title(w), "drop test") == 0 && gtk_widget_get_realized(GTK_WIDGET(w))) {
            target = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)));
            gdk_window_get_origin(gtk_widget_get_window(GTK_WIDGET(w)), &origin_x, &origin_y);
          }
          if (!i->next) g_list_free(l);
        }
        web = std::make_unique<XdndSource>("https://example.com/a.mp4\r\n");
        files = std::make_unique<XdndSource>("file:///tmp/take%20one.mp4\r\nfile:///tmp/b%F0%9F%98%80.wav\r\n");
        // The refused link drag answers with a status; its leave is sent then.
        web->on_reply = [&] {
          web_accepted = web->accepted;
          web->leave();
          report("web refused");
        };
        files->on_reply = [&] { files_finished = files->finished; if (files_finished) report("finished"); };
        web->enter(target, {web->atom("text/uri-list")});
        web->position(origin_x + 100, origin_y + 150);
      });
      const auto move_to = [&](int x, int y) { on_main([&, x, y] { files->position(origin_x + x, origin_y + y); }); };
      if (wait_for("web refused")) {
        on_main([&] {
          web->on_reply = nullptr;
          files->enter(target, {files->atom("text/plain"), files->atom("text/uri-list")});
          files->position(origin_x + 100, origin_y + 150);
        });
      }
      if (wait_for("a:dragenter:" + paths)) move_to(101, 150);
      if (wait_for("over:0.25,0.50") && wait_for("a:dragover:" + paths)) move_to(300, 150);
      if (wait_for("over:0.75,0.50") && wait_for("a:dragleave:" + paths) &&
          wait_for("b:dragenter:" + paths) && wait_for("b:dragover:" + paths)) {
        on_main([&] { files->leave(); });
      }
      if (wait_for("b:dragleave:[]")) {
        on_main([&] {
          files->enter(target, {files->atom("text/uri-list")});
          files->position(origin_x + 100, origin_y + 150);
        });
      }
      if (wait_for("a:dragenter:" + paths)) on_main([&] { files->drop(); });
      wait_for("a:drop:" + paths) && wait_for("a:dragleave:" + paths) && wait_for("finished", true);
    }
    // The sources go on the thread that reads them, before the loop ends.
    on_main([&] {
      web.reset();
      files.reset();
    });
    window_handle_send(handle, window_request_packet_new(request::Exit{0}));
    {
      std::lock_guard lock(guard_mutex);
      finished = true;
    }
    guard_wake.notify_all();
    guard.join();
  });
  EXPECT_EQ(window_manager_run(std::move(manager.manager)), 0);
  driver.join();
  EXPECT_TRUE(failures.empty()) << failures.front();
  EXPECT_EQ(web_accepted, std::optional<bool>(false));
  EXPECT_EQ(files_finished, std::optional<bool>(true));
  // Nothing reached the page's own drag handling, and the refused drag told the drop targets nothing.
  for (const auto& text : reports) EXPECT_FALSE(text.starts_with("page:")) << text;
  ASSERT_GE(reports.size(), 3u);
  EXPECT_EQ(reports[0], "ready");
  EXPECT_EQ(reports[1], "web refused");
}

}  // namespace
}  // namespace ostrel::window
