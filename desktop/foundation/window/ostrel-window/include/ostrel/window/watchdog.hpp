#pragma once
// Diagnostics of the window event loop: a watchdog thread that notices when the loop stops
// making progress and names the event it was busy with, and the timing of its costly work
// (framebuffer uploads, redraws) reported once a minute.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace ostrel::window {

inline constexpr std::string_view kWatchdogLogTarget = "ostrel_window::watchdog";
inline constexpr std::string_view kMetricsLogTarget = "ostrel_window::metrics";

struct WatchdogState {
  std::mutex mutex;
  std::condition_variable disarmed_changed;
  uint64_t event_count = 0;
  std::string last_event = "no events yet";
  bool disarmed = false;
};

// Called by the event loop as the first step of every event it handles.
void watchdog_record_event(WatchdogState& state, std::string description);

// Called by the event loop when it has handled its last request (Exit): it closes its queue to
// the pings, so nothing it does from then on (the rest of its last iteration, its teardown, the
// process's end) is progress the watchdog could see. Once this returns the watchdog sends no
// ping and logs no line, and its thread ends. Never blocks on the loop; may be called again.
void watchdog_disarm(WatchdogState& state);

// One check of the watchdog, made once a second: progress seen, or a ping sent to the loop and,
// 3 s after the last progress, the stall line. A loop whose pings fail without it having
// disarmed the watchdog has stopped for another reason than its end: its stall is reported.
class WatchdogChecker {
 public:
  using Clock = std::chrono::steady_clock;
  WatchdogChecker(std::shared_ptr<WatchdogState> state, std::function<std::expected<void, std::string>()> send_ping,
                  Clock::time_point now);
  // False, with nothing done, once the state is disarmed.
  bool check(Clock::time_point now);

 private:
  std::shared_ptr<WatchdogState> state_;
  std::function<std::expected<void, std::string>()> send_ping_;
  Clock::time_point progress_time_;
  uint64_t seen_count_ = 0;
};

// The thread "eventloop-watchdog", checking once a second until its state is disarmed. Its owner
// ends it, after the loop has ended and before the loop's teardown: destruction disarms the state
// (in case the loop ended without handling Exit) and joins the thread, which waits at most for
// the check in progress.
class WatchdogThread {
 public:
  WatchdogThread(std::shared_ptr<WatchdogState> state, std::thread thread)
      : state_(std::move(state)), thread_(std::move(thread)) {}
  WatchdogThread(const WatchdogThread&) = delete;
  WatchdogThread& operator=(const WatchdogThread&) = delete;
  ~WatchdogThread();
  const std::shared_ptr<WatchdogState>& state() const { return state_; }

 private:
  std::shared_ptr<WatchdogState> state_;
  std::thread thread_;
};

// Starts the watchdog's thread; `send_ping` queues a ping request on the event loop.
std::expected<std::unique_ptr<WatchdogThread>, std::string> start_watchdog(
    std::function<std::expected<void, std::string>()> send_ping);

enum class MetricKind : uint8_t { PushChannelData = 0, Redraw = 1 };

struct MetricStats {
  uint64_t count = 0;
  uint64_t window_count = 0;
  std::chrono::nanoseconds total{0};
  std::chrono::nanoseconds window_total{0};
};

// Owned and used by the event loop alone.
class EventLoopMetrics {
 public:
  void add(MetricKind kind, std::chrono::nanoseconds elapsed);
  template <class F>
  decltype(auto) record(MetricKind kind, F&& operation) {
    const auto start = std::chrono::steady_clock::now();
    struct Done {
      EventLoopMetrics* self;
      MetricKind kind;
      std::chrono::steady_clock::time_point start;
      ~Done() { self->add(kind, std::chrono::steady_clock::now() - start); }
    } done{this, kind, start};
    return std::forward<F>(operation)();
  }
  // "metrics: PushChannelData(count=.., avg_total_ms=.., avg_interval_ms=..) | Redraw(...)", and
  // a new window begins.
  std::string report();
  // Logs the report when a minute has passed since the last one (or since `started`).
  void report_if_due(std::chrono::steady_clock::time_point now);
  void set_started(std::chrono::steady_clock::time_point now) { last_report_ = now; }

 private:
  std::map<MetricKind, MetricStats> stats_;
  std::chrono::steady_clock::time_point last_report_ = std::chrono::steady_clock::now();
};

}  // namespace ostrel::window
