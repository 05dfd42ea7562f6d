/*
 * Checks the session logger at two levels. Line formats, id parsing, target caps, terminal text
 * and the clean-up of old sessions are called directly in the test process. Setting up a logger is
 * left to helper processes, since a process can do it once; they get the logs folder and their
 * messages as arguments and the session through the environment. The tests then compare the exit
 * status, both output streams and the files left in a temporary folder. A Session supplies a ready
 * folder together with the environment that points a child at it.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "child.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/logger.hpp"
#include "ostrel/log/reader.hpp"

namespace ostrel::log {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::kHelper;
using testing::read_file;
using testing::run;
using testing::TempDir;

TEST(LogLine, HeaderAndRecordBytes) {
  EXPECT_EQ(header_line("main", 4242), "{\"name\":\"main\",\"pid\":4242}\n");
  EXPECT_EQ(header_line("main", 4242).size(), 27u);  // 26 characters and the line feed
  // The level is stored as a number, 1 for error up to 5 for trace, and an empty message still
  // yields its "args" field.
  EXPECT_EQ(record_line(1500, 2, ""), "{\"time\":1500,\"level\":2,\"args\":\"\"}\n");
  EXPECT_EQ(record_line(-1500, 1, "x"), "{\"time\":-1500,\"level\":1,\"args\":\"x\"}\n");
}

TEST(LogLine, EscapesExactlyQuotesBackslashAndControlCharacters) {
  struct Case {
    std::string text, json;
  } cases[] = {
      {"a\"b\\c\td", R"("a\"b\\c\td")"},
      {"line\nbreak\r", R"("line\nbreak\r")"},
      {std::string("\x01\x1f\b\f", 4), R"("\u0001\u001f\b\f")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"a/b \x7f", "\"a/b \x7f\""},
      {"Grüße 日本", "\"Grüße 日本\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_json_string(out, c.text);
    EXPECT_EQ(out, c.json) << c.json;
  }
}

TEST(LogLine, SessionIdsReadAsSigned64BitIntegers) {
  EXPECT_EQ(parse_session_id("1700000000"), 1700000000);
  EXPECT_EQ(parse_session_id("+12"), 12);
  EXPECT_EQ(parse_session_id("-5"), -5);
  // Leading zeros and a plus sign are accepted, so differently spelled folder names can stand for
  // the same session number.
  EXPECT_EQ(parse_session_id("01700000000"), 1700000000);
  EXPECT_EQ(parse_session_id("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(parse_session_id("-9223372036854775808"), INT64_MIN);
  // The reasons are part of the contract: empty input has its own, a lone or doubled sign counts
  // as a bad digit, and one step beyond either end of the 64-bit range tells too large from too
  // small.
  struct Bad {
    const char* name;
    std::string_view reason;
  } bad[] = {
      {"", "cannot parse integer from empty string"},
      {"abc", "invalid digit found in string"},
      {"-", "invalid digit found in string"},
      {"+-1", "invalid digit found in string"},
      {"12 ", "invalid digit found in string"},
      {"99999999999999999999", "number too large to fit in target type"},
      {"9223372036854775808", "number too large to fit in target type"},
      {"-9223372036854775809", "number too small to fit in target type"},
  };
  for (const auto& b : bad) EXPECT_EQ(parse_session_id(b.name).error(), b.reason) << b.name;
}

// A cap names the first level that is dropped. With a cap at Debug (4), Info (3) still passes and
// Debug does not; with a cap at Info, Warn (2) is the least severe that passes. The cap and the
// maximum level both have to let a record through.
TEST(Logger, TargetCapsDropTheirLevelAndLessSevere) {
  LoggerConfig config;
  config.max_level = Level::Debug;
  struct Case {
    Level level;
    const char* target;
    bool passes;
  } cases[] = {
      {Level::Debug, "ostrel_transcribe::whisper", false},
      {Level::Info, "ostrel_transcribe::whisper", true},
      {Level::Debug, "ostrel_transcribers", false},  // a plain prefix, no separator needed
      {Level::Info, "ostrel_whisper_sys", false},     // capped at Info: Info itself is dropped
      {Level::Warn, "ostrel_whisper_sys::ffi", true},
      {Level::Error, "ostrel_whisper_sys", true},
      {Level::Info, "sqlite::connection", true},      // capped at Debug
      {Level::Debug, "sqlite::connection", false},
      {Level::Debug, "ostrel_task::manager", true},
      {Level::Trace, "ostrel_task::manager", false},  // above the maximum level
  };
  for (const auto& c : cases)
    EXPECT_EQ(logger_accepts(config, c.level, c.target), c.passes) << c.target << " " << level_number(c.level);
  // No cap stops this target, as the Debug row above shows, so here the lowered maximum alone
  // rejects the record.
  config.max_level = Level::Info;
  EXPECT_FALSE(logger_accepts(config, Level::Debug, "ostrel_task::manager"));
}

TEST(Terminal, LineSegmentsPaddingAndColours) {
  // The level is padded to five characters inside its brackets, so WARN gets a trailing space and
  // ERROR fills the field, which keeps the columns aligned.
  EXPECT_EQ(terminal_line("12:00:01", Level::Warn, "main", 12, "hello", false),
            "12:00:01 [WARN ] [main:12] hello\n");
  EXPECT_EQ(terminal_line("12:00:01", Level::Error, "log", 7, "x", false), "12:00:01 [ERROR] [log:7] x\n");
  // No control character of a message reaches the terminal as one; lines and tabs lay it out.
  EXPECT_EQ(terminal_line("t", Level::Info, "main", 1, std::string_view("v\0\x1b[2J\r\n\tx", 10), false),
            "t [INFO ] [main:1] v\\0\\u{1b}[2J\\r\n\tx\n");
  // The time stays uncoloured; the level and the process tag are coloured separately, and each is
  // reset before the message. Both are blue here because Info is blue and process id 10 happens to
  // be blue too.
  EXPECT_EQ(terminal_line("t", Level::Info, "main", 10, "m", true),
            "t\x1b[0m\x1b[34m [INFO ]\x1b[0m\x1b[0m\x1b[34m [main:10]\x1b[0m m\n");
  // Process ids 10..14: blue, green, cyan, magenta, white.
  const char* pid_colours[] = {"34", "32", "36", "35", "37"};
  // The colour depends on the process id and not on the level, which is Trace throughout. Id 3 in
  // the stored-entry test further down is magenta, like 13 here, five colours repeating.
  for (uint32_t pid = 10; pid < 15; ++pid) {
    std::string line = terminal_line("t", Level::Trace, "n", pid, "m", true);
    std::string expected = std::string("\x1b[0m\x1b[") + pid_colours[pid - 10] + "m [n:" + std::to_string(pid) + "]";
    EXPECT_NE(line.find(expected), std::string::npos) << pid;
  }
}

TEST(Terminal, ColourOnlyOnATerminalWithoutNoColorOrDumbTerm) {
  // Test output is a pipe or a file, never a terminal.
  TempDir dir;
  std::FILE* f = std::fopen((dir.path() / "x").c_str(), "w");
  ::unsetenv("NO_COLOR");
  ::setenv("TERM", "xterm-256color", 1);
  // TERM and NO_COLOR both permit colour at this point, so the refusal can only come from the
  // stream being a plain file.
  EXPECT_FALSE(colour_wanted(f));
  std::fclose(f);
  // A pseudo-terminal gives the test a real terminal to open even when its own output is
  // redirected. O_NOCTTY keeps the master from becoming the controlling terminal of the test
  // process.
  int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) GTEST_SKIP() << "no pseudo-terminal";
  std::FILE* tty = std::fopen(::ptsname(master), "w");
  ASSERT_NE(tty, nullptr);
  // The positive case comes first, so that the two refusals after it can be put down to the one
  // variable changed before each.
  EXPECT_TRUE(colour_wanted(tty));
  ::setenv("TERM", "dumb", 1);
  EXPECT_FALSE(colour_wanted(tty));
  ::setenv("TERM", "xterm", 1);
  ::setenv("NO_COLOR", "", 1);  // present with any value, even empty
  EXPECT_FALSE(colour_wanted(tty));
  ::unsetenv("NO_COLOR");
  std::fclose(tty);
  ::close(master);
}

TEST(Terminal, StoredEntriesShowUnknownTimesAndOddLevelsAsError) {
  EXPECT_EQ(local_clock_text(INT64_MAX), "unknown");
  EXPECT_EQ(local_clock_text(INT64_MIN), "unknown");
  // Just the length of the hh:mm:ss form is checked, as the hour depends on the time zone of the
  // machine.
  EXPECT_EQ(local_clock_text(0).size(), 8u);
  TempDir dir;
  // 0 and 9 lie outside the range 1 to 5 and 1 is a genuine error; all three must give the same
  // line, so a damaged level is still shown, and shown prominently.
  for (uint64_t level : {0ull, 9ull, 1ull}) {
    fs::path p = dir.path() / "out.txt";
    std::FILE* f = std::fopen(p.c_str(), "w");
    TerminalStream stream{f, true};
    LogEntry entry{"boom", std::make_shared<const std::string>("main"), INT64_MAX, level, 3};
    ASSERT_TRUE(write_log_entry_terminal(stream, entry));
    // Closing flushes the buffered text; reading the file before that could find it empty.
    std::fclose(f);
    EXPECT_EQ(read_file(p), "unknown\x1b[0m\x1b[31m [ERROR]\x1b[0m\x1b[0m\x1b[35m [main:3]\x1b[0m boom\n");
  }
}

// ---- processes writing into sessions ------------------------------------------------------------

struct Session {
  TempDir logs;
  // The folder name must equal the id in env(), because a child finds its session by joining the
  // logs folder and that variable.
  fs::path dir() const { return logs.path() / "1700000000"; }
  // The folder has to exist before a child starts: a slave reports a missing one and does not
  // create it.
  Session() { fs::create_directories(dir()); }
  std::map<std::string, std::optional<std::string>> env(bool dev = false) const {
    // A child inherits our environment, so HELPER_DEV is set to "0" explicitly and a value from
    // outside cannot switch on debug output. NO_COLOR keeps the terminal text plain for the
    // searches below.
    return {{"OSTREL_LOG_SESSION_ID", "1700000000"}, {"NO_COLOR", "1"}, {"HELPER_DEV", dev ? "1" : "0"}};
  }
  std::vector<fs::path> log_files() const {
    std::vector<fs::path> out;
    for (auto& e : fs::directory_iterator(dir()))
      if (e.path().extension() == ".log") out.push_back(e.path());
    // Directory iteration has no defined order, so sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(FileOutput, WritesHeaderAndRecordsOfOneProcess) {
  Session s;
  auto o = run({kHelper, "slave", s.logs.path(), "local_capture", "hello \"x\"\n", "warn:careful", "debug:hidden"},
               s.env());
  ASSERT_EQ(o.status, 0) << o.err;
  auto files = s.log_files();
  ASSERT_EQ(files.size(), 1u);
  std::string text = read_file(files[0]);
  auto first_lf = text.find('\n');
  ASSERT_NE(first_lf, std::string::npos);
  std::string header = text.substr(0, first_lf + 1);
  auto parsed = parse_header_line(text.substr(0, first_lf));
  ASSERT_TRUE(parsed) << header;
  // The process id is not known beforehand, so it is read from the header and the header is built
  // again from it; equality then proves the exact bytes, line feed included.
  EXPECT_EQ(header, header_line("local_capture", parsed->pid));
  EXPECT_EQ(files[0].filename(), std::to_string(parsed->pid) + "-0.log");
  // Two records; debug is above the default maximum level.
  std::vector<std::string> lines;
  // Collects the text between line feeds and insists that the last record is terminated as well.
  // The first message contains a line feed of its own, which must be stored escaped, or the count
  // below would be three.
  for (size_t at = first_lf + 1; at < text.size();) {
    auto lf = text.find('\n', at);
    ASSERT_NE(lf, std::string::npos);
    lines.push_back(text.substr(at, lf - at));
    at = lf + 1;
  }
  ASSERT_EQ(lines.size(), 2u);
  auto r0 = parse_record_line(lines[0]);
  ASSERT_TRUE(r0);
  // The time is taken from the parsed record because it varies. The expected line is cut to the
  // length of lines[0], which was stored here without its line feed.
  EXPECT_EQ(lines[0], record_line(r0->time, 3, "hello \"x\"\n").substr(0, lines[0].size()));
  EXPECT_NE(lines[0].find(R"("args":"hello \"x\"\n")"), std::string::npos);
  EXPECT_NE(lines[1].find(R"("level":2,"args":"careful")"), std::string::npos);
  // The terminal: Warn and Info on standard output.
  EXPECT_NE(o.out.find("[WARN ] [local_capture:"), std::string::npos) << o.out;
  EXPECT_NE(o.out.find("] careful\n"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

TEST(FileOutput, DevScopeLetsDebugThroughButNeverTraceAndErrorsGoToStderr) {
  Session s;
  // The helper splits "cap=ostrel_transcribe::x=4=capped" into target, level 4 (Debug) and text.
  // Debug passes the maximum of this run, as "dbg" shows, so the target's cap must be what drops
  // it; level 3 gets through.
  auto o = run({kHelper, "slave", s.logs.path(), "main", "debug:dbg", "trace:trc", "error:bad",
                "cap=ostrel_transcribe::x=4=capped", "cap=ostrel_transcribe::x=3=kept"},
               s.env(true));
  ASSERT_EQ(o.status, 0) << o.err;
  std::string text = read_file(s.log_files().at(0));
  EXPECT_NE(text.find(R"("level":4,"args":"dbg")"), std::string::npos);
  EXPECT_EQ(text.find("trc"), std::string::npos);
  EXPECT_EQ(text.find("capped"), std::string::npos);
  EXPECT_NE(text.find("kept"), std::string::npos);
  EXPECT_NE(o.err.find("[ERROR] [main:"), std::string::npos);
  EXPECT_NE(o.err.find("] bad\n"), std::string::npos);
  EXPECT_EQ(o.out.find("bad"), std::string::npos);
}

TEST(FileOutput, AReusedPidTakesTheNextNumberAndGivesUpAfterAHundred) {
  Session s;
  // The pid of the next child is unknown in advance: occupy 0..99 for a pid by name after a
  // first run, then run a process with that pid is impossible; so check the numbering through
  // log_open_file in this process instead.
  auto a = log_open_file(Level::Info, "a", s.dir());
  // Same process and same folder as the call before, so number 0 is taken and this file gets
  // number 1.
  auto b = log_open_file(Level::Info, "b", s.dir());
  ASSERT_TRUE(a && b);
  std::string pid = std::to_string(::getpid());
  EXPECT_EQ((*a)->file().filename(), pid + "-0.log");
  EXPECT_EQ((*b)->file().filename(), pid + "-1.log");
  // Together with the two files above this fills the numbers 0 to 99. Empty files that nobody
  // holds open are enough, since the name being present is what counts.
  for (int n = 2; n < 100; ++n) std::ofstream(s.dir() / (pid + "-" + std::to_string(n) + ".log"));
  auto c = log_open_file(Level::Info, "c", s.dir());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "Failed to find a unique log file name");
  auto missing = log_open_file(Level::Info, "d", s.logs.path() / "42");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "Log directory does not exist");
}

TEST(FileOutput, MissingSessionFolderOrVariable) {
  Session s;
  auto gone = s.env();
  // A well-formed id without a folder is reported on standard error, yet the program goes on and
  // exits with 0: losing the log file must not stop it.
  gone["OSTREL_LOG_SESSION_ID"] = "999";
  auto o = run({kHelper, "slave", s.logs.path(), "main", "x"}, gone);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "Failed to initialize logger file output: Log directory does not exist\n");
  EXPECT_FALSE(fs::exists(s.logs.path() / "999"));
  auto invalid = s.env();
  // A value that is not valid UTF-8 is passed over silently, just like an unset variable below.
  invalid["OSTREL_LOG_SESSION_ID"] = "\xff";
  o = run({kHelper, "slave", s.logs.path(), "main", "x"}, invalid);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  auto unset = s.env();
  // nullopt takes the variable out of the child's environment, even if the tests themselves were
  // started with it set.
  unset["OSTREL_LOG_SESSION_ID"] = std::nullopt;
  o = run({kHelper, "slave", s.logs.path(), "main", "x"}, unset);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_NE(o.out.find("] x\n"), std::string::npos);
  EXPECT_TRUE(s.log_files().empty());
}

TEST(Logger, SecondSetUpFails) {
  Session s;
  auto o = run({kHelper, "twice", s.logs.path()}, s.env());
  // The helper exits with 5 if the second set-up succeeds, so status 0 already means that it was
  // refused; the output then holds the reason.
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_NE(o.out.find("already"), std::string::npos);
}

TEST(Logger, MasterMakesTheSessionAndHandsItsIdToChildren) {
  TempDir logs;
  auto env = std::map<std::string, std::optional<std::string>>{{"OSTREL_LOG_SESSION_ID", std::nullopt},
                                                               {"NO_COLOR", "1"}};
  auto o = run({kHelper, "master", logs.path(), "main"}, env);
  ASSERT_EQ(o.status, 0) << o.err;
  ASSERT_TRUE(o.out.starts_with("session "));
  // "session " is 8 characters long. For "session 1700000000\n" the line feed is at 18, and 18 - 8
  // gives the 10 digits of the id.
  std::string id = o.out.substr(8, o.out.find('\n') - 8);
  ASSERT_TRUE(parse_session_id(id));
  EXPECT_TRUE(fs::exists(logs.path() / id / "lock"));
  // Holds the content of the log file, not its name; it stays empty, and fails the checks below,
  // if there is no log file.
  std::string pid_file;
  for (auto& e : fs::directory_iterator(logs.path() / id))
    if (e.path().extension() == ".log") pid_file = read_file(e.path());
  EXPECT_TRUE(pid_file.starts_with("{\"name\":\"main\",\"pid\":"));
  EXPECT_NE(pid_file.find("\"args\":\"started\"}\n"), std::string::npos);
}

TEST(Logger, ASecondInstanceThatHandsOverMakesNoSession) {
  TempDir logs;
  // Six folders are one more than the five that a clean-up is expected to keep, so a clean-up by
  // the second instance would show in the count.
  for (int i = 1; i <= 6; ++i) fs::create_directories(logs.path() / std::to_string(i));
  auto env = std::map<std::string, std::optional<std::string>>{{"OSTREL_LOG_SESSION_ID", std::nullopt},
                                                               {"NO_COLOR", "1"}};
  auto second = run({kHelper, "deferred", logs.path(), "second"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.out.find("] handing over to the running instance\n"), std::string::npos);
  // No new session folder and no clean-up: all six old sessions are still there.
  EXPECT_EQ(std::distance(fs::directory_iterator(logs.path()), fs::directory_iterator()), 6);
  auto first = run({kHelper, "deferred", logs.path(), "first"}, env);
  // Status 0 also covers the helper's own checks: beginning the session must work the first time
  // (else 5) and fail when repeated (else 6).
  ASSERT_EQ(first.status, 0) << first.err;
  // Log lines come before the id here, so it is searched for. The trailing space matters: the
  // earlier line "before the session" ends in a line feed and therefore does not match.
  std::string id = first.out.substr(first.out.find("session ") + 8);
  id = id.substr(0, id.find('\n'));
  ASSERT_TRUE(fs::exists(logs.path() / id)) << first.out;
  std::string text;
  for (auto& e : fs::directory_iterator(logs.path() / id))
    if (e.path().extension() == ".log") text = read_file(e.path());
  // Records before the session began reach the terminal only.
  EXPECT_EQ(text.find("before the session"), std::string::npos);
  EXPECT_NE(text.find("in the session"), std::string::npos);
}

TEST(Logger, FatalFailureBecomesOnePanicRecord) {
  Session s;
  auto env = s.env();
  // In this mode the helper takes the logs folder from the environment and not from an argument.
  env["HELPER_LOGS"] = s.logs.path().string();
  auto o = run({kHelper, "panic"}, env);
  // The exact value is left open. The helper would return 0 if the failing thread could be joined,
  // so any other status shows that the failure ended the whole process.
  EXPECT_NE(o.status, 0);
  EXPECT_NE(o.err.find("[ERROR] [main:"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("] thread 'worker' panicked at 'boom': "), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("helper.cpp:"), std::string::npos);
  std::string text = read_file(s.log_files().at(0));
  EXPECT_NE(text.find(R"("level":1,"args":"thread 'worker' panicked at 'boom': )"), std::string::npos);
}

TEST(Logger, PanicMessageForm) {
  EXPECT_EQ(panic_message("worker", "boom", "src/a", 10, ""), "thread 'worker' panicked at 'boom': src/a:10");
  // A stack text follows on a new line; with an empty one, as above, no line feed is added.
  EXPECT_EQ(panic_message("worker", "boom", "src/a", 10, "0: f"), "thread 'worker' panicked at 'boom': src/a:10\n0: f");
  // No name was set on the thread that runs the tests, so the placeholder is returned.
  EXPECT_EQ(thread_name(), "<unnamed>");
}

// ---- clean-up -----------------------------------------------------------------------------------

std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SessionGc, KeepsTheFiveNewestAndSessionsInUse) {
  TempDir logs;
  // Creates 101 to 107. Keeping five leaves a surplus of two, so 101 and 102 go, and a successful
  // clean-up logs nothing.
  for (int i = 1; i <= 7; ++i) fs::create_directories(logs.path() / std::to_string(100 + i));
  {
    Capture capture;
    log_gc_sessions(logs.path(), 5);
    EXPECT_TRUE(capture.records().empty());
  }
  EXPECT_EQ(entries(logs.path()), (std::vector<std::string>{"103", "104", "105", "106", "107"}));

  // The oldest is held by a live child: only the second oldest goes.
  fs::create_directories(logs.path() / "101");
  fs::create_directories(logs.path() / "102");
  Child holder({kHelper, "hold", (logs.path() / "101").string()});
  // The helper prints "ready" once it has the lock. Without this wait the clean-up could run first
  // and remove 101.
  ASSERT_EQ(holder.read_line(), "ready");
  {
    Capture capture;
    log_gc_sessions(logs.path(), 5);
    auto records = capture.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, Level::Error);
    EXPECT_EQ(records[0].target, kGcTarget);
    EXPECT_TRUE(records[0].message.starts_with("Failed to acquire lock for log session directory GC: "));
  }
  // A session in use still counts towards the surplus of two: 101 stays and 103 is not removed in
  // its place, so six remain until a later clean-up.
  EXPECT_EQ(entries(logs.path()), (std::vector<std::string>{"101", "103", "104", "105", "106", "107"}));
  // Closing the child's standard input ends its wait for a line; once the process has been reaped,
  // its lock is gone.
  EXPECT_EQ(holder.wait().status, 0);
  // Once the holder has ended its session can go.
  log_gc_sessions(logs.path(), 5);
  EXPECT_EQ(entries(logs.path()), (std::vector<std::string>{"103", "104", "105", "106", "107"}));
}

TEST(SessionGc, NamesSignsFilesAndFewCandidates) {
  TempDir logs;
  // Order goes by number, not by spelling, so "+12" is session 12. "abc" is no number: it gets a
  // warning, stays, and is not counted among the candidates.
  for (const char* n : {"+12", "20", "30", "40", "50", "60", "abc"}) fs::create_directories(logs.path() / n);
  // Makes seven candidates with 12, 20, 30, 40, 50 and 60, so the two lowest, 11 and 12, are due.
  // A lock file cannot be made inside a plain file, hence the error for 11, which must not keep 12
  // from being removed.
  std::ofstream(logs.path() / "11");  // a file named by a number: a candidate whose lock fails
  {
    Capture capture;
    log_gc_sessions(logs.path(), 5);
    EXPECT_TRUE(capture.contains(Level::Warn, "Skipping invalid session directory GC: \"abc\""));
    EXPECT_TRUE(capture.contains(Level::Error, "Failed to acquire lock for log session directory GC: "));
  }
  // 11 (a file) and +12 are the two oldest: the file stays, +12 (session 12) is removed.
  EXPECT_EQ(entries(logs.path()), (std::vector<std::string>{"11", "20", "30", "40", "50", "60", "abc"}));
  // Five or fewer candidates: nothing is touched (no lock file appears).
  TempDir few;
  for (const char* n : {"1", "2", "3", "4", "5"}) fs::create_directories(few.path() / n);
  log_gc_sessions(few.path(), 5);
  // Locking leaves a file named "lock" in the session folder, so its absence shows that not even a
  // lock was tried.
  EXPECT_FALSE(fs::exists(few.path() / "1" / "lock"));
  log_gc_sessions(few.path() / "missing", 5);  // no folder: nothing happens
}

}  // namespace
}  // namespace ostrel::log
