/*
 * Tests the event path from the inside outwards: timestamp and JSON text first, then EventBatcher
 * with a local HTTP server or a counting sender, and last the public client with its real thread.
 * The back-off test passes flush time points it computes itself, so it needs no sleeping. The
 * client test depends on real time and on process-wide state, since analytics_init can succeed
 * once per process.
 */
#include <gtest/gtest.h>

#include "ostrel/analytics/analytics.hpp"
#include "ostrel/http/post.hpp"
#include "ostrel/http/test_server.hpp"
#include "ostrel/json/text_reader.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::analytics {
namespace {

using namespace std::chrono;
using http::testing::ScriptedServer;

// Fixed values instead of common_properties, which asks for a new UUID on each call, so the
// expected body can be written out in full.
const CommonProperties kCommon{"Linux", "6.1.0", "x86_64", "Europe/Berlin", "id-1", "0.1.0"};

system_clock::time_point at_utc(int64_t nanos_after_12) {
  // 2024-05-17T09:30:12 UTC
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(1715938212) + nanoseconds(nanos_after_12)));
}

// One case for each branch of batch_timestamp: 123'457'000 is not a whole number of milliseconds
// but is one of microseconds, hence six digits; 123'456'700 leaves 700 ns over and takes all nine.
TEST(AnalyticsBatch, TimestampFractions) {
  EXPECT_EQ(batch_timestamp(at_utc(0)), "2024-05-17T09:30:12");
  EXPECT_EQ(batch_timestamp(at_utc(500'000'000)), "2024-05-17T09:30:12.500");
  EXPECT_EQ(batch_timestamp(at_utc(123'457'000)), "2024-05-17T09:30:12.123457");
  EXPECT_EQ(batch_timestamp(at_utc(123'456'700)), "2024-05-17T09:30:12.123456700");
}

// The first event shows the common values untouched. The second shows that an event's own
// distinct_id replaces the common one and that the later of two "error" pairs wins.
TEST(AnalyticsBatch, BodyFormWithSortedPropertiesAndOverrides) {
  std::vector<AnalyticsEvent> events = {
      {"desktop.recording.started", {}},
      {"desktop.service.failed", {{"distinct_id", "other"}, {"error", "a"}, {"error", "b"}}},
  };
  std::string body = batch_body("key", events, kCommon, [] { return at_utc(0); });
  EXPECT_EQ(body,
            R"({"api_key":"key","batch":[)"
            R"({"event":"desktop.recording.started","properties":{"$os":"Linux","$os_arch":"x86_64","$os_version":"6.1.0","$timezone":"Europe/Berlin","distinct_id":"id-1","ostrel_version":"0.1.0"},"timestamp":"2024-05-17T09:30:12"},)"
            R"({"event":"desktop.service.failed","properties":{"$os":"Linux","$os_arch":"x86_64","$os_version":"6.1.0","$timezone":"Europe/Berlin","distinct_id":"other","error":"b","ostrel_version":"0.1.0"},"timestamp":"2024-05-17T09:30:12"}]})");
}

// Follows the same contract as the event thread's sender: a status is a value, a failed request an
// error text. The url is captured by copy because callers pass a temporary string.
EventBatcher::Sender sender_to(const std::string& url) {
  return [url](const std::string& body) -> std::expected<long, std::string> {
    auto r = http::post({url, body, {"Content-Type: application/json"}, milliseconds(5000)});
    if (!r) return std::unexpected(r.error().message);
    return r->status;
  };
}

std::vector<std::string> event_names(const std::string& body) {
  auto v = json::parse(body);
  EXPECT_TRUE(v);
  std::vector<std::string> names;
  for (const auto& e : v->as_object().find("batch")->as_array())
    names.emplace_back(e.as_object().find("event")->as_string());
  return names;
}

// The range is half-open: 0 and 250 add desktop.e0 to desktop.e249, and the numbers later show
// which events were kept.
void add_events(EventBatcher& b, int from, int to) {
  for (int i = from; i < to; ++i) b.on_event({"desktop.e" + std::to_string(i), {}});
}

TEST(AnalyticsFlush, TrimsToTheNewestHundredWithAWarning) {
  ScriptedServer server;
  EventBatcher batcher(kCommon, false, "key", sender_to(server.url("/batch/")));
  // 250 is below kMaxPending, so on_event drops nothing and the trimming seen here is done by
  // flush.
  add_events(batcher, 0, 250);
  log::Capture capture;
  EXPECT_EQ(batcher.flush(EventBatcher::Clock::now()), EventBatcher::Attempt::Delivered);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Buffer size exceeded max batch size, trimming events: 250"));
  auto got = server.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/batch/");
  EXPECT_EQ(got[0].content_type, "application/json");
  auto names = event_names(got[0].body);
  ASSERT_EQ(names.size(), 100u);
  // Of 250 events the first 250 - 100 = 150 are dropped, so e150 is the oldest left.
  EXPECT_EQ(names.front(), "desktop.e150");
  EXPECT_EQ(names.back(), "desktop.e249");
  EXPECT_EQ(batcher.pending(), 0u);
  // Exactly 100: no warning, all sent. Nothing pending: no request.
  capture.clear();
  add_events(batcher, 0, 100);
  // A flush right after a delivery is allowed: the batcher holds back only after failures, and the
  // regular pace comes from the event thread.
  EXPECT_EQ(batcher.flush(EventBatcher::Clock::now()), EventBatcher::Attempt::Delivered);
  EXPECT_TRUE(capture.records().empty());
  EXPECT_EQ(event_names(server.received().at(1).body).size(), 100u);
  EXPECT_EQ(batcher.flush(EventBatcher::Clock::now()), EventBatcher::Attempt::Skipped);
  EXPECT_EQ(server.received().size(), 2u);
}

TEST(AnalyticsFlush, ErrorStatusIsNotADeliveryAndBacksOffWithACeiling) {
  // One status for each expected request. The skipped flushes must not reach the server, or the
  // sequence would shift.
  ScriptedServer server({500, 503, 200});
  EventBatcher batcher(kCommon, false, "key", sender_to(server.url("/batch/")));
  add_events(batcher, 0, 3);
  auto t0 = EventBatcher::Clock::now();
  log::Capture capture;
  EXPECT_EQ(batcher.flush(t0), EventBatcher::Attempt::Failed);
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to send events: HTTP status 500"));
  EXPECT_EQ(batcher.pending(), 3u);
  // Within 2 s of the failure: no attempt.
  EXPECT_EQ(batcher.flush(t0 + milliseconds(1999)), EventBatcher::Attempt::Skipped);
  add_events(batcher, 3, 4);  // joins the failed events
  // Exactly 2 s is enough, since flush skips only while the elapsed time is below the wait. This
  // second failure raises the wait to 4 s, counted from t1.
  EXPECT_EQ(batcher.flush(t0 + seconds(2)), EventBatcher::Attempt::Failed);
  EXPECT_EQ(batcher.consecutive_failures(), 2u);
  auto t1 = t0 + seconds(2);
  EXPECT_EQ(batcher.flush(t1 + milliseconds(3999)), EventBatcher::Attempt::Skipped);
  EXPECT_EQ(batcher.flush(t1 + seconds(4)), EventBatcher::Attempt::Delivered);
  EXPECT_EQ(batcher.consecutive_failures(), 0u);
  auto got = server.received();
  ASSERT_EQ(got.size(), 3u);
  // The three events kept through both failures and the one added between them.
  EXPECT_EQ(event_names(got[2].body).size(), 4u);
  // The back-off stops growing.
  EXPECT_EQ(backoff(1), seconds(2));
  EXPECT_EQ(backoff(3), seconds(8));
  EXPECT_EQ(backoff(8), kMaxBackoff);
  // Shifting by a count this large would be undefined, so this covers the early return in backoff.
  EXPECT_EQ(backoff(4'000'000'000u), kMaxBackoff);
}

TEST(AnalyticsFlush, UnreachableServiceKeepsOnlyTheNewestEvents) {
  std::string url;
  {
    // The server is destroyed at the end of this block, which leaves an address where it no longer
    // answers.
    ScriptedServer gone;
    url = gone.url("/batch/");
  }
  EventBatcher batcher(kCommon, false, "key", sender_to(url));
  // on_event holds the bound as events arrive, leaving e500 to e1499.
  add_events(batcher, 0, 1500);
  EXPECT_EQ(batcher.pending(), kMaxPending);
  log::Capture capture;
  EXPECT_EQ(batcher.flush(EventBatcher::Clock::now()), EventBatcher::Attempt::Failed);
  // Just the prefix is matched, because the rest is the HTTP layer's own error text.
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Failed to send events: "));
  EXPECT_EQ(batcher.pending(), kMaxBatch);  // trimmed at the attempt, as always
}

TEST(AnalyticsFlush, DryRunLogsAndNeverSends) {
  int sends = 0;
  // A key is set and the sender would succeed, so the dry-run flag alone must prevent the call.
  EventBatcher batcher(kCommon, true, "key", [&](const std::string&) -> std::expected<long, std::string> {
    ++sends;
    return 200;
  });
  log::Capture capture;
  batcher.on_event({"desktop.app.started", {}});
  EXPECT_EQ(batcher.flush(EventBatcher::Clock::now()), EventBatcher::Attempt::Skipped);
  EXPECT_EQ(sends, 0);
  auto records = capture.records();
  // The single record comes from on_event; flush returns in a dry run before it logs anything.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, log::Level::Debug);
  EXPECT_EQ(records[0].message, "Received event: 'desktop.app.started'");
}

// Both halves share one test because the global slot is never emptied: had analytics_init already
// succeeded in this process, the first capture would be queued instead of logged as an error.
TEST(AnalyticsClient, CaptureBeforeInitThenBatchesFromTheEventThread) {
  {
    log::Capture capture;
    analytics_capture("app.started");
    EXPECT_TRUE(capture.contains(log::Level::Error, "Trying to send event before analytics was initialized: app.started"));
  }
  ScriptedServer server;
  std::string base = server.url("");
  // The base has no "/batch/", which event_thread appends. It must pass is_secure_or_loopback, or
  // analytics_init would switch to a dry run and no request would come.
  AnalyticsConfig config{milliseconds(20), "0.1.0", false, base, "phc_test_key"};
  ASSERT_TRUE(analytics_init(config));
  analytics_capture("recording.started");
  analytics_capture("service.failed", {{"service_name", "playback"}, {"error", "boom"}});
  ASSERT_TRUE(server.wait_for(1));
  std::vector<std::string> names;
  // The first tick comes at once, so the two events may arrive in one request or in two. The loop
  // waits for request i + 1 until both names are in.
  for (size_t i = 0; names.size() < 2; ++i) {
    ASSERT_TRUE(server.wait_for(i + 1));
    for (auto& n : event_names(server.received()[i].body)) names.push_back(n);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"desktop.recording.started", "desktop.service.failed"}));
  auto body = json::parse(server.received()[0].body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->as_object().find("api_key")->as_string(), "phc_test_key");
  // The same config can be passed again because analytics_init takes it by value. This call is
  // refused before a second thread is started.
  auto second = analytics_init(config);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "Analytics already initialized");
}

}  // namespace
}  // namespace ostrel::analytics
