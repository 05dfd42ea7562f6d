// The feedback report upload against loopback servers: the report request, the statuses the
// pages see, the streamed archive upload with its retries (connection resets from a raw server),
// a stalled server cut by the time-out, and the addresses that are refused before any request.
// The waits between attempts are recorded instead of slept.
#include <gtest/gtest.h>

#include <fstream>

#include "loopback.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/feedback_report/feedback_report_actor.hpp"

namespace ostrel::app::actors {
namespace {

namespace fs = std::filesystem;
namespace st = ::ostrel::store;
using feedback_report::FeedbackReport;
using testing::HttpServer;
using testing::RawUploadServer;

// A fixed text instead of the real machine's data lets the request bodies be compared character by
// character.
constexpr std::string_view kSystemInfo = "Ostrel: 0.21.3, OS: Linux (6.1.0 - x86_64)";

// Compares whole bodies, so the order of the fields and the explicit null are fixed too. An email
// of blanks only is trimmed to nothing and becomes null, while an empty description still leaves
// the system line and its blank line.
TEST(FeedbackReportBody, CarriesKindSeverityTrimmedEmailAndTheSystemLine) {
  struct Row {
    st::FeedbackReportKind kind;
    std::optional<std::string> email;
    std::string description;
    std::string expected;
  };
  // The kind decides two fields at once: an urgent bug and a bug both have type "bug" and differ
  // in severity (2 and 1), and an idea has severity 0.
  const std::vector<Row> rows = {
      {st::FeedbackReportKind::UrgentBug, std::string(" \t "), "It crashed",
       R"({"email":null,"type":"bug","severity":2,"context":"app","description":"Ostrel: 0.21.3, OS: Linux (6.1.0 - x86_64)\n\nIt crashed","hasAttachment":true})"},
      {st::FeedbackReportKind::Idea, std::string("  me@example.com\n"), "",
       R"({"email":"me@example.com","type":"idea","severity":0,"context":"app","description":"Ostrel: 0.21.3, OS: Linux (6.1.0 - x86_64)\n\n","hasAttachment":true})"},
      {st::FeedbackReportKind::Bug, std::nullopt, "a \"quote\"",
       R"({"email":null,"type":"bug","severity":1,"context":"app","description":"Ostrel: 0.21.3, OS: Linux (6.1.0 - x86_64)\n\na \"quote\"","hasAttachment":true})"},
  };
  for (const auto& row : rows) {
    // The attachment list is empty here, yet hasAttachment is expected to be true: it does not
    // depend on files chosen by the user.
    FeedbackReport report{row.kind, row.description, row.email, {}};
    EXPECT_EQ(feedback_report::feedback_report_request_body(report, kSystemInfo), row.expected);
  }
}

// The decision rests on words in the message. Case is ignored, but the wording counts: "OPERATION
// TIMEOUT" is retried and "operation timed out" is not.
TEST(RetryableUploadError, LooksAtTheOutermostMessageOnly) {
  struct Row {
    ContextError error;
    bool retryable;
  };
  // The last row carries "Connection: close" only as a cause beneath a status message. It must not
  // be retried, as an answered status is final even when a cause contains a matching word.
  const std::vector<Row> rows = {
      {ContextError::of("Recv failure: Connection reset by peer"), true},
      {ContextError::of("Connection refused (os error 10061)"), true},
      {ContextError::of("Timeout was reached: no data moved for 200 ms"), true},
      {ContextError::of("OPERATION TIMEOUT"), true},
      {ContextError::of("Send failure: Broken pipe"), true},
      {ContextError::of("Network is unreachable"), true},
      {ContextError::of("operation timed out"), false},
      {ContextError::of("Failed to upload feedback report archive: 503"), false},
      {ContextError::of(""), false},
      {ContextError{"Failed to upload feedback report archive: 500", {"Connection: close"}}, false},
  };
  for (const auto& row : rows)
    EXPECT_EQ(feedback_report::is_retryable_upload_error(row.error), row.retryable) << row.error.text();
}

// Runs the real upload coroutine against local servers. A test sets the server's answer, calls
// send, which blocks until the upload has ended, and then reads the statuses, waits and log lines
// it left behind.
class FeedbackUpload : public ::testing::Test {
 protected:
  log::Capture capture;
  test_support::TempDir dir;
  // Built from dir, so it has to be declared after it: members are initialised in the order of
  // their declaration.
  fs::path temp = dir.path() / "temp";
  std::unique_ptr<async::Runtime> runtime = std::move(*async::Runtime::create({.worker_threads = 1}));
  // Nothing reads the channel while an upload runs, so it needs room for all the commands of one
  // send.
  async::Channel<st::GenericCommand> commands{64};
  // Guards waits, which the upload fills from the runtime. The tests read waits without the lock,
  // but only after send has returned.
  std::mutex mutex;
  std::vector<std::chrono::milliseconds> waits;
  HttpServer api;

  // Provides something real to pack: one log file and one attachment. The temporary folder must
  // exist too, because the archive is written there.
  FeedbackUpload() {
    fs::create_directories(temp);
    fs::create_directories(dir.path() / "logs");
    std::ofstream(dir.path() / "logs" / "session.log") << "a log line\n";
    std::ofstream(dir.path() / "attachment.txt") << "attached";
  }
  // The runtime is stopped before the members are destroyed, so no task can still reach the
  // channel, the mutex or the waits.
  ~FeedbackUpload() override { runtime->shutdown(); }

  // Both limits are far below a second to keep the stall test quick: 500 ms for a request and 200
  // ms without data. Plain http is permitted for loopback addresses because the test servers have
  // no certificates.
  feedback_report::FeedbackReportOptions options() {
    feedback_report::FeedbackReportOptions o;
    o.api_base = api.url("/v1");
    o.allow_loopback_http = true;
    o.version = "0.21.3";
    o.system_info = std::string(kSystemInfo);
    o.request_timeout = std::chrono::milliseconds(500);
    o.stall_timeout = std::chrono::milliseconds(200);
    o.temp_dir = [t = temp] { return folders::Result<fs::path>(t); };
    o.logs_dir = [l = dir.path() / "logs"] { return folders::Result<fs::path>(l); };
    // Records the requested wait and returns at once. Three retries would otherwise sleep for 1 +
    // 2 + 4 = 7 seconds.
    o.wait = [this](std::chrono::milliseconds d) -> asio::awaitable<void> {
      std::lock_guard lock(mutex);
      waits.push_back(d);
      co_return;
    };
    return o;
  }
  // The report request answers `status` with the upload address `upload` (none when empty); both
  // may change between sends.
  std::mutex answer_mutex;
  int status = 200;
  std::string upload;
  // Registers the handler and starts the server, so it is called once per test. Later changes go
  // through set_answer, as the handler looks up the current values on each request.
  void answer_report(int first_status, std::string first_upload) {
    set_answer(first_status, std::move(first_upload));
    api.server.Post("/v1/feedback/report", [this](const httplib::Request&, httplib::Response& res) {
      // The handler runs on a thread of the server while the test may be changing the answer, so
      // status and address are read together under the lock.
      std::lock_guard lock(answer_mutex);
      res.status = status;
      // The object is left open here and closed only when it is sent, which allows the address to
      // be appended: {"reportId":"r-42","attachmentUploadUrl":"..."}. The address goes in without
      // escaping and so must not contain quotes.
      std::string body = R"({"reportId":"r-42")";
      if (!upload.empty()) body += R"(,"attachmentUploadUrl":")" + upload + "\"";
      // Any status outside 200 to 299 gets a plain sentence instead of JSON, and the failure log
      // is expected to quote it.
      res.set_content(status >= 200 && status < 300 ? body + "}" : std::string("server says no"), "application/json");
    });
    api.start();
  }
  void set_answer(int new_status, std::string new_upload) {
    std::lock_guard lock(answer_mutex);
    status = new_status;
    upload = std::move(new_upload);
  }
  FeedbackReport report() {
    return FeedbackReport{st::FeedbackReportKind::Bug, "It broke", std::nullopt, {dir.path() / "attachment.txt"}};
  }
  // Blocks until the upload coroutine has finished, so everything it sent or recorded is complete
  // on return.
  void send(feedback_report::FeedbackReportOptions o) {
    runtime->block_on(feedback_report::upload_feedback_report(report(), commands.sender, std::move(o)));
  }
  // The statuses sent to the store, as text.
  std::vector<std::string> statuses() {
    std::vector<std::string> out;
    while (auto c = commands.receiver.try_recv()) {
      const auto* update = c->kind.get_if<st::cmd::FeedbackReportingStatusUpdate>();
      // Other commands and updates that clear the status are skipped.
      if (!update || !update->status) continue;
      const auto& v = update->status->value;
      // Progress is cut to three characters to keep the comparison simple: 0.1 becomes "0.100000"
      // and then "0.1".
      if (const auto* p = std::get_if<st::FeedbackReportingStatus::Pending>(&v))
        out.push_back("pending " + std::to_string(*p->progress).substr(0, 3));
      else if (std::holds_alternative<st::FeedbackReportingStatus::Success>(v))
        out.push_back("success");
      else
        out.push_back("failure " + std::get<st::FeedbackReportingStatus::Failure>(v).error);
    }
    return out;
  }
};

TEST_F(FeedbackUpload, ResetsAreRetriedWithGrowingWaitsUntilTheUploadGoesThrough) {
  // One action per connection: three resets, then an answer of 200.
  RawUploadServer upload({RawUploadServer::kReset, RawUploadServer::kReset, RawUploadServer::kReset, 200});
  answer_report(200, upload.url("/bucket/feedback.zip?signature=s"));
  // A leftover archive of an earlier run is replaced.
  std::ofstream(temp / "feedback.zip") << "stale";
  send(options());

  // The retries add no status of their own, so a page sees the same progress whether the upload
  // succeeds at once or on the fourth attempt.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"pending 0.1", "pending 0.3", "pending 0.6", "success"}));
  EXPECT_EQ(upload.connections(), 4);
  // The three connections that were reset leave no completed upload, so only the last one is
  // listed.
  ASSERT_EQ(upload.uploads().size(), 1u);
  const auto sent = upload.uploads().front();
  EXPECT_EQ(sent.content_type, "application/zip");
  // The declared length must match the bytes that arrived. A retry that went on from where the
  // previous attempt stopped reading would send fewer.
  EXPECT_EQ(sent.content_length, std::to_string(sent.body.size()));
  // "PK" opens every ordinary zip file, so this also shows that the leftover text "stale" was not
  // what was sent.
  EXPECT_TRUE(sent.body.starts_with("PK"));
  // Each wait is twice the one before it, starting at one second.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{std::chrono::seconds(1), std::chrono::seconds(2),
                                                            std::chrono::seconds(4)}));
  EXPECT_TRUE(capture.contains(log::Level::Warn, "Upload attempt 1 failed: "));
  EXPECT_TRUE(capture.contains(log::Level::Warn, ". Retrying in 4.0 seconds..."));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Received feedback report ID: r-42"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Feedback attachment upload succeeded after 3 retries"));
  EXPECT_TRUE(capture.contains(log::Level::Info, "Feedback sent successfully"));
  // The archive is temporary and has to be gone after a successful upload as well as after a
  // failed one.
  EXPECT_FALSE(fs::exists(temp / "feedback.zip"));
}

// A broken connection is worth another try, but a server that answered has decided: the 403 ends
// the upload after one attempt.
TEST_F(FeedbackUpload, UploadGivesUpAfterFiveAttemptsOrAtOnceOnAnAnsweredStatus) {
  struct Row {
    std::vector<int> actions;
    int attempts;
    size_t waits;
  };
  const std::vector<Row> rows = {
      {{RawUploadServer::kReset}, 5, 4},
      {{403}, 1, 0},
  };
  // The handler is registered once with no address. Each row then fills in the address of its own
  // upload server, whose connection count starts at zero.
  answer_report(200, "");
  for (const auto& row : rows) {
    RawUploadServer upload_server(row.actions);
    set_answer(200, upload_server.url("/put"));
    // Log lines and waits of the previous row are dropped, because the checks below count what
    // this send alone produced.
    capture.clear();
    waits.clear();
    send(options());
    auto seen = statuses();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.back().starts_with("failure ")) << seen.back();
    EXPECT_EQ(upload_server.connections(), row.attempts);
    // There is a wait between attempts but none after the last: five attempts give four waits.
    EXPECT_EQ(waits.size(), row.waits);
    EXPECT_TRUE(capture.contains(log::Level::Error,
                                 "Failed to upload feedback attachment after " + std::to_string(row.attempts) +
                                     " attempts: "));
    EXPECT_FALSE(fs::exists(temp / "feedback.zip"));
  }
}

// All four refusals are known from the report's answer, before any packing starts, so no archive
// may be made for them.
TEST_F(FeedbackUpload, RefusedReportsEndInFailureWithoutAnArchive) {
  struct Row {
    const char* name;
    int status;
    std::string upload;
    std::string failure;
    std::string logged;
  };
  // In the last row a non-loopback http address is refused although the options permit http for
  // loopback: the allowance covers loopback hosts only.
  const std::vector<Row> rows = {
      {"unauthorized", 401, "", "failure Unauthorized", "Failed to send feedback: unauthorized"},
      {"server error", 500, "", "failure Failed to send feedback", "Failed to send feedback: server says no (status_code=500)"},
      {"no upload address", 200, "", "failure No attachment upload URL received", "No attachment upload URL received"},
      {"plain http upload address", 200, "http://example.com/put",
       "failure The attachment upload address is not an https address", "Failed to send feedback: "},
  };
  answer_report(200, "");
  for (const auto& row : rows) {
    set_answer(row.status, row.upload);
    capture.clear();
    send(options());
    auto seen = statuses();
    ASSERT_FALSE(seen.empty()) << row.name;
    // Only the last status is compared, as progress may have been reported before the refusal.
    EXPECT_EQ(seen.back(), row.failure) << row.name;
    EXPECT_TRUE(capture.contains(log::Level::Error, row.logged)) << row.name;
    EXPECT_FALSE(capture.contains(log::Level::Info, "Preparing feedback attachments...")) << row.name;
    EXPECT_FALSE(fs::exists(temp / "feedback.zip")) << row.name;
  }
}

// The server accepts the request and then holds its answer, so only the client's short time limits
// can end the send.
TEST_F(FeedbackUpload, StalledReportRequestIsCutByTheTimeOut) {
  api.server.Post("/v1/feedback/report", [&](const httplib::Request&, httplib::Response& res) {
    api.gate.wait();
    res.set_content("{}", "application/json");
  });
  api.start();
  send(options());
  auto seen = statuses();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), "failure Timeout was reached");
  // Exactly one request is held at the gate: it did reach the server, and the report request is
  // not repeated after a time-out.
  EXPECT_EQ(api.gate.waiting(), 1);
}

// Both refusals depend on the configured address alone. The handler accepts a POST to any path, so
// even a request to an unexpected address would be counted.
TEST_F(FeedbackUpload, WithoutAWebApiAddressOrOverPlainHttpNothingIsSent) {
  int requests = 0;
  api.server.Post(R"(/.*)", [&](const httplib::Request&, httplib::Response&) { ++requests; });
  api.start();
  auto none = options();
  none.api_base.clear();
  send(none);
  EXPECT_EQ(statuses().back(), "failure Feedback reports are not available: no web API address is configured");
  auto plain = options();
  // The address is the same loopback one that the other tests use successfully. Withdrawing the
  // allowance is enough to have it refused.
  plain.allow_loopback_http = false;
  send(plain);
  EXPECT_EQ(statuses().back(), "failure Feedback reports are only sent over https");
  EXPECT_EQ(requests, 0);
}

// The archive object owns its file and removes it when destroyed. The inner blocks end its life at
// a known point, before the checks.
TEST(FeedbackReportArchive, DeletesItsFileAndLogsOnceWhenItIsAlreadyGone) {
  log::Capture capture;
  test_support::TempDir dir;
  const fs::path file = dir.path() / "feedback.zip";
  std::ofstream(file) << "zip";
  { feedback_report::FeedbackReportArchive archive(file); }
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(capture.count(log::Level::Error, "Failed to remove feedback report archive: "), 0u);
  { feedback_report::FeedbackReportArchive archive(file); }
  // The counts run over the whole test: zero after the first removal, one after the second. A
  // missing file is logged and does not throw out of the destructor.
  EXPECT_EQ(capture.count(log::Level::Error, "Failed to remove feedback report archive: "), 1u);
}

}  // namespace
}  // namespace ostrel::app::actors
