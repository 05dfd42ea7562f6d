#pragma once
// Waiting for a state that other threads bring about, with no clock in the ordering: `done` is
// asked again and again, the thread yielding in between, until it holds. The minute is a failure
// guard only, so that a broken test ends instead of hanging; a loaded machine only makes the
// wait longer.
#include <chrono>
#include <thread>

namespace ostrel::test_support {

template <class F>
bool spin_until(F done, std::chrono::steady_clock::duration guard = std::chrono::minutes(1)) {
  const auto limit = std::chrono::steady_clock::now() + guard;
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return done();
    std::this_thread::yield();
  }
  return true;
}

}  // namespace ostrel::test_support
