// The real executable in a sandboxed HOME and XDG folders: a main instance, a second instance
// that hands its project over, and the end by SIGTERM, which saves what is unsaved. Every wait reads the processes' output
// through pipes; nothing sleeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <fstream>
#include <set>
#include <sstream>

#include "child.hpp"
#include "ostrel/test_support/xvfb.hpp"
#include "pulse_server.hpp"

extern "C" const char* __lsan_default_suppressions();

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using log::testing::Child;
using log::testing::TempDir;

const std::string kExe = OSTREL_EXECUTABLE;

struct Sandbox {
  TempDir root;
  fs::path runtime_folder() const { return root.path() / "data" / "ostrel"; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", root.path().string()},
            {"XDG_DATA_HOME", (root.path() / "data").string()},
            {"XDG_CONFIG_HOME", (root.path() / "config").string()},
            {"XDG_RUNTIME_DIR", (root.path() / "run").string()},
            {"OSTREL_LOG_SESSION_ID", std::nullopt},
            {"OSTREL_EXECUTION_SCOPE", std::nullopt},
            {"TZ", "Europe/Brussels"},
            {"NO_COLOR", "1"},
            // The main instance runs headless here, with or without a display around the tests.
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            // The executable carries no leak suppressions of its own: it gets those of the GTK
            // test binaries for the one-off allocations of fontconfig, GLib and the JavaScript
            // engine kept until exit. Its leaks of anything else end it with another status.
            {"LSAN_OPTIONS", "suppressions=" + leak_suppressions().string()}};
  }
  fs::path leak_suppressions() const {
    const fs::path path = root.path() / "leak-suppressions.txt";
    if (!fs::exists(path)) std::ofstream(path) << __lsan_default_suppressions();
    return path;
  }
};

// Reads standard output (or, with `errors`, standard error) lines until one contains `text`;
// false when the output ends first (the program writes no empty line).
bool read_until(Child& child, std::string_view text, std::string* seen, bool errors = false) {
  for (;;) {
    std::string line = errors ? child.read_error_line() : child.read_line();
    if (line.empty()) return false;
    *seen += line + "\n";
    if (line.find(text) != std::string::npos) return true;
  }
}

std::vector<std::string> entries(const fs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

std::string read_logs(const fs::path& logs) {
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(logs))
    if (e.path().extension() == ".log") all += log::testing::read_file(e.path());
  return all;
}

TEST(MainProcess, ASecondInstanceHandsOverAndSigtermEndsTheFirst) {
  Sandbox box;
  fs::create_directories(box.root.path() / "run");
  fs::permissions(box.root.path() / "run", fs::perms::owner_all);
  Child main({kExe, "main"}, box.env());
  std::string seen;
  ASSERT_TRUE(read_until(main, "Service IPC listener started on: prod-ostrel_main.sock", &seen)) << seen;

  auto second = log::testing::run({kExe, "/home/me/Videos/My project"}, box.env());
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("Injecting 'main' subcommand"), std::string::npos);
  EXPECT_NE(second.out.find("Requesting open project: /home/me/Videos/My project"), std::string::npos) << second.out;
  // The second instance has handed its message over; the main instance's external command
  // actor reports when it has taken it. Only then is it ended.
  std::string taken;
  ASSERT_TRUE(read_until(main, "Received external request to open project: /home/me/Videos/My project", &taken))
      << taken;

  ASSERT_EQ(::kill(main.pid(), SIGTERM), 0);
  auto ended = main.wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.out.find("Exiting the main process"), std::string::npos) << ended.out;

  // The runtime folder holds the activity and settings databases, the IPC folder (its socket
  // removed), the one log session of the main instance (the second instance opened none) and the
  // main instance's version cache folder.
  EXPECT_EQ(entries(box.runtime_folder()),
            (std::vector<std::string>{"0.21.3___prod", "activity.db", "ipc", "logs", "settings.db"}));
  EXPECT_TRUE(std::filesystem::is_directory(box.runtime_folder() / "0.21.3___prod" / "tasks"));
  EXPECT_TRUE(entries(box.runtime_folder() / "ipc").empty());
  ASSERT_EQ(entries(box.runtime_folder() / "logs").size(), 1u);
  const std::string logs = read_logs(box.runtime_folder() / "logs");
  EXPECT_NE(logs.find("Using execution scope: prod"), std::string::npos);
  // The message reached the running instance's external command actor.
  EXPECT_NE(logs.find("Received external request to open project: /home/me/Videos/My project"), std::string::npos);
}

// Changes the auto-save has not written yet are in the project file after SIGTERM: the end of the
// runtime saves the projects with unsaved changes. The first run makes a new project in an empty
// folder (its preparation changes it once more); the second opens it and selects the record
// tool, its only change.
TEST(MainProcess, SigtermSavesTheUnsavedChangesOfOpenProjects) {
  Sandbox box;
  fs::create_directories(box.root.path() / "run");
  fs::permissions(box.root.path() / "run", fs::perms::owner_all);
  const fs::path bundle = box.root.path() / "Take.otprojbundle";
  fs::create_directories(bundle);
  auto env = box.env();
  // Debug lines: the project actor reports the unsaved change.
  env["OSTREL_EXECUTION_SCOPE"] = "dev";
  const std::vector<std::vector<std::string>> runs = {
      {kExe, "main", "--create-if-not-exist", bundle.string()},
      {kExe, "main", "--tool", "record", bundle.string()},
  };
  for (const auto& args : runs) {
    Child main(args, env);
    std::string seen;
    ASSERT_TRUE(read_until(main, "has unsaved changes", &seen)) << seen;
    if (args.size() == 4) {
      // The preparation of the new project has gone past the wallpaper list to the
      // high-resolution file of its background wallpaper. The build tree ships no assets folder,
      // so no wallpaper is listed and none has a file.
      std::string errors;
      ASSERT_TRUE(read_until(main, "High-res wallpaper path not found for wallpaper id: wallpaper-otwl-wp001-22",
                             &errors, true))
          << errors;
      EXPECT_NE(errors.find("error getting thumbnail path for wallpaper wallpaper-otwl-wp001-22: "), std::string::npos)
          << errors;
    }
    ASSERT_EQ(::kill(main.pid(), SIGTERM), 0);
    auto ended = main.wait();
    EXPECT_EQ(ended.status, 0) << ended.err;
    EXPECT_NE(ended.out.find("The projects with unsaved changes are saved"), std::string::npos) << ended.out;
  }

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((bundle / "project.otproj").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT active_tool FROM projects", -1, &st, nullptr), SQLITE_OK);
  std::string tool;
  if (sqlite3_step(st) == SQLITE_ROW && sqlite3_column_text(st, 0) != nullptr)
    tool = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
  sqlite3_finalize(st);
  sqlite3_close(db);
  EXPECT_EQ(tool, R"({"kind":"Record"})");
}

// Kills the child when the test has not let it go within the guard, so that a start-up that
// hangs ends the reads (end of file) and fails the test instead of hanging it. A failure guard
// only: nothing waits for it to pass.
class Watchdog {
 public:
  // A test that stops early (a failed assertion) kills the child on its way out.
  Watchdog(pid_t pid, std::chrono::minutes guard)
      : pid_(pid), thread_([this, guard] {
          std::unique_lock lock(mutex_);
          if (!changed_.wait_for(lock, guard, [this] { return released_ || abandoned_; }) || abandoned_) {
            ::kill(pid_, SIGKILL);
          }
        }) {}
  ~Watchdog() { finish(false); }
  // The child has been waited for.
  void release() { finish(true); }

 private:
  void finish(bool released) {
    {
      std::lock_guard lock(mutex_);
      if (released_ || abandoned_) return;
      (released ? released_ : abandoned_) = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  pid_t pid_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool released_ = false;
  bool abandoned_ = false;
  std::thread thread_;
};

// Error lines a clean start and end of the main process may still write, each by a part of its
// text: a request for the page bundle of a build that has none; the task worker children that
// end after their idle time; at the end, the menu actor that finds its channel closed, what is
// sent to the window manager once its event loop has ended, and the service children (task
// workers, source detect) that see the main process go, or come too late to find it.
const std::vector<std::string_view> kExpectedErrorLines = {
    "The application's pages are missing: the bundle folder ",
    "[name=task_worker, pid=",
    "[name=source_detect, pid=",
    "[name=audio_output_detect, pid=",
    // The repository has no bundled assets: every wallpaper of the catalogue is left out with a
    // line of its own.
    "error getting thumbnail path for wallpaper ",
    "Menu actor channel closed",
    "Tried to wake up a closed `EventLoop`",
    "Failed to read IPC message: failed to fill whole buffer",
    "Incoming IPC channel closed",
    "Failed to send IPC message: Broken pipe",
    // A task worker (a permission check, the disk statistics) started just before the end logs,
    // at whatever step of its own start it has come to, that the main process went: its socket
    // already removed, its arguments never sent.
    "[task_worker:",
    // Any other service child (the audio output detect child, say) whose start is slow enough to
    // come after the main process has removed its socket: its entry ends there, as it must.
    "Failed to connect to IPC: No such file or directory",
    // A list of sources that the source detect actor has to hand on after the command actor ended.
    "Failed to initialize source detect actor: Failed to send sources update command: channel closed",
    // A permission-check worker still running when the end comes: its end is reported as a crash.
    "Process task worker crashed, affinity [Process ({\"check_permissions\": \"true\"})]",
};

// The steps of the start-up, in their order, as the runtime names them.
const std::vector<std::string_view> kStartUpSteps = {
    "sound effect actor",        "shared pool actor",
    "window actor",              "cache actor",
    "source detect actor",       "local capture actor",
    "source preview actor",      "task actor",
    "dialog actor",              "recovery actor",
    "recording actor",           "settings actor",
    "playback actor",            "player actor",
    "project actor",             "permission actor",
    "disk stats actor",          "activity actor",
    "wizard actor",              "export actor",
    "media actor",               "media resource handler",
    "asset resource handler",    "source thumbnail actor",
    "source thumbnail resource handler", "fonts actor",
    "fonts resource handler",    "log resource handler",
    "menu actor",                "import actor",
    "tour actor",                "module actor",
    "transcription actor",       "deep link actor",
    "external command actor",    "account actor",
    "audio output detect actor", "update actor",
    "wallpaper actor",           "clipboard actor",
    "command actor",
};

// A private X server and PulseAudio server and a sandboxed HOME for a main process that writes
// debug lines (the runtime names each step of its start-up as it begins).
struct DisplayedSandbox {
  std::unique_ptr<test_support::XvfbProcess> display = test_support::start_gtk_display("1280x800x24");
  std::unique_ptr<audio_test::PulseServer> pulse = audio_test::PulseServer::start();
  Sandbox box;
  std::map<std::string, std::optional<std::string>> env;

  DisplayedSandbox() {
    fs::create_directories(box.root.path() / "run");
    fs::permissions(box.root.path() / "run", fs::perms::owner_all);
    env = box.env();
    if (display) env["DISPLAY"] = display->display();
    env["OSTREL_EXECUTION_SCOPE"] = "dev";
  }
  bool ready() const { return display && !display->display().empty() && pulse && pulse->running(); }
};

// The whole main process on a private X server and PulseAudio server, in a sandboxed HOME: every
// step of the start-up runs, none is skipped as not built, and SIGTERM ends it
// with status 0, no error line but the expected ones and no task left running.
TEST(MainProcess, EveryStartUpStepRunsOnADisplayAndSigtermEndsItCleanly) {
  DisplayedSandbox place;
  ASSERT_TRUE(place.ready()) << "Xvfb or PulseAudio could not be started";
  Child main({kExe, "main"}, place.env);
  Watchdog guard(main.pid(), std::chrono::minutes(3));
  std::string seen;
  ASSERT_TRUE(read_until(main, "Every actor is started", &seen)) << seen;
  // The end is asked for once the start-up has come to its wait.
  ASSERT_TRUE(read_until(main, "Page loaded: ", &seen)) << seen;
  ASSERT_EQ(::kill(main.pid(), SIGTERM), 0);
  auto ended = main.wait();
  guard.release();
  const std::string out = seen + ended.out;
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(out.find("Exiting the main process"), std::string::npos) << out;

  size_t at = 0;
  for (size_t i = 0; i < kStartUpSteps.size(); ++i) {
    const std::string line = "Start-up step " + std::to_string(i + 1) + ": " + std::string(kStartUpSteps[i]) + "\n";
    const auto found = out.find(line, at);
    EXPECT_NE(found, std::string::npos) << "missing or out of order: " << line;
    if (found != std::string::npos) at = found;
  }

  // Every start-up step has its actor: none is skipped as not built.
  EXPECT_EQ((out + ended.err).find("is not built yet"), std::string::npos) << out;

  std::istringstream errors(ended.err);
  for (std::string line; std::getline(errors, line);) {
    if (line.find("ERROR") == std::string::npos) continue;
    const bool expected = std::any_of(kExpectedErrorLines.begin(), kExpectedErrorLines.end(),
                                      [&](std::string_view part) { return line.find(part) != std::string::npos; });
    EXPECT_TRUE(expected) << "unexpected error line: " << line;
  }
  EXPECT_EQ(out.find("tasks still running"), std::string::npos) << out;
  EXPECT_EQ(ended.err.find("tasks still running"), std::string::npos) << ended.err;
}

// Ctrl-C in a terminal sends SIGINT to the terminal's foreground process group. The main
// process, started as the leader of a session of its own, gets SIGINT sent to its whole group
// once its service children run: it ends as SIGINT to it alone ends it (status 0), its children
// do not end by the signal, and none of their ends is an error or brings a restart.
TEST(MainProcess, SigintToTheProcessGroupEndsTheMainProcessAsItsOwnSigintDoes) {
  DisplayedSandbox place;
  ASSERT_TRUE(place.ready()) << "Xvfb or PulseAudio could not be started";
  Child main({kExe, "main"}, place.env, true);
  Watchdog guard(main.pid(), std::chrono::minutes(3));
  std::string seen;
  // The source detect child has sent its first list: the service children run.
  ASSERT_TRUE(read_until(main, "Every actor is started", &seen)) << seen;
  ASSERT_TRUE(read_until(main, "Page loaded: ", &seen)) << seen;
  ASSERT_EQ(::getpgid(main.pid()), main.pid());
  ASSERT_EQ(::kill(-main.pid(), SIGINT), 0);
  auto ended = main.wait();
  guard.release();
  const std::string out = seen + ended.out;
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(out.find("Received SIGINT, ending the event loop"), std::string::npos) << out;
  EXPECT_NE(out.find("Exiting the main process"), std::string::npos) << out;
  EXPECT_EQ(out.find("Restarting the "), std::string::npos) << out;
  // The error lines a clean end may write, but none of a service handle's.
  std::istringstream errors(ended.err);
  for (std::string line; std::getline(errors, line);) {
    if (line.find("ERROR") == std::string::npos) continue;
    EXPECT_EQ(line.find("service_handle: "), std::string::npos) << line;
    EXPECT_EQ(line.find("signal: 2"), std::string::npos) << line;
    const bool expected = std::any_of(kExpectedErrorLines.begin(), kExpectedErrorLines.end(), [&](std::string_view part) {
      return !part.starts_with("[name=") && line.find(part) != std::string::npos;
    });
    EXPECT_TRUE(expected) << "unexpected error line: " << line;
  }
}

TEST(MainProcess, ExitStatusesOfRefusedStarts) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string_view err_contains;
    std::optional<std::string> scope = std::nullopt;  // OSTREL_EXECUTION_SCOPE
  };
  const Row rows[] = {
      // A scope that is none of the three words: a fatal error like the others, not an abort.
      {{"main"}, 101, "fatal: Invalid execution scope: Dev", "Dev"},
      {{"service", "--service", "task_worker", "--ipc", "N:::x:::1"}, 101, "fatal: Invalid execution scope: \n", ""},
      {{"--ui", "Dev"}, 2, "Invalid ui target"},
      {{"main", "a", "b"}, 2, "b"},
      // Nothing listens on the address: the set-up of the service process fails.
      {{"service", "--service", "capture", "--ipc", "N:::x:::1"}, 101, "Unable to initialize IPC client: Failed to connect to IPC: "},
      {{"service", "--service", "task_worker", "--ipc", "not an address"}, 101, "Failed to create IPC port"},
      {{"screen-picker", "--mode", "Region"}, 1, "Invalid mode: Region"},
  };
  for (const auto& row : rows) {
    Sandbox box;
    auto args = row.args;
    args.insert(args.begin(), kExe);
    auto env = box.env();
    if (row.scope) env["OSTREL_EXECUTION_SCOPE"] = *row.scope;
    auto o = log::testing::run(args, env);
    EXPECT_EQ(o.status, row.status) << o.err;
    EXPECT_NE(o.err.find(row.err_contains), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace ostrel::app
