/*
 * Performs one blocking GET on a curl handle of its own and turns the outcome into a Response or
 * an HttpError. During curl_easy_perform curl calls back: on_get_body gathers the body up to its
 * limit, and on_get_progress compares the request's clock with the deadline. Either ends the
 * transfer through its return value. get() then looks at the deadline's flag first and at curl's
 * result code after it, to choose the error text.
 */
#include "ostrel/http/get.hpp"

#include <curl/curl.h>

#include <mutex>

namespace ostrel::http {
namespace {

struct GetBody {
  std::string text;
  size_t limit = 0;
};

// A chunk that does not fit is dropped whole: with a limit of 10 and 8 bytes held, 2 more are
// taken, while 3 more return 0, which curl reports as CURLE_WRITE_ERROR.
size_t on_get_body(char* data, size_t size, size_t n, void* user) {
  auto* body = static_cast<GetBody*>(user);
  if (body->text.size() + size * n > body->limit) return 0;  // ends the transfer with an error
  body->text.append(data, size * n);
  return size * n;
}

// The whole-transfer limit on the request's clock: curl reports progress at least once a second,
// also while nothing moves, and each report looks at the time.
struct Deadline {
  Now now;
  std::chrono::steady_clock::time_point end;
  bool reached = false;
};

int on_get_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* d = static_cast<Deadline*>(user);
  if (d->now() < d->end) return 0;
  d->reached = true;
  return 1;  // ends the transfer with CURLE_ABORTED_BY_CALLBACK
}

}  // namespace

std::expected<Response, HttpError> get(const GetRequest& request) {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(HttpError{"failed to create the HTTP client"});
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  GetBody body{{}, request.max_body};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(request.connect_timeout.count()));
  Deadline deadline{request.now ? request.now : Now([] { return std::chrono::steady_clock::now(); }), {}};
  // Taken before the transfer starts, so connecting counts too. A zero time-out would make the end
  // equal the start and cut at the first report, hence the callback is installed only for a
  // positive one.
  deadline.end = deadline.now() + request.timeout;
  if (request.timeout.count() > 0) {
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_get_progress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &deadline);
  }
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_get_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  const CURLcode rc = curl_easy_perform(curl);
  Response response;
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  // curl keeps the list by pointer, so it can be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // curl's own text names the code, not the address.
  if (deadline.reached) return std::unexpected(HttpError{curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)});
  if (rc == CURLE_WRITE_ERROR) return std::unexpected(HttpError{"response body too large"});
  if (rc != CURLE_OK) return std::unexpected(HttpError{curl_easy_strerror(rc)});
  response.body = std::move(body.text);
  return response;
}

}  // namespace ostrel::http
