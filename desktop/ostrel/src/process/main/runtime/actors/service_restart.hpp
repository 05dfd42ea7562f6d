#pragma once
// The restart of a service child that ended by itself, for the actors that keep one child
// running (source detect, audio output detect). The back-off is 1 s after the first end, doubled
// after every further end or failed start up to 60 s, on the actor's clock; a child that ran for
// at least 60 s worked, and its end starts the count from the beginning.
//
// Each restart has a number: the wait runs on a task of its own that queues the actor's restart
// request with that number when it is over, so the actor keeps serving meanwhile, and a restart
// that is no longer awaited (a child was started since) is recognised and dropped.
//
// Each child has a watcher (watch_service_child) that posts its messages to the actor and then
// the end of its stream, from which the actor schedules the restart (schedule_service_restart).
//
// At the actor's stop its child is ended in order (end_service_child): Exit, then the child's
// own end, which the actor waits for before it reports its stop, so that whoever stops it can
// let the child's connection go only after that end.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/spawn.hpp"
#include "ostrel/log/log.hpp"
#include "service/handle/handle.hpp"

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

// The time a child has at the actor's stop to end after its Exit; it is killed then.
inline constexpr std::chrono::seconds kServiceChildEndLimit{2};

// Sends the child Exit (behind the messages already sent to it) and waits until it has ended;
// one that has not ended within `limit` of the handle's clock is killed.
template <class K>
asio::awaitable<void> end_service_child(const ::ostrel::service::ServiceHandle<K>& handle, async::Duration limit) {
  auto executor = co_await asio::this_coro::executor;
  // The termination owns copies of what it needs: it may outlive the handle by one poll.
  async::spawn_detached(executor, ::ostrel::service::terminate_service<K>(handle.state(), handle.endpoint(),
                                                                         handle.force_termination_token(), limit,
                                                                         handle.clock()));
  co_await ::ostrel::service::service_wait_exited(handle);
}

// Waits `delay` on `clock`, then queues `request` (dropped when the actor has ended).
template <class Request>
asio::awaitable<void> send_after(async::Clock clock, async::Duration delay, async::Sender<Request> to,
                                 Request request) {
  co_await async::sleep_for(clock, delay);
  (void)co_await to.send(std::move(request));
}

// How the lines of one actor's child name it: its log target and the service's name in lower
// case ("source detect").
struct ServiceChildNames {
  std::string_view target;
  std::string_view service;
};

// Posts every message of one child to the actor, as the request `forward` makes of it (none: the
// message is not the actor's business), then, once the child's stream has ended, `ended`.
template <class Message, class Request, class Forward>
asio::awaitable<void> watch_service_child(async::Receiver<Message> messages, async::Sender<Request> actor,
                                          Forward forward, Request ended, ServiceChildNames names) {
  for (;;) {
    auto message = co_await messages.recv();
    if (!message) break;
    std::optional<Request> forwarded = forward(std::move(*message));
    if (!forwarded) continue;
    if (auto sent = co_await actor.send(std::move(*forwarded)); !sent) {
      ::ostrel::log::error(names.target, "Failed to send {} service message: {}", names.service, sent.error().text());
    }
  }
  std::string closed(names.service);
  if (!closed.empty()) closed[0] = char(std::toupper(static_cast<unsigned char>(closed[0])));
  ::ostrel::log::debug(names.target, "{} service handle closed", closed);
  (void)co_await actor.send(std::move(ended));
}

// Queues `request` (the actor's restart request for `restart`) after the restart's delay, on a
// task of its own: the actor never waits for room in its own queue, and serves requests meanwhile.
template <class Request>
void schedule_service_restart(const asio::any_io_executor& executor, async::Clock clock, async::Sender<Request> self,
                              ServiceRestartBackoff::Restart restart, Request request, ServiceChildNames names) {
  ::ostrel::log::info(names.target, "Restarting the {} service in {} ms", names.service,
                      std::chrono::duration_cast<std::chrono::milliseconds>(restart.delay).count());
  async::spawn_detached(executor, send_after(std::move(clock), restart.delay, std::move(self), std::move(request)));
}

}  // namespace ostrel::app::actors
