// A real WebKitGTK page under a private Xvfb: a small test bundle served through the custom
// scheme talks to the native side over the bridge. Every wait runs the GTK loop until the event
// it waits for has happened (a generous limit only stops a broken test).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "ostrel/window/app_window.hpp"

// Last: Xlib defines macros (Bool, Status, None) the headers above would trip over.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace ostrel::window {
namespace {

std::unique_ptr<test_support::XvfbProcess>& app_display() {
  static std::unique_ptr<test_support::XvfbProcess> display;
  return display;
}

// Runs the GTK loop until `done` holds; false when the safety limit passed first.
bool run_until(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(90)) {
  // A periodic wake-up lets conditions outside GTK (pixels on the X server) be looked at again.
  const guint tick = g_timeout_add(20, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  const auto end = std::chrono::steady_clock::now() + limit;
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ok = false;
      break;
    }
    g_main_context_iteration(nullptr, TRUE);
  }
  g_source_remove(tick);
  return ok;
}

// The page of the tests: it answers forwarded messages and reports resource fetches through
// control requests, the one channel back it has besides commands.
constexpr std::string_view kIndexHtml = R"html(<!doctype html>
<html><head><style>html, body { background: transparent; margin: 0; }</style></head>
<body>
<div id="title" style="position:absolute;left:0;top:0;width:100%;height:30px;background:rgb(0,0,255)"></div>
<script>
  window.ostrel.ipc.addMessageListener((m) => {
    if (m.kind === "echo") window.ostrel.window.setSize(m.n, 1);
    if (m.kind === "fetch") {
      fetch(window.ostrel.resource.getUrl("echo", ["a b", "c"], { x: 1 }))
        .then((r) => r.text().then((t) => window.ostrel.window.setMinSize(r.status, t.length)))
        .catch(() => window.ostrel.window.setMinSize(-1, -1));
    }
    if (m.kind === "go") window.location.href = m.url;
  });
  window.ostrel.ipc.send({ kind: { kind: "request.undo" } });
</script>
</body></html>)html";

class EchoHandler : public ResourceHandler {
 public:
  bool can_handle(std::string_view tag) const override { return tag == "echo"; }
  asio::awaitable<std::expected<ResourceResponse, ResourceError>> handle(ResourceRequest request) override {
    std::string text = request.tag;
    for (const auto& s : request.segments) text += "|" + s;
    co_return ResourceResponse{"text/plain", ResourceBody{ResourceBody::Text{text}}};
  }
};

// Answers as its path says: "fail/<status>" with that route error, "file/<name>" with a file of
// the test's folder.
class RouteAnswers : public ResourceHandler {
 public:
  explicit RouteAnswers(std::filesystem::path folder) : folder_(std::move(folder)) {}
  bool can_handle(std::string_view tag) const override { return tag == "fail" || tag == "file"; }
  asio::awaitable<std::expected<ResourceResponse, ResourceError>> handle(ResourceRequest request) override {
    const std::string what = request.segments.empty() ? "" : request.segments[0];
    if (request.tag == "file") co_return ResourceResponse{"text/plain", ResourceBody{ResourceBody::File{folder_ / what, false}}};
    if (what == "400") co_return std::unexpected(ResourceError::bad_request("bad parameter"));
    if (what == "404") co_return std::unexpected(ResourceError::not_found("Media not found"));
    co_return std::unexpected(ResourceError::other("decoder failed"));
  }

 private:
  std::filesystem::path folder_;
};

class AppWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_display() = test_support::XvfbProcess::start({"-screen", "0", "1024x768x24"});
    ASSERT_TRUE(app_display());
    setenv("DISPLAY", app_display()->display().c_str(), 1);
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
    setenv("NO_AT_BRIDGE", "1", 1);
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }

  void SetUp() override {
    std::ofstream(dir / "index.html") << kIndexHtml;
    auto manager = resource_manager_new({});
    ASSERT_TRUE(manager.has_value());
    ASSERT_TRUE(manager->register_handler_blocking(std::make_shared<EchoHandler>()));
    ASSERT_TRUE(manager->register_handler_blocking(std::make_shared<RouteAnswers>(dir.path())));
    auto host = WebViewHost::create(*manager);
    ASSERT_TRUE(host.has_value()) << host.error();
    host_ = std::move(*host);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_widget_set_app_paintable(window_, TRUE);
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window_))) gtk_widget_set_visual(window_, rgba);
    gtk_window_set_default_size(GTK_WINDOW(window_), 400, 300);
    gtk_window_move(GTK_WINDOW(window_), 0, 0);
  }

  void TearDown() override {
    app_.reset();
    if (window_) gtk_widget_destroy(window_);
    host_.reset();
  }

  void open(std::optional<std::string> url = "zudidavodoraru://app/index.html",
            std::optional<std::string> html = std::nullopt, std::optional<std::filesystem::path> bundle = std::nullopt) {
    BridgeContext bridge{7, std::string(kAppOrigin),
                         [this](PageCommand c) -> std::expected<void, std::string> {
                           commands.push_back(std::move(c));
                           return {};
                         },
                         [this](BridgeWindowRequest r) -> std::expected<void, std::string> {
                           requests.push_back(std::move(r));
                           return {};
                         }};
    AppWindowContent content{std::move(url), std::move(html),
                             std::make_shared<const std::filesystem::path>(bundle.value_or(dir.path())),
                             BridgeScriptValues{"linux", "x86_64", "dev", std::nullopt, "0.1.0", "dark"}, true};
    auto app = AppWindow::create(*host_, GTK_CONTAINER(window_), std::move(content), std::move(bridge));
    ASSERT_TRUE(app.has_value()) << app.error();
    app_ = std::move(*app);
    gtk_widget_show_all(window_);
  }

  // The texts the page reported as "open URL" commands, in order.
  std::vector<std::string> reports() const {
    std::vector<std::string> out;
    for (const auto& c : commands) {
      if (const auto* url = c.command.kind.get_if<store::cmd::RequestOpenUrl>()) out.push_back(url->url);
    }
    return out;
  }
  // The page's body text once the script could read it.
  std::string body_text() {
    std::optional<std::expected<std::string, std::string>> result;
    app_->run_script("document.body ? document.body.innerText : ''", [&](auto r) { result = std::move(r); });
    EXPECT_TRUE(run_until([&] { return result.has_value(); }));
    return result && *result ? **result : std::string();
  }

  template <class T>
  const T* last_request() const {
    return requests.empty() ? nullptr : std::get_if<T>(&requests.back());
  }

  test_support::TempDir dir{"ostrel-app-window"};
  std::unique_ptr<WebViewHost> host_;
  std::unique_ptr<AppWindow> app_;
  GtkWidget* window_ = nullptr;
  std::vector<PageCommand> commands;
  std::vector<BridgeWindowRequest> requests;
};

TEST_F(AppWindowTest, PageTalksToTheNativeSide) {
  open();
  // The page's command arrives for window 7.
  ASSERT_TRUE(run_until([&] { return !commands.empty(); }));
  EXPECT_EQ(commands[0].window_id, 7u);
  EXPECT_NE(commands[0].command.kind.get_if<store::cmd::RequestUndo>(), nullptr);

  // A forwarded message reaches the page's listener.
  app_->forward(R"({"kind":"echo","n":321})");
  ASSERT_TRUE(run_until([&] { return last_request<bridge_request::SetSize>() != nullptr; }));
  EXPECT_EQ(*last_request<bridge_request::SetSize>(), (bridge_request::SetSize{321, 1, 7}));

  // The page fetches a resource through the scheme; the handler gets the raw segments.
  app_->forward(R"({"kind":"fetch"})");
  ASSERT_TRUE(run_until([&] { return last_request<bridge_request::SetMinSize>() != nullptr; }));
  EXPECT_EQ(*last_request<bridge_request::SetMinSize>(),
            (bridge_request::SetMinSize{200, static_cast<int32_t>(std::string_view("echo|a%20b|c").size()), 7}));

  // Scripts with a result.
  std::optional<std::expected<std::string, std::string>> result;
  app_->run_script("window.ostrel.platform + ':' + window.innerWidth", [&](auto r) { result = std::move(r); });
  ASSERT_TRUE(run_until([&] { return result.has_value(); }));
  ASSERT_TRUE(result->has_value()) << result->error();
  EXPECT_EQ(**result, "\"linux:400\"");
}

TEST_F(AppWindowTest, OtherOriginsCannotUseTheBridge) {
  open();
  ASSERT_TRUE(run_until([&] { return !commands.empty(); }));
  log::Capture logs;
  // Navigation out of the application is refused: the page stays and keeps its bridge.
  app_->forward(R"({"kind":"go","url":"http://example.invalid/evil.html"})");
  ASSERT_TRUE(run_until([&] { return logs.count(log::Level::Warn, "Refused navigation to http://example.invalid/evil.html") > 0; }));
  EXPECT_EQ(std::string(webkit_web_view_get_uri(app_->web_view())), "zudidavodoraru://app/index.html");
}

TEST_F(AppWindowTest, StartPagesBelongToTheAppOriginAndOthersAreRefused) {
  log::Capture logs;
  // An HTML start page is of the application's origin, so its message is taken.
  open(std::nullopt, std::string("<script>window.ipc.postMessage("
                                 "JSON.stringify({type:'control',message:{type:'close'}}));</script>"));
  ASSERT_TRUE(run_until([&] { return !requests.empty(); }));
  EXPECT_NE(last_request<bridge_request::CloseWindow>(), nullptr);
  // The same page from another origin never loads (the bridge's own origin check behind it is in
  // the bridge tests).
  requests.clear();
  webkit_web_view_load_html(app_->web_view(),
                            "<script>window.ipc.postMessage("
                            "JSON.stringify({type:'control',message:{type:'close'}}));</script>",
                            "http://example.invalid/");
  ASSERT_TRUE(run_until([&] { return logs.count(log::Level::Warn, "Refused navigation to http://example.invalid/") > 0; }));
  EXPECT_TRUE(requests.empty());
}

TEST_F(AppWindowTest, MessagesThatBypassThePagesShimAreIgnored) {
  log::Capture logs;
  // Straight to the handler, as a frame inside the page would have to: no token, ignored. Then
  // through the page's own way, taken.
  open(std::nullopt, std::string("<script>window.webkit.messageHandlers.ipc.postMessage("
                                 "JSON.stringify({type:'control',message:{type:'minimize'}}));"
                                 "window.ipc.postMessage(JSON.stringify({type:'control',message:{type:'close'}}));"
                                 "</script>"));
  ASSERT_TRUE(run_until([&] { return !requests.empty(); }));
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_NE(last_request<bridge_request::CloseWindow>(), nullptr);
  EXPECT_EQ(logs.count(log::Level::Warn, "Ignored a bridge message from a frame other than the page"), 1u);
}

TEST_F(AppWindowTest, NativeViewsShowThroughTheTransparentPage) {
  FramebufferTextures textures;
  open();
  app_->set_textures(&textures);
  ASSERT_TRUE(run_until([&] { return !commands.empty(); }));
  // A green frame in the lower half of the window.
  app_->surface().update_framebuffer_views({FramebufferView{"camera", 0, 0.5, 1, 0.5, false, ViewSizingMode::Fill, 0}},
                                           textures);
  auto bytes = std::make_shared<std::vector<uint8_t>>(16 * 16 * 4);
  for (size_t i = 0; i < bytes->size(); i += 4) (*bytes)[i] = 0, (*bytes)[i + 1] = 200, (*bytes)[i + 2] = 0, (*bytes)[i + 3] = 255;
  FrameData frame{FramePixelFormat::Rgba, 16, 16, 0, std::nullopt, {FramePlane{bytes->data(), bytes->size(), 64}}, bytes};
  ASSERT_TRUE(textures.update_framebuffer_data("camera", std::move(frame)));
  app_->redraw();

  Display* x = XOpenDisplay(app_display()->display().c_str());
  ASSERT_NE(x, nullptr);
  const auto pixel_at = [&](int px, int py) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(x, DefaultRootWindow(x), &attributes);
    int wx = 0, wy = 0;
    gdk_window_get_origin(gtk_widget_get_window(window_), &wx, &wy);
    XImage* image = XGetImage(x, DefaultRootWindow(x), wx + px, wy + py, 1, 1, AllPlanes, ZPixmap);
    const unsigned long value = image ? XGetPixel(image, 0, 0) : 0;
    if (image) XDestroyImage(image);
    return value & 0xffffff;
  };
  // The page's blue title bar at the top, the native picture below the transparent body, and
  // the dark clear colour in between.
  ASSERT_TRUE(run_until([&] {
    return pixel_at(200, 250) == 0x00c800 && pixel_at(200, 10) == 0x0000ff;
  })) << std::hex << pixel_at(200, 250) << " " << pixel_at(200, 10);
  EXPECT_EQ(pixel_at(200, 100), 0x0a0a0au);
  XCloseDisplay(x);
}

// The page reads every answer of the routes as a web page reads it: with its status and body,
// whatever the status (an answer without the headers of its route would reach it as a network
// error, status 0), and bundle files asked for with a query or a fragment.
TEST_F(AppWindowTest, EveryAnswerOfARouteReachesThePageWithItsStatus) {
  std::ofstream(dir / "clip.bin") << "0123456789";
  std::filesystem::create_directories(dir / "sub");
  std::ofstream(dir / "sub" / "data.txt") << "data";
  struct Row {
    std::string url;
    std::string range;  // a Range header, when not empty
    std::string expected;  // "<status>|<body>"
  };
  const Row rows[] = {
      {"zudidavodoraru://resource/echo/a", "", "200|echo|a"},
      {"zudidavodoraru://resource/fail/400", "", "400|bad parameter"},
      {"zudidavodoraru://resource/fail/404", "", "404|Media not found"},
      {"zudidavodoraru://resource/fail/500", "", "500|decoder failed"},
      {"zudidavodoraru://resource/file/gone.bin", "", "500|failed to read file"},
      {"zudidavodoraru://resource/nothing/here", "", "404|no handler found"},
      {"zudidavodoraru://resource/file/clip.bin", "bytes=2-4", "206|234"},
      {"zudidavodoraru://resource/file/clip.bin", "bytes=50-", "416|"},
      {"zudidavodoraru://app/sub/data.txt?v=3", "", "200|data"},
      {"zudidavodoraru://app/sub/data.txt?v=3&x=%2F..#top", "", "200|data"},
  };
  std::string list = "[";
  for (const auto& row : rows) {
    list += (list.size() > 1 ? "," : "") + std::string("[\"") + row.url + "\",\"" + row.range + "\"]";
  }
  list += "]";
  std::ofstream(dir / "routes.html") << "<!doctype html><html><body><script>\n"
                                        "const report = (t) => window.ostrel.ipc.send({ kind: { kind: \"request.open_url\", url: t } });\n"
                                        "(async () => {\n"
                                        "  for (const [url, range] of " + list + ") {\n"
                                        "    try {\n"
                                        "      const r = await fetch(url, range ? { headers: { Range: range } } : {});\n"
                                        "      report(r.status + \"|\" + await r.text());\n"
                                        "    } catch (e) { report(\"failed|\" + e); }\n"
                                        "  }\n"
                                        "})();\n"
                                        "</script></body></html>";
  // The page itself comes with a query too.
  open("zudidavodoraru://app/routes.html?v=3");
  ASSERT_TRUE(run_until([&] { return reports().size() == std::size(rows); })) << reports().size();
  const auto got = reports();
  for (size_t i = 0; i < std::size(rows); ++i) EXPECT_EQ(got[i], rows[i].expected) << rows[i].url << " " << rows[i].range;
}

// Without its bundle folder the window says what is missing and where it was looked for, and
// so does the log.
TEST_F(AppWindowTest, AMissingBundleSaysWhereItWasLookedFor) {
  log::Capture logs;
  const auto missing = dir / "no such bundle";
  open("zudidavodoraru://app/index.html", std::nullopt, missing);
  std::string text;
  ASSERT_TRUE(run_until([&] {
    text = body_text();
    return text.find("missing") != std::string::npos;
  })) << text;
  EXPECT_NE(text.find(missing.string()), std::string::npos) << text;
  EXPECT_NE(text.find("--ui dev"), std::string::npos) << text;
  EXPECT_EQ(text.find("invalid protocol request"), std::string::npos) << text;
  EXPECT_TRUE(logs.contains(log::Level::Error, "the bundle folder " + missing.string() + " does not exist"));
  EXPECT_TRUE(logs.contains(log::Level::Error, "--ui dev"));
}

// The stream of a file body gives the span as the file holds it; a file cut short under it
// fails the read, where a short body would pass for the whole one.
TEST(FileSpanStream, GivesTheSpanAndFailsWhenTheFileEndsEarly) {
  test_support::TempDir dir{"ostrel-span-stream"};
  const auto path = dir / "clip.bin";
  std::ofstream(path, std::ios::binary) << std::string(1000, 'x');
  const auto read_span = [&](uint64_t offset, uint64_t length, std::string* out) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    GInputStream* stream = file_span_stream_new(FileSpan{std::make_shared<const OpenFile>(fd), offset, length});
    std::string buffer(length, '\0');
    gsize read = 0;
    GError* error = nullptr;
    const bool ok = g_input_stream_read_all(stream, buffer.data(), buffer.size(), &read, nullptr, &error);
    if (error) g_error_free(error);
    g_object_unref(stream);
    buffer.resize(read);
    if (out) *out = buffer;
    return ok;
  };
  struct Row {
    const char* label;
    uint64_t file_size, offset, length;
    bool ok;
    size_t read;
  };
  const Row rows[] = {
      {"whole", 1000, 0, 1000, true, 1000},
      {"a span inside", 1000, 100, 300, true, 300},
      {"cut short before the span ends", 250, 100, 300, false, 150},
      {"cut short before the span starts", 50, 100, 300, false, 0},
      {"emptied", 0, 0, 1000, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.label);
    std::filesystem::resize_file(path, 1000);
    std::filesystem::resize_file(path, row.file_size);
    std::string got;
    EXPECT_EQ(read_span(row.offset, row.length, &got), row.ok);
    EXPECT_EQ(got.size(), row.read);
  }
}

}  // namespace
}  // namespace ostrel::window
