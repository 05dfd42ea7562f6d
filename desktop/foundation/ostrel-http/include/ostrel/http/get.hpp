#pragma once
// One blocking GET over libcurl with a connect time-out and a time-out for the whole transfer;
// TLS peers are verified (curl's defaults), only http and https are followed, no redirects.
// The whole-transfer time-out runs on the request's clock (`now`), looked at whenever curl
// reports progress (at least once a second), so that a caller with a clock of its own (a test's
// virtual clock) decides when the time is up.
#include <chrono>
#include <expected>
#include <string>
#include <vector>

#include "ostrel/http/post.hpp"

namespace ostrel::http {

struct GetRequest {
  std::string url;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds connect_timeout{10000};
  // The whole transfer, measured on `now`; zero for none.
  std::chrono::milliseconds timeout{30000};
  Now now;
  // Bodies beyond this are cut off with an error.
  size_t max_body = 1 << 20;
};

// Any answer of the server is a Response (its status is the caller's to check); no answer is an
// HttpError (connection, TLS, time-out, a body too large) whose message never contains the URL.
std::expected<Response, HttpError> get(const GetRequest& request);

}  // namespace ostrel::http
