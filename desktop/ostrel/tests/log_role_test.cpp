/*
 * Runs the built executable as a child process and checks the exit status and output of its `log`
 * and `dump-build-info` commands. Each test makes a Sandbox, writes session folders into it and
 * passes that logs folder on the command line. A session is a folder named by its id, holding
 * files that file_of builds from a header and records. Sessions have to be on disk before the run
 * that reads them; only the watch test adds one while its child is running.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "child.hpp"
#include "ostrel/log/logger.hpp"

namespace ostrel::app {
namespace {

namespace fs = std::filesystem;
using log::testing::Child;
using log::testing::Outcome;
using log::testing::TempDir;

const std::string kExe = OSTREL_EXECUTABLE;

// Every run gets its own HOME and XDG folders, no session variable and no colours.
struct Sandbox {
  TempDir root;
  fs::path logs() const { return root.path() / "logs"; }
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"HOME", root.path().string()},
            {"XDG_DATA_HOME", (root.path() / "data").string()},
            {"XDG_CONFIG_HOME", (root.path() / "config").string()},
            {"OSTREL_LOG_SESSION_ID", std::nullopt},
            {"OSTREL_EXECUTION_SCOPE", std::nullopt},
            {"NO_COLOR", "1"}};
  }
  Outcome run(std::vector<std::string> args) const {
    args.insert(args.begin(), kExe);
    return log::testing::run(args, env());
  }
  // With no files this still makes the folder, which is enough for a session to be listed. Each
  // stream is a temporary, closed at the end of its statement, so the text is written out before a
  // child starts.
  void session(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) const {
    fs::create_directories(logs() / id);
    for (auto& [name, text] : files) std::ofstream(logs() / id / name, std::ios::binary) << text;
  }
};

// The name and process id stand only in the header, and the reader prints them with each record,
// as in [main:1]. The level 3 comes out as INFO.
std::string file_of(std::string_view name, uint32_t pid, std::vector<std::pair<int64_t, std::string>> records) {
  std::string text = log::header_line(name, pid);
  for (auto& [t, m] : records) text += log::record_line(t, 3, m);
  return text;
}

TEST(LogRole, ListsSessionsOldestFirstInUtc) {
  Sandbox box;
  // The newer session is made first, so the expected order cannot come from the order of creation.
  box.session("1700000000", {});
  box.session("123456789", {});
  box.session("notes", {});
  // --list takes precedence: "x" names no session and -w would keep watching, yet the child lists
  // and ends with status 0.
  auto o = box.run({"log", "--list", "--override-log-path", box.logs().string(), "--session", "x", "-w"});
  ASSERT_EQ(o.status, 0) << o.err;
  // The reader's warning comes through the process's own logging (warnings go to standard output).
  auto listing = o.out.find("Sessions:\n");
  ASSERT_NE(listing, std::string::npos) << o.out;
  // Everything from the heading to the end is compared, so "notes" must be missing from the list.
  // The ids are read as seconds since 1970.
  EXPECT_EQ(o.out.substr(listing),
            "Sessions:\n - 123456789 (1973-11-29 21:33:09 UTC)\n - 1700000000 (2023-11-14 22:13:20 UTC)\n");
  std::string warning = o.out.substr(0, listing);
  EXPECT_NE(warning.find(" [WARN ] [log:"), std::string::npos) << warning;
  EXPECT_TRUE(warning.ends_with("] Failed to parse timestamp from session id: notes, invalid digit found in string\n"));
}

TEST(LogRole, NoSessionsIsASuccess) {
  Sandbox box;
  // With no session at all, even -s 5 succeeds; an unknown id is fatal only where sessions exist,
  // as the test of unknown sessions shows.
  for (std::vector<std::string> args : {std::vector<std::string>{"log", "-l"}, {"log"}, {"log", "-s", "5"}}) {
    args.push_back("--override-log-path");
    args.push_back((box.logs() / "missing").string());
    auto o = box.run(args);
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "No sessions found\n");
  }
  // The default logs folder (under the sandboxed data folder) is empty as well.
  auto o = box.run({"log", "-l"});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "No sessions found\n");
}

TEST(LogRole, PrintsTheNewestSessionMergedAndEnds) {
  Sandbox box;
  // "old" lies in the older session and must not be printed. The times 5000, 5001 and 5002
  // alternate between the two files of the newer one.
  box.session("100", {{"1-0.log", file_of("main", 1, {{1000, "old"}})}});
  box.session("200", {{"1-0.log", file_of("main", 1, {{5000, "m1"}, {5002, "m3"}})},
                      {"2-0.log", file_of("playback", 2, {{5001, "p2"}})}});
  auto o = box.run({"log", "--override-log-path", box.logs().string()});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out.find("old"), std::string::npos);
  EXPECT_NE(o.out.find(" [INFO ] [main:1] m1\n"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find(" [INFO ] [playback:2] p2\n"), std::string::npos);
  EXPECT_LT(o.out.find("m1"), o.out.find("m3"));
  auto older = box.run({"log", "-s", "100", "--override-log-path", box.logs().string()});
  EXPECT_NE(older.out.find("] old\n"), std::string::npos);
}

TEST(LogRole, UnknownSessionIsFatal) {
  Sandbox box;
  box.session("100", {});
  box.session("abc", {});
  // "0100" equals 100 as a number but does not match that session. "abc" has a folder, but its
  // name is no timestamp, so it cannot be chosen either.
  for (const char* id : {"0100", "abc"}) {
    auto o = box.run({"log", "-s", id, "--override-log-path", box.logs().string()});
    EXPECT_NE(o.status, 0);
    EXPECT_EQ(o.out.find("Sessions"), std::string::npos);  // only the warning about "abc"
    EXPECT_EQ(o.out.find("[INFO"), std::string::npos);
    EXPECT_NE(o.err.find("panicked at 'No session found with the given id'"), std::string::npos) << o.err;
  }
}

TEST(LogRole, WatchSwitchesToANewerSession) {
  Sandbox box;
  box.session("100", {{"1-0.log", file_of("main", 1, {{1000, "first session"}})}});
  Child watcher({kExe, "log", "-w", "--override-log-path", box.logs().string()}, box.env());
  std::string line;
  // Waiting for this record proves that the watcher is on session 100. If 200 were made earlier,
  // the watcher could start there and never announce a switch.
  do line = watcher.read_line();
  while (line.find("first session") == std::string::npos);
  box.session("200", {{"1-0.log", file_of("main", 1, {{2000, "second session"}})}});
  std::vector<std::string> seen;
  do {
    line = watcher.read_line();
    seen.push_back(line);
  } while (line.find("second session") == std::string::npos);
  std::string all;
  // The notice has blank lines around it, which arrive as empty strings, so the lines are joined
  // again before the whole notice is looked for.
  for (auto& l : seen) all += l + "\n";
  EXPECT_NE(all.find("\n\nDETECTED NEW SESSION: 200, SWITCHING TO IT\n\n\n"), std::string::npos) << all;
  ::kill(watcher.pid(), SIGTERM);
}

TEST(DumpBuildInfo, PrintsThePathDocument) {
  Sandbox box;
  auto env = box.env();
  // A fixed PATH lets the whole document be compared. Sandbox::run takes no changed environment,
  // so the child is run directly.
  env["PATH"] = "/usr/bin:/bin";
  auto o = log::testing::run({kExe, "dump-build-info"}, env);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "{\n  \"Path\": \"/usr/bin:/bin\"\n}\n");
}

}  // namespace
}  // namespace ostrel::app
