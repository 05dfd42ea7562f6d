#pragma once
// The asynchronous runtime primitives of the program, over standalone Asio and C++20
// coroutines: channels, one-shot replies, broadcasts, cancellation tokens, fair locks, select,
// clocks and timers, tasks, blocking jobs and the runtime that runs them.
//
// Conventions shared by all of them:
// - Handles are safe to use from any thread. Coroutine waits resume on the waiting coroutine's
//   own executor; blocking_* forms serve plain threads (never call them on a runtime thread).
// - A wait cancelled through Asio's per-operation cancellation throws operation_aborted and
//   takes nothing from its source.
// - Values are never destroyed under an internal lock, so a value's destructor may use the
//   channel it was in.
// - Await a call in the expression that makes it: the awaitables refer to their arguments.
// - g++ 12 destroys a lambda temporary that appears inside a co_await expression twice. Name a
//   capturing lambda before the co_await that uses it.
#include "ostrel/async/blocking.hpp"
#include "ostrel/async/broadcast.hpp"
#include "ostrel/async/cancellation.hpp"
#include "ostrel/async/channel.hpp"
#include "ostrel/async/clock.hpp"
#include "ostrel/async/error.hpp"
#include "ostrel/async/lock.hpp"
#include "ostrel/async/oneshot.hpp"
#include "ostrel/async/runtime.hpp"
#include "ostrel/async/select.hpp"
#include "ostrel/async/spawn.hpp"
