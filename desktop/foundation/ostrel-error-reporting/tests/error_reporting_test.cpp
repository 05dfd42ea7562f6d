#include <gtest/gtest.h>

#include <cstdlib>

#include "ostrel/error_reporting/error_reporting.hpp"
#include "ostrel/http/test_server.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::error_reporting {
namespace {

using http::testing::ScriptedServer;

json::Value parse(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v) << body;
  return v ? std::move(*v) : json::Value();
}

const json::Value& at(const json::Value& v, std::string_view key) {
  static const json::Value null;
  const json::Value* m = v.as_object().find(key);
  return m ? *m : null;
}

ReportedError chain(std::string outer, std::string cause) {
  ReportedError e{"ServiceError", std::move(outer), {}, ""};
  e.causes.push_back({"ChannelError", std::move(cause), {}, ""});
  return e;
}

Report report_of(std::string service, const ReportedError& e) {
  Report r;
  r.tags = {{"service", std::move(service)}, {"timezone", "UTC"}};
  r.exceptions = exception_chain(e);
  return r;
}

TEST(CrashFilter, DropsOnlyPlaybackReportsOfADisconnectedChannel) {
  struct Case {
    const char* service;
    const char* cause;
    bool dropped;
  } cases[] = {
      {"playback", "send failed: channel disconnected", true},
      {"player", "send failed: channel disconnected", false},
      {"playback", "Channel Disconnected", false},
      {"playback", "channel closed", false},
      {"Playback", "channel disconnected", false},
  };
  for (const auto& c : cases) {
    log::Capture capture;
    EXPECT_EQ(discard_filtered_errors(report_of(c.service, chain("Failed to run service", c.cause))), c.dropped)
        << c.service << " / " << c.cause;
    EXPECT_EQ(capture.contains(log::Level::Warn, "Discarding error: playback channel disconnected"), c.dropped);
    if (c.dropped) {
      EXPECT_EQ(capture.records().at(0).target, kFilterTarget);
    }
  }
}

TEST(CrashReporting, OffInDevOrWithoutEndpointOrOverPlainHttp) {
  ScriptedServer server;
  EXPECT_FALSE(error_reporting_init({"0.1.0", "main", false, true, server.url("/report")}));
  EXPECT_FALSE(error_reporting_init({"0.1.0", "main", true, false, ""}));
  EXPECT_FALSE(error_reporting_init({"0.1.0", "main", true, false, "http://key@example.com/1"}));
  EXPECT_FALSE(error_reporting_installed());
  report_error({"E", "nobody hears this", {}, ""});
  add_breadcrumb("log", "x", BreadcrumbLevel::Info);
  EXPECT_TRUE(server.received().empty());
}

TEST(CrashReporting, ReportsCarryTagsReleaseBreadcrumbsAndTheirOwnMessage) {
  ScriptedServer server;
  ::setenv("TZ", "Europe/Berlin", 1);
  auto guard = error_reporting_init({"0.1.0", "local_capture", true, false, server.url("/api/1/store/")});
  ASSERT_TRUE(guard);
  for (int i = 0; i < 150; ++i) add_breadcrumb("log", "record " + std::to_string(i), BreadcrumbLevel::Info);
  report_error_with_message(chain("Failed to create project", "disk full"), "Failed to create project");
  report_error(chain("Failed to create project", "disk full"));
  // Dropped by the filter: never sent.
  guard->release();
  ::unsetenv("TZ");
  auto got = server.received();
  ASSERT_EQ(got.size(), 2u);
  auto first = parse(got[0].body);
  auto second = parse(got[1].body);
  EXPECT_EQ(got[0].content_type, "application/json");
  EXPECT_EQ(at(first, "release").as_string(), "0.1.0");
  EXPECT_EQ(at(first, "server_name").as_string(), "client");
  EXPECT_EQ(at(first, "level").as_string(), "error");
  EXPECT_EQ(at(at(first, "tags"), "service").as_string(), "local_capture");
  EXPECT_EQ(at(at(first, "tags"), "timezone").as_string(), "Europe/Berlin");
  EXPECT_EQ(at(at(first, "extra"), "message").as_string(), "Failed to create project");
  EXPECT_TRUE(at(second, "extra").is_null());
  const auto& crumbs = at(first, "breadcrumbs").as_array();
  ASSERT_EQ(crumbs.size(), 100u);
  EXPECT_EQ(at(crumbs.front(), "message").as_string(), "record 50");
  EXPECT_EQ(at(crumbs.back(), "message").as_string(), "record 149");
  EXPECT_EQ(at(crumbs.back(), "category").as_string(), "log");
  const auto& values = at(at(first, "exception"), "values").as_array();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(at(values[0], "value").as_string(), "Failed to create project");
  EXPECT_EQ(at(values[1], "value").as_string(), "disk full");
  EXPECT_NE(at(first, "event_id").as_string(), at(second, "event_id").as_string());
  EXPECT_FALSE(error_reporting_installed());
}

TEST(CrashReporting, PlaybackServiceDropsDisconnectedChannelReports) {
  ScriptedServer server;
  auto guard = error_reporting_init({"0.1.0", "playback", true, false, server.url("/r")});
  ASSERT_TRUE(guard);
  log::Capture capture;
  report_error(chain("Failed to render", "send: channel disconnected"));
  report_error(chain("Failed to render", "decoder failed"));
  guard->release();
  ASSERT_EQ(server.received().size(), 1u);
  EXPECT_NE(server.received()[0].body.find("decoder failed"), std::string::npos);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Discarding error: playback channel disconnected"));
}

TEST(CrashReportingDeathTest, AFatalFailureIsReportedBeforeTheProcessEnds) {
  // The server runs threads, and a forked child of a threaded process can hang in a lock that
  // one of them held; the child is started afresh instead, and learns the parent server's
  // address from its environment.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ScriptedServer server;
  const char* inherited = std::getenv("OSTREL_TEST_CRASH_REPORT_URL");
  const std::string url = inherited ? std::string(inherited) : server.url("/r");
  ::setenv("OSTREL_TEST_CRASH_REPORT_URL", url.c_str(), 1);
  EXPECT_DEATH(
      {
        auto guard = error_reporting_init({"0.1.0", "main", true, false, url});
        fatal("state that cannot be");
      },
      "state that cannot be");
  ::unsetenv("OSTREL_TEST_CRASH_REPORT_URL");
  ASSERT_TRUE(server.wait_for(1));
  auto body = parse(server.received()[0].body);
  const auto& values = at(at(body, "exception"), "values").as_array();
  ASSERT_EQ(values.size(), 1u);
  EXPECT_EQ(at(values[0], "type").as_string(), "panic");
  EXPECT_EQ(at(values[0], "value").as_string(), "state that cannot be");
  EXPECT_NE(at(values[0], "stacktrace").as_string().find("panicked at 'state that cannot be'"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::error_reporting
