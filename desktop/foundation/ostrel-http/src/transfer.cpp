/*
 * Streams a file to a server or an answer into a new file, without holding either whole in memory.
 * Both directions share common_options, which ties a StallWatch to curl's progress reports; the
 * data callbacks do the reading and writing while curl_easy_perform blocks. A callback that wants
 * to stop the transfer records why in the StallWatch or the Sink and returns a value curl treats
 * as failure. The public functions read those flags afterwards, because curl's code alone does not
 * tell the reason.
 */
#include "ostrel/http/transfer.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace ostrel::http {
namespace {

using Clock = std::chrono::steady_clock;

void transfer_global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TransferFileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, TransferFileCloser>;

struct CurlCloser {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};

// Watches the bytes moved in both directions and cuts the transfer once none have moved for
// the stall limit.
struct StallWatch {
  // The initializer of last_change calls now, so now must stay declared before it.
  StallWatch(std::chrono::milliseconds stall, Now clock)
      : limit(stall), now(clock ? std::move(clock) : Now([] { return Clock::now(); })), last_change(now()) {}
  std::chrono::milliseconds limit;
  Now now;
  // No real total is negative, so the first report counts as movement and starts the stall period
  // there.
  curl_off_t last_total = -1;
  Clock::time_point last_change;
  bool stalled = false;
  // Download progress for the caller.
  std::function<void(uint64_t, uint64_t)> progress;
  // Added to by on_download, read by on_progress for the caller's callback, and returned as the
  // final byte count.
  uint64_t written = 0;
};

// Any change of the sum counts as movement, also a fall when the counters start again. With a
// limit of 200 ms and the last change at 1000 ms, a report at 1199 ms passes and one at 1200 ms
// cuts. A limit of zero turns the check off.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* w = static_cast<StallWatch*>(user);
  const curl_off_t moved = dlnow + ulnow;
  const auto now = w->now();
  if (moved != w->last_total) {
    w->last_total = moved;
    w->last_change = now;
  } else if (w->limit.count() > 0 && now - w->last_change >= w->limit) {
    w->stalled = true;
    return 1;
  }
  if (w->progress) w->progress(w->written, dltotal > 0 ? static_cast<uint64_t>(dltotal) : 0);
  return 0;
}

// curl keeps the addresses of watch and error, so both must live until the transfer has ended.
void common_options(CURL* curl, const std::string& url, const Limits& limits, StallWatch& watch, char* error) {
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect may lead only to https, even when the first address was http.
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(limits.connect.count()));
  if (limits.total.count() > 0) curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(limits.total.count()));
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &watch);
}

// curl's detailed text ("Recv failure: Connection reset by peer") where it gave one, which names
// at most the host and port, never the path of the address.
HttpError failure(CURLcode rc, const StallWatch& watch, const char* detail) {
  // The stall is looked at first, since curl itself would only say that a callback aborted the
  // transfer.
  if (watch.stalled)
    return HttpError{"Timeout was reached: no data moved for " + std::to_string(watch.limit.count()) + " ms"};
  if (detail != nullptr && detail[0] != '\0') return HttpError{detail};
  return HttpError{curl_easy_strerror(rc)};
}

// With an item size of 1, fread returns a count of bytes, as curl expects; 0 at the end of the
// file ends the upload.
size_t read_file(char* buffer, size_t size, size_t n, void* user) {
  return std::fread(buffer, 1, size * n, static_cast<std::FILE*>(user));
}

// curl passes one complete header line per call. The blank line that closes the headers becomes
// empty here and is not kept.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<TransferResponse*>(user);
  std::string line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a new answer (after a 100 Continue, or a redirect)
  } else if (!line.empty()) {
    r->headers.push_back(std::move(line));
  }
  return size * n;
}

// The full size is returned even when part is dropped, since a smaller count would make curl fail
// the transfer. With 65000 bytes kept and 1000 arriving, 536 are appended and 1000 reported.
size_t on_answer_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<TransferResponse*>(user);
  constexpr size_t kKept = 64 * 1024;
  if (r->body.size() < kKept) r->body.append(data, std::min(size * n, kKept - r->body.size()));
  return size * n;
}

// Borrows the file and the watch from download(), which keeps both alive through the transfer.
struct Sink {
  std::FILE* file;
  StallWatch* watch;
  std::optional<uint64_t> max_bytes;
  bool too_large = false;
};

// The limit is checked before writing: with 100 allowed and 90 written, a chunk of 20 is refused
// whole and the file keeps 90 bytes.
size_t on_download(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  const size_t bytes = size * n;
  if (s->max_bytes && s->watch->written + bytes > *s->max_bytes) {
    s->too_large = true;
    return 0;  // cuts the transfer
  }
  // A short write, as on a full disk, returns less than was offered, and curl then ends the
  // transfer with a write error.
  const size_t done = std::fwrite(data, 1, bytes, s->file);
  s->watch->written += done;
  return done;
}

FileIdentity identity_of(const struct stat& st) {
  return FileIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// Creates the destination as a new file (O_EXCL with O_NOFOLLOW: never through a link, never
// an existing file). A regular file already there is unlinked first, which removes that name
// only, also when it is a hard link to a file elsewhere; anything else stays and is refused.
std::expected<File, HttpError> create_destination(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  // The second round is for a name that was just unlinked or has vanished; the bound keeps a name
  // that keeps coming back from looping forever.
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd >= 0) {
      std::FILE* file = ::fdopen(fd, "wb");
      // Once fdopen succeeds, closing the stream closes the descriptor as well; when it fails, the
      // descriptor must be closed here.
      if (file == nullptr) {
        ::close(fd);
        break;
      }
      return File(file);
    }
    if (errno != EEXIST) break;
    struct stat st {};
    // lstat describes a link itself rather than its target, so a link to a regular file is refused
    // below.
    if (::lstat(path.c_str(), &st) != 0) continue;  // gone in the meantime
    if (!S_ISREG(st.st_mode))
      return std::unexpected(HttpError{"Failed to open " + name + " for writing: something that is not a regular file is in its place"});
    // ENOENT means that someone else removed the name first, which serves equally well.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) break;
  }
  return std::unexpected(HttpError{"Failed to open " + name + " for writing: " + std::strerror(errno)});
}

}  // namespace

std::optional<FileIdentity> regular_file_identity(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return identity_of(st);
}

std::expected<TransferResponse, HttpError> put_file(const PutFileRequest& request) {
  transfer_global_init();
  File file(std::fopen(request.file.c_str(), "rb"));
  if (!file) return std::unexpected(HttpError{"Failed to open " + request.file.filename().string() + " for reading"});
  std::error_code ec;
  const auto size = std::filesystem::file_size(request.file, ec);
  if (ec) return std::unexpected(HttpError{"Failed to read the size of " + request.file.filename().string() + ": " + ec.message()});
  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{"failed to create the HTTP client"});
  curl_slist* headers = nullptr;
  for (const auto& h : request.headers) headers = curl_slist_append(headers, h.c_str());
  // No "Expect: 100-continue" round trip: the body follows the headers at once.
  headers = curl_slist_append(headers, "Expect:");
  TransferResponse response;
  StallWatch watch(request.limits.stall, request.limits.now);
  char error[CURL_ERROR_SIZE] = {0};
  common_options(curl.get(), request.url, request.limits, watch, error);
  curl_easy_setopt(curl.get(), CURLOPT_UPLOAD, 1L);
  // Gives curl the length to announce; without it curl would not know the size of a body that
  // comes from a callback.
  curl_easy_setopt(curl.get(), CURLOPT_INFILESIZE_LARGE, curl_off_t(size));
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, read_file);
  curl_easy_setopt(curl.get(), CURLOPT_READDATA, file.get());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl.get(), CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_answer_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &response);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  if (rc != CURLE_OK) return std::unexpected(failure(rc, watch, error));
  return response;
}

std::expected<DownloadResponse, HttpError> download(const DownloadRequest& request) {
  transfer_global_init();
  auto created = create_destination(request.destination);
  if (!created) return std::unexpected(std::move(created.error()));
  File file = std::move(*created);
  struct stat st {};
  // The identity comes from the open descriptor, not the path, so it remains that of the created
  // file even if the name is replaced during the transfer.
  if (::fstat(::fileno(file.get()), &st) != 0)
    return std::unexpected(HttpError{"Failed to read the state of " + request.destination.filename().string()});
  std::unique_ptr<CURL, CurlCloser> curl(curl_easy_init());
  if (!curl) return std::unexpected(HttpError{"failed to create the HTTP client"});
  StallWatch watch(request.limits.stall, request.limits.now);
  watch.progress = request.progress;
  Sink sink{file.get(), &watch, request.max_bytes};
  char error[CURL_ERROR_SIZE] = {0};
  common_options(curl.get(), request.url, request.limits, watch, error);
  curl_easy_setopt(curl.get(), CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_download);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &sink);
  CURLcode rc = curl_easy_perform(curl.get());
  DownloadResponse response;
  response.file = identity_of(st);
  if (rc == CURLE_OK) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &response.status);
  response.bytes = watch.written;
  // Data may still sit in the stream's buffer, so a failed flush turns a seemingly complete
  // download into an error. A transfer that already failed keeps its own error. On failure the
  // partial file stays at the destination.
  if (std::fflush(file.get()) != 0 && rc == CURLE_OK) return std::unexpected(HttpError{"Failed to write the downloaded data"});
  // Comes before failure(), which would report only curl's write error.
  if (sink.too_large) return std::unexpected(HttpError{"The download is larger than expected"});
  if (rc != CURLE_OK) return std::unexpected(failure(rc, watch, error));
  return response;
}

}  // namespace ostrel::http
