// The real executable in a sandboxed HOME and XDG folders: a main instance, a second instance
// that hands its project over, and the end by SIGTERM, which saves what is unsaved. Every wait reads the processes' output
// through pipes; nothing sleeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <fstream>

#include "child.hpp"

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
            // Under AddressSanitizer the leak report of the actors still suspended at exit would
            // fill the pipe the test reads only at the end, and change the exit status.
            {"ASAN_OPTIONS", "detect_leaks=0"}};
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
