#pragma once
// Product-usage analytics: events captured by name from any thread (never waiting), queued
// (1000 at most) to the thread "event-thread", which adds the common properties and once per
// flush period posts at most 100 waiting events as one JSON batch to "<endpoint>/batch/".
// Outside prod, and whenever no endpoint or key is configured, events are only logged (dry run).
//
// Beyond the bare design, so that an unreachable service cannot cost memory or silence the
// client for good: waiting events are bounded (the newest kMaxPending are kept), the back-off
// after failures stops growing at kMaxBackoff, and only a 2xx answer counts as a delivery.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::analytics {

inline constexpr std::string_view kTarget = "ostrel_analytics";
inline constexpr size_t kQueueCapacity = 1000;
inline constexpr size_t kMaxBatch = 100;
inline constexpr size_t kMaxPending = 1000;
inline constexpr std::chrono::milliseconds kRequestTimeout{10000};
inline constexpr std::chrono::seconds kMaxBackoff{256};

using Properties = std::vector<std::pair<std::string, std::string>>;

struct AnalyticsConfig {
  std::chrono::milliseconds flush_interval{1000};
  std::string version;
  bool dry_run = true;
  // The service's address (the batch goes to endpoint + "/batch/") and its project key; both
  // configuration, empty by default. The key is never logged.
  std::string endpoint;
  std::string api_key;
};

struct AnalyticsEvent {
  std::string name;  // "desktop." + the captured name
  Properties properties;
};

struct CommonProperties {
  std::string os, os_version, os_arch, timezone, distinct_id, version;
};
CommonProperties common_properties(std::string version);

// "2024-05-17T09:30:12", ".500", ".123457" or ".123456700" after the seconds as the fraction needs.
std::string batch_timestamp(std::chrono::system_clock::time_point t);
// {"api_key":…,"batch":[{"event":…,"properties":{sorted keys},"timestamp":…},…]}
std::string batch_body(std::string_view api_key, const std::vector<AnalyticsEvent>& events,
                       const CommonProperties& common, const std::function<std::chrono::system_clock::time_point()>& utc_now);

// The event loop's state and its flush attempt, apart from the thread and the clock.
class EventBatcher {
 public:
  using Clock = std::chrono::steady_clock;
  // Posts a body; the HTTP status, or the text of the failure when no answer came.
  using Sender = std::function<std::expected<long, std::string>(const std::string& body)>;

  EventBatcher(CommonProperties common, bool dry_run, std::string api_key, Sender sender,
               std::function<std::chrono::system_clock::time_point()> utc_now = std::chrono::system_clock::now);

  void on_event(AnalyticsEvent event);
  enum class Attempt { Skipped, Delivered, Failed };
  Attempt flush(Clock::time_point now);

  size_t pending() const { return pending_.size(); }
  uint32_t consecutive_failures() const { return failures_; }

 private:
  CommonProperties common_;
  bool dry_run_;
  std::string api_key_;
  Sender sender_;
  std::function<std::chrono::system_clock::time_point()> utc_now_;
  std::vector<AnalyticsEvent> pending_;
  uint32_t failures_ = 0;
  std::optional<Clock::time_point> last_failure_;
};

// The wait after `failures` failures: 2^failures seconds, at most kMaxBackoff.
std::chrono::seconds backoff(uint32_t failures);

// Errors: "Failed to start event thread", "Analytics already initialized".
std::expected<void, std::string> analytics_init(AnalyticsConfig config);
void analytics_capture(std::string name, const Properties& properties = {});

}  // namespace ostrel::analytics
