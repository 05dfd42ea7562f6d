/*
 * Delays the scaling checks on a thread of its own until resizing has paused. Scheduling adds
 * timers under the mutex and wakes the thread, which sleeps until the earliest deadline, collects
 * the windows that are due and posts a request for each. The mutex guards the timers and the stop
 * flag.
 */
#include "window/scaling_manager.hpp"

#include <pthread.h>

#include "ostrel/log/log.hpp"

namespace ostrel::window {

// Raising the generation outdates earlier timers without searching for them. Scheduled at 0 ms and
// again at 50 ms, a window has timers at 100, 150, 1000 and 1050 ms; those at 100 and 1000 carry
// generation 1 and are dropped, so checks come at 150 and 1050.
void ScalingDebounce::schedule(WindowId id, TimePoint now) {
  const uint64_t generation = ++generations_[id];
  timers_.emplace(now + kFirstCheck, std::pair{generation, id});
  timers_.emplace(now + kSecondCheck, std::pair{generation, id});
}

std::vector<WindowId> ScalingDebounce::take_due(TimePoint now) {
  std::vector<WindowId> due;
  while (!timers_.empty() && timers_.begin()->first <= now) {
    const auto [generation, id] = timers_.begin()->second;
    timers_.erase(timers_.begin());
    auto found = generations_.find(id);
    if (found != generations_.end() && found->second == generation) due.push_back(id);
  }
  return due;
}

std::optional<ScalingDebounce::TimePoint> ScalingDebounce::next_deadline() const {
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first;
}

ScalingManager::ScalingManager(std::function<bool(WindowRequestPacket)> post) : post_(std::move(post)) {
  thread_ = std::thread([this] {
    // Linux limits thread names to 15 characters, which this one just fills.
    pthread_setname_np(pthread_self(), "webview-scaling");
    run();
  });
}

ScalingManager::~ScalingManager() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void ScalingManager::schedule(WindowId id) {
  {
    std::lock_guard lock(mutex_);
    debounce_.schedule(id, std::chrono::steady_clock::now());
  }
  // The thread may be sleeping without a deadline or towards a later one, so it has to look again.
  wake_.notify_all();
}

void ScalingManager::run() {
  std::unique_lock lock(mutex_);
  while (!stop_) {
    const auto deadline = debounce_.next_deadline();
    if (deadline) {
      wake_.wait_until(lock, *deadline);
    } else {
      wake_.wait(lock);
    }
    if (stop_) break;
    const auto due = debounce_.take_due(std::chrono::steady_clock::now());
    // A wake-up for a new timer, a spurious one or an outdated timer leaves nothing to post.
    if (due.empty()) continue;
    // Posting runs foreign code, so the lock is released to keep schedule() from waiting on it.
    lock.unlock();
    for (WindowId id : due) {
      if (!post_(window_request_packet_new(request::RequestWebviewScalingErrorCheck{id}))) {
        log::error(kManagerLogTarget, "Unable to send webview scaling error check: {}",
                   "Tried to wake up a closed `EventLoop`");
      }
    }
    lock.lock();
  }
}

std::unique_ptr<ScalingManager> start_scaling_manager(std::function<bool(WindowRequestPacket)> post) {
  return std::make_unique<ScalingManager>(std::move(post));
}

void schedule_scaling_check(const std::unique_ptr<ScalingManager>& manager, WindowId id) {
  if (!manager) {
    log::error(kManagerLogTarget, "Unable to send schedule request: {}", "channel closed");
    return;
  }
  manager->schedule(id);
}

}  // namespace ostrel::window
