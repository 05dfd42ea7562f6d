#pragma once
// The scaling checks of the pages: after a window stops resizing, the page's idea of its width
// ("window.innerWidth") is compared with the window's, twice (100 ms and 1 s after the last
// resize). The waiting happens on the thread "webview-scaling-manager", which reaches the event
// loop only by posting `RequestWebviewScalingErrorCheck`.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "window/window_manager.hpp"

namespace ostrel::window {

// The debounce itself: every schedule of a window starts two timers and outdates the window's
// earlier ones; a timer that fires with its window's current generation asks for a check.
class ScalingDebounce {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr auto kFirstCheck = std::chrono::milliseconds(100);
  static constexpr auto kSecondCheck = std::chrono::seconds(1);

  void schedule(WindowId id, TimePoint now);
  // The windows whose timers are due at `now`, in deadline order (outdated timers are dropped).
  std::vector<WindowId> take_due(TimePoint now);
  std::optional<TimePoint> next_deadline() const;

 private:
  std::map<WindowId, uint64_t> generations_;
  std::multimap<TimePoint, std::pair<uint64_t, WindowId>> timers_;
};

class ScalingManager {
 public:
  explicit ScalingManager(std::function<bool(WindowRequestPacket)> post);
  // Ends the thread; timers not yet fired are dropped.
  ~ScalingManager();
  void schedule(WindowId id);

 private:
  void run();
  std::function<bool(WindowRequestPacket)> post_;
  std::mutex mutex_;
  std::condition_variable wake_;
  ScalingDebounce debounce_;
  bool stop_ = false;
  std::thread thread_;
};

std::unique_ptr<ScalingManager> start_scaling_manager(std::function<bool(WindowRequestPacket)> post);
// Logs "Unable to send schedule request: channel closed" when the scaling manager is gone.
void schedule_scaling_check(const std::unique_ptr<ScalingManager>& manager, WindowId id);

}  // namespace ostrel::window
