#pragma once
// One blocking GET over libcurl with a connect time-out and a time-out for the whole transfer;
// TLS peers are verified (curl's defaults), only http and https are followed, no redirects.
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
  std::chrono::milliseconds timeout{30000};
  // Bodies beyond this are cut off with an error.
  size_t max_body = 1 << 20;
};

// Any answer of the server is a Response (its status is the caller's to check); no answer is an
// HttpError (connection, TLS, time-out, a body too large) whose message never contains the URL.
std::expected<Response, HttpError> get(const GetRequest& request);

}  // namespace ostrel::http
