// The path actor's folder answers (real folders in a temporary directory, the settings wait on a
// virtual clock) and the launcher's concurrency and failure forms (a recording launcher in place
// of the desktop's programs).
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <stdexcept>

#include "ostrel/async/runtime.hpp"
#include "ostrel/async/testing.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/store/manager.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/launcher/launcher_actor.hpp"
#include "process/main/runtime/actors/path/path_actor.hpp"

namespace ostrel::app::actors {
namespace {

namespace fs = std::filesystem;
namespace st = ::ostrel::store;

// A name counts as taken whether a folder or a file holds it, and the lowest free number wins. A
// name that could lead out of the base folder is refused instead of being altered.
TEST(UniqueProjectPath, TakesTheFirstFreeBundleName) {
  struct Row {
    const char* name;
    std::vector<std::string> present;  // folders, or files when they end in "!"
    const char* project;
    std::string expected;              // the folder name, or the error text
    bool fails = false;
  };
  // Fills all the names the search may try: the plain one and the numbers 2 to 100, which makes 1
  // + 99 = 100 entries.
  std::vector<std::string> all;
  all.push_back("Demo.otprojbundle");
  for (int i = 2; i <= 100; ++i) all.push_back("Demo " + std::to_string(i) + ".otprojbundle");
  const std::vector<Row> rows = {
      {"empty folder", {}, "Demo", "Demo.otprojbundle"},
      {"taken by a folder", {"Demo.otprojbundle"}, "Demo", "Demo 2.otprojbundle"},
      {"taken by a file", {"Demo.otprojbundle!"}, "Demo", "Demo 2.otprojbundle"},
      {"two taken", {"Demo.otprojbundle", "Demo 2.otprojbundle"}, "Demo", "Demo 3.otprojbundle"},
      {"a gap is filled", {"Demo.otprojbundle", "Demo 3.otprojbundle"}, "Demo", "Demo 2.otprojbundle"},
      {"name used unchanged", {}, " My  Demo ", " My  Demo .otprojbundle"},
      {"all hundred taken", all, "Demo", "Failed to generate a unique project path for: Demo", true},
      {"separator", {}, "../Escape", "Invalid project name: ../Escape", true},
      {"dot-dot", {}, "..", "Invalid project name: ..", true},
  };
  for (const auto& row : rows) {
    // A new folder for each row, as the bundles made by one row would count as taken in the next.
    test_support::TempDir dir;
    // The entry is copied because the marker is stripped from it below, while the row itself stays
    // unchanged.
    for (std::string entry : row.present) {
      if (entry.back() == '!') {
        entry.pop_back();
        std::ofstream(dir.path() / entry) << "x";
      } else {
        fs::create_directory(dir.path() / entry);
      }
    }
    asio::io_context io;
    // With true as the last argument the bundle folder is created and not just named, which the
    // checks on success rely on.
    auto result = async::testing::run_to_end(io, path::unique_project_path(dir.path(), row.project, true));
    if (row.fails) {
      ASSERT_FALSE(result) << row.name;
      EXPECT_EQ(result.error().text(), row.expected) << row.name;
      // The search must end at 100 and not carry on to the next number once everything is taken.
      EXPECT_FALSE(fs::exists(dir.path() / "Demo 101.otprojbundle")) << row.name;
    } else {
      ASSERT_TRUE(result) << row.name << ": " << result.error().text();
      EXPECT_EQ(*result, dir.path() / row.expected) << row.name;
      EXPECT_TRUE(fs::is_directory(*result)) << row.name;
    }
  }
}

// Two levels of the base are missing and both get created. The bundle is only named, so the caller
// still has to make it.
TEST(UniqueProjectPath, WithoutCreateMakesOnlyTheMissingBaseFolder) {
  test_support::TempDir dir;
  const fs::path base = dir.path() / "new" / "projects";
  asio::io_context io;
  auto result = async::testing::run_to_end(io, path::unique_project_path(base, "Demo", false));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, base / "Demo.otprojbundle");
  EXPECT_TRUE(fs::is_directory(base));
  EXPECT_FALSE(fs::exists(*result));
}

// Combines a real temporary folder, a store whose settings the test controls and a clock that
// moves only when told, so the five-second limit is tested without waiting.
class ProjectsDirectory : public async::testing::IoTest {
 protected:
  log::Capture capture;
  test_support::TempDir dir;
  st::StoreManagerHandle manager = st::store_manager_new();
  async::VirtualClock clock;

  path::PathActorHandle handle() {
    auto h = path::build_path_actor(st::store_view_new(manager), clock);
    // The default folder is created when it is asked for, not in advance. Whether "Default" exists
    // therefore tells a test if the actor ever got that far.
    h.default_dir = [d = dir.path() / "Default"]() -> std::expected<fs::path, ContextError> {
      fs::create_directories(d);
      return d;
    };
    return h;
  }
  // The write lock is released on return, before a test runs the actor again. Holding it longer
  // would keep the actor from reading the settings.
  void settings(bool loaded, std::optional<std::string> override_dir) {
    auto store = manager->store->blocking_write();
    store->root.settings.loaded = loaded;
    store->root.settings.override_projects_dir = std::move(override_dir);
  }
};

// A chosen folder that cannot be used does not fail the request: the answer falls back to the
// default and an error is logged.
TEST_F(ProjectsDirectory, AnswersTheChosenFolderOrTheDefault) {
  fs::create_directory(dir.path() / "Chosen");
  std::ofstream(dir.path() / "a-file") << "x";
  struct Row {
    const char* name;
    std::optional<std::string> override_dir;
    fs::path expected;
    bool logged;
  };
  // A path that exists but is a file is treated like a missing one. Having no choice at all is
  // normal and must not be logged.
  const std::vector<Row> rows = {
      {"none chosen", std::nullopt, dir.path() / "Default", false},
      {"an existing folder", (dir.path() / "Chosen").string(), dir.path() / "Chosen", false},
      {"a file", (dir.path() / "a-file").string(), dir.path() / "Default", true},
      {"missing", (dir.path() / "gone").string(), dir.path() / "Default", true},
  };
  for (const auto& row : rows) {
    capture.clear();
    // The settings count as loaded, so the actor answers without waiting and the virtual clock
    // need not move.
    settings(true, row.override_dir);
    auto result = async::testing::run_to_end(io, path::projects_directory(handle()));
    ASSERT_TRUE(result) << row.name;
    EXPECT_EQ(*result, row.expected) << row.name;
    EXPECT_EQ(capture.count(log::Level::Error, "Override projects directory is not valid (does not exist or is not a "
                                               "directory): "),
              row.logged ? 1u : 0u)
        << row.name;
  }
}

// First the settings never arrive and the wait ends in an error, then they arrive in time. The
// second request starts with a full five seconds of its own.
TEST_F(ProjectsDirectory, WaitsForTheSettingsAndGivesUpAfterFiveSeconds) {
  settings(false, std::nullopt);
  auto waiting = async::testing::start(io, path::project_folder_path(handle(), "Demo", true));
  // At 4.9 s the request must still be waiting. The next step brings the clock to 5.1 s, just past
  // the limit.
  async::advance_and_run(io, clock, std::chrono::milliseconds(4900));
  EXPECT_FALSE(waiting->done);
  async::advance_and_run(io, clock, std::chrono::milliseconds(200));
  ASSERT_TRUE(waiting->done);
  ASSERT_FALSE(*waiting->value);
  EXPECT_EQ(waiting->value->error().text(), "Unable to wait for condition, timed out");
  // The default folder was never asked for: a wait that runs out must leave nothing behind on
  // disk.
  EXPECT_FALSE(fs::exists(dir.path() / "Default"));

  // Loaded while waiting: the bundle folder is made in the default folder.
  auto second = async::testing::start(io, path::project_folder_path(handle(), "Demo", true));
  async::advance_and_run(io, clock, std::chrono::milliseconds(300));
  EXPECT_FALSE(second->done);
  settings(true, std::nullopt);
  // One step of 100 ms after the settings arrive is enough for the waiting request to notice them
  // and finish.
  async::advance_and_run(io, clock, std::chrono::milliseconds(100));
  ASSERT_TRUE(second->done);
  ASSERT_TRUE(*second->value);
  EXPECT_EQ(**second->value, dir.path() / "Default" / "Demo.otprojbundle");
  EXPECT_TRUE(fs::is_directory(**second->value));
}

TEST(Launcher, TwoOpensRunAtTheSameTime) {
  // A single worker makes the test strict: an open that blocked the worker would keep the second
  // one from starting, so the launching has to happen on other threads.
  auto runtime = std::move(*async::Runtime::create({.worker_threads = 1}));
  std::mutex mutex;
  std::condition_variable changed;
  // Counts the opens that have started and is never lowered, so the condition stays true for
  // whichever of the two wakes last.
  int running = 0;
  bool both_seen = false;
  // Each open holds its program until the other one is running too: opens that waited for each
  // other would never get there.
  launcher::LauncherActorHandle handle{[&](const std::vector<std::string>&) -> std::expected<int, std::error_code> {
    std::unique_lock lock(mutex);
    ++running;
    changed.notify_all();
    // Waiting releases the mutex, which lets the other open enter and raise the count to two. If
    // it never comes, the wait ends after 30 seconds with false and the test fails instead of
    // hanging.
    both_seen = changed.wait_for(lock, std::chrono::seconds(30), [&] { return running == 2; }) || both_seen;
    return 0;
  }};
  auto first = runtime->spawn(launcher::launcher_open_url(handle, "https://example.com/a"));
  auto second = runtime->spawn(launcher::launcher_open_url(handle, "https://example.com/b"));
  // Both joins come before the locals go out of scope, as the launcher function uses the mutex and
  // the counters by reference.
  auto one = first.blocking_join();
  auto two = second.blocking_join();
  ASSERT_TRUE(one && two);
  EXPECT_TRUE(*one);
  EXPECT_TRUE(*two);
  EXPECT_TRUE(both_seen);
  runtime->shutdown();
}

TEST(Launcher, FailuresCarryTheOperationsSentenceOverTheCause) {
  auto runtime = std::move(*async::Runtime::create({.worker_threads = 1}));
  // A launcher that ran but ended with 3 returns a value and no error code. The exit status still
  // has to be treated as a failure.
  launcher::LauncherActorHandle exits_3{[](const std::vector<std::string>&) -> std::expected<int, std::error_code> {
    return 3;
  }};
  auto url = runtime->block_on(launcher::launcher_open_url(exits_3, "https://example.com"));
  ASSERT_FALSE(url);
  EXPECT_EQ(url.error().message, "failed to open URL from launcher actor");
  // The outer message says which operation failed and the causes beneath it say why, so a caller
  // can show one and log the other.
  ASSERT_FALSE(url.error().causes.empty());
  EXPECT_EQ(url.error().causes.front(), "Failed to open URL");
  auto file = runtime->block_on(launcher::launcher_open_file_in_folder(exits_3, "/no/such/file"));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message, "failed to open file in folder from launcher actor");
  // A job that could not finish is returned as it is, without the operation's sentence.
  launcher::LauncherActorHandle throws{[](const std::vector<std::string>&) -> std::expected<int, std::error_code> {
    throw std::runtime_error("launcher broke");
  }};
  // The exception is thrown inside the job and must come back as an ordinary error result, not
  // escape through block_on.
  auto broken = runtime->block_on(launcher::launcher_open_folder(throws, "/tmp"));
  ASSERT_FALSE(broken);
  // Searched for and not compared as a whole, so further text around the exception's message is
  // allowed.
  EXPECT_NE(broken.error().message.find("launcher broke"), std::string::npos);
  EXPECT_TRUE(broken.error().causes.empty());
  runtime->shutdown();
}

}  // namespace
}  // namespace ostrel::app::actors
