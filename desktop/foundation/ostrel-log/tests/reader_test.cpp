#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "child.hpp"
#include "ostrel/log/reader.hpp"

namespace ostrel::log {
namespace {

namespace fs = std::filesystem;
using testing::Child;
using testing::kHelper;
using testing::TempDir;

void write_file(const fs::path& p, std::string_view text) {
  std::ofstream f(p, std::ios::binary);
  f << text;
}

// The wait of a test for the reading threads: woken by them, limited only so that a broken
// reader fails the test instead of hanging it.
constexpr auto kReadyLimit = std::chrono::seconds(60);

// Calls next until Finished, collecting entries; while Idle, waits for the reading threads.
std::vector<LogEntry> drain(SessionReader& reader) {
  std::vector<LogEntry> out;
  for (;;) {
    auto n = reader.next();
    if (n.kind == NextEntry::Kind::Finished) return out;
    if (n.kind == NextEntry::Kind::Entry) {
      out.push_back(n.entry);
    } else if (!reader.wait_until_ready(kReadyLimit)) {
      ADD_FAILURE() << "reader never finished";
      return out;
    }
  }
}

TEST(LogReader, ListsSessionsOldestFirstAndWarnsOnOtherNames) {
  TempDir logs;
  for (const char* n : {"1700000000", "-5", "abc", "-", "99999999999999999999", "9223372036854775807", "1600000000"})
    fs::create_directories(logs.path() / n);
  std::ofstream(logs.path() / "1650000000");  // a file counts like a folder
  Capture capture;
  auto sessions = log_reader_sessions(logs.path());
  ASSERT_TRUE(sessions);
  std::vector<std::string> ids;
  for (auto& s : *sessions) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"-5", "1600000000", "1650000000", "1700000000"}));
  EXPECT_EQ((*sessions)[0].time, -5);
  EXPECT_TRUE(capture.contains(Level::Warn, "Failed to parse timestamp from session id: abc, invalid digit found in string"));
  EXPECT_TRUE(capture.contains(Level::Warn, "Failed to parse timestamp from session id: -, invalid digit found in string"));
  EXPECT_TRUE(capture.contains(Level::Warn, "Failed to parse timestamp from session id: 99999999999999999999, number too large to fit in target type"));
  bool bare = false;
  for (auto& r : capture.records()) {
    EXPECT_EQ(r.target, kReaderTarget);
    bare |= r.message == "Failed to parse timestamp from session id: 9223372036854775807";
  }
  EXPECT_TRUE(bare);
  EXPECT_TRUE(log_reader_sessions(logs.path() / "missing")->empty());
}

TEST(LogReader, EqualTimesKeepTheirNamesAsWritten) {
  TempDir logs;
  for (const char* n : {"1700000000", "+1700000000", "01700000000"}) fs::create_directories(logs.path() / n);
  auto sessions = log_reader_sessions(logs.path());
  ASSERT_TRUE(sessions);
  ASSERT_EQ(sessions->size(), 3u);
  std::set<std::string> ids;
  for (auto& s : *sessions) {
    EXPECT_EQ(s.time, 1700000000);
    ids.insert(s.id);
  }
  EXPECT_EQ(ids, (std::set<std::string>{"1700000000", "+1700000000", "01700000000"}));
}

TEST(LogReader, UtcTimeText) {
  EXPECT_EQ(utc_time_text(123456789), "1973-11-29 21:33:09 UTC");
  EXPECT_EQ(utc_time_text(-5), "1969-12-31 23:59:55 UTC");
  EXPECT_EQ(utc_time_text(0), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(utc_time_text(253402300800), "+10000-01-01 00:00:00 UTC");
  EXPECT_EQ(utc_time_text(-62167219201), "-0001-12-31 23:59:59 UTC");
  EXPECT_TRUE(session_time_representable(8210266876799));   // 262142-12-31 23:59:59
  EXPECT_FALSE(session_time_representable(8210266876800));
  EXPECT_TRUE(session_time_representable(-8334601228800));  // -262143-01-01 00:00:00
  EXPECT_FALSE(session_time_representable(-8334601228801));
}

TEST(LogReader, ListsOnlyFilesWithTheLogExtension) {
  TempDir dir;
  for (const char* n : {"1-0.log", "A.LOG", "x.log.bak", ".log", "lock", "2-0.log"}) std::ofstream(dir.path() / n);
  auto files = list_log_files(dir.path());
  ASSERT_TRUE(files);
  std::set<std::string> names;
  for (auto& [p, n] : *files) names.insert(n);
  EXPECT_EQ(names, (std::set<std::string>{"1-0.log", "2-0.log"}));
  EXPECT_EQ(list_log_files(dir.path() / "none").error().message, "Log path does not exist");
}

TEST(LogReader, LinesReadLeniently) {
  EXPECT_EQ(parse_header_line(R"( { "pid" : 7 , "name":"main", "x":1 } )")->pid, 7u);
  EXPECT_FALSE(parse_header_line(R"({"name":"main"})"));
  EXPECT_FALSE(parse_header_line(R"({"name":"main","pid":-1})"));
  EXPECT_FALSE(parse_header_line(R"({"name":"main","pid":4294967296})"));
  EXPECT_FALSE(parse_record_line(R"({"time":1,"level":1,"args":"a","args":"b"})"));
  EXPECT_FALSE(parse_record_line(R"({"time":1,"level":1,"args":"a"} x)"));
  EXPECT_FALSE(parse_record_line(""));
  auto r = parse_record_line(R"({"args":"a\nb","level":9,"time":-3})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "a\nb");
  EXPECT_EQ(r->level, 9u);
  EXPECT_EQ(r->time, -3);
}

struct Files {
  TempDir logs;
  fs::path dir;
  Files() : dir(logs.path() / "1700000000") { fs::create_directories(dir); }
  LogSession session() const { return {"1700000000", dir, 1700000000}; }
};

TEST(LogReader, MergesFinishedFilesInTimeOrder) {
  Files f;
  // pid 0 is never alive; the session is not live anyway.
  write_file(f.dir / "1-0.log",
             "{\"name\":\"main\",\"pid\":1}\n" + record_line(1000, 3, "a1") + record_line(1002, 3, "a2"));
  write_file(f.dir / "2-0.log",
             "{\"name\":\"playback\",\"pid\":2}\r\n" + record_line(999, 2, "b1") + record_line(1001, 4, "b2"));
  auto reader = open_session_reader(f.session());
  ASSERT_TRUE(reader) << reader.error().message;
  EXPECT_FALSE((*reader)->live());
  std::vector<LogEntry> got = drain(**reader);
  std::vector<std::string> texts;
  for (auto& e : got) texts.push_back(e.text);
  ASSERT_EQ(got.size(), 4u);
  // Within one file, file order; across files, time order as far as heads were ready.
  auto pos = [&](const char* t) { return std::find(texts.begin(), texts.end(), t) - texts.begin(); };
  EXPECT_LT(pos("a1"), pos("a2"));
  EXPECT_LT(pos("b1"), pos("b2"));
  for (auto& e : got) EXPECT_EQ(*e.name, e.pid == 1 ? "main" : "playback");
  EXPECT_EQ((*reader)->next().kind, NextEntry::Kind::Finished);
  EXPECT_EQ((*reader)->next().kind, NextEntry::Kind::Finished);
}

TEST(LogReader, BothHeadsReadyGiveTheSmallerTimeFirst) {
  Files f;
  write_file(f.dir / "1-0.log", "{\"name\":\"a\",\"pid\":1}\n" + record_line(1000, 3, "late"));
  write_file(f.dir / "2-0.log", "{\"name\":\"b\",\"pid\":2}\n" + record_line(999, 3, "early"));
  auto reader = open_session_reader(f.session());
  ASSERT_TRUE(reader);
  ASSERT_TRUE((*reader)->wait_until_ready(kReadyLimit));
  auto first = (*reader)->next();
  ASSERT_EQ(first.kind, NextEntry::Kind::Entry);
  EXPECT_EQ(first.entry.text, "early");
  EXPECT_EQ(first.entry.time, 999);
  auto second = (*reader)->next();
  ASSERT_EQ(second.kind, NextEntry::Kind::Entry);
  EXPECT_EQ(second.entry.text, "late");
}

TEST(LogReader, BlankLineEndsOnlyThatFileAndBadHeadersFailTheOpen) {
  Files f;
  write_file(f.dir / "1-0.log", "{\"name\":\"a\",\"pid\":1}\n" + record_line(1, 3, "x1") + "\n" + record_line(2, 3, "x2"));
  write_file(f.dir / "2-0.log", "{\"name\":\"b\",\"pid\":2}\n" + record_line(3, 3, "y1") + "{\"time\":4,\"lev");
  {
    Capture capture;
    auto reader = open_session_reader(f.session());
    ASSERT_TRUE(reader);
    std::set<std::string> texts;
    for (auto& e : drain(**reader)) texts.insert(e.text);
    EXPECT_EQ(texts, (std::set<std::string>{"x1", "y1"}));
    EXPECT_TRUE(capture.contains(Level::Error, "Failed to read record from log file: "));
  }
  write_file(f.dir / "3-0.log", "");
  auto empty = open_session_reader(f.session());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message, "Failed to read header");
  fs::remove(f.dir / "3-0.log");
  write_file(f.dir / "3-0.log", "{\"name\":\"c\"}\n");
  EXPECT_FALSE(open_session_reader(f.session()));
  fs::remove(f.dir / "3-0.log");
  // No log files: Finished at once.
  Files none;
  auto reader = open_session_reader(none.session());
  ASSERT_TRUE(reader);
  EXPECT_EQ((*reader)->next().kind, NextEntry::Kind::Finished);
  // A file, not a folder: cannot be enumerated.
  TempDir logs;
  std::ofstream(logs.path() / "5");
  EXPECT_FALSE(open_session_reader({"5", logs.path() / "5", 5}));
}

TEST(LogReader, FollowsALiveSessionWhileItsWriterLives) {
  Files f;
  // A live writer: a child holds the session lock; the file's header names that child.
  Child writer({kHelper, "hold", f.dir.string()});
  ASSERT_EQ(writer.read_line(), "ready");
  fs::path file = f.dir / "w-0.log";
  write_file(file, header_line("main", uint32_t(writer.pid())) + record_line(1, 3, "first"));
  auto reader = open_session_reader(f.session());
  ASSERT_TRUE(reader);
  EXPECT_TRUE((*reader)->live());
  auto next_entry = [&]() -> std::optional<LogEntry> {
    for (;;) {
      auto n = (*reader)->next();
      if (n.kind == NextEntry::Kind::Entry) return n.entry;
      if (n.kind == NextEntry::Kind::Finished) return std::nullopt;
      if (!(*reader)->wait_until_ready(kReadyLimit)) return std::nullopt;
    }
  };
  auto first = next_entry();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->text, "first");
  // Appended while the writer lives: still read.
  {
    std::ofstream out(file, std::ios::app | std::ios::binary);
    out << record_line(2, 3, "second");
  }
  auto second = next_entry();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->text, "second");
  EXPECT_EQ((*reader)->next().kind, NextEntry::Kind::Idle);
  // The writer ends: the input ends at its next end of file and the reader finishes.
  EXPECT_EQ(writer.wait().status, 0);
  EXPECT_TRUE(drain(**reader).empty());
}

// Grows a file by `bytes` NUL bytes without writing them (a hole), as a power loss can leave it.
void append_nul(const fs::path& p, off_t bytes) {
  const off_t size = off_t(fs::file_size(p));
  ASSERT_EQ(::truncate(p.c_str(), size + bytes), 0);
}

void append_text(const fs::path& p, std::string_view text) {
  std::ofstream(p, std::ios::app | std::ios::binary) << text;
}

// NUL bytes where lines should be: no line may hold more than 1 MiB, and the records after such
// a run are read on.
TEST(LogReader, RunsOfNulBytesAreSkippedNotKept) {
  Files f;
  const fs::path damaged = f.dir / "1-0.log";
  write_file(damaged, header_line("main", 0) + record_line(1, 3, "before"));
  append_nul(damaged, 4 << 20);
  append_text(damaged, "\n" + record_line(2, 3, "after"));
  // Exactly at the limit a line is still read (and here is no record).
  const fs::path limit = f.dir / "2-0.log";
  write_file(limit, header_line("b", 0) + std::string(1 << 20, ' ') + "\n" + record_line(3, 3, "b"));
  {
    Capture capture;
    auto reader = open_session_reader(f.session());
    ASSERT_TRUE(reader) << reader.error().message;
    std::set<std::string> texts;
    for (auto& e : drain(**reader)) texts.insert(e.text);
    EXPECT_EQ(texts, (std::set<std::string>{"before", "after"}));
    EXPECT_EQ(capture.count(Level::Error, "Failed to read record from log file: line longer than 1048576 bytes"), 1u);
    EXPECT_EQ(capture.count(Level::Error, "Failed to read record from log file: "), 2u);
  }
  // A file of nothing but NUL bytes (1 GiB, a hole): the header is refused after 1 MiB.
  fs::remove(limit);
  const fs::path zeros = f.dir / "3-0.log";
  write_file(zeros, "");
  append_nul(zeros, off_t(1) << 30);
  auto refused = open_session_reader(f.session());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "line longer than 1048576 bytes");
}

// Entries named like log files that are not regular files are skipped: a FIFO no writer opens,
// a link to /dev/zero, a folder.
TEST(LogReader, EntriesThatAreNotRegularFilesAreSkipped) {
  Files f;
  write_file(f.dir / "1-0.log", header_line("main", 0) + record_line(1, 3, "kept"));
  ASSERT_EQ(::mkfifo((f.dir / "fifo.log").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", f.dir / "zero.log");
  fs::create_directories(f.dir / "folder.log");
  Capture capture;
  auto reader = open_session_reader(f.session());
  ASSERT_TRUE(reader) << reader.error().message;
  auto got = drain(**reader);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].text, "kept");
  for (const char* name : {"fifo.log", "zero.log", "folder.log"}) {
    EXPECT_TRUE(capture.contains(Level::Warn, std::string("Skipping log file that is not a regular file: ") + name))
        << name;
  }
}

}  // namespace
}  // namespace ostrel::log
