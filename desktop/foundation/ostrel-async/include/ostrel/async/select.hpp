#pragma once
// Waiting on several sources at once.
//
//   auto event = co_await select(token, commands, updates, tick);
//   switch (event.index()) { case 0: ...; case 1: ...; }
//
// The result is a std::variant whose alternative I is the output of the I-th source:
//   CancellationToken            -> Cancelled
//   Receiver<T>                  -> std::optional<T> (nullopt: closed and drained)
//   BroadcastReceiver<T>         -> std::expected<T, RecvError> (Closed or Lagged)
//   OneshotReceiver<T>           -> std::expected<T, RecvError> (Closed)
//   JoinHandle<T>                -> std::expected<T, JoinError>
//   Timer, Interval              -> TimePoint (the deadline, the scheduled tick)
//
// `select` polls the sources in argument order and the first ready one wins, so earlier sources
// have priority (put the cancellation token first to stop promptly). `select_random` starts at a
// random source each time, so that no source starves the others.
//
// A value is taken from at most one source, by the select itself, at the moment it returns: no
// value is ever taken and then dropped, even when several sources become ready together or the
// select is cancelled. The sources are held by reference: await the select in the expression
// that calls it.
//
// Asio's awaitable operators (`co_await (rx.recv() || timer.wait())`) work with these waits as
// well: a wait cancelled by the operator takes nothing, provided the branches run on one strand
// (tasks started with spawn do). select is the direct way and needs no extra coroutines.
//
// Selection protocol (what a source provides to take part):
//   using select_output = ...;
//   std::optional<select_output> select_poll();   // take the output now, if ready
//   void select_watch(const std::shared_ptr<detail::Waker>&, const asio::any_io_executor&);
//   void select_unwatch(const std::shared_ptr<detail::Waker>&);
// select_watch must notify the waker at once when the source is already ready.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/this_coro.hpp>

#include <concepts>
#include <cstddef>
#include <memory>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

#include "ostrel/async/detail/waker.hpp"

namespace ostrel::async {

template <class S>
concept Selectable = requires(S& source, const std::shared_ptr<detail::Waker>& waker,
                              const asio::any_io_executor& executor) {
  typename S::select_output;
  { source.select_poll() } -> std::same_as<std::optional<typename S::select_output>>;
  source.select_watch(waker, executor);
  source.select_unwatch(waker);
};

namespace detail {

std::size_t random_start(std::size_t count);

template <std::size_t I, class V, class S>
bool select_try(std::optional<V>& out, S& source) {
  if (auto ready = source.select_poll()) {
    out.emplace(std::in_place_index<I>, std::move(*ready));
    return true;
  }
  return false;
}

template <class V, class Tuple, std::size_t... I>
bool select_try_at(std::size_t which, std::optional<V>& out, Tuple& sources,
                   std::index_sequence<I...>) {
  bool taken = false;
  ((which == I ? (void)(taken = select_try<I>(out, std::get<I>(sources))) : (void)0), ...);
  return taken;
}

// True when the awaiting coroutine has been asked to stop (Asio per-operation cancellation).
inline bool cancellation_requested(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// `start(count)` gives the source looked at first on each poll; the others follow cyclically.
template <class Start, class... S>
asio::awaitable<std::variant<typename S::select_output...>> select_from(Start start_of,
                                                                        S&... sources) {
  using Output = std::variant<typename S::select_output...>;
  constexpr std::size_t count = sizeof...(S);
  auto all = std::tie(sources...);
  std::shared_ptr<Waker> waker;
  for (;;) {
    if (cancellation_requested(co_await asio::this_coro::cancellation_state)) throw_aborted();
    const std::size_t start = start_of(count) % count;
    std::optional<Output> out;
    for (std::size_t k = 0; k < count; ++k) {
      if (select_try_at((start + k) % count, out, all, std::index_sequence_for<S...>{})) {
        co_return std::move(*out);
      }
    }
    if (waker) {
      waker->reset();
    } else {
      waker = Waker::create();
    }
    auto executor = co_await asio::this_coro::executor;
    (sources.select_watch(waker, executor), ...);
    bool woken = false;
    try {
      woken = co_await waker->wait();
    } catch (...) {
      (sources.select_unwatch(waker), ...);
      throw;
    }
    (sources.select_unwatch(waker), ...);
    if (!woken) throw_aborted();
  }
}

}  // namespace detail

// Waits until one of the sources is ready and returns its output; sources earlier in the list
// win when several are ready.
template <Selectable... S>
  requires(sizeof...(S) > 0)
asio::awaitable<std::variant<typename S::select_output...>> select(S&... sources) {
  return detail::select_from([](std::size_t) -> std::size_t { return 0; }, sources...);
}

// As select, but the first source looked at is drawn at random each time, the others follow in
// cyclic order.
template <Selectable... S>
  requires(sizeof...(S) > 0)
asio::awaitable<std::variant<typename S::select_output...>> select_random(S&... sources) {
  return detail::select_from(&detail::random_start, sources...);
}

// As select, with the first source looked at on each poll given by `start(count)` (a value in
// 0..count-1): for loops that draw from a generator of their own, or a test's fixed start.
template <class Start, Selectable... S>
  requires(sizeof...(S) > 0 && std::invocable<Start&, std::size_t>)
asio::awaitable<std::variant<typename S::select_output...>> select_starting(Start start, S&... sources) {
  return detail::select_from(std::move(start), sources...);
}

}  // namespace ostrel::async
