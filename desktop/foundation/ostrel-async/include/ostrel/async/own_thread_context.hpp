#pragma once
// A context that a thread of its own runs and destroys as soon as its run ends.
//
// Other threads wake such a context through posts (a channel's waiter resumed, a blocking job's
// reply). When the context's idle thread waits on Asio's condition variable, a post signals it
// after letting the scheduler's lock go, so the posting thread may still touch the context after
// the woken thread has run the resumption, ended its run and destroyed the context. When the idle
// thread waits in the context's reactor instead, a post interrupts the reactor while it holds
// the lock, and its last touch of the context is letting the lock go. A lone thread waits in the
// reactor whenever the context has one, and any timer makes it.
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

namespace ostrel::async {

// Gives `io` its reactor, so that wake-ups from other threads are over before its thread can
// go on. Call it before the context runs.
inline void wake_through_reactor(asio::io_context& io) { asio::steady_timer timer(io); }

}  // namespace ostrel::async
