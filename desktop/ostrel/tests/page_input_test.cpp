// A user at the real window: the GTK window manager under a private Xvfb showing a page of the
// test's own, typed into with xdotool and sent window requests a hostile page could send. Every
// wait is on what the page reports back (as "open URL" commands) or on a manager event, with a
// generous limit that only stops a broken test.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "ostrel/async/spawn.hpp"
#include "ostrel/json/read.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/store/gen/json.hpp"
#include "ostrel/store/manager.hpp"
// Before the command actor: its header names `window` inside the media namespace as the resource
// protocol's, which the window actor's namespace (that the command actor brings) would hide.
#include "process/main/runtime/actors/media/media_routes.hpp"
#include "process/main/runtime/actors/command/command_actor.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "window/window_manager.hpp"
#include "page_back_end.hpp"

#include <gtk/gtk.h>
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace ostrel::window::page_input {
namespace {

using namespace std::chrono_literals;

// The page: a text field that has the focus, every key its document sees, and the field's value
// after each change; the size of its window when asked; and the window requests it is told to
// send, each followed by a request for a fresh snapshot (which the manager answers in order).
constexpr std::string_view kTypingPage = R"html(<!doctype html>
<html><head><style>html, body { margin: 0; }</style></head>
<body><input id="field" autofocus style="width: 300px">
<script>
  const report = (t) => window.ostrel.ipc.send({ kind: { kind: "request.open_url", url: t } });
  const field = document.getElementById("field");
  const keys = [];
  document.addEventListener("keydown", (e) => keys.push(e.key), true);
  field.addEventListener("input", () => report(JSON.stringify({ value: field.value, keys })));
  window.ostrel.ipc.addMessageListener((m) => {
    if (m.kind === "size") report("size:" + window.innerWidth + "x" + window.innerHeight);
    if (m.kind === "request") {
      window.ostrel.control.send({ type: m.type, width: m.width, height: m.height });
      window.ostrel.control.send({ type: "stale-snapshot" });
    }
  });
  field.focus();
  report("ready");
</script></body></html>)html";

class PageInputTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display() = test_support::start_gtk_display("1024x768x24");
    ASSERT_TRUE(display());
    map_typed_keysyms();
  }
  // The keys the test types that the server's layout lacks (é, the dead acute) get keycodes of
  // their own before any client reads the layout: otherwise xdotool maps each for the moment of
  // its press, which the window may read after the mapping is gone again.
  static void map_typed_keysyms() {
    Display* x = XOpenDisplay(display()->display().c_str());
    ASSERT_NE(x, nullptr);
    int min = 0, max = 0, per = 0;
    XDisplayKeycodes(x, &min, &max);
    KeySym* map = XGetKeyboardMapping(x, KeyCode(min), max - min + 1, &per);
    std::vector<std::vector<KeySym>> wanted = {{XStringToKeysym("eacute"), XStringToKeysym("Eacute")},
                                               {XStringToKeysym("dead_acute"), XStringToKeysym("dead_acute")}};
    for (int code = max; code >= min && !wanted.empty(); --code) {
      bool free = true;
      for (int i = 0; i < per; ++i) free = free && map[(code - min) * per + i] == NoSymbol;
      if (!free) continue;
      std::vector<KeySym> row(size_t(per), NoSymbol);
      for (size_t i = 0; i < wanted.back().size() && i < row.size(); ++i) row[i] = wanted.back()[i];
      XChangeKeyboardMapping(x, code, per, row.data(), 1);
      wanted.pop_back();
    }
    XFree(map);
    XSync(x, False);
    XCloseDisplay(x);
    ASSERT_TRUE(wanted.empty()) << "no free keycodes";
  }
  static std::unique_ptr<test_support::XvfbProcess>& display() {
    static std::unique_ptr<test_support::XvfbProcess> d;
    return d;
  }
  test_support::TempDir dir{"ostrel-page-input"};
};

// What the driver thread sees: the page's reports and the manager's events, with a wait on
// either that gives up after a generous limit.
struct Driver {
  explicit Driver(WindowHandle h) : handle(std::move(h)), commands(handle.page_commands().subscribe()),
                                    events(handle.manager_events().subscribe()) {}

  // Waits until `done` holds over what arrived so far; a failure names `what`.
  bool wait_until(const std::string& what, const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 90s;
    for (;;) {
      while (auto command = commands.try_recv()) {
        if (const auto* url = command->command.kind.get_if<store::cmd::RequestOpenUrl>()) reports.push_back(url->url);
      }
      while (auto event = events.try_recv()) {
        if (const auto* clicked = std::get_if<manager_event::MenuClicked>(&*event)) clicks.push_back(clicked->menu_id);
        if (std::holds_alternative<manager_event::StaleSnapshot>(*event)) ++snapshots;
      }
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) {
        failures.push_back("gave up waiting for " + what);
        return false;
      }
      std::this_thread::sleep_for(10ms);  // a poll of the two channels, not an ordering of events
    }
  }
  bool reported(const std::string& text) const {
    return std::find(reports.begin(), reports.end(), text) != reports.end();
  }
  void send_to_page(std::string json_text) {
    auto message = json::parse(json_text);
    ASSERT_TRUE(message.has_value());
    window_handle_send(handle, window_request_packet_new(request::SendIpc{std::nullopt, std::move(*message)}));
  }
  // The page's window size as the page sees it, asked for until it is `expected`.
  bool page_size_becomes(const std::string& expected) {
    std::size_t asked = 0;
    return wait_until("the page's size " + expected, [&] {
      if (reported("size:" + expected)) return true;
      // A new question once the last one is answered.
      std::size_t answers = 0;
      for (const auto& r : reports) answers += r.starts_with("size:") ? 1 : 0;
      if (answers >= asked) {
        reports.erase(std::remove_if(reports.begin(), reports.end(), [](const auto& r) { return r.starts_with("size:"); }),
                      reports.end());
        asked = 1;
        send_to_page(R"({"kind":"size"})");
      }
      return false;
    });
  }
  // The X window of the toplevel titled `title`, looked up on the loop's thread.
  unsigned long xid_of(const std::string& title) {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<unsigned long> found;
    window_handle_send(handle, window_request_packet_new(request::RunOnMain{[&] {
      unsigned long xid = 0;
      GList* list = gtk_window_list_toplevels();
      for (GList* i = list; i; i = i->next) {
        GtkWindow* w = GTK_WINDOW(i->data);
        if (g_strcmp0(gtk_window_get_title(w), title.c_str()) == 0 && gtk_widget_get_realized(GTK_WIDGET(w))) {
          xid = gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(w)));
        }
      }
      g_list_free(list);
      std::lock_guard lock(mutex);
      found = xid;
      done.notify_all();
    }}));
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return found.has_value(); });
    return *found;
  }
  std::optional<WindowId> create(const std::filesystem::path& bundle, const std::string& title) {
    WindowOptions options;
    options.title = title;
    options.size = LogicalSize{400, 300};
    options.position = WindowPosition{position::Explicit{0, 0, nullptr}};
    options.content = content::App{bundle};
    async::Oneshot<std::expected<WindowId, WindowError>> created;
    window_handle_send(handle, window_request_packet_new(request::CreateWindow{options, std::move(created.sender)}));
    auto id = created.receiver.blocking_recv();
    if (!id || !*id) return std::nullopt;
    return **id;
  }

  WindowHandle handle;
  async::BroadcastReceiver<PageCommand> commands;
  async::BroadcastReceiver<WindowManagerEvent> events;
  std::vector<std::string> reports, clicks, failures;
  int snapshots = 0;
};

int run_command(const std::string& command) { return std::system(command.c_str()); }

// The resident memory of this process (the main process, which runs GTK), in bytes.
uint64_t resident_bytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Typed text reaches the page's field (a capital, a digit and a letter outside ASCII among it,
// then a letter composed from a dead key), and its keydown listener sees each key; the window's
// accelerator (Ctrl+Z of the menu) still reaches the menu, once, while the field has the focus.
TEST_F(PageInputTest, TypedTextReachesThePageAndAcceleratorsTheMenu) {
  std::ofstream(dir / "index.html") << kTypingPage;
  auto parts = create_gtk_window_manager(app::MainUITarget::Bundled, "0.1.0-test", {.exit_on_signals = false});
  ASSERT_TRUE(parts.has_value() && parts->has_value());
  WindowManagerParts manager = std::move(**parts);
  Driver driver(manager.handle);
  std::string typed_report;
  std::thread thread([&] {
    window_menu::Item undo{"undo", "Undo", true, true, false, WindowMenuAccelerator{"KeyZ", false, false, false, {}, true}};
    window_handle_send(driver.handle, window_request_packet_new(request::UpdateAppMenu{
                                          {WindowMenuItem{window_menu::Submenu{"Edit", true, true, false, {WindowMenuItem{undo}}}}}}));
    if (!driver.create(dir.path(), "typing test") || !driver.wait_until("the page", [&] { return driver.reported("ready"); })) {
      driver.failures.push_back("no page");
    } else {
      const unsigned long xid = driver.xid_of("typing test");
      run_command("xdotool windowfocus --sync " + std::to_string(xid));
      run_command("xdotool type 'Ab3\xC3\xA9'");
      driver.wait_until("the typed word in the field", [&] {
        for (const auto& r : driver.reports) {
          if (r.find("\"value\":\"Ab3\xC3\xA9\"") != std::string::npos) {
            typed_report = r;
            return true;
          }
        }
        return false;
      });
      // A dead key and the letter after it compose in the page's own input method.
      run_command("xdotool key dead_acute e");
      driver.wait_until("the composed letter", [&] {
        return std::any_of(driver.reports.begin(), driver.reports.end(), [](const auto& r) {
          return r.find("\"value\":\"Ab3\xC3\xA9\xC3\xA9\"") != std::string::npos;
        });
      });
      run_command("xdotool key ctrl+z");
      driver.wait_until("the menu's undo", [&] { return !driver.clicks.empty(); });
      // One more letter: its change comes after everything the accelerator's keys caused.
      run_command("xdotool type x");
      driver.wait_until("the next letter", [&] {
        return std::any_of(driver.reports.begin(), driver.reports.end(),
                           [](const auto& r) { return r.find("\"value\":\"Ab3\xC3\xA9\xC3\xA9x\"") != std::string::npos; });
      });
    }
    window_handle_send(driver.handle, window_request_packet_new(request::Exit{0}));
  });
  EXPECT_EQ(window_manager_run(std::move(manager.manager)), 0);
  thread.join();
  std::string seen;
  for (const auto& r : driver.reports) seen += r + "\n";
  EXPECT_TRUE(driver.failures.empty()) << driver.failures.front() << "; the page reported:\n" << seen;
  // Each typed key reached the page's keydown listener.
  for (const char* key : {"\"A\"", "\"b\"", "\"3\"", "\"\xC3\xA9\""}) {
    EXPECT_NE(typed_report.find(key), std::string::npos) << key << " in " << typed_report;
  }
  // The accelerator ran its item once (the page's own shortcut path did not run it again).
  EXPECT_EQ(driver.clicks, (std::vector<std::string>{"undo"}));
}

// Sizes and positions a page may ask for, up to 2^31-1: the window is held to the monitor's work
// area (1024x768 here), a refused value is logged, and the process goes on with its memory where
// it was.
TEST_F(PageInputTest, WindowRequestsAreHeldToWhatTheScreenCanShow) {
  std::ofstream(dir / "index.html") << kTypingPage;
  auto parts = create_gtk_window_manager(app::MainUITarget::Bundled, "0.1.0-test", {.exit_on_signals = false});
  ASSERT_TRUE(parts.has_value() && parts->has_value());
  WindowManagerParts manager = std::move(**parts);
  Driver driver(manager.handle);
  struct Row {
    const char* type;  // the page's request, or "position" for the back end's explicit position
    int64_t width, height;
    const char* size_after;  // the page's size after it, when it changes
  };
  const Row rows[] = {
      {"set-size", 32767, 32767, "1024x768"},
      {"set-size", 100000, 100000, "1024x768"},
      {"set-size", 2147483647, 2147483647, "1024x768"},
      {"set-size", 100000, 200, "1024x200"},
      {"set-min-size", 100000, 100000, "1024x768"},
      {"set-min-size", 2147483647, 2147483647, "1024x768"},
      {"set-min-size", 32767, 10, "1024x300"},
      {"set-size", 0, 0, nullptr},
      {"set-size", -1, -100000, nullptr},
      {"set-min-size", -5, -2147483647, nullptr},
      {"set-min-size", 0, 0, nullptr},
      {"position", 0, 0, nullptr},
      {"position", -100000, -5, nullptr},
      {"position", 32767, 32767, nullptr},
      {"position", 100000, 100000, nullptr},
      {"position", 2147483647, 2147483647, nullptr},
  };
  uint64_t before = 0, peak = 0;
  std::thread thread([&] {
    auto id = driver.create(dir.path(), "size test");
    if (!id || !driver.wait_until("the page", [&] { return driver.reported("ready"); }) ||
        !driver.page_size_becomes("400x300")) {
      driver.failures.push_back("no page");
    } else {
      before = resident_bytes();
      for (const auto& row : rows) {
        const std::string label = std::string(row.type) + " " + std::to_string(row.width) + "x" + std::to_string(row.height);
        if (std::string_view(row.type) == "position") {
          window_handle_send(driver.handle, window_request_packet_new(request::SetPosition{
                                                WindowPosition{position::Explicit{double(row.width), double(row.height), nullptr}}, *id}));
        } else {
          const int seen = driver.snapshots;
          driver.send_to_page(std::string(R"({"kind":"request","type":")") + row.type + R"(","width":)" +
                              std::to_string(row.width) + R"(,"height":)" + std::to_string(row.height) + "}");
          if (!driver.wait_until(label + " handled", [&] { return driver.snapshots > seen; })) break;
        }
        if (row.size_after && !driver.page_size_becomes(row.size_after)) {
          driver.failures.push_back(label + " did not leave the page at " + row.size_after);
          break;
        }
        peak = std::max(peak, resident_bytes());
        // Back to a small window for the next row.
        const int seen = driver.snapshots;
        driver.send_to_page(R"({"kind":"request","type":"set-min-size","width":10,"height":10})");
        driver.send_to_page(R"({"kind":"request","type":"set-size","width":400,"height":300})");
        if (!driver.wait_until("the reset after " + label, [&] { return driver.snapshots >= seen + 2; }) ||
            !driver.page_size_becomes("400x300")) {
          driver.failures.push_back("the window did not come back after " + label);
          break;
        }
        peak = std::max(peak, resident_bytes());
      }
    }
    window_handle_send(driver.handle, window_request_packet_new(request::Exit{0}));
  });
  log::Capture logs;
  EXPECT_EQ(window_manager_run(std::move(manager.manager)), 0);
  thread.join();
  EXPECT_TRUE(driver.failures.empty()) << driver.failures.front();
  // AddressSanitizer keeps freed memory in quarantine and adds its shadow, so its allowance is
  // wider; a size passed on unchecked costs gigabytes either way.
#if defined(__SANITIZE_ADDRESS__)
  constexpr unsigned long long kAllowance = 200ull * 1024 * 1024;
#else
  constexpr unsigned long long kAllowance = 50ull * 1024 * 1024;
#endif
  EXPECT_LT(peak, before + kAllowance) << "before " << before << ", peak " << peak;
  EXPECT_TRUE(logs.contains(log::Level::Warn, "the set size request 100000x100000 is held to 1024x768"));
  EXPECT_TRUE(logs.contains(log::Level::Warn, "the set min size request 2147483647x2147483647 is held to 1024x768"));
}

// A page that points an open project's medium at a file of the user ("/etc/passwd", a link to
// it, a folder) through "media.location.update" and then reads the medium through the media
// route: the command is refused, the store keeps the medium's own file, and the route serves
// that file and nothing else. The back end is the real command actor over a real store.
TEST_F(PageInputTest, APageCannotPointAMediumAtAnotherFile) {
  const auto take = dir / "medias" / "take.mp4";
  std::filesystem::create_directories(take.parent_path());
  ASSERT_EQ(std::system(("ffmpeg -v error -y -f lavfi -i testsrc=size=64x48:rate=10 -t 0.5 -c:v libx264 "
                         "-pix_fmt yuv420p '" + take.string() + "'").c_str()), 0);
  std::filesystem::create_symlink("/etc/passwd", dir / "medias" / "passwd.mp4");
  const std::vector<std::string> attacks = {"/etc/passwd", (dir / "medias" / "passwd.mp4").string(),
                                            (dir / "medias").string()};
  // The page sends each attack as the bridge carries a command, then reads the medium when told.
  std::string sends;
  for (const auto& location : attacks) {
    store::GenericCommand command;
    command.kind = store::CommandKind(store::cmd::MediaLocationUpdate{location, std::nullopt});
    command.scope = store::Scope(store::MediaScope{"p", "m"});
    sends += "window.ostrel.ipc.send(" + json::print(json::to_tree(command)) + ");\n";
  }
  std::ofstream(dir / "index.html")
      << "<!doctype html><html><body><script>\n"
         "const report = (t) => window.ostrel.ipc.send({ kind: { kind: \"request.open_url\", url: t } });\n"
         "window.ostrel.ipc.addMessageListener(async (m) => {\n"
         "  if (m.kind === \"attack\") {\n" + sends + "  }\n"
         "  if (m.kind === \"read\") {\n"
         "    try {\n"
         "      const r = await fetch(\"zudidavodoraru://resource/media/p/m\");\n"
         "      const bytes = new Uint8Array(await r.arrayBuffer());\n"
         "      report(\"read:\" + r.status + \":\" + bytes.length + \":\" + String.fromCharCode(...bytes.slice(0, 4)));\n"
         "    } catch (e) { report(\"read:failed:\" + e); }\n"
         "  }\n"
         "});\n"
         "report(\"ready\");\n"
         "</script></body></html>";

  auto parts = create_gtk_window_manager(app::MainUITarget::Bundled, "0.1.0-test", {.exit_on_signals = false});
  ASSERT_TRUE(parts.has_value() && parts->has_value());
  WindowManagerParts manager = std::move(**parts);
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto store = store::store_manager_new();
  {
    store::Media m;
    m.id = "m";
    m.location = take.string();
    m.tracks = {store::MediaTrack::Video};
    auto write = [](store::StoreManagerHandle s, store::Media medium) -> asio::awaitable<void> {
      auto held = co_await s->store->write();
      held->root.projects["p"].id = "p";
      held->root.projects["p"].medias["m"] = std::move(medium);
    };
    asio::co_spawn(io, write(store, m), asio::detached);
    io.restart();
    while (io.poll() > 0) {
    }
  }
  ASSERT_TRUE(manager.resources.manager.register_handler_blocking(
      std::make_shared<app::actors::media::MediaRouteHandler>(store::store_view_new(store), std::nullopt)));
  async::CancellationToken stop;
  auto actor = testing::start_page_back_end(io, store, manager.handle, stop);
  std::thread back_end([&] { io.run(); });

  log::Capture logs;
  Driver driver(manager.handle);
  std::thread thread([&] {
    if (!driver.create(dir.path(), "media test") || !driver.wait_until("the page", [&] { return driver.reported("ready"); })) {
      driver.failures.push_back("no page");
    } else {
      driver.send_to_page(R"({"kind":"attack"})");
      // Every attack has had its outcome: refused, or (were it taken) the store changed.
      driver.wait_until("the outcome of every attack", [&] {
        return logs.count(log::Level::Error, "Refused the media location") >= attacks.size() ||
               logs.count(log::Level::Info, "Media location set to") > 0;
      });
      driver.send_to_page(R"({"kind":"read"})");
      driver.wait_until("the page's read", [&] {
        return std::any_of(driver.reports.begin(), driver.reports.end(), [](const auto& r) { return r.starts_with("read:"); });
      });
    }
    stop.cancel();
    window_handle_send(driver.handle, window_request_packet_new(request::Exit{0}));
  });
  EXPECT_EQ(window_manager_run(std::move(manager.manager)), 0);
  thread.join();
  actor.shutdown.request_stop();
  work.reset();
  io.stop();
  back_end.join();
  EXPECT_TRUE(driver.failures.empty()) << driver.failures.front();
  for (const auto& location : attacks) {
    EXPECT_TRUE(logs.contains(log::Level::Error, "Refused the media location " + location + ":")) << location;
  }
  // The medium's own file, whole: an MP4 (its first box's size, then "ftyp" would follow).
  const auto size = std::filesystem::file_size(take);
  std::string read;
  for (const auto& r : driver.reports) {
    if (r.starts_with("read:")) read = r;
  }
  EXPECT_TRUE(read.starts_with("read:200:" + std::to_string(size) + ":")) << read;
}
}  // namespace
}  // namespace ostrel::window::page_input
