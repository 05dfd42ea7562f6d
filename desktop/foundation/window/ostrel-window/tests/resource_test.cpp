// The custom scheme as the pages meet it: URL forms, bundle files, handlers, byte ranges, the
// time-out, and the resource manager's queue.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>

#include "ostrel/log/log.hpp"
#include "ostrel/test_support/temp_dir.hpp"
#include "ostrel/window/resource.hpp"

namespace ostrel::window {
namespace {

using test_support::TempDir;

// The parent folders are made first because an output stream does not create them. Binary mode
// keeps each byte as given, which the range tests count on, and the temporary stream is destroyed
// at the end of the statement, so the data is closed on disk before any request reads it.
void write_file(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// Runs one request to its end on a private io_context and returns its one response.
HttpResponse serve(HttpRequest request, std::shared_ptr<const std::filesystem::path> bundle,
                   std::vector<SharedResourceHandler> handlers = {}, ProtocolOptions options = {}) {
  // The handler and the responder run on the calling thread inside `run()`, so the plain vector
  // needs no lock.
  asio::io_context io;
  std::vector<HttpResponse> responses;
  ProtocolRequest protocol{std::move(request), [&](HttpResponse r) { responses.push_back(std::move(r)); },
                           std::move(bundle)};
  // This only queues the coroutine; nothing of the request happens until `io.run()` below.
  // `detached` means the result comes back solely through the responder.
  asio::co_spawn(io, handle_protocol_request(std::move(protocol), std::move(handlers), std::move(options)),
                 asio::detached);
  // `run()` returns when the context has no work left, not at the first response, so a second
  // response would also be caught by the count below. A handler still waiting on a long timer
  // would keep it from returning.
  io.run();
  EXPECT_EQ(responses.size(), 1u);
  // A fatal assertion cannot be used in a function that returns a value, so a missing response
  // becomes one with status 0, which fails the caller's status check instead of reading `front()`
  // of an empty vector.
  return responses.empty() ? HttpResponse{0, {}, std::string()} : std::move(responses.front());
}

// Goes through `read_body` so that text bodies and file bodies, ranges included, compare as plain
// bytes. A failed read is recorded as a test failure and yields an empty string.
std::string body_of(const HttpResponse& response) {
  auto body = read_body(response);
  EXPECT_TRUE(body.has_value());
  return body.value_or("");
}

TEST(ResourceProtocol, ParsesUrlForms) {
  struct Row {
    std::string_view url;
    std::optional<ProtocolUrl> parsed;
    std::string_view error;
  };
  // The text between `//` and the next slash is the first part, and the rest is the path with its
  // query still attached. An empty first part or an empty path parses, but a missing slash does
  // not. If the scheme occurs a second time the path ends there, so `a.js ` keeps its trailing
  // space. The scheme is matched case by case, so capitals are refused.
  const Row rows[] = {
      {"zudidavodoraru://app/index.html", ProtocolUrl{"app", "index.html"}, ""},
      {"zudidavodoraru://resource/media/p1/m1?pps=10", ProtocolUrl{"resource", "media/p1/m1?pps=10"}, ""},
      {"zudidavodoraru:///x", ProtocolUrl{"", "x"}, ""},
      {"zudidavodoraru://app/", ProtocolUrl{"app", ""}, ""},
      {"zudidavodoraru://app/a.js zudidavodoraru://resource/b", ProtocolUrl{"app", "a.js "}, ""},
      {"zudidavodoraru://app", std::nullopt, "invalid protocol request. missing path"},
      {"ostrelprotocol://app/index.html", std::nullopt, "invalid protocol request. bad protocol"},
      {"https://zudidavodoraru.app/index.html", std::nullopt, "invalid protocol request. bad protocol"},
      {"ZUDIDAVODORARU://app/index.html", std::nullopt, "invalid protocol request. bad protocol"},
  };
  for (const auto& row : rows) {
    const auto parsed = parse_protocol_url(row.url);
    // The two outcomes are asserted fatally before `*parsed` or `error()` is read, since either
    // access is valid only in its own state.
    if (row.parsed) {
      ASSERT_TRUE(parsed.has_value()) << row.url;
      EXPECT_EQ(*parsed, *row.parsed) << row.url;
    } else {
      ASSERT_FALSE(parsed.has_value()) << row.url;
      EXPECT_EQ(parsed.error(), ResourceError::bad_request(std::string(row.error))) << row.url;
    }
  }
}

TEST(ResourceProtocol, ContentTypesByExtension) {
  // Extensions match without regard to case, as `MAIN.JS` shows. A leading dot, a trailing dot, an
  // unknown extension or a dot that belongs to a folder name, as in `dir.d/file`, all fall back to
  // `application/octet-stream`.
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"index.html", "text/html"},
      {"a.htm", "text/html"},
      {"main.js", "application/javascript; charset=utf-8"},
      {"MAIN.JS", "application/javascript; charset=utf-8"},
      {"chunk.mjs", "application/javascript; charset=utf-8"},
      {"s.css", "text/css"},
      {"d.json", "application/json"},
      {"x.map", "text/plain"},
      {"i.svg", "image/svg+xml"},
      {"i.png", "image/png"},
      {"i.jpeg", "image/jpeg"},
      {"i.ico", "image/x-icon"},
      {"f.woff", "application/font-woff"},
      {"f.woff2", "font/woff2"},
      {"f.otf", "application/font-sfnt"},
      {"m.wasm", "application/wasm"},
      {"v.mov", "video/quicktime"},
      {"a.m4a", "audio/m4a"},
      {"a.wav", "audio/wav"},
      {"LICENSE", "application/octet-stream"},
      {".hidden", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
  };
  for (const auto& [name, type] : rows) EXPECT_EQ(mime_type_for_path(name), type) << name;
}

// Builds a small bundle on disk with a file next to it that must stay out of reach. The test
// framework makes a new fixture object for each test, so files added by one test are not seen by
// another.
class BundleFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir / "bundle/index.html", "<html>hi</html>");
    write_file(dir / "bundle/assets/main.JS", "let a = 1;");
    // The name of this file holds a query on purpose. A request for `index.html?v=1x` has to
    // return `index.html`, and the body `query file` would reveal a lookup that used the whole
    // text.
    write_file(dir / "bundle/index.html?v=1x", "query file");
    // The space in the name lets a request for `my%20file.js` show that percent escapes are not
    // decoded: the file exists, yet the answer is 404.
    write_file(dir / "bundle/my file.js", "space");
    write_file(dir / "bundle/LICENSE", "text");
    // This sits beside the bundle folder, not in it. The paths with `..` and the link aim here, so
    // a body of `outside` would mean that a request had left the bundle.
    write_file(dir / "secret.txt", "outside");
    // `sub` has to be a real folder: it shows that a folder is not served as a file, and it lets
    // `sub/../../secret.txt` resolve to an existing file, so its 404 comes from the bundle
    // boundary and not from a missing name.
    std::filesystem::create_directories(dir / "bundle/sub");
    // The link's own path lies within the bundle while its target does not, so a check on the text
    // of the path alone would let it through.
    std::filesystem::create_symlink(dir / "secret.txt", dir / "bundle/link.txt");
    bundle = std::make_shared<const std::filesystem::path>(dir / "bundle");
  }
  HttpResponse get(std::string uri, ProtocolOptions options = {}) {
    return serve(HttpRequest{"GET", std::move(uri), {}, {}}, bundle, {}, std::move(options));
  }
  TempDir dir{"ostrel-resource"};
  std::shared_ptr<const std::filesystem::path> bundle;
};

TEST_F(BundleFiles, AnswersEachPathAsTheSchemeDefines) {
  struct Row {
    std::string uri;
    uint16_t status;
    std::string_view body;
    std::optional<std::string_view> type;
  };
  const std::string nf = "invalid protocol request. file not found";
  // The query or fragment is cut before the lookup: `missing.js?index.html` looks for
  // `missing.js`, and `?index.html` leaves an empty name. `app//etc/passwd` gives the absolute
  // path `/etc/passwd`, which would replace the bundle folder if simply joined to it with `/`. A
  // path that names no servable file gets 404, while a URL that is malformed or has an unknown
  // mode gets 400.
  const Row rows[] = {
      {"zudidavodoraru://app/index.html", 200, "<html>hi</html>", "text/html"},
      {"zudidavodoraru://app/assets/main.JS", 200, "let a = 1;", "application/javascript; charset=utf-8"},
      {"zudidavodoraru://app/LICENSE", 200, "text", "application/octet-stream"},
      // A query or a fragment is no part of the file's name.
      {"zudidavodoraru://app/index.html?v=1", 200, "<html>hi</html>", "text/html"},
      {"zudidavodoraru://app/index.html?v=1x", 200, "<html>hi</html>", "text/html"},
      {"zudidavodoraru://app/assets/main.JS?v=3#top", 200, "let a = 1;", "application/javascript; charset=utf-8"},
      {"zudidavodoraru://app/index.html#top", 200, "<html>hi</html>", "text/html"},
      {"zudidavodoraru://app/missing.js?index.html", 404, nf, std::nullopt},
      {"zudidavodoraru://app/?index.html", 404, nf, std::nullopt},
      {"zudidavodoraru://app/sub/..%2F..%2Fsecret.txt?x", 404, nf, std::nullopt},
      {"zudidavodoraru://app/my%20file.js", 404, nf, std::nullopt},
      {"zudidavodoraru://app/sub", 404, nf, std::nullopt},
      {"zudidavodoraru://app/", 404, nf, std::nullopt},
      {"zudidavodoraru://app/../secret.txt", 404, nf, std::nullopt},
      {"zudidavodoraru://app/sub/../../secret.txt", 404, nf, std::nullopt},
      {"zudidavodoraru://app//etc/passwd", 404, nf, std::nullopt},
      {"zudidavodoraru://app/link.txt", 404, nf, std::nullopt},
      {"zudidavodoraru://app/missing.js", 404, nf, std::nullopt},
      {"zudidavodoraru://APP/index.html", 400, "invalid protocol request. invalid mode: APP", std::nullopt},
      {"zudidavodoraru:///index.html", 400, "invalid protocol request. invalid mode: ", std::nullopt},
      {"zudidavodoraru://app", 400, "invalid protocol request. missing path", std::nullopt},
      {"ostrelprotocol://app/index.html", 400, "invalid protocol request. bad protocol", std::nullopt},
  };
  for (const auto& row : rows) {
    const auto response = get(row.uri);
    EXPECT_EQ(response.status, row.status) << row.uri;
    EXPECT_EQ(body_of(response), row.body) << row.uri;
    // An empty `type` asks for the header to be absent, which is different from present but empty.
    EXPECT_EQ(response.header("Content-Type"), row.type ? std::optional<std::string>(*row.type) : std::nullopt)
        << row.uri;
    // Bundled pages are same-origin: no cross-origin header; errors carry no header at all.
    EXPECT_FALSE(response.header("Access-Control-Allow-Origin")) << row.uri;
    if (row.status != 200) {
      EXPECT_TRUE(response.headers.empty()) << row.uri;
    }
  }
}

TEST_F(BundleFiles, BundleFolderMustExistAndDevNamesTheDevOrigin) {
  // A null bundle pointer means no folder was configured at all. It gets a short plain message,
  // unlike a configured folder that turns out to be absent.
  const auto none = serve(HttpRequest{"GET", "zudidavodoraru://app/index.html", {}, {}}, nullptr);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(body_of(none), "invalid protocol request. missing bundle path");
  // A bundle folder that is not there: a page that says so, naming the folder and the
  // development server's way; the log line says the same.
  for (const auto& folder : {dir / "bundle/index.html", dir / "no <such> folder"}) {
    // The capture is made anew in each round and before the request, so each folder must produce
    // its own log lines. The first folder in the list is really a file, which exists but still
    // counts as no bundle folder.
    log::Capture logs;
    const auto gone = serve(HttpRequest{"GET", "zudidavodoraru://app/index.html", {}, {}},
                            std::make_shared<const std::filesystem::path>(folder));
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.header("Content-Type"), "text/html; charset=utf-8");
    std::string escaped;
    // Repeats the escaping expected of the page: `no <such> folder` has to appear as `no
    // &lt;such&gt; folder`. The log check below uses the raw name, since a log line is not HTML.
    for (const char c : folder.string()) escaped += c == '<' ? "&lt;" : c == '>' ? "&gt;" : std::string(1, c);
    const auto page = body_of(gone);
    EXPECT_NE(page.find("<code>" + escaped + "</code>, which does not exist"), std::string::npos) << page;
    EXPECT_NE(page.find("--ui dev"), std::string::npos) << page;
    EXPECT_TRUE(logs.contains(log::Level::Error, "the bundle folder " + folder.string() + " does not exist"));
    EXPECT_TRUE(logs.contains(log::Level::Error, "`--ui dev`"));
  }
  // In development mode a bundle file does carry the cross-origin header, with the configured
  // origin as its value.
  const auto dev = get("zudidavodoraru://app/index.html", {.allowed_origin = "http://127.0.0.1:34256", .is_dev = true});
  EXPECT_EQ(dev.header("Access-Control-Allow-Origin"), "http://127.0.0.1:34256");
}

TEST_F(BundleFiles, ServesByteRanges) {
  // Each byte is the digit of its own offset, so an expected body shows directly which offsets
  // were sent.
  write_file(dir / "bundle/data.bin", "0123456789");
  struct Row {
    std::string_view range;
    uint16_t status;
    std::string_view body;
    std::optional<std::string_view> content_range;
  };
  // Both ends are inclusive, so `4-6` is three bytes. An end past the file is clamped: `8-100`
  // becomes 8 to 9. A suffix counts from the end: `-2` starts at 10 - 2 = 8, and `-20` is clamped
  // to start at 0. A start equal to the size, or a suffix of zero, selects nothing and gives 416
  // with the size alone.
  const Row rows[] = {
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=4-6", 206, "456", "bytes 4-6/10"},
      {"bytes=7-", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, "0123456789", "bytes 0-9/10"},
      {"bytes=8-100", 206, "89", "bytes 8-9/10"},
      {"bytes=10-", 416, "", "bytes */10"},
      {"bytes=-0", 416, "", "bytes */10"},
      // Forms this server does not take apart are answered with the whole file.
      {"bytes=0-1,4-5", 200, "0123456789", std::nullopt},
      {"items=0-1", 200, "0123456789", std::nullopt},
      {"bytes=5-2", 200, "0123456789", std::nullopt},
      {"bytes=x-", 200, "0123456789", std::nullopt},
  };
  for (const auto& row : rows) {
    // The header name is in lower case here and is written `Range` in a later test; both must be
    // recognised.
    const auto response = serve(HttpRequest{"GET", "zudidavodoraru://app/data.bin", {{"range", std::string(row.range)}}, {}},
                                bundle);
    EXPECT_EQ(response.status, row.status) << row.range;
    EXPECT_EQ(body_of(response), row.body) << row.range;
    EXPECT_EQ(response.header("Content-Range"),
              row.content_range ? std::optional<std::string>(*row.content_range) : std::nullopt)
        << row.range;
    // The length is that of the part sent, not of the file: 3 for `bytes=4-6`. A 416 answer is
    // left out of this check.
    if (row.status != 416) {
      EXPECT_EQ(response.header("Content-Length"), std::to_string(row.body.size())) << row.range;
    }
  }
}

// Answers with what it was asked, or as scripted.
class ScriptedHandler : public ResourceHandler {
 public:
  explicit ScriptedHandler(std::vector<std::string> tags) : tags_(std::move(tags)) {}
  // The comparison is exact, so `Media` does not match `media`.
  bool can_handle(std::string_view tag) const override {
    return std::find(tags_.begin(), tags_.end(), tag) != tags_.end();
  }
  // The settings are tested in a fixed order: a wait comes first, then `error`, then `file`, and
  // the echo text is the fallback. A test that sets `error` must therefore reset it before `file`
  // can have an effect.
  asio::awaitable<std::expected<ResourceResponse, ResourceError>> handle(ResourceRequest request) override {
    {
      // The lock has its own block so that it is released before the first `co_await`. A mutex
      // held across a suspension could block other callers, and a resume on another thread would
      // unlock it from the wrong one.
      std::lock_guard lock(mutex_);
      seen_.push_back(request);
    }
    if (never_answer) {
      // Waits on a timer that is never due: the protocol's time-out must answer.
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(24));
      // `redirect_error` stores the outcome here instead of throwing, so a cancelled wait resumes
      // the coroutine normally and it goes on to the statements below.
      asio::error_code waited;
      co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, waited));
    }
    if (error) co_return std::unexpected(*error);
    // Just the path is handed over and nothing is opened here. A file that does not exist
    // therefore counts as a success for the handler and fails later, when the response is built.
    if (file) co_return ResourceResponse{content_type, ResourceBody{ResourceBody::File{*file, false}}};
    std::string text = request.tag;
    // Each segment gets its own bar, so empty ones stay visible: the segments `p1` and `m1` after
    // `media` give `media|p1|m1`, and an empty segment shows as a bar with nothing after it.
    for (const auto& segment : request.segments) text += "|" + segment;
    co_return ResourceResponse{content_type, ResourceBody{ResourceBody::Text{text}}};
  }
  // Returns a copy made under the lock, so the caller can inspect it while requests are still
  // being handled.
  std::vector<ResourceRequest> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

  // These settings are read in `handle` without the mutex, so a test has to set them before the
  // request that should see them is started.
  std::string content_type = "text/plain";
  std::optional<ResourceError> error;
  std::optional<std::filesystem::path> file;
  bool never_answer = false;

 private:
  std::vector<std::string> tags_;
  mutable std::mutex mutex_;
  std::vector<ResourceRequest> seen_;
};

TEST(ResourceHandlers, RouteByTagWithRawSegments) {
  auto media = std::make_shared<ScriptedHandler>(std::vector<std::string>{"media", "waveform"});
  auto logs = std::make_shared<ScriptedHandler>(std::vector<std::string>{"get_logs", "media"});
  // The order matters: both handlers accept `media`, and the first in the list has to win.
  const std::vector<SharedResourceHandler> handlers{media, logs};
  struct Row {
    std::string_view uri;
    uint16_t status;
    std::string_view body;
  };
  // After the tag, `a%2Fb//c/` splits at literal slashes into `a%2Fb`, an empty segment, `c` and a
  // final empty one, giving `waveform|a%2Fb||c|`. The escaped slash does not split. The query is
  // dropped before the split, so `?x=1` leaves an empty tag that no handler accepts.
  const Row rows[] = {
      {"zudidavodoraru://resource/media/p1/m1?pps=10", 200, "media|p1|m1"},
      {"zudidavodoraru://resource/waveform/a%2Fb//c/", 200, "waveform|a%2Fb||c|"},
      {"zudidavodoraru://resource/get_logs", 200, "get_logs"},
      {"zudidavodoraru://resource/Media/p1", 404, "no handler found"},
      {"zudidavodoraru://resource/", 404, "no handler found"},
      {"zudidavodoraru://resource/?x=1", 404, "no handler found"},
  };
  for (const auto& row : rows) {
    // The bundle is null because `resource` URLs are answered by handlers and need no folder.
    const auto response = serve(HttpRequest{"GET", std::string(row.uri), {}, {}}, nullptr, handlers);
    EXPECT_EQ(response.status, row.status) << row.uri;
    EXPECT_EQ(body_of(response), row.body) << row.uri;
    // Resources name the app origin in the bundled target too (never "*"), whatever the status.
    EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "zudidavodoraru://app") << row.uri;
    if (row.status == 200) {
      EXPECT_EQ(response.header("Content-Type"), "text/plain") << row.uri;
    } else {
      EXPECT_EQ(response.headers.size(), 1u) << row.uri;
    }
  }
  // The first handler that accepts a tag serves it.
  EXPECT_EQ(media->seen().size(), 2u);
  // `media` served the first two rows and `logs` just `get_logs`, although `logs` accepts `media`
  // as well. The 404 rows reach neither handler.
  EXPECT_EQ(logs->seen().size(), 1u);
}

TEST(ResourceHandlers, ErrorsFilesAndBadContentTypes) {
  TempDir dir("ostrel-resource");
  write_file(dir / "clip.mp4", "abcdefgh");
  auto handler = std::make_shared<ScriptedHandler>(std::vector<std::string>{"media"});
  const std::vector<SharedResourceHandler> handlers{handler};
  // Each call sends the same URL to the same handler object, so the changes made to `handler`
  // between calls are what alters the answer.
  const auto get = [&](std::vector<HttpHeader> headers = {}) {
    return serve(HttpRequest{"GET", "zudidavodoraru://resource/media/p/m", std::move(headers), {}}, nullptr, handlers,
                 {.allowed_origin = "http://127.0.0.1:34256", .is_dev = true});
  };

  handler->error = ResourceError::not_found("medium not found");
  auto response = get();
  EXPECT_EQ(response.status, 404);
  EXPECT_EQ(body_of(response), "medium not found");
  // An error answer names the pages' origin as a success does, so the page can read it.
  EXPECT_EQ(response.headers, (std::vector<HttpHeader>{{"Access-Control-Allow-Origin", "http://127.0.0.1:34256"}}));

  handler->error = ResourceError::bad_request("invalid pps");
  EXPECT_EQ(get().status, 400);
  // The kind of error picks the status: `not_found` gives 404, `bad_request` 400 and `other` 500.
  // The message becomes the body unchanged.
  handler->error = ResourceError::other("decoder failed");
  response = get();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(body_of(response), "decoder failed");

  // While `error` is set the handler returns before it reaches the content type, so the cases
  // below need it cleared.
  handler->error.reset();
  // A line break in a header value would begin a second header, here `X-Injected`. The whole
  // response is replaced by a 500 instead of being sent with a shortened value.
  handler->content_type = "video/mp4\r\nX-Injected: 1";
  response = get();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(body_of(response), "failed to build response");

  handler->content_type = "video/mp4";
  handler->file = dir / "clip.mp4";
  // Offsets 2 to 4 of `abcdefgh` are `cde`. A file returned by a handler gets the same range
  // treatment as a bundle file.
  response = get({{"Range", "bytes=2-4"}});
  EXPECT_EQ(response.status, 206);
  EXPECT_EQ(body_of(response), "cde");
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "http://127.0.0.1:34256");
  EXPECT_EQ(response.header("Accept-Ranges"), "bytes");
  // A range past the end: 416, readable from the page as well.
  response = get({{"Range", "bytes=50-"}});
  EXPECT_EQ(response.status, 416);
  EXPECT_EQ(response.header("Content-Range"), "bytes */8");
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "http://127.0.0.1:34256");

  // The handler still reports success here; it is the later read that fails. The page gets a short
  // message without the path, and two log lines are expected, one for the read and one for the
  // resulting `Other` error.
  handler->file = dir / "missing.mp4";
  log::Capture logs;
  response = get();
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(body_of(response), "failed to read file");
  EXPECT_EQ(response.header("Access-Control-Allow-Origin"), "http://127.0.0.1:34256");
  EXPECT_TRUE(logs.contains(log::Level::Error, "failed to read file: "));
  EXPECT_TRUE(logs.contains(log::Level::Error, "resource manager error: Other(failed to read file)"));
}

TEST(ResourceHandlers, AHandlerThatNeverAnswersGets503) {
  auto handler = std::make_shared<ScriptedHandler>(std::vector<std::string>{"media"});
  handler->never_answer = true;
  // The time-out is short here, but the outcome does not depend on how fast anything runs: the
  // handler waits a day.
  asio::io_context io;
  // The `serve` helper is not used because it runs the context until no work is left. The loop
  // here stops at the first response, so a wait of 24 hours that is still pending cannot hold up
  // the test.
  std::vector<HttpResponse> responses;
  ProtocolRequest request{HttpRequest{"GET", "zudidavodoraru://resource/media/x", {}, {}},
                          [&](HttpResponse r) { responses.push_back(std::move(r)); }, nullptr};
  asio::co_spawn(io,
                 handle_protocol_request(std::move(request), {handler}, {.handler_timeout = std::chrono::milliseconds(1)}),
                 asio::detached);
  while (responses.empty()) io.run_one();
  // The size is asserted fatally because the checks below index the first element.
  ASSERT_EQ(responses.size(), 1u);
  EXPECT_EQ(responses[0].status, 503);
  EXPECT_EQ(body_of(responses[0]), "resource handler did not answer in time");
  EXPECT_EQ(responses[0].headers, (std::vector<HttpHeader>{{"Access-Control-Allow-Origin", "zudidavodoraru://app"}}));
}

// Collects responses from any thread.
struct Answers {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<HttpResponse> responses;

  // The response is stored under the lock and the waiter is notified after its release, so a woken
  // thread does not at once block on the same mutex.
  Responder responder() {
    return [this](HttpResponse response) {
      {
        std::lock_guard lock(mutex);
        responses.push_back(std::move(response));
      }
      changed.notify_all();
    };
  }
  // Waits for at least `count` responses in total, not for new ones, and returns a copy of all of
  // them in order of arrival. The predicate also covers answers that came before the call. There
  // is no deadline, so asking for more than will arrive blocks forever.
  std::vector<HttpResponse> wait_for(size_t count) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return responses.size() >= count; });
    return responses;
  }
};

// The bundle is null, so this suits `resource` URLs.
ProtocolRequest request_for(std::string uri, Answers& answers) {
  return ProtocolRequest{HttpRequest{"GET", std::move(uri), {}, {}}, answers.responder(), nullptr};
}

TEST(ResourceManagerQueue, RefusesWhenFullAndWhenEnded) {
  // With the loop paused nothing is taken from the queue, so two requests fill it for certain and
  // the third is refused whatever the thread timing.
  auto manager = resource_manager_new({.capacity = 2, .start_paused = true});
  ASSERT_TRUE(manager.has_value());
  Answers answers;
  log::Capture logs;
  manager->submit(request_for("zudidavodoraru://resource/a", answers));
  manager->submit(request_for("zudidavodoraru://resource/b", answers));
  manager->submit(request_for("zudidavodoraru://resource/c", answers));
  // The refusal is answered at once, on this thread.
  {
    std::lock_guard lock(answers.mutex);
    // Exactly one answer shows that `a` and `b` are still queued and that the single response
    // belongs to `c`.
    ASSERT_EQ(answers.responses.size(), 1u);
    EXPECT_EQ(answers.responses[0].status, 429);
    EXPECT_EQ(std::get<std::string>(answers.responses[0].body), "resource manager is at capacity");
    EXPECT_EQ(answers.responses[0].header("Access-Control-Allow-Origin"), "zudidavodoraru://app");
  }
  EXPECT_EQ(logs.count(log::Level::Error, "unable to handle resource manager request: channel is full"), 1u);

  manager->resume_for_tests();
  // The count includes the 429 already stored at index 0. The other two are `a` and `b` in either
  // order, and both get 404 because no handler is registered.
  const auto all = answers.wait_for(3);
  EXPECT_EQ(all[1].status, 404);
  EXPECT_EQ(all[2].status, 404);

  manager->stop_for_tests();
  // Once the loop has gone every submission is refused with 503 and registration fails.
  auto registered = manager->register_handler_blocking(std::make_shared<ScriptedHandler>(std::vector<std::string>{}));
  // Registration reports the stopped loop as an error value instead of blocking for a reply that
  // cannot come.
  ASSERT_FALSE(registered.has_value());
  EXPECT_EQ(registered.error(), "failed to send resource manager request");
  manager->submit(request_for("zudidavodoraru://resource/d", answers));
  // The three earlier answers are still in the list, so the refusal of `d` is the fourth, at index
  // 3.
  const auto after = answers.wait_for(4);
  EXPECT_EQ(after[3].status, 503);
  EXPECT_EQ(std::get<std::string>(after[3].body), "resource manager is not running");
  EXPECT_EQ(after[3].header("Access-Control-Allow-Origin"), "zudidavodoraru://app");
  EXPECT_TRUE(logs.contains(log::Level::Error, "unable to handle resource manager request: channel is closed"));
}

TEST(ResourceManagerQueue, RegistrationOrdersWithRequests) {
  auto manager = resource_manager_new({});
  ASSERT_TRUE(manager.has_value());
  Answers answers;
  // Submitted before the handler is registered, so this request must get 404 even if its task
  // happens to run after the registration. Each request is bound to the handlers known at its
  // place in the queue.
  manager->submit(request_for("zudidavodoraru://resource/media/1", answers));
  ASSERT_TRUE(manager->register_handler_blocking(
      std::make_shared<ScriptedHandler>(std::vector<std::string>{"media"})));
  manager->submit(request_for("zudidavodoraru://resource/media/2", answers));
  const auto all = answers.wait_for(2);
  // Requests run as tasks of their own, so their answers may come in any order.
  std::vector<std::pair<uint16_t, std::string>> got;
  for (const auto& response : all) got.emplace_back(response.status, std::get<std::string>(response.body));
  // Sorting by status and then body removes the arrival order, so the 200 for `media/2` comes
  // before the 404 for `media/1`.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<uint16_t, std::string>>{{200, "media|2"}, {404, "no handler found"}}));
}

TEST(ResourceManagerQueue, SlowHandlerDoesNotHoldBackAFastOne) {
  auto manager = resource_manager_new({});
  ASSERT_TRUE(manager.has_value());
  auto slow = std::make_shared<ScriptedHandler>(std::vector<std::string>{"slow"});
  // Set before registration, so no request can reach the handler while it would still answer.
  slow->never_answer = true;
  auto fast = std::make_shared<ScriptedHandler>(std::vector<std::string>{"fast"});
  ASSERT_TRUE(manager->register_handler_blocking(slow));
  ASSERT_TRUE(manager->register_handler_blocking(fast));
  Answers answers;
  // The slow request goes in first on purpose: if requests were handled one after another, `fast`
  // would have to wait behind it.
  manager->submit(request_for("zudidavodoraru://resource/slow", answers));
  manager->submit(request_for("zudidavodoraru://resource/fast", answers));
  // Waits for a single answer and leaves the slow request pending. If that one had held up the
  // queue, the first answer would be its time-out with 503 instead of the 200 from `fast`.
  const auto first = answers.wait_for(1);
  EXPECT_EQ(first[0].status, 200);
  EXPECT_EQ(std::get<std::string>(first[0].body), "fast");
}

}  // namespace
}  // namespace ostrel::window
