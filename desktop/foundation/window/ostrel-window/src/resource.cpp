// The resource protocol: URL parsing, bundle files, routing to handlers, byte ranges, time-out.
#include "ostrel/window/resource.hpp"

#include <asio/redirect_error.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "ostrel/log/log.hpp"

namespace ostrel::window {

namespace {

// Answers requests for the window's own URL scheme, either from files in the bundle folder or from
// registered handlers. handle_protocol_request parses the URL, picks the route by its mode and
// passes the finished response to the request's responder. Both routes deliver files through the
// same steps: open and measure the file, choose a byte range, then describe the body as a span of
// the open descriptor that is read later. Handlers run as separate coroutines racing a timer
// through a shared state object. Failures travel as ResourceError values and become status codes
// only at the end, where the cross-origin header is also filled in.
bool resource_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Names are compared without regard to case and the first match wins. The pointer leads into the
// given vector, so it is valid only while that vector lives and is not changed; null means the
// header is absent.
const std::string* resource_find_header(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (resource_iequals(header.name, name)) return &header.value;
  }
  return nullptr;
}

// A header value may hold no control characters (tab aside) and no line breaks.
bool resource_valid_header_value(std::string_view value) {
  // The cast matters where char is signed: bytes of 0x80 and above would be negative, compare
  // below 0x20 and be refused, although UTF-8 text is let through here.
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

std::string resource_errno_text(int error) { return std::strerror(error); }

// An open file together with its size, both taken from one descriptor, so the size belongs to the
// file that will be read even if the path is replaced meanwhile.
struct ResourceOpened {
  std::shared_ptr<const OpenFile> file;
  uint64_t size = 0;
};

// Opens a regular file for reading; nullopt with errno kept for anything else.
std::expected<ResourceOpened, int> resource_open_regular(const std::filesystem::path& path, bool refuse_links = false) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, since the file's kind is
  // only known after fstat. With refuse_links, the open fails if the last path component is a
  // symbolic link.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | (refuse_links ? O_NOFOLLOW : 0));
  if (fd < 0) return std::unexpected(errno);
  // From here the shared object owns the descriptor, so the early returns below close it without
  // further code.
  auto file = std::make_shared<const OpenFile>(fd);
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::unexpected(errno);
  // EISDIR stands for every kind that is not a regular file, devices and FIFOs included;
  // resource_serve_app turns it into a 404.
  if (!S_ISREG(info.st_mode)) return std::unexpected(EISDIR);
  // Reads of a regular file never block on O_NONBLOCK; clear it so the host can read plainly.
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return ResourceOpened{std::move(file), static_cast<uint64_t>(info.st_size)};
}

// The bundle file a path names, or nullopt when it is not a regular file inside the bundle
// (absolute paths, ".." leading out, symbolic links leading out).
std::optional<std::filesystem::path> resource_bundle_file(const std::filesystem::path& bundle, std::string_view text) {
  const std::filesystem::path relative(text);
  // Joining an absolute path to the root with "/" would replace the root, so such paths must be
  // refused before the join.
  if (relative.is_absolute() || relative.has_root_name() || relative.has_root_directory()) return std::nullopt;
  const auto normal = relative.lexically_normal();
  // After normalising, leading ".." parts are the only ones left: "a/../b" becomes "b" and passes,
  // while "a/../../b" becomes "../b" and is refused.
  if (!normal.empty() && *normal.begin() == "..") return std::nullopt;
  std::error_code error;
  // The root must be canonical as well, or a bundle reached through a symbolic link would not
  // compare as the parent of its own resolved files.
  const auto root = std::filesystem::canonical(bundle, error);
  if (error) return std::nullopt;
  const auto target = std::filesystem::weakly_canonical(root / normal, error);
  if (error) return std::nullopt;
  // The comparison goes by whole path components, so with the root "/x/app" the target
  // "/x/app-old/f" gives "../app-old/f" and is refused, where a plain text prefix would match. The
  // result "." is the bundle folder itself, which an empty path leads to.
  const auto inside = target.lexically_relative(root);
  if (inside.empty() || *inside.begin() == ".." || inside == ".") return std::nullopt;
  if (!std::filesystem::is_regular_file(target, error)) return std::nullopt;
  return target;
}

// Bytes to serve, already cut to the file's size. resource_choose_range never returns a length of
// 0, which lets the last position be computed as start + length - 1.
struct ResourceByteRange {
  uint64_t start = 0;
  uint64_t length = 0;
};
struct ResourceWholeFile {};
// The range was well formed but covers no byte of the file; answered with 416, whereas a malformed
// range gives ResourceWholeFile.
struct ResourceUnsatisfiable {};
using ResourceRangeChoice = std::variant<ResourceWholeFile, ResourceByteRange, ResourceUnsatisfiable>;

// The whole text must be digits: "12x", "-5", an empty text and a value over 64 bits all give
// nullopt.
std::optional<uint64_t> resource_parse_u64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// One range of "bytes=first-last", "bytes=first-" or "bytes=-suffix". Anything else (other
// units, several ranges, bad numbers) is ignored and the whole file served, as HTTP allows.
ResourceRangeChoice resource_choose_range(const std::string* header, uint64_t size) {
  if (!header) return ResourceWholeFile{};
  std::string_view text = *header;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  constexpr std::string_view unit = "bytes=";
  if (!text.starts_with(unit)) return ResourceWholeFile{};
  text.remove_prefix(unit.size());
  if (text.find(',') != std::string_view::npos) return ResourceWholeFile{};
  const auto dash = text.find('-');
  if (dash == std::string_view::npos) return ResourceWholeFile{};
  const auto first_text = text.substr(0, dash);
  const auto last_text = text.substr(dash + 1);
  // The suffix form asks for the last bytes. With size 1000, "bytes=-300" gives start 700 and
  // length 300; "bytes=-5000" is cut to 1000 bytes from start 0, which is still a partial answer.
  if (first_text.empty()) {
    const auto suffix = resource_parse_u64(last_text);
    if (!suffix) return ResourceWholeFile{};
    if (*suffix == 0 || size == 0) return ResourceUnsatisfiable{};
    const uint64_t length = std::min(*suffix, size);
    return ResourceByteRange{size - length, length};
  }
  const auto first = resource_parse_u64(first_text);
  if (!first) return ResourceWholeFile{};
  // Last position of the file, used for the open form "first-". The test for size 0 prevents the
  // subtraction from wrapping.
  uint64_t last = size == 0 ? 0 : size - 1;
  if (!last_text.empty()) {
    const auto parsed = resource_parse_u64(last_text);
    // A reversed range such as "5-3" counts as malformed and so serves the whole file, rather than
    // being unsatisfiable.
    if (!parsed || *parsed < *first) return ResourceWholeFile{};
    last = std::min(*parsed, last);
  }
  // Must precede the subtraction below, which would wrap for a start past the end. With size 1000,
  // "bytes=900-2000" gives last 999 and length 100, while "bytes=1000-" stops here. An empty file
  // has no satisfiable start at all.
  if (*first >= size) return ResourceUnsatisfiable{};
  return ResourceByteRange{*first, last - *first + 1};
}

// A 200 (or 206) response for an open file, honouring the request's range.
HttpResponse resource_file_response(const HttpRequest& request, ResourceOpened opened, std::vector<HttpHeader> headers) {
  headers.push_back({"Accept-Ranges", "bytes"});
  const auto choice = resource_choose_range(resource_find_header(request.headers, "Range"), opened.size);
  if (std::holds_alternative<ResourceUnsatisfiable>(choice)) {
    // The collected headers are dropped here, as they describe the file's content. The origin
    // header, where the route needs one, is put back by with_route_headers.
    return HttpResponse{416, {{"Content-Range", "bytes */" + std::to_string(opened.size)}}, std::string()};
  }
  HttpResponse response;
  if (const auto* range = std::get_if<ResourceByteRange>(&choice)) {
    response.status = 206;
    headers.push_back({"Content-Range", "bytes " + std::to_string(range->start) + "-" +
                                            std::to_string(range->start + range->length - 1) + "/" +
                                            std::to_string(opened.size)});
    headers.push_back({"Content-Length", std::to_string(range->length)});
    // The span shares ownership of the descriptor, so the file stays open until the body has been
    // used, well after this function returns.
    response.body = FileSpan{std::move(opened.file), range->start, range->length};
  } else {
    headers.push_back({"Content-Length", std::to_string(opened.size)});
    response.body = FileSpan{std::move(opened.file), 0, opened.size};
  }
  response.headers = std::move(headers);
  return response;
}

std::string resource_uri_text(const HttpRequest& request) { return request.uri; }

// The text of a query or a fragment is no part of a file's name.
std::string_view resource_without_query(std::string_view path) {
  // find gives npos, the largest value, for a missing character, so the minimum is whichever mark
  // comes first, or the whole text when there is neither: "a.js?v=1#top" becomes "a.js".
  return path.substr(0, std::min(path.find('?'), path.find('#')));
}

// A character of a text shown inside an HTML page, escaped where it would be markup.
std::string resource_html_text(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The page shown in place of the application when its bundle folder is not there: what is
// missing, where it was looked for, and the other way to run the pages.
HttpResponse resource_missing_bundle_page(const std::filesystem::path& folder) {
  // A folder name may contain "&" or "<", so it is escaped before it is placed in the markup.
  const std::string where = resource_html_text(folder.string());
  std::string page =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ostrel: the pages are missing</title></head>"
      "<body style=\"font-family: sans-serif; margin: 2em;\"><h1>The application's pages are missing</h1>"
      "<p>Ostrel shows its windows from a bundle of web pages, and looked for it in the folder <code>" +
      where +
      "</code>, which does not exist.</p><p>Build the pages into that folder, or start Ostrel with <code>--ui dev"
      "</code> to show the pages of the development server instead.</p></body></html>";
  return HttpResponse{404, {{"Content-Type", "text/html; charset=utf-8"}}, std::move(page)};
}

// Checks for a configured bundle, then for an existing folder, then for the file, so that each
// failure gets its own answer. An unset bundle path is an error value, whereas a missing folder
// yields a finished HTML page, since an error would show only its short message.
std::expected<HttpResponse, ResourceError> resource_serve_app(const ProtocolRequest& request, std::string_view path,
                                                              const ProtocolOptions& options) {
  if (!request.bundle_path) {
    return std::unexpected(ResourceError::not_found("invalid protocol request. missing bundle path"));
  }
  std::error_code error;
  if (!std::filesystem::is_directory(*request.bundle_path, error)) {
    log::error(kResourceLogTarget,
               "The application's pages are missing: the bundle folder {} does not exist (build the pages into it, or "
               "start with `--ui dev` to use the development server)",
               request.bundle_path->string());
    return resource_missing_bundle_page(*request.bundle_path);
  }
  path = resource_without_query(path);
  const auto file = resource_bundle_file(*request.bundle_path, path);
  if (!file) return std::unexpected(ResourceError::not_found("invalid protocol request. file not found"));
  auto opened = resource_open_regular(*file);
  if (!opened) {
    // The file can still vanish or change its kind between the lookup and the open, which remains
    // a 404; other failures, such as denied permission, are logged and become a 500.
    if (opened.error() == ENOENT || opened.error() == EISDIR) {
      return std::unexpected(ResourceError::not_found("invalid protocol request. file not found"));
    }
    log::error(kResourceLogTarget, "failed to read file: {}", resource_errno_text(opened.error()));
    return std::unexpected(ResourceError::other("failed to read file"));
  }
  // The type comes from the resolved path, so for a symbolic link the extension of its target
  // decides.
  std::vector<HttpHeader> headers{{"Content-Type", mime_type_for_path(*file)}};
  if (options.is_dev) headers.push_back({"Access-Control-Allow-Origin", options.allowed_origin});
  return resource_file_response(request.request, std::move(*opened), std::move(headers));
}

// The first piece becomes the tag that selects a handler, the rest its segments: "img/a/b" gives
// tag "img" and segments "a" and "b". Empty pieces are kept, so "img/" has one empty segment and
// "img" has none.
ResourceRequest resource_split_path(std::string_view path) {
  path = resource_without_query(path);
  ResourceRequest out;
  size_t start = 0;
  bool first = true;
  for (;;) {
    const auto slash = path.find('/', start);
    const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (first) {
      out.tag = std::string(piece);
      first = false;
    } else {
      out.segments.emplace_back(piece);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The handler's answer, or nullopt when it did not come within the time-out.
struct ResourceRace {
  explicit ResourceRace(const asio::any_io_executor& executor) : timer(executor) {}
  asio::steady_timer timer;
  // Empty while the race is open. The handler's coroutine or the time-out fills it, and whoever
  // finds it filled leaves it alone.
  std::optional<std::expected<ResourceResponse, ResourceError>> result;
};

// Handler, request and race are taken by value because this coroutine may outlive the request that
// started it. Exceptions derived from std::exception are turned into an error result, so the
// waiting side learns of them at once.
asio::awaitable<void> resource_run_handler(SharedResourceHandler handler, ResourceRequest request,
                                           std::shared_ptr<ResourceRace> race) {
  std::expected<ResourceResponse, ResourceError> result = std::unexpected(ResourceError::other("handler failed"));
  try {
    result = co_await handler->handle(std::move(request));
  } catch (const std::exception& error) {
    result = std::unexpected(ResourceError::other(error.what()));
  }
  if (!race->result) {
    race->result = std::move(result);
    // Ends the wait in resource_serve_handler early; the answer was stored first, so the waiter
    // finds it when it resumes.
    race->timer.cancel();
  }
}

// Kept apart from ResourceError so that a late handler is answered with 503 instead of the 500 for
// other failures.
struct ResourceTimedOut {};

asio::awaitable<std::expected<HttpResponse, std::variant<ResourceError, ResourceTimedOut>>> resource_serve_handler(
    const ProtocolRequest& request, std::string_view path, const std::vector<SharedResourceHandler>& handlers,
    const ProtocolOptions& options) {
  auto resource = resource_split_path(path);
  SharedResourceHandler chosen;
  for (const auto& handler : handlers) {
    // The first handler that accepts the tag wins, so the order of the list matters; null entries
    // are skipped.
    if (handler && handler->can_handle(resource.tag)) {
      chosen = handler;
      break;
    }
  }
  if (!chosen) co_return std::unexpected(ResourceError::not_found("no handler found"));

  const auto executor = co_await asio::this_coro::executor;
  auto race = std::make_shared<ResourceRace>(executor);
  race->timer.expires_after(options.handler_timeout);
  asio::co_spawn(executor, resource_run_handler(chosen, std::move(resource), race), asio::detached);
  // If the handler has already answered, its cancel found no wait to end, and waiting now would
  // last the full time-out.
  if (!race->result) {
    asio::error_code waited;
    // A cancelled wait reports an error, which redirect_error stores instead of throwing. The code
    // is not examined, because the result alone tells whether the handler came in time.
    co_await race->timer.async_wait(asio::redirect_error(asio::use_awaitable, waited));
  }
  if (!race->result) {
    // The handler goes on unobserved; its answer is dropped when it comes.
    race->result = std::unexpected(ResourceError::other("handler timed out"));
    co_return std::unexpected(ResourceTimedOut{});
  }
  auto answered = std::move(*race->result);
  if (!answered) co_return std::unexpected(std::move(answered.error()));

  // The handler supplies this text, and a line break in it could split the header, so the answer
  // is refused with a 500.
  if (!resource_valid_header_value(answered->content_type)) {
    log::error(kResourceLogTarget, "failed to build response: invalid header value");
    co_return std::unexpected(ResourceError::other("failed to build response"));
  }
  std::vector<HttpHeader> headers{{"Content-Type", answered->content_type},
                                  {"Access-Control-Allow-Origin", options.allowed_origin}};
  auto& body = answered->body.value;
  if (auto* file = std::get_if<ResourceBody::File>(&body)) {
    // Here every failure to open, a missing file included, becomes a 500, unlike the bundle route.
    // The handler decides whether a symbolic link may be followed.
    auto opened = resource_open_regular(file->path, file->refuse_links);
    if (!opened) {
      log::error(kResourceLogTarget, "failed to read file: {}", resource_errno_text(opened.error()));
      co_return std::unexpected(ResourceError::other("failed to read file"));
    }
    co_return resource_file_response(request.request, std::move(*opened), std::move(headers));
  }
  HttpResponse response;
  response.headers = std::move(headers);
  if (auto* text = std::get_if<ResourceBody::Text>(&body)) {
    response.body = std::move(text->text);
  } else {
    auto& bytes = std::get<ResourceBody::Bytes>(body).bytes;
    response.body = std::string(bytes.begin(), bytes.end());
  }
  co_return response;
}

}  // namespace

// Runs when the last shared owner goes, which may be a response body still being delivered. A
// negative descriptor means there is nothing to close.
OpenFile::~OpenFile() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<std::string> HttpResponse::header(std::string_view name) const {
  if (const auto* value = resource_find_header(headers, name)) return *value;
  return std::nullopt;
}

// Returns the body as one string, whether it is held in memory or as a span of a file. The error
// is a readable text.
std::expected<std::string, std::string> read_body(const HttpResponse& response) {
  if (const auto* text = std::get_if<std::string>(&response.body)) return *text;
  const auto& span = std::get<FileSpan>(response.body);
  std::string out(span.length, '\0');
  uint64_t done = 0;
  while (done < span.length) {
    // pread takes an explicit offset and leaves the descriptor's position alone, so spans sharing
    // one file do not disturb each other. It may return less than asked: if 60 of 100 bytes
    // arrive, the next round asks for 40 at offset + 60.
    const ssize_t n = ::pread(span.file->fd(), out.data() + done, span.length - done,
                              static_cast<off_t>(span.offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(resource_errno_text(errno));
    }
    // The file shrank after its size was taken. Failing here avoids returning the zero bytes that
    // the string was filled with.
    if (n == 0) return std::unexpected(std::string("file ended early"));
    done += static_cast<uint64_t>(n);
  }
  return out;
}

std::string ResourceError::debug_text() const {
  const char* name = kind == Kind::BadRequest ? "BadRequest" : kind == Kind::NotFound ? "NotFound" : "Other";
  return std::string(name) + "(" + message + ")";
}

// Splits what follows the prefix at its first slash: "app/css/a.css" gives mode "app" and path
// "css/a.css". The path has no leading slash, as resource_bundle_file requires, and a mode without
// any slash is a bad request.
std::expected<ProtocolUrl, ResourceError> parse_protocol_url(std::string_view url) {
  if (!url.starts_with(kProtocolPrefix)) {
    return std::unexpected(ResourceError::bad_request("invalid protocol request. bad protocol"));
  }
  auto rest = url.substr(kProtocolPrefix.size());
  // If the prefix occurs a second time, the text from there on is dropped and only the first URL
  // counts.
  if (const auto again = rest.find(kProtocolPrefix); again != std::string_view::npos) rest = rest.substr(0, again);
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) {
    return std::unexpected(ResourceError::bad_request("invalid protocol request. missing path"));
  }
  return ProtocolUrl{std::string(rest.substr(0, slash)), std::string(rest.substr(slash + 1))};
}

// The message becomes the body and no headers are set; the caller adds the origin header
// afterwards.
HttpResponse resource_error_response(const ResourceError& error) {
  const uint16_t status = error.kind == ResourceError::Kind::BadRequest ? 400
                          : error.kind == ResourceError::Kind::NotFound ? 404
                                                                        : 500;
  return HttpResponse{status, {}, error.message};
}

// The parameters are taken by value so that they live in the coroutine's frame;
// resource_serve_handler holds references to them while it is suspended.
asio::awaitable<void> handle_protocol_request(ProtocolRequest request, std::vector<SharedResourceHandler> handlers,
                                              ProtocolOptions options) {
  std::expected<HttpResponse, ResourceError> outcome = std::unexpected(ResourceError::other("unanswered"));
  bool timed_out = false;
  const auto parsed = parse_protocol_url(resource_uri_text(request.request));
  if (!parsed) {
    outcome = std::unexpected(parsed.error());
  } else if (parsed->mode == "app") {
    outcome = resource_serve_app(request, parsed->path, options);
  } else if (parsed->mode == "resource") {
    auto served = co_await resource_serve_handler(request, parsed->path, handlers, options);
    if (served) {
      outcome = std::move(*served);
    } else if (auto* error = std::get_if<ResourceError>(&served.error())) {
      outcome = std::unexpected(std::move(*error));
    } else {
      timed_out = true;
    }
  } else {
    outcome = std::unexpected(ResourceError::bad_request("invalid protocol request. invalid mode: " + parsed->mode));
  }
  // Every answer passes through here, so errors and time-outs get the same route headers as
  // successes. Each path below calls it once and then ends.
  const auto answer = [&](HttpResponse response) {
    with_route_headers(response, resource_uri_text(request.request), options);
    request.responder(std::move(response));
  };
  // Has to come before the test of outcome, which after a time-out still holds its initial
  // "unanswered" error and would give a 500.
  if (timed_out) {
    log::error(kResourceLogTarget, "resource manager error: handler did not answer within {} ms",
               options.handler_timeout.count());
    answer(HttpResponse{503, {}, std::string("resource handler did not answer in time")});
    co_return;
  }
  if (!outcome) {
    log::error(kResourceLogTarget, "resource manager error: {}", outcome.error().debug_text());
    answer(resource_error_response(outcome.error()));
    co_return;
  }
  answer(std::move(*outcome));
}

void with_route_headers(HttpResponse& response, std::string_view uri, const ProtocolOptions& options) {
  // The origin a route's answers name: always for the resource routes (their pages are of
  // another origin), for bundle files in development only. An error answer needs it as much as a
  // success: without it the page reads no status at all.
  const auto parsed = parse_protocol_url(uri);
  const bool cross_origin = parsed && (parsed->mode == "resource" || (parsed->mode == "app" && options.is_dev));
  // A header set by the route itself is kept and not repeated, because browsers reject an answer
  // with two allowed origins. A URL that does not parse has no route and gets none.
  if (!cross_origin || resource_find_header(response.headers, "Access-Control-Allow-Origin")) return;
  response.headers.push_back({"Access-Control-Allow-Origin", options.allowed_origin});
}

}  // namespace ostrel::window
