/*
 * Exercises the logging calls inside the test process itself: a Capture collects the records, and
 * the tests then look at their level, target and message. Escaping of outside text is checked both
 * on the bare function and on a complete record. The sink and the maximum level outlive a single
 * call, so a test that changes them has to put them back for the tests after it.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::log {
namespace {

constexpr std::string_view kLogTestTarget = "ostrel::process::main::runtime::actors::command";

TEST(Log, CaptureKeepsLevelTargetAndFormattedMessage) {
  Capture capture;
  warn(kLogTestTarget, "error while handling command: {}", 42);
  error("ostrel::store", "boom");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, Level::Warn);
  EXPECT_EQ(records[0].target, kLogTestTarget);
  EXPECT_EQ(records[0].message, "error while handling command: 42");
  EXPECT_TRUE(capture.contains(Level::Error, "boom"));
  EXPECT_FALSE(capture.contains(Level::Warn, "boom"));
}

TEST(Log, LevelFilterDropsRecordsAboveTheMaximum) {
  Capture capture;
  // Set after the Capture exists, so that the end of the Capture puts the earlier level back, as
  // the next test expects of it.
  set_max_level(Level::Info);
  debug(kLogTestTarget, "hidden");
  trace(kLogTestTarget, "hidden");
  info(kLogTestTarget, "shown");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "shown");
}

TEST(Log, CaptureRestoresThePreviousSinkAndLevel) {
  set_max_level(Level::Warn);
  std::vector<std::string> outer;
  auto previous = set_sink([&](const Record& r) { outer.push_back(r.message); });
  {
    Capture capture;
    warn(kLogTestTarget, "inner");
  }
  EXPECT_EQ(max_level(), Level::Warn);
  warn(kLogTestTarget, "outer");
  EXPECT_EQ(outer, std::vector<std::string>{"outer"});
  // The sink refers to the local `outer`, so it must be replaced before this test returns; a later
  // record would otherwise be appended to a dead vector.
  set_sink(std::move(previous));
  set_max_level(Level::Info);
}

// Text from outside goes into a record with its controls escaped: nothing of it can end the
// record's line, overwrite it, or reach a terminal as a control; every other character, and a
// backslash, stays as it was.
TEST(Log, OutsideTextHasItsControlCharactersEscaped) {
  struct Row {
    std::string text;
    std::string logged;
    std::string on_terminal;  // the terminal's rule for the program's own text
  };
  using namespace std::string_literals;
  // The first row needs the `s` suffix, or the string would end at its NUL. "\x9b" is split from
  // "2J" because a hex escape would swallow the 2. The bytes c2 9b encode the control U+009B,
  // while c2 a0 is an ordinary no-break space. In the last but one row ff is no UTF-8 byte, c3
  // lacks its continuation and e2 82 is cut short, so these bytes are escaped one by one.
  const std::vector<Row> rows = {
      {"0.22.0\0beta"s, "0.22.0\\0beta", "0.22.0\\0beta"},
      {"a\nb\tc\rd", "a\\nb\\tc\\rd", "a\nb\tc\\rd"},
      {"\x1b[31mred\x07\x7f", "\\u{1b}[31mred\\u{7}\\u{7f}", "\\u{1b}[31mred\\u{7}\\u{7f}"},
      {"\x01\x1f", "\\u{1}\\u{1f}", "\\u{1}\\u{1f}"},
      {"csi \xc2\x9b" "2J, nbsp \xc2\xa0", "csi \\u{9b}2J, nbsp \xc2\xa0", "csi \\u{9b}2J, nbsp \xc2\xa0"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5 C:\\path/x", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5 C:\\path/x",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\xa5 C:\\path/x"},
      {"bad \xff\xc3 end\xe2\x82", "bad \\x{ff}\\x{c3} end\\x{e2}\\x{82}", "bad \\x{ff}\\x{c3} end\\x{e2}\\x{82}"},
      {"", "", ""},
  };
  Capture capture;
  for (const auto& row : rows) {
    EXPECT_EQ(escape_controls(row.text), row.logged) << row.logged;
    EXPECT_EQ(escape_controls(row.text, true), row.on_terminal) << row.logged;
    // Without this the record of the row before would still be counted below.
    capture.clear();
    info(kLogTestTarget, "Remote: {}, file {}", outside(row.text), outside(std::filesystem::path(row.text)));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_EQ(capture.records()[0].message, "Remote: " + row.logged + ", file " + row.logged);
  }
  // The format's own width and alignment apply to the escaped text.
  EXPECT_EQ(fmt::format("[{:>6}]", outside("a\nb")), "[  a\\nb]");
}

TEST(Log, LevelNames) {
  EXPECT_EQ(level_name(Level::Error), "error");
  EXPECT_EQ(level_name(Level::Warn), "warn");
  EXPECT_EQ(level_name(Level::Info), "info");
  EXPECT_EQ(level_name(Level::Debug), "debug");
  EXPECT_EQ(level_name(Level::Trace), "trace");
}

TEST(FatalDeathTest, StopsWithTheMessage) {
  // The statement runs in a child process, whose standard error is matched against the text, so
  // the test process survives the stop.
  EXPECT_DEATH(ostrel::fatal("patch is None"), "patch is None");
}

}  // namespace
}  // namespace ostrel::log
