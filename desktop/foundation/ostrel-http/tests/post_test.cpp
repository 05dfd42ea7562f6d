/*
 * Checks post() against a real HTTP server on a loopback port, first while it answers and then
 * after it has stopped, so both the Response and the HttpError path run. The URL helpers are
 * tested on fixed strings without any network.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "ostrel/http/post.hpp"

namespace ostrel::http {
namespace {

TEST(HttpPost, AnyStatusIsAResponseAndNoServerIsAnError) {
  httplib::Server server;
  std::string seen_body, seen_type;
  server.Post("/batch/", [&](const httplib::Request& req, httplib::Response& res) {
    seen_body = req.body;
    seen_type = req.get_header_value("Content-Type");
    res.status = 500;
    res.set_content("no", "text/plain");
  });
  // Binding before the thread starts makes the port known here.
  int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  while (!server.is_running()) std::this_thread::yield();
  auto r = post({"http://127.0.0.1:" + std::to_string(port) + "/batch/", "{}", {"Content-Type: application/json"}});
  server.stop();
  // The join comes before the assertions: a failed ASSERT returns from the test, and destroying a
  // joinable thread would end the process. It also ensures the handler has finished with the
  // captured strings.
  t.join();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "no");
  EXPECT_EQ(seen_body, "{}");
  EXPECT_EQ(seen_type, "application/json");
  // The port is closed now.
  auto gone = post({"http://127.0.0.1:" + std::to_string(port) + "/batch/", "{}", {}, std::chrono::milliseconds(2000)});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message.find("127.0.0.1"), std::string::npos);
}

TEST(HttpPost, UrlsAreRedactedAndCheckedForTransport) {
  EXPECT_EQ(redact_url("https://0123abcd@ingest.example/42"), "https://***@ingest.example/42");
  // An '@' after the first slash belongs to the path.
  EXPECT_EQ(redact_url("https://host/path@x"), "https://host/path@x");
  EXPECT_EQ(redact_url("https://host/"), "https://host/");
  EXPECT_TRUE(is_secure_or_loopback("https://host/"));
  EXPECT_TRUE(is_secure_or_loopback("http://127.0.0.1:8080/x"));
  EXPECT_TRUE(is_secure_or_loopback("http://key@127.0.0.1:8080/x"));
  EXPECT_FALSE(is_secure_or_loopback("http://example.com/x"));
  EXPECT_FALSE(is_secure_or_loopback("http://127.0.0.1.example.com/x"));
  EXPECT_FALSE(is_secure_or_loopback("ftp://host/"));
}

}  // namespace
}  // namespace ostrel::http
