/*
 * Carries named events from capturing threads to an HTTP endpoint through one detached background
 * thread. analytics_init publishes a shared queue in a global slot; analytics_capture finds it
 * there, appends an event under the queue's mutex and wakes the thread. The thread moves events
 * into an EventBatcher that is local to it and so needs no lock, and calls flush at every tick.
 * The batcher decides whether to send, trims, builds the JSON and keeps the events for a later
 * attempt when sending fails. Captures made before a successful init are logged and dropped.
 */
#include "ostrel/analytics/analytics.hpp"

#include <condition_variable>
#include <ctime>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "ostrel/http/post.hpp"
#include "ostrel/json/value.hpp"
#include "ostrel/json/write.hpp"
#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/system_info/system_info.hpp"

namespace ostrel::analytics {
namespace {

using std::chrono::system_clock;

// The bounded queue between the capturing threads and the event thread.
struct Queue {
  std::mutex mutex;
  std::condition_variable wake;
  std::deque<AnalyticsEvent> events;
  bool receiver_gone = false;
};

std::mutex g_slot_mutex;
std::shared_ptr<Queue> g_slot;  // filled once, never emptied

// Copies the pointer under the lock, so the caller can use the queue without holding g_slot_mutex.
// Null until analytics_init has succeeded.
std::shared_ptr<Queue> slot() {
  std::lock_guard lock(g_slot_mutex);
  return g_slot;
}

void event_thread(std::shared_ptr<Queue> queue, CommonProperties common, AnalyticsConfig config) {
  log::set_thread_name("event-thread");
  std::string url = config.endpoint + "/batch/";
  EventBatcher batcher(
      std::move(common), config.dry_run, config.api_key,
      [url](const std::string& body) -> std::expected<long, std::string> {
        auto r = http::post({url, body, {"Content-Type: application/json"}, kRequestTimeout});
        if (!r) return std::unexpected(r.error().message);
        return r->status;
      });
  auto next_tick = EventBatcher::Clock::now();  // the first tick comes at once
  std::unique_lock lock(queue->mutex);
  for (;;) {
    // Returns when an event is queued or the tick is due, whichever comes first. Events are
    // drained before the flush below, so those already queued at a tick join its batch.
    queue->wake.wait_until(lock, next_tick, [&] { return !queue->events.empty(); });
    while (!queue->events.empty()) {
      AnalyticsEvent e = std::move(queue->events.front());
      queue->events.pop_front();
      lock.unlock();
      batcher.on_event(std::move(e));
      lock.lock();
    }
    auto now = EventBatcher::Clock::now();
    if (now >= next_tick) {
      // A request may last up to kRequestTimeout, and holding the mutex through it would block the
      // capturing threads. Their events gather in the queue meanwhile.
      lock.unlock();
      batcher.flush(now);
      lock.lock();
      // A late tick is taken once; the next one follows a full period after it.
      next_tick = EventBatcher::Clock::now() + config.flush_interval;
    }
  }
}

}  // namespace

CommonProperties common_properties(std::string version) {
  return {system_info::os_name(), system_info::os_version(), system_info::os_arch(),
          system_info::timezone_or_unknown(), system_info::uuid_v4(), std::move(version)};
}

std::string batch_timestamp(system_clock::time_point t) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so nanos stays within 0 and 999'999'999.
  auto secs = floor<seconds>(t);
  int64_t nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (nanos == 0) return out;
  // The zero padding carries the value: 5'000'000 ns must become ".005", not ".5".
  if (nanos % 1'000'000 == 0) return out + fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return out + fmt::format(".{:06}", nanos / 1'000);
  return out + fmt::format(".{:09}", nanos);
}

std::string batch_body(std::string_view api_key, const std::vector<AnalyticsEvent>& events,
                       const CommonProperties& common, const std::function<system_clock::time_point()>& utc_now) {
  json::Array batch;
  for (const auto& e : events) {
    // Common values first, then the event's own pairs in order: a repeated key takes the later.
    json::Object props;
    props.insert("$os", common.os);
    props.insert("$os_version", common.os_version);
    props.insert("$os_arch", common.os_arch);
    props.insert("$timezone", common.timezone);
    props.insert("distinct_id", common.distinct_id);
    props.insert("ostrel_version", common.version);
    for (const auto& [k, v] : e.properties) props.insert(k, v);
    json::Object entry;
    entry.insert("event", e.name);
    entry.insert("properties", std::move(props));
    // The clock is read while the body is built, so the timestamp is that of the sending attempt,
    // and an event sent again after a failure gets a new one.
    entry.insert("timestamp", batch_timestamp(utc_now()));
    batch.push_back(std::move(entry));
  }
  // The object keeps its members in byte order, which is also the order of the batch form.
  json::Object body;
  body.insert("api_key", std::string(api_key));
  body.insert("batch", std::move(batch));
  return json::print(body);
}

std::chrono::seconds backoff(uint32_t failures) {
  // 2^8 already equals the ceiling of 256 s. Returning here also keeps large counts away from the
  // shift, which is undefined from 64 up.
  if (failures >= 8) return kMaxBackoff;
  return std::min(kMaxBackoff, std::chrono::seconds(int64_t(1) << failures));
}

EventBatcher::EventBatcher(CommonProperties common, bool dry_run, std::string api_key, Sender sender,
                           std::function<system_clock::time_point()> utc_now)
    : common_(std::move(common)), dry_run_(dry_run), api_key_(std::move(api_key)), sender_(std::move(sender)),
      utc_now_(std::move(utc_now)) {}

void EventBatcher::on_event(AnalyticsEvent event) {
  if (dry_run_) {
    log::debug(kTarget, "Received event: '{}'", event.name);
    return;
  }
  pending_.push_back(std::move(event));
  // While the service cannot be reached, keep only the newest events.
  if (pending_.size() > kMaxPending) pending_.erase(pending_.begin(), pending_.end() - kMaxPending);
}

EventBatcher::Attempt EventBatcher::flush(Clock::time_point now) {
  if (pending_.empty() || dry_run_) return Attempt::Skipped;
  if (last_failure_) {
    // Whole seconds are compared: after one failure the wait is 2 s, so 1999 ms floors to 1 and is
    // skipped, while 2000 ms goes ahead.
    auto elapsed = std::chrono::floor<std::chrono::seconds>(now - *last_failure_);
    if (elapsed < backoff(failures_)) return Attempt::Skipped;
  }
  if (pending_.size() > kMaxBatch) {
    log::warn(kTarget, "Buffer size exceeded max batch size, trimming events: {}", pending_.size());
    // The older events are gone even if the send below fails. Trimming comes after the back-off
    // check, so a skipped flush loses nothing.
    pending_.erase(pending_.begin(), pending_.end() - kMaxBatch);
  }
  std::string body = batch_body(api_key_, pending_, common_, utc_now_);
  auto outcome = sender_(body);
  std::optional<std::string> failure;
  if (!outcome) failure = outcome.error();
  else if (*outcome < 200 || *outcome > 299) failure = fmt::format("HTTP status {}", *outcome);
  if (!failure) {
    pending_.clear();
    failures_ = 0;
    last_failure_.reset();
    return Attempt::Delivered;
  }
  log::warn(kTarget, "Failed to send events: {}", *failure);
  // Stops at the maximum, since a wrap to 0 would shorten the back-off again.
  if (failures_ < UINT32_MAX) ++failures_;
  // The caller read now before the request, so the time the request took counts towards the wait.
  last_failure_ = now;
  return Attempt::Failed;
}

std::expected<void, std::string> analytics_init(AnalyticsConfig config) {
  auto queue = std::make_shared<Queue>();
  // Without an address or key there is nowhere to send: log only.
  if (config.endpoint.empty() || config.api_key.empty()) config.dry_run = true;
  // Comes after the check for empty values, so an unconfigured client does not log this error.
  if (!config.dry_run && !http::is_secure_or_loopback(config.endpoint)) {
    log::error(kTarget, "Analytics endpoint is not an https address; events are only logged");
    config.dry_run = true;
  }
  CommonProperties common = common_properties(config.version);
  {
    // Held from the check to the assignment, so two concurrent calls cannot both start a thread.
    std::lock_guard lock(g_slot_mutex);
    if (g_slot) return std::unexpected(std::string("Analytics already initialized"));
    try {
      // The new thread gets its own copies of the arguments, so these locals may go away, and its
      // shared pointer keeps the queue alive after detach.
      std::thread(event_thread, queue, std::move(common), std::move(config)).detach();
    } catch (const std::system_error&) {
      return std::unexpected(std::string("Failed to start event thread"));
    }
    // Set last: if the thread cannot start, the slot stays empty and analytics_init can be called
    // again.
    g_slot = queue;
  }
  return {};
}

void analytics_capture(std::string name, const Properties& properties) {
  auto queue = slot();
  if (!queue) {
    log::error(kTarget, "Trying to send event before analytics was initialized: {}", name);
    return;
  }
  // Built before the lock is taken, so copying the properties does not hold up other threads.
  AnalyticsEvent event{"desktop." + name, properties};
  std::unique_lock lock(queue->mutex);
  if (queue->receiver_gone) {
    lock.unlock();
    log::error(kTarget, "Failed to forward event to daemon: Closed(..)");
    return;
  }
  // A full queue refuses the new event and keeps the old ones, the reverse of the batcher, which
  // drops its oldest. The lock is released before logging.
  if (queue->events.size() >= kQueueCapacity) {
    lock.unlock();
    log::error(kTarget, "Failed to forward event to daemon: Full(..)");
    return;
  }
  queue->events.push_back(std::move(event));
  lock.unlock();
  queue->wake.notify_one();
}

}  // namespace ostrel::analytics
