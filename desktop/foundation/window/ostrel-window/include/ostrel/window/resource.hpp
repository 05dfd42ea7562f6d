#pragma once
// The custom URL scheme "zudidavodoraru" through which the pages load the web application
// ("app" mode: files of the bundle folder) and every native resource they show ("resource" mode:
// routed by the first path segment, the tag, to a registered handler), and the resource manager
// that runs those requests on a thread of its own, away from the window event loop.
//
// Files are never read whole: a file body is an open descriptor and a byte span that the host
// streams to the page, and a request with a "Range: bytes=..." header gets 206 with
// Content-Range (416 when no byte of it exists). A handler that has not answered within the
// handler time-out (30 s) is answered 503.
#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace ostrel::window {

inline constexpr std::string_view kResourceLogTarget = "ostrel_window::resource";
inline constexpr std::string_view kProtocolScheme = "zudidavodoraru";
inline constexpr std::string_view kProtocolPrefix = "zudidavodoraru://";
// The origin of the pages of the bundled application, as the WebView serves them here.
inline constexpr std::string_view kAppOrigin = "zudidavodoraru://app";
inline constexpr size_t kResourceManagerCapacity = 10000;
inline constexpr std::chrono::seconds kResourceHandlerTimeout{30};

struct HttpHeader {
  std::string name;
  std::string value;
  friend bool operator==(const HttpHeader&, const HttpHeader&) = default;
};

struct HttpRequest {
  std::string method = "GET";
  std::string uri;
  std::vector<HttpHeader> headers;
  std::string body;
};

// An open, read-only file. Closed with the last reference.
class OpenFile {
 public:
  explicit OpenFile(int fd) : fd_(fd) {}
  ~OpenFile();
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

// `length` bytes of `file` from `offset`: what the host streams as the body.
struct FileSpan {
  std::shared_ptr<const OpenFile> file;
  uint64_t offset = 0;
  uint64_t length = 0;
};

struct HttpResponse {
  uint16_t status = 200;
  std::vector<HttpHeader> headers;
  std::variant<std::string, FileSpan> body;

  // The value of the first header of that name (compared without regard to case).
  std::optional<std::string> header(std::string_view name) const;
};

// Reads a body whole: the bytes, or the span of the file. For tests and small bodies.
std::expected<std::string, std::string> read_body(const HttpResponse& response);

// Takes one response; called at most once.
using Responder = std::move_only_function<void(HttpResponse)>;

struct ProtocolRequest {
  HttpRequest request;
  Responder responder;
  // The folder of the packaged web application; absent for the development UI.
  std::shared_ptr<const std::filesystem::path> bundle_path;
};

struct ResourceError {
  enum class Kind : uint8_t { BadRequest, NotFound, Other };
  Kind kind = Kind::Other;
  std::string message;

  static ResourceError bad_request(std::string message) { return {Kind::BadRequest, std::move(message)}; }
  static ResourceError not_found(std::string message) { return {Kind::NotFound, std::move(message)}; }
  static ResourceError other(std::string message) { return {Kind::Other, std::move(message)}; }
  // "BadRequest(message)", "NotFound(message)", "Other(message)".
  std::string debug_text() const;
  friend bool operator==(const ResourceError&, const ResourceError&) = default;
};

// What a handler is given: the first path segment and the others, as they stand in the URL (no
// percent-decoding, empty segments kept, no query).
struct ResourceRequest {
  std::string tag;
  std::vector<std::string> segments;
  friend bool operator==(const ResourceRequest&, const ResourceRequest&) = default;
};

struct ResourceBody {
  struct File {
    std::filesystem::path path;
    // Set: a link at the path is refused (the file must be there itself).
    bool refuse_links;
  };
  struct Text {
    std::string text;
  };
  struct Bytes {
    std::vector<uint8_t> bytes;
  };
  std::variant<File, Text, Bytes> value;
};

struct ResourceResponse {
  std::string content_type;
  ResourceBody body;
};

class ResourceHandler {
 public:
  virtual ~ResourceHandler() = default;
  // Exact, case-sensitive comparison of the tag.
  virtual bool can_handle(std::string_view tag) const = 0;
  // May be called for several requests at once.
  virtual asio::awaitable<std::expected<ResourceResponse, ResourceError>> handle(ResourceRequest request) = 0;
};
using SharedResourceHandler = std::shared_ptr<ResourceHandler>;

struct ProtocolUrl {
  std::string mode;
  std::string path;
  friend bool operator==(const ProtocolUrl&, const ProtocolUrl&) = default;
};

// "zudidavodoraru://<mode>/<path>": "invalid protocol request. bad protocol" for another
// beginning, "invalid protocol request. missing path" without a "/" after the mode.
std::expected<ProtocolUrl, ResourceError> parse_protocol_url(std::string_view url);

// The Content-Type of a bundle file by its extension (case-insensitive); JavaScript types get
// "; charset=utf-8"; "application/octet-stream" when unknown.
std::string mime_type_for_path(const std::filesystem::path& path);

// 400, 404 or 500 with the message (or the error's text) as body and no headers.
HttpResponse resource_error_response(const ResourceError& error);

// The "Access-Control-Allow-Origin" value of every successful response: the origin of the pages
// allowed to read the resources (the app origin, or the development server's origin).
struct ProtocolOptions {
  std::string allowed_origin = std::string(kAppOrigin);
  // Whether app-mode responses name the allowed origin too (the development UI loads the bundle
  // files from another origin than its pages).
  bool is_dev = false;
  std::chrono::milliseconds handler_timeout = kResourceHandlerTimeout;
};

// Adds the headers that every answer of the URL's route carries, whatever its status (the
// allowed origin of a cross-origin route), unless the answer has them already.
void with_route_headers(HttpResponse& response, std::string_view uri, const ProtocolOptions& options);

// Serves one request and calls its responder exactly once (unless the task is destroyed first).
asio::awaitable<void> handle_protocol_request(ProtocolRequest request, std::vector<SharedResourceHandler> handlers,
                                              ProtocolOptions options);

// ---- the resource manager -----------------------------------------------------------------------

struct ResourceManagerState;

// Cheap to copy; every copy feeds the one queue of the "resource-manager" thread. The thread ends
// when the last copy is gone and the queue is drained.
class ResourceManager {
 public:
  // Submits without waiting: queued, or answered at once on the calling thread with 429
  // "resource manager is at capacity" (queue full) or 503 "resource manager is not running".
  void submit(ProtocolRequest request) const;
  // Waits for room; "failed to send resource manager request" once the manager has ended.
  asio::awaitable<std::expected<void, std::string>> register_handler(SharedResourceHandler handler) const;
  // As register_handler, for threads outside any runtime.
  std::expected<void, std::string> register_handler_blocking(SharedResourceHandler handler) const;

  // Test hooks: let a manager made with `start_paused` begin taking requests from its queue, and
  // end the manager's loop as if every handle were gone.
  void resume_for_tests() const;
  void stop_for_tests() const;

  explicit ResourceManager(std::shared_ptr<ResourceManagerState> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<ResourceManagerState> state_;
};

struct ResourceManagerOptions {
  ProtocolOptions protocol;
  size_t capacity = kResourceManagerCapacity;
  // Tests: the queue fills while nothing is taken from it, until resume_for_tests().
  bool start_paused = false;
};

// Starts the "resource-manager" thread with a single-threaded runtime of its own.
std::expected<ResourceManager, std::string> resource_manager_new(ResourceManagerOptions options);

}  // namespace ostrel::window
