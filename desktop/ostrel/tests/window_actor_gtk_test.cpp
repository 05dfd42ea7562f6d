// The window actor with the real GTK window manager under a private Xvfb: the main window's page
// (a small test bundle) gets the store's state and answers with a command built from it; the
// close of the main window's frame (WM_DELETE_WINDOW, as a window manager sends it) becomes
// "request.exit"; the recorder window opened by the "request.recorder.open" handler has the size
// and place of its layout while the main window is hidden; the actor's exit ends the event loop
// with status 0. Then the executable's main role on the same display: its main window's close
// ends the process with status 0. Every wait wakes on an event (a command, a change of the
// top-level windows, the process's end); a generous limit only stops a broken test.
#include <gtest/gtest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/io_context.hpp>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

#include "ostrel/async/clock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/gen/commands.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "process/main/runtime/actors/command/handlers/recorder_open.hpp"
#include "process/main/runtime/actors/window/window_actor.hpp"
#include "window/window_manager.hpp"

// Last: Xlib defines macros (Bool, Status, None) the headers above would trip over.
#include <X11/Xatom.h>
#include "ostrel/test_support/x_windows.hpp"

extern "C" const char* __lsan_default_suppressions();

namespace ostrel::app::actors::window {
namespace {

namespace w = ::ostrel::window;
namespace cmd = store::cmd;
namespace cs = ::ostrel::capture_support;
using namespace std::chrono_literals;

constexpr int kScreenWidth = 1600, kScreenHeight = 1000;

// The page, once it listens, reports its state stale (a snapshot sent before it loaded is not
// seen by it), and answers the store's snapshot with a font size one above the store's.
constexpr std::string_view kIndexHtml = R"html(<!doctype html><html><body><script>
  window.ostrel.ipc.addMessageListener((m) => {
    if (m.kind !== "StoreSnapshot") return;
    const size = m.snapshot.root.teleprompter.font_size;
    window.ostrel.ipc.send({ kind: { kind: "teleprompter.font_size.update", font_size: size + 1 } });
  });
  window.ostrel.control.send({ type: "stale-snapshot" });
</script></body></html>)html";

using test_support::top_levels;
using test_support::XWindow;

// The window of that size, a shown one first (a hidden one of an earlier test may remain).
std::optional<XWindow> window_sized(Display* x, int width, int height) {
  std::optional<XWindow> out;
  for (const auto& win : top_levels(x))
    if (win.width == width && win.height == height && (!out || (win.viewable && !out->viewable))) out = win;
  return out;
}

using test_support::send_delete_window;

class WindowActorGtkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    display() =
        test_support::start_gtk_display(std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24");
    ASSERT_TRUE(display());
  }
  static std::unique_ptr<test_support::XvfbProcess>& display() {
    static std::unique_ptr<test_support::XvfbProcess> d;
    return d;
  }
  test_support::TempDir dir{"ostrel-window-actor"};
};

// A project recording a display and a microphone: its recorder is the narrow bar with the
// microphone's level.
void add_recording_project(store::Root& root) {
  store::Project project;
  project.id = "p";
  for (auto [id, kind] : {std::pair{"scr", cs::SourceKind(cs::SourceKind::Screen{})},
                          std::pair{"mic", cs::SourceKind(cs::SourceKind::Microphone{})}}) {
    store::ProjectSource source;
    source.id = id;
    source.kind = kind;
    source.enabled = true;
    project.sources.emplace(id, std::move(source));
  }
  store::Scene scene;
  scene.id = "s";
  project.scenes.emplace("s", std::move(scene));
  root.projects.emplace("p", std::move(project));
}

// The top-level windows are children of the root (no window manager runs): watching the root's
// substructure sees every map, unmap, move and resize of them.
void watch_top_levels(Display* x) {
  XSelectInput(x, DefaultRootWindow(x), SubstructureNotifyMask);
  XSync(x, False);
}

// Drops the events Xlib has queued; the state is read again from the server afterwards.
void drop_x_events(Display* x) {
  while (XPending(x) > 0) {
    XEvent e;
    XNextEvent(x, &e);
  }
}

struct Outcome {
  std::vector<std::string> failures;
  std::optional<WindowId> main;
  std::optional<uint32_t> answer_window;
  bool exit_requested = false;
  bool main_kept = false;
  std::optional<XWindow> recorder;
  bool main_hidden = false;
  std::vector<std::string> commands;
};

asio::awaitable<void> scenario(WindowActorHandle handle, async::Receiver<store::GenericCommand>& commands,
                               runtime::CommandSender sender, store::StoreManagerHandle store, std::string x_display,
                               Outcome* out) {
  Display* x = XOpenDisplay(x_display.c_str());
  if (!x) {
    out->failures.push_back("no connection to the X server");
    co_return;
  }
  watch_top_levels(x);
  const auto executor = co_await asio::this_coro::executor;
  // Readable when the X server has sent this connection something (an event of the watched
  // windows, or a reply already taken by Xlib, after which the state is simply read again).
  asio::posix::stream_descriptor x_readable(executor, ::dup(ConnectionNumber(x)));
  asio::steady_timer guard(executor);
  const auto note = [&](const store::GenericCommand& c) {
    out->commands.emplace_back(store::command_kind_name(c.kind.id()));
    if (const auto* font = c.kind.get_if<cmd::TeleprompterFontSizeUpdate>(); font && font->font_size == 38) {
      out->answer_window = c.source_window.value_or(0);
    }
    if (c.kind.is<cmd::RequestExit>()) out->exit_requested = true;
  };
  // Asks `done` again after every command that arrives and every change of the top-level
  // windows, until it holds; the 60 s are a failure guard only.
  const auto wait_until = [&](std::string what, std::function<bool()> done) -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    const auto limit = std::chrono::steady_clock::now() + 60s;
    for (;;) {
      while (auto c = commands.try_recv()) note(*c);
      drop_x_events(x);
      if (done()) co_return true;
      if (XPending(x) > 0) continue;  // events that came with the replies `done` read
      if (std::chrono::steady_clock::now() > limit) {
        out->failures.push_back("gave up waiting for " + what);
        co_return false;
      }
      guard.expires_at(limit);
      auto woke = co_await (commands.recv() ||
                            x_readable.async_wait(asio::posix::stream_descriptor::wait_read, asio::use_awaitable) ||
                            guard.async_wait(asio::use_awaitable));
      if (woke.index() == 0) {
        if (auto& c = std::get<0>(woke)) note(*c);
      } else if (woke.index() == 1) {
        XEventsQueued(x, QueuedAfterReading);  // takes what the server sent into Xlib's queue
      }
    }
  };

  auto id = co_await window_actor_create_main_window(handle);
  if (!id) {
    out->failures.push_back("no main window: " + id.error().message);
  } else {
    out->main = *id;
    co_await wait_until("the page's answer to the snapshot", [&] { return out->answer_window.has_value(); });
    std::optional<XWindow> main;
    co_await wait_until("the main window on the screen", [&] {
      main = window_sized(x, 1200, 800);
      return main && main->viewable;
    });
    if (main) {
      send_delete_window(x, main->id);
      co_await wait_until("request.exit", [&] { return out->exit_requested; });
      auto still = window_sized(x, 1200, 800);
      out->main_kept = still && still->viewable;
    }

    // The recorder, as the "request.recorder.open" handler opens it. The handler then waits for
    // the target to reach the store, on a clock that never moves: it goes no further here.
    async::VirtualClock still_clock;
    auto executor = co_await asio::this_coro::executor;
    async::spawn_detached(executor, command::handlers::handle_recorder_open(
                                        store::RecorderTarget{"p", "s", {"scr", "mic"}}, false,
                                        store::store_view_new(store), handle, recording::RecordingActorHandle{},
                                        still_clock, sender));
    co_await wait_until("the recorder at its place", [&] {
      out->recorder = window_sized(x, 250, 82);
      auto main_now = window_sized(x, 1200, 800);
      out->main_hidden = main_now && !main_now->viewable;
      return out->recorder && out->recorder->viewable && out->recorder->y == 40 && out->main_hidden;
    });
  }
  XCloseDisplay(x);
  WindowActorRequest exit{request::Exit{}};
  (void)co_await handle.requests.send(std::move(exit));
}

TEST_F(WindowActorGtkTest, TheMainWindowShowsTheStoreItsCloseAsksToExitAndTheRecorderHasItsPlace) {
  std::ofstream(dir / "index.html") << kIndexHtml;
  auto parts = w::create_gtk_window_manager(MainUITarget::Bundled, "0.1.0-test", {.exit_on_signals = false});
  ASSERT_TRUE(parts.has_value()) << "no display";
  ASSERT_TRUE(parts->has_value()) << parts->error().message;
  w::WindowManagerParts manager = std::move(**parts);

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  auto store = store::store_manager_new();
  {
    auto guard = store->store->blocking_write();
    guard->root.teleprompter.font_size = 37;
    add_recording_project(guard->root);
  }
  async::Channel<store::GenericCommand> commands(256);
  const std::filesystem::path bundle = dir.path();
  auto handle = spawn_window_actor(WindowActorStart{
      io.get_executor(), manager.handle, commands.sender, store, MainUITarget::Bundled, [](const ActorError&) {},
      [bundle] { return std::expected<UiLocation, std::string>(ui_location::Path{bundle}); }});
  Outcome outcome;
  async::spawn_detached(io, scenario(handle, commands.receiver, commands.sender, store, display()->display(), &outcome));
  std::thread back_end([&] { io.run(); });

  log::Capture logs;
  const int status = w::window_manager_run(std::move(manager.manager));
  handle.shutdown.request_stop();
  work.reset();
  io.stop();
  back_end.join();

  EXPECT_EQ(status, 0);
  for (const auto& failure : outcome.failures) ADD_FAILURE() << failure;
  EXPECT_EQ(outcome.main, std::optional<WindowId>(1));
  // The page's answer came back stamped with its window.
  EXPECT_EQ(outcome.answer_window, std::optional<uint32_t>(1));
  EXPECT_TRUE(outcome.exit_requested);
  EXPECT_TRUE(outcome.main_kept);
  ASSERT_TRUE(outcome.recorder.has_value());
  // Anchored at the top-right corner, 40 pixels from the edges.
  EXPECT_EQ(outcome.recorder->x, kScreenWidth - 40 - 250);
  EXPECT_EQ(outcome.recorder->y, 40);
  EXPECT_TRUE(outcome.main_hidden);
  const auto has = [&](std::string_view kind) {
    return std::find(outcome.commands.begin(), outcome.commands.end(), kind) != outcome.commands.end();
  };
  EXPECT_TRUE(has("recorder.active_target.update"));
  EXPECT_TRUE(has("windows.recorder_window.update"));
}

// ---- the executable -----------------------------------------------------------------------------

struct Process {
  pid_t pid = -1;
  std::optional<int> status;

  // Polls for the end; nullopt while it runs.
  std::optional<int> poll() {
    if (status) return status;
    int st = 0;
    if (::waitpid(pid, &st, WNOHANG) == pid) status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return status;
  }
  ~Process() {
    if (pid > 0 && !poll()) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the executable with its output in `output` and the variables of `env` set (an empty
// value unsets one).
std::unique_ptr<Process> start_process(const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& env, const std::string& output) {
  std::map<std::string, std::string> all;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string_view::npos) all.emplace(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  for (const auto& [k, v] : env) {
    if (v.empty()) all.erase(k);
    else all[k] = v;
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : all) envs.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args_copy = args;
  for (auto& a : args_copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  auto process = std::make_unique<Process>();
  const int rc = posix_spawn(&process->pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return nullptr;
  return process;
}

TEST_F(WindowActorGtkTest, TheMainRoleEndsWhenItsMainWindowIsClosed) {
  const std::filesystem::path root = dir.path();
  std::filesystem::create_directories(root / "run");
  std::filesystem::permissions(root / "run", std::filesystem::perms::owner_all);
  const std::string output = (root / "main.out").string();
  // The executable carries no leak suppressions of its own: it gets this binary's, for the
  // one-off allocations of GTK, fontconfig and the JavaScript engine kept until exit.
  const std::filesystem::path suppressions = root / "leak-suppressions.txt";
  std::ofstream(suppressions) << __lsan_default_suppressions();
  auto main = start_process({OSTREL_EXECUTABLE, "main"},
                            {{"HOME", root.string()},
                             {"XDG_DATA_HOME", (root / "data").string()},
                             {"XDG_CONFIG_HOME", (root / "config").string()},
                             {"XDG_RUNTIME_DIR", (root / "run").string()},
                             {"OSTREL_LOG_SESSION_ID", ""},
                             {"OSTREL_EXECUTION_SCOPE", ""},
                             {"WAYLAND_DISPLAY", ""},
                             {"NO_COLOR", "1"},
                             {"LSAN_OPTIONS", "suppressions=" + suppressions.string()}},
                            output);
  ASSERT_NE(main, nullptr);
  const auto read_output = [&] {
    std::ifstream in(output);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  Display* x = XOpenDisplay(display()->display().c_str());
  ASSERT_NE(x, nullptr);
  watch_top_levels(x);
  // Readable once the child has ended.
  const int ended = int(::syscall(SYS_pidfd_open, main->pid, 0));
  ASSERT_GE(ended, 0);
  // Waits for a change of the top-level windows or the child's end; 120 s are a failure guard.
  const auto wait_change = [&] {
    if (XPending(x) > 0) return true;
    pollfd fds[] = {{ConnectionNumber(x), POLLIN, 0}, {ended, POLLIN, 0}};
    return ::poll(fds, 2, 120'000) > 0;
  };
  std::optional<XWindow> window = window_sized(x, 1200, 800);
  while (!(window && window->viewable) && !main->poll() && wait_change()) {
    drop_x_events(x);
    window = window_sized(x, 1200, 800);
  }
  ASSERT_TRUE(window && window->viewable) << read_output();
  send_delete_window(x, window->id);
  XCloseDisplay(x);
  pollfd end{ended, POLLIN, 0};
  (void)::poll(&end, 1, 120'000);  // failure guard only
  ::close(ended);
  ASSERT_TRUE(main->poll().has_value()) << "still running\n" << read_output();
  EXPECT_EQ(*main->poll(), 0) << read_output();
  const std::string out = read_output();
  EXPECT_NE(out.find("Exit requested with status 0"), std::string::npos) << out;
}

}  // namespace
}  // namespace ostrel::app::actors::window
