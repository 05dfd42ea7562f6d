#include <gtest/gtest.h>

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
  set_sink(std::move(previous));
  set_max_level(Level::Info);
}

TEST(Log, LevelNames) {
  EXPECT_EQ(level_name(Level::Error), "error");
  EXPECT_EQ(level_name(Level::Warn), "warn");
  EXPECT_EQ(level_name(Level::Info), "info");
  EXPECT_EQ(level_name(Level::Debug), "debug");
  EXPECT_EQ(level_name(Level::Trace), "trace");
}

TEST(FatalDeathTest, StopsWithTheMessage) {
  EXPECT_DEATH(ostrel::fatal("patch is None"), "patch is None");
}

}  // namespace
}  // namespace ostrel::log
