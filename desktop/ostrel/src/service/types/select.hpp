#pragma once
// The selection points of the service loops and of the service handle's tasks: each waits on a
// fixed list of sources and returns the first that is ready. All but the local capture loop start
// looking at a source drawn from the thread's xorshift generator on every poll and go on in
// cyclic order, so that no source starves the others; the local capture loop looks at its
// sources in their fixed order, so that the lower-numbered one wins.
//
//   auto event = co_await select_service_event(token, results, updates, messages);
//   switch (event.index()) { case 0: ... }
#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <variant>

#include "ostrel/async/select.hpp"

namespace ostrel::service {

// The fast generator of a thread: xorshift over two 32-bit words. `start(n)` is (n * r) >> 32 for
// the next 32-bit draw r.
class SelectRng {
 public:
  SelectRng(uint32_t one, uint32_t two) : one_(one), two_(two == 0 ? 1 : two) {}
  uint32_t next() {
    uint32_t s1 = one_;
    const uint32_t s0 = two_;
    s1 ^= s1 << 17;
    s1 = s1 ^ s0 ^ (s1 >> 7) ^ (s0 >> 16);
    one_ = s0;
    two_ = s1;
    return s0 + s1;
  }
  std::size_t start(std::size_t n) { return std::size_t((uint64_t(n) * uint64_t(next())) >> 32); }

 private:
  uint32_t one_;
  uint32_t two_;
};

// The calling thread's generator, seeded once per thread from the system's entropy.
SelectRng& thread_select_rng();
// Puts the calling thread's generator into a known state (tests and benchmarks).
void seed_thread_select_rng(uint32_t one, uint32_t two);

// Random start among the sources, drawn from the thread's generator on each poll.
template <async::Selectable... S>
asio::awaitable<std::variant<typename S::select_output...>> select_service_event(S&... sources) {
  return async::select_starting([](std::size_t n) { return thread_select_rng().start(n); }, sources...);
}

// The task-worker loop: 0 cancellation, 1 results, 2 updates, 3 main messages.
template <class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_task_worker_event(S&... sources) {
  static_assert(sizeof...(S) == 4);
  return select_service_event(sources...);
}
// The audio-output-detect loop: 0 cancellation, 1 the 10 s timer, 2 main messages.
template <class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_audio_output_detect_event(S&... sources) {
  static_assert(sizeof...(S) == 3);
  return select_service_event(sources...);
}
// The source-detect loop: 0 cancellation, 1 the source-list broadcast.
template <class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_source_detect_event(S&... sources) {
  static_assert(sizeof...(S) == 2);
  return select_service_event(sources...);
}
// The handle's outgoing pump: 0 the pump token, 1 the owner's messages.
template <class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_incoming_or_cancelled(S&... sources) {
  static_assert(sizeof...(S) == 2);
  return select_service_event(sources...);
}
// The handle's supervisor: 0 the child's exit, 1 the force-termination token, 2 the pump token.
template <class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_service_child_event(S&... sources) {
  static_assert(sizeof...(S) == 3);
  return select_service_event(sources...);
}
// The playback and player loops: 0 cancellation, 1 main messages, 2 the session's events.
template <class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_playback_service_event(S&... sources) {
  static_assert(sizeof...(S) == 3);
  return select_service_event(sources...);
}
template <class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_player_service_event(S&... sources) {
  static_assert(sizeof...(S) == 3);
  return select_service_event(sources...);
}
// The local capture loop: fixed order, branch 0 first.
template <class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_local_capture_event(S&... sources) {
  return async::select(sources...);
}

}  // namespace ostrel::service
