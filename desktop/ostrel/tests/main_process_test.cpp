// The real executable in a sandboxed HOME and XDG folders: a main instance, a second instance
// that hands its project over, and the end by SIGTERM. Every wait reads the processes' output
// through pipes; nothing sleeps.
#include <gtest/gtest.h>
#include <signal.h>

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
            {"NO_COLOR", "1"}};
  }
};

// Reads standard output lines until one contains `text`; false when the output ends first (the
// program writes no empty line).
bool read_until(Child& child, std::string_view text, std::string* seen) {
  for (;;) {
    std::string line = child.read_line();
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

  ASSERT_EQ(::kill(main.pid(), SIGTERM), 0);
  auto ended = main.wait();
  EXPECT_EQ(ended.status, 0) << ended.err;
  EXPECT_NE(ended.out.find("Exiting the main process"), std::string::npos) << ended.out;

  // The runtime folder holds the IPC folder (its socket removed) and the one log session of the
  // main instance: the second instance opened none.
  EXPECT_EQ(entries(box.runtime_folder()), (std::vector<std::string>{"ipc", "logs"}));
  EXPECT_TRUE(entries(box.runtime_folder() / "ipc").empty());
  ASSERT_EQ(entries(box.runtime_folder() / "logs").size(), 1u);
  const std::string logs = read_logs(box.runtime_folder() / "logs");
  EXPECT_NE(logs.find("Using execution scope: prod"), std::string::npos);
  // The message reached the running instance, which has no external command actor yet.
  EXPECT_NE(logs.find("Failed to send IPC message from external client: channel closed"), std::string::npos);
}

TEST(MainProcess, ExitStatusesOfRefusedStarts) {
  struct Row {
    std::vector<std::string> args;
    int status;
    std::string_view err_contains;
  };
  const Row rows[] = {
      {{"--ui", "Dev"}, 2, "Invalid ui target"},
      {{"main", "a", "b"}, 2, "b"},
      // Nothing listens on the address: the set-up of the service process fails.
      {{"service", "--service", "capture", "--ipc", "N:::x:::1"}, 101, "Unable to initialize IPC client: Failed to connect to IPC: "},
      {{"service", "--service", "task_worker", "--ipc", "not an address"}, 101, "Failed to create IPC port"},
  };
  for (const auto& row : rows) {
    Sandbox box;
    auto args = row.args;
    args.insert(args.begin(), kExe);
    auto o = log::testing::run(args, box.env());
    EXPECT_EQ(o.status, row.status) << o.err;
    EXPECT_NE(o.err.find(row.err_contains), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace ostrel::app
