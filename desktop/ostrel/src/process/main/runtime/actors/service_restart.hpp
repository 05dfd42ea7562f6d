#pragma once
// The restart of a service child that ended by itself, for the actors that keep one child
// running (source detect, audio output detect). The back-off is 1 s after the first end, doubled
// after every further end or failed start up to 60 s, on the actor's clock; a child that ran for
// at least 60 s worked, and its end starts the count from the beginning.
//
// Each restart has a number: the wait runs on a task of its own that queues the actor's restart
// request with that number when it is over, so the actor keeps serving meanwhile, and a restart
// that is no longer awaited (a child was started since) is recognised and dropped.
#include <asio/awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"

namespace ostrel::app::actors {

inline constexpr std::chrono::seconds kFirstServiceRestartDelay{1};
inline constexpr std::chrono::seconds kLongestServiceRestartDelay{60};

// The delay before a restart after `failures` ends in a row (1 for the first).
inline async::Duration service_restart_delay(int failures) {
  async::Duration delay = kFirstServiceRestartDelay;
  for (int i = 1; i < failures && delay < kLongestServiceRestartDelay; ++i) delay *= 2;
  return std::min<async::Duration>(delay, kLongestServiceRestartDelay);
}

class ServiceRestartBackoff {
 public:
  struct Restart {
    async::Duration delay{};
    uint64_t attempt = 0;
  };

  // A child was started at `now`: no restart is awaited any more.
  void child_started(async::TimePoint now) {
    started_ = now;
    pending_ = 0;
  }
  // The running child ended at `now`: the restart to wait for.
  Restart child_ended(async::TimePoint now) {
    if (now - started_ >= kLongestServiceRestartDelay) failures_ = 0;
    return schedule();
  }
  // A restart could not start a child: the next one, further off.
  Restart start_failed() { return schedule(); }
  // Whether restart `attempt` is still the one awaited.
  bool is_pending(uint64_t attempt) const { return attempt != 0 && attempt == pending_; }

 private:
  Restart schedule() {
    ++failures_;
    pending_ = next_attempt_++;
    return Restart{service_restart_delay(failures_), pending_};
  }

  async::TimePoint started_{};
  int failures_ = 0;
  uint64_t next_attempt_ = 1;
  uint64_t pending_ = 0;
};

// Waits `delay` on `clock`, then queues `request` (dropped when the actor has ended).
template <class Request>
asio::awaitable<void> send_after(async::Clock clock, async::Duration delay, async::Sender<Request> to,
                                 Request request) {
  co_await async::sleep_for(clock, delay);
  (void)co_await to.send(std::move(request));
}

}  // namespace ostrel::app::actors
