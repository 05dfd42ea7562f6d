// The log routes on real session folders: the session list, one session's records, and the
// errors (failed lookup, unknown session, missing id, foreign tag).
#include <gtest/gtest.h>

#include <fstream>

#include "ostrel/async/runtime.hpp"
#include "ostrel/log/logger.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "process/main/runtime/actors/log/log_actor.hpp"

namespace ostrel::app::actors::log {
namespace {

namespace fs = std::filesystem;
using ::ostrel::window::ResourceError;
using ::ostrel::window::ResourceRequest;

class LogRoutes : public ::testing::Test {
 protected:
  // Makes a session folder and its files. An empty list still makes the folder, which is enough
  // for a session to be found. Each temporary stream closes at the end of its statement, so the
  // text is written before the next ask().
  void session(const std::string& id, const std::vector<std::pair<std::string, std::string>>& files) {
    fs::create_directories(logs / id);
    for (auto& [name, text] : files) std::ofstream(logs / id / name, std::ios::binary) << text;
  }
  // The body of the answer, or the error.
  std::expected<std::string, ResourceError> ask(ResourceRequest request,
                                                std::expected<fs::path, std::string> dir = {}) {
    LogActorOptions options;
    // Only whether dir holds an error matters: the default is an empty path, which counts as a
    // value and is replaced by logs, while an error is passed on to the actor.
    const auto folder = dir ? std::expected<fs::path, std::string>(logs) : dir;
    options.logs_dir = [folder] { return folder; };
    auto actor = build_log_actor(options);
    EXPECT_TRUE(actor.available());
    // Binds only for the two served tags; for another tag the second half is true, so the request
    // still goes to handle() and its error can be tested.
    EXPECT_TRUE(actor.resource_handler->can_handle(request.tag) ||
                (request.tag != "get_logs" && request.tag != "list_log_sessions"));
    auto answer = runtime->block_on(actor.resource_handler->handle(std::move(request)));
    if (!answer) return std::unexpected(answer.error());
    EXPECT_EQ(answer->content_type, "application/json");
    return std::get<::ostrel::window::ResourceBody::Text>(answer->body.value).text;
  }

  test_support::TempDir root{"ostrel-log-routes"};
  // Built from root, so it must be declared after it. The folder itself is not created until
  // session() runs.
  fs::path logs = root.path() / "logs";
  std::unique_ptr<async::Runtime> runtime = std::move(*async::Runtime::create({.worker_threads = 1}));
};

TEST_F(LogRoutes, SessionsAreListedOldestFirstWithTheirStartTime) {
  EXPECT_EQ(ask({"list_log_sessions", {}}).value(), "[]");  // no logs folder at all
  // The later session is made first, so the expected order cannot come from the order of creation.
  session("1700003600", {});
  session("1700000000", {});
  const std::string a = (logs / "1700000000").string(), b = (logs / "1700003600").string();
  EXPECT_EQ(ask({"list_log_sessions", {"ignored"}}).value(),
            "[{\"id\":\"1700000000\",\"timestamp\":1700000000,\"path\":\"" + a +
                "\"},{\"id\":\"1700003600\",\"timestamp\":1700003600,\"path\":\"" + b + "\"}]");
  // A failed folder lookup is an error, unlike a missing folder, which gave an empty list above.
  auto failed = ask({"list_log_sessions", {}}, std::unexpected(std::string("no home folder")));
  EXPECT_EQ(failed.error(), ResourceError::other("no home folder"));
}

TEST_F(LogRoutes, ASessionsRecordsInOrderWithTheirWritersAndEscapedTexts) {
  // The records at times 10 and 30 are in one file and 20 in the other, so the answer has to merge
  // them by time. Name and pid come from the header line: main-1.log reports pid 41, not 1.
  session("1700000000", {{"main-1.log", ::ostrel::log::header_line("main", 41) +
                                            ::ostrel::log::record_line(10, 3, "first") +
                                            ::ostrel::log::record_line(30, 1, "say \"hi\"\\\nnext line")},
                         {"service-2.log", ::ostrel::log::header_line("service", 42) +
                                               ::ostrel::log::record_line(20, 2, "second")}});
  const std::string expected =
      "[{\"name\":\"main\",\"pid\":41,\"time\":10,\"level\":3,\"args\":\"first\"},"
      "{\"name\":\"service\",\"pid\":42,\"time\":20,\"level\":2,\"args\":\"second\"},"
      "{\"name\":\"main\",\"pid\":41,\"time\":30,\"level\":1,\"args\":\"say \\\"hi\\\"\\\\\\nnext line\"}]";
  EXPECT_EQ(ask({"get_logs", {"1700000000"}}).value(), expected);
  // Only the first part is read as the id; further parts change nothing.
  EXPECT_EQ(ask({"get_logs", {"1700000000", "later", "parts"}}).value(), expected);
}

TEST_F(LogRoutes, RequestsThatCannotBeServedAreAnsweredWithTheirKind) {
  session("1700000000", {});
  struct Row {
    const char* rule;
    ResourceRequest request;
    ResourceError error;
  };
  // The id 01700000000 equals the existing session as a number but not as text, so it is not
  // found.
  const Row rows[] = {
      {"an id that is not a session", {"get_logs", {"1600000000"}}, ResourceError::not_found("Session not found: 1600000000")},
      {"ids compare byte for byte", {"get_logs", {"01700000000"}}, ResourceError::not_found("Session not found: 01700000000")},
      {"no id at all", {"get_logs", {}}, ResourceError::bad_request("Missing session id")},
      {"a tag of another handler", {"asset", {"x"}}, ResourceError::bad_request("Unhandled service request: \"asset\"")},
  };
  for (const auto& row : rows) {
    // Passes a copy, as ask() moves its request into the handler and the row is const.
    auto answer = ask(row.request);
    ASSERT_FALSE(answer.has_value()) << row.rule;
    EXPECT_EQ(answer.error(), row.error) << row.rule;
  }
  // The session exists, so this error can only come from the folder lookup.
  auto failed = ask({"get_logs", {"1700000000"}}, std::unexpected(std::string("no home folder")));
  EXPECT_EQ(failed.error(), ResourceError::other("no home folder"));
  auto actor = build_log_actor();
  // Tags are matched with their case: get_logs is served, Get_logs is not.
  EXPECT_FALSE(actor.resource_handler->can_handle("Get_logs"));
  EXPECT_FALSE(actor.resource_handler->can_handle("asset"));
}

}  // namespace
}  // namespace ostrel::app::actors::log
