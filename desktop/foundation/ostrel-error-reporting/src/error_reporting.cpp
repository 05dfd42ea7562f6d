#include "ostrel/error_reporting/error_reporting.hpp"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "ostrel/http/post.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/system_info/system_info.hpp"

namespace ostrel::error_reporting {
namespace {

constexpr std::string_view kErrorReportingTarget = "ostrel_error_reporting";

double unix_now() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(system_clock::now().time_since_epoch()).count();
}

// The installed client: settings, the process-wide scope and the send queue. Shared with the
// sender thread, which may outlive the guard by the time of one request.
struct Client {
  ErrorReportingConfig config;
  std::vector<std::pair<std::string, std::string>> tags;
  std::mutex mutex;
  std::condition_variable wake, drained;
  std::deque<Breadcrumb> breadcrumbs;
  std::deque<std::string> queue;  // report bodies
  bool sending = false;
  bool stop = false;
};

std::mutex g_mutex;
std::shared_ptr<Client> g_client;

std::shared_ptr<Client> client() {
  std::lock_guard lock(g_mutex);
  return g_client;
}

// The extras of the calling thread's scopes (report_error_with_message opens one).
thread_local std::vector<std::pair<std::string, std::string>> t_extra;

void sender(std::shared_ptr<Client> c) {
  log::set_thread_name("error-reporting");
  std::unique_lock lock(c->mutex);
  for (;;) {
    c->wake.wait(lock, [&] { return c->stop || !c->queue.empty(); });
    if (c->queue.empty()) break;
    std::string body = std::move(c->queue.front());
    c->queue.pop_front();
    c->sending = true;
    lock.unlock();
    auto r = http::post({c->config.endpoint, body, {"Content-Type: application/json"}, std::chrono::seconds(10)});
    if (c->config.debug) {
      if (r)
        log::debug(kErrorReportingTarget, "Crash report sent to {}: status {}", http::redact_url(c->config.endpoint),
                   r->status);
      else
        log::debug(kErrorReportingTarget, "Failed to send crash report: {}", r.error().message);
    }
    lock.lock();
    c->sending = false;
    c->drained.notify_all();
  }
  c->drained.notify_all();
}

// A fatal failure of the program: reported like a handled error, then the queue gets its
// two seconds before the process aborts.
void on_panic(std::string_view message, std::string_view record) {
  auto c = client();
  if (!c) return;
  ReportedError e{"panic", std::string(message), {}, std::string(record)};
  report_error(e);
  std::unique_lock lock(c->mutex);
  c->drained.wait_for(lock, kShutdownFlush, [&] { return c->queue.empty() && !c->sending; });
}

}  // namespace

std::string_view breadcrumb_level_name(BreadcrumbLevel level) {
  switch (level) {
    case BreadcrumbLevel::Debug: return "debug";
    case BreadcrumbLevel::Info: return "info";
    case BreadcrumbLevel::Warning: return "warning";
    case BreadcrumbLevel::Error: return "error";
  }
  return "info";
}

std::vector<ExceptionEntry> exception_chain(const ReportedError& error) {
  std::vector<ExceptionEntry> out;
  const ReportedError* e = &error;
  out.push_back({e->type, e->message, e->backtrace});
  while (!e->causes.empty()) {
    e = &e->causes.front();
    out.push_back({e->type, e->message, e->backtrace});
  }
  return out;
}

std::string report_json(const Report& r) {
  using json::Array;
  using json::Object;
  Object o;
  o.insert("event_id", r.event_id);
  o.insert("timestamp", r.timestamp);
  o.insert("level", r.level);
  o.insert("platform", "native");
  o.insert("release", r.release);
  o.insert("server_name", r.server_name);
  Object tags;
  for (const auto& [k, v] : r.tags) tags.insert(k, v);
  o.insert("tags", std::move(tags));
  if (!r.extra.empty()) {
    Object extra;
    for (const auto& [k, v] : r.extra) extra.insert(k, v);
    o.insert("extra", std::move(extra));
  }
  Array crumbs;
  for (const auto& b : r.breadcrumbs) {
    Object c;
    c.insert("category", b.category);
    c.insert("message", b.message);
    c.insert("level", breadcrumb_level_name(b.level));
    c.insert("timestamp", b.timestamp);
    crumbs.push_back(std::move(c));
  }
  o.insert("breadcrumbs", std::move(crumbs));
  Array values;
  for (const auto& e : r.exceptions) {
    Object x;
    x.insert("type", e.type);
    x.insert("value", e.value);
    if (!e.stacktrace.empty()) x.insert("stacktrace", e.stacktrace);
    values.push_back(std::move(x));
  }
  Object exception;
  exception.insert("values", std::move(values));
  o.insert("exception", std::move(exception));
  return json::print(o);
}

Guard::~Guard() { release(); }

Guard& Guard::operator=(Guard&& o) noexcept {
  if (this != &o) {
    release();
    active_ = std::exchange(o.active_, false);
  }
  return *this;
}

void Guard::release() {
  if (!std::exchange(active_, false)) return;
  std::shared_ptr<Client> c;
  {
    std::lock_guard lock(g_mutex);
    c = std::move(g_client);
  }
  if (!c) return;
  std::unique_lock lock(c->mutex);
  c->stop = true;
  c->wake.notify_all();
  // Queued reports get at most two seconds; the sender thread ends on its own afterwards.
  c->drained.wait_for(lock, kShutdownFlush, [&] { return c->queue.empty() && !c->sending; });
}

std::optional<Guard> error_reporting_init(const ErrorReportingConfig& config) {
  if (!config.enabled || config.endpoint.empty()) return std::nullopt;
  if (!http::is_secure_or_loopback(config.endpoint)) {
    log::error(kErrorReportingTarget, "Crash reporting disabled: the endpoint {} is not an https address",
               http::redact_url(config.endpoint));
    return std::nullopt;
  }
  auto c = std::make_shared<Client>();
  c->config = config;
  c->tags = {{"service", config.service}, {"timezone", system_info::timezone_or_unknown()}};
  {
    std::lock_guard lock(g_mutex);
    if (g_client) return std::nullopt;
    g_client = c;
  }
  std::thread(sender, c).detach();
  log::set_panic_observer(on_panic);
  Guard g;
  g.active_ = true;
  return g;
}

bool error_reporting_installed() { return client() != nullptr; }

void add_breadcrumb(std::string_view category, std::string_view message, BreadcrumbLevel level) {
  auto c = client();
  if (!c) return;
  std::lock_guard lock(c->mutex);
  c->breadcrumbs.push_back({std::string(category), std::string(message), level, unix_now()});
  while (c->breadcrumbs.size() > kMaxBreadcrumbs) c->breadcrumbs.pop_front();
}

void report_error(const ReportedError& error) {
  auto c = client();
  if (!c) return;
  Report r;
  r.event_id = system_info::uuid_v4();
  r.timestamp = unix_now();
  r.release = c->config.release;
  r.tags = c->tags;
  r.extra = t_extra;
  r.exceptions = exception_chain(error);
  {
    std::lock_guard lock(c->mutex);
    r.breadcrumbs.assign(c->breadcrumbs.begin(), c->breadcrumbs.end());
  }
  if (discard_filtered_errors(r)) return;
  std::string body = report_json(r);
  std::lock_guard lock(c->mutex);
  if (c->stop) return;
  c->queue.push_back(std::move(body));
  c->wake.notify_all();
}

void report_error_with_message(const ReportedError& error, std::string_view message) {
  if (!client()) return report_error(error);
  size_t depth = t_extra.size();
  t_extra.emplace_back("message", std::string(message));
  report_error(error);
  t_extra.resize(depth);
}

}  // namespace ostrel::error_reporting
