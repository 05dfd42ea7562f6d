/*
 * Waits once on two cancellation tokens and a new timer, and returns the winner's position in the
 * argument list.
 */
#include "ostrel/capture_support/capture_support.hpp"

#include "ostrel/async/select.hpp"

namespace ostrel::capture_support {

asio::awaitable<size_t> select_medias_ready_tick(const async::CancellationToken& a,
                                                 const async::CancellationToken& b, async::Clock clock) {
  // The coroutine starts lazily, so the caller's tokens must live until these copies are made.
  async::CancellationToken token_a = a, token_b = b;
  async::Timer sleep(clock, kMediasReadyPeriod);
  auto which = co_await async::select_random(token_a, token_b, sleep);
  co_return which.index();
}

}  // namespace ostrel::capture_support
