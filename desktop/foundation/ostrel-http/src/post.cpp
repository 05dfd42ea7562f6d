/*
 * Sends one blocking POST through a curl handle made for that call, collecting the answer's body
 * in memory and returning it with the status. Beside it stand two helpers that only examine the
 * text of a URL: one hides the user part, the other decides whether the transport is acceptable
 * for secrets. post() calls neither of them, so a caller that needs the check or the redaction has
 * to ask for it.
 */
#include "ostrel/http/post.hpp"

#include <curl/curl.h>

#include <mutex>

namespace ostrel::http {
namespace {

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::expected<Response, HttpError> post(const Request& request) {
  global_init();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return std::unexpected(HttpError{"failed to create the HTTP client"});
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  Response response;
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // curl does not copy the body, so the request must outlive the transfer; the explicit size lets
  // the body contain zero bytes.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(request.timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &response.body);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  CURLcode rc = curl_easy_perform(curl);
  if (rc == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // curl's own text names the code, not the address.
  if (rc != CURLE_OK) return std::unexpected(HttpError{curl_easy_strerror(rc)});
  return response;
}

std::string redact_url(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  auto start = scheme + 3;
  auto end = url.find_first_of("/?#", start);
  auto at = url.rfind('@', end == std::string_view::npos ? url.size() : end);
  if (at == std::string_view::npos || at < start) return std::string(url);
  return std::string(url.substr(0, start)) + "***" + std::string(url.substr(at));
}

bool is_secure_or_loopback(std::string_view url) {
  if (url.starts_with("https://")) return true;
  if (!url.starts_with("http://")) return false;
  std::string_view rest = url.substr(7);
  // npos is the largest value, so the comparison also holds when no slash follows.
  if (auto at = rest.find('@'); at != std::string_view::npos && at < rest.find('/')) rest.remove_prefix(at + 1);
  // The character after the IPv4 address is matched too, otherwise "127.0.0.1.example.com" would
  // pass as loopback.
  return rest.starts_with("127.0.0.1:") || rest.starts_with("127.0.0.1/") || rest == "127.0.0.1" ||
         rest.starts_with("localhost:") || rest.starts_with("localhost/") || rest.starts_with("[::1]");
}

}  // namespace ostrel::http
