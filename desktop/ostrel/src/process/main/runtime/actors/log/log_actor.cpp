/*
 * Answers the pages' two log requests by building JSON text from session folders. The handler
 * checks the tag, hands a job to the blocking pool and merges the job's own error with a failure
 * of the pool run. Both jobs start from the same session lookup, and reading one session then
 * picks its match from that list. The builder must fill in the folder provider before it creates
 * the handler, because the lookup calls the provider without testing it.
 */
#include "process/main/runtime/actors/log/log_actor.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "ostrel/async/blocking.hpp"
#include "ostrel/folders/folders.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/reader.hpp"

namespace ostrel::app::actors::log {

namespace {

using ::ostrel::window::ResourceError;
using ::ostrel::window::ResourceRequest;
using ::ostrel::window::ResourceResponse;
using Answer = std::expected<ResourceResponse, ResourceError>;

ResourceResponse json_answer(std::string text) {
  return ResourceResponse{"application/json", ::ostrel::window::ResourceBody{::ostrel::window::ResourceBody::Text{std::move(text)}}};
}

// Failures to find the folder and failures to list it both become the same general resource error,
// so callers only pass the error on.
std::expected<std::vector<::ostrel::log::LogSession>, ResourceError> sessions_of(const LogActorOptions& options) {
  auto dir = options.logs_dir();
  if (!dir) return std::unexpected(ResourceError::other(dir.error()));
  auto sessions = ::ostrel::log::log_reader_sessions(*dir);
  if (!sessions) return std::unexpected(ResourceError::other(sessions.error().text()));
  return std::move(*sessions);
}

Answer list_sessions(const LogActorOptions& options) {
  auto sessions = sessions_of(options);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  std::string out = "[";
  for (const auto& session : *sessions) {
    // The opening bracket is the single character present at first, so a size above 1 means an
    // element was already written and needs a comma.
    if (out.size() > 1) out += ',';
    out += "{\"id\":";
    json::append_quoted(out, session.id);
    out += ",\"timestamp\":" + std::to_string(session.time) + ",\"path\":";
    json::append_quoted(out, session.path.string());
    out += '}';
  }
  out += ']';
  return json_answer(std::move(out));
}

Answer get_logs(const LogActorOptions& options, const std::string& id) {
  auto sessions = sessions_of(options);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  // The requested id is only compared with the ids just listed and never becomes part of a path,
  // so an unknown id ends as "not found".
  auto found = std::find_if(sessions->begin(), sessions->end(), [&](const auto& s) { return s.id == id; });
  if (found == sessions->end()) return std::unexpected(ResourceError::not_found("Session not found: " + id));
  auto reader = ::ostrel::log::open_session_reader(*found);
  if (!reader) return std::unexpected(ResourceError::other(reader.error().text()));

  std::string out = "[";
  const auto began = std::chrono::steady_clock::now();
  // Time remaining, which turns negative once the limit has passed: with a limit of 1000 ms and
  // 1200 ms spent it gives -200 ms. The wait below therefore clamps it to zero.
  auto left = [&] {
    const auto spent = std::chrono::steady_clock::now() - began;
    return std::chrono::duration_cast<std::chrono::milliseconds>(options.live_read_limit - spent);
  };
  while (true) {
    // Records come in time order only once every file has one ready (or has ended): wait for
    // that, within the reading time.
    (*reader)->wait_until_ready(std::max(std::chrono::milliseconds(0), left()));
    auto next = (*reader)->next();
    if (next.kind == ::ostrel::log::NextEntry::Kind::Finished) break;
    // The limit is tested only when no record is ready, so records that can already be read are
    // still added after it has passed. With time left, the loop goes back to waiting.
    if (next.kind == ::ostrel::log::NextEntry::Kind::Idle) {
      if (left() < std::chrono::milliseconds(0)) break;
      continue;
    }
    const auto& entry = next.entry;
    if (out.size() > 1) out += ',';
    out += "{\"name\":";
    // A record without a name gets an empty string, so every element has the same keys.
    json::append_quoted(out, entry.name ? *entry.name : std::string());
    out += ",\"pid\":" + std::to_string(entry.pid) + ",\"time\":" + std::to_string(entry.time) +
           ",\"level\":" + std::to_string(entry.level) + ",\"args\":";
    json::append_quoted(out, entry.text);
    out += '}';
  }
  out += ']';
  return json_answer(std::move(out));
}

class LogResourceHandler final : public ::ostrel::window::ResourceHandler {
 public:
  // The options are shared and constant, so jobs on pool threads can read them without a lock.
  explicit LogResourceHandler(LogActorOptions options) : options_(std::make_shared<const LogActorOptions>(std::move(options))) {}

  bool can_handle(std::string_view tag) const override { return tag == "get_logs" || tag == "list_log_sessions"; }

  asio::awaitable<Answer> handle(ResourceRequest request) override {
    if (request.tag == "list_log_sessions") {
      // The job captures its own reference to the options rather than the handler, so it stays
      // valid even if the handler is destroyed first.
      auto job = [options = options_] { return list_sessions(*options); };
      co_return flatten(co_await async::spawn_blocking(std::move(job)));
    }
    if (request.tag == "get_logs") {
      // This check must come before the job is built, since taking the front of an empty list is
      // undefined.
      if (request.segments.empty()) co_return std::unexpected(ResourceError::bad_request("Missing session id"));
      auto job = [options = options_, id = request.segments.front()] { return get_logs(*options, id); };
      co_return flatten(co_await async::spawn_blocking(std::move(job)));
    }
    co_return std::unexpected(ResourceError::bad_request("Unhandled service request: \"" + request.tag + "\""));
  }

 private:
  // The outer error means the job gave no result, while the inner value is the job's own answer or
  // error.
  static Answer flatten(std::expected<Answer, async::JoinError> joined) {
    if (!joined) return std::unexpected(ResourceError::other(joined.error().text()));
    return std::move(*joined);
  }
  std::shared_ptr<const LogActorOptions> options_;
};

}  // namespace

LogActor build_log_actor(LogActorOptions options) {
  if (!options.logs_dir) {
    // The lookup runs on each request, so a failure becomes that request's error and does not stop
    // the actor from being built.
    options.logs_dir = []() -> std::expected<std::filesystem::path, std::string> {
      auto dir = ::ostrel::folders::logs_dir();
      if (!dir) return std::unexpected(dir.error().text());
      return *dir;
    };
  }
  return LogActor{true, std::make_shared<LogResourceHandler>(std::move(options))};
}

}  // namespace ostrel::app::actors::log
