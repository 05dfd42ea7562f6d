#pragma once
// A small blocking HTTP client over libcurl for the program's reports: one POST with a body and
// headers, a time-out for the whole request, TLS peers verified (curl's defaults).
#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::http {

// The clock a request's own time limits are measured on (the caller's: a virtual one in tests);
// the machine's steady clock when empty.
using Now = std::function<std::chrono::steady_clock::time_point()>;

struct HttpError {
  std::string message;
};

struct Response {
  long status = 0;
  std::string body;
};

struct Request {
  std::string url;
  std::string body;
  std::vector<std::string> headers;  // "Name: value"
  std::chrono::milliseconds timeout{10000};
};

// Any answer of the server is a Response (whatever its status); no answer is an HttpError
// (connection, TLS, time-out) whose message never contains the URL.
std::expected<Response, HttpError> post(const Request& request);

// The URL with any user part (which may carry a key) replaced by "***", for log lines.
std::string redact_url(std::string_view url);

// True when the URL may carry secrets: https, or http to a loopback host (tests).
bool is_secure_or_loopback(std::string_view url);

}  // namespace ostrel::http
