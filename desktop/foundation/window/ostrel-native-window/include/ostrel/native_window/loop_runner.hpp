#pragma once
// The loop runner: calls the one installed event handler with each event and a writable
// `LoopControl`, brackets each loop iteration with NewEvents / MainEventsCleared / redraws /
// RedrawEventsCleared (tracked as a `RunnerPhase`), queues events that arrive while the handler
// is running (a handler whose GTK call emits a signal synchronously re-enters the runner) and
// delivers them as soon as it returns, and keeps the first exception thrown inside any guarded
// callback until the run loop raises it again on the loop thread.
//
// Single-threaded: every call happens on the loop thread. The back end supplies two hooks: the
// request that ends the main-events part of an iteration (a low-priority idle source under
// GLib), and the resize of a window whose handler changed a proposed scale-change size.
//
//   LoopRunner<Req> runner({.request_iteration_end = [&] {...}, .set_inner_size = [&](id, s) {...}});
//   runner.install_handler([&](Event<Req> e, LoopControl& c) { ... });
//   runner.move_to(RunnerPhase::DispatchingMain);   // NewEvents(Init)
//   runner.send_event(event::Window{id, window_event::Focused{true}});
#include <chrono>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "ostrel/log/fatal.hpp"
#include "ostrel/log/log.hpp"
#include "ostrel/native_window/events.hpp"

namespace ostrel::native_window {

inline constexpr std::string_view kRunnerLogTarget = "ostrel_native_window::platform_impl::platform::event_loop::runner";

namespace control {
struct Poll { bool operator==(const Poll&) const = default; };
struct Wait { bool operator==(const Wait&) const = default; };
struct WaitUntil { Instant deadline; bool operator==(const WaitUntil&) const = default; };
struct Exit { int32_t code = 0; bool operator==(const Exit&) const = default; };
}  // namespace control
using LoopControl = std::variant<control::Poll, control::Wait, control::WaitUntil, control::Exit>;

enum class RunnerPhase : uint8_t { Uninitialized, Idle, DispatchingMain, DispatchingRedraws, Destroyed };

// A scale change held back while the handler runs: the proposed size is kept by value.
struct PendingScaleChange {
  WindowId window_id;
  double scale_factor = 1;
  PixelSize<uint32_t> new_inner_size;
};

struct RunnerHooks {
  std::function<void()> request_iteration_end;
  std::function<void(WindowId, PixelSize<uint32_t>)> set_inner_size;
  std::function<Instant()> now = [] { return std::chrono::steady_clock::now(); };
};

template <class U>
class LoopRunner {
 public:
  using Handler = std::function<void(Event<U>, LoopControl&)>;
  using Pending = std::variant<Event<U>, PendingScaleChange>;

  explicit LoopRunner(RunnerHooks hooks) : hooks_(std::move(hooks)), last_events_cleared_(hooks_.now()) {}
  LoopRunner(const LoopRunner&) = delete;
  LoopRunner& operator=(const LoopRunner&) = delete;

  void install_handler(Handler handler) {
    if (handler_) ostrel::fatal("assertion failed: old_event_handler.is_none()");
    handler_ = std::move(handler);
  }
  void reset() {
    phase_ = RunnerPhase::Uninitialized;
    panic_ = nullptr;
    control_ = control::Poll{};
    handler_ = nullptr;
  }
  bool is_redrawing() const { return phase_ == RunnerPhase::DispatchingRedraws; }
  bool is_dispatching() const { return phase_ != RunnerPhase::Idle; }
  bool handler_busy() const { return !handler_; }
  RunnerPhase phase() const { return phase_; }
  const LoopControl& control() const { return control_; }
  Instant last_events_cleared() const { return last_events_cleared_; }
  std::exception_ptr take_panic() { return std::exchange(panic_, nullptr); }
  bool has_panic() const { return panic_ != nullptr; }

  // Runs `f` so that an exception inside it is kept rather than propagated; nothing is returned
  // when it threw or when an earlier exception is still kept (then `f` does not run at all).
  template <class F>
  auto guard(F&& f) -> std::optional<std::conditional_t<std::is_void_v<std::invoke_result_t<F>>, std::monostate,
                                                        std::invoke_result_t<F>>> {
    using R = std::invoke_result_t<F>;
    if (panic_) return std::nullopt;
    try {
      if constexpr (std::is_void_v<R>) {
        std::forward<F>(f)();
        return std::monostate{};
      } else {
        return std::forward<F>(f)();
      }
    } catch (...) {
      // A nested guard that stored its exception first wins; this one is dropped.
      if (!panic_) panic_ = std::current_exception();
      return std::nullopt;
    }
  }

  void add_owned_window(WindowId w) { owned_.insert(w); }
  void remove_owned_window(WindowId w) { owned_.erase(w); }
  const std::set<WindowId>& owned_windows() const { return owned_; }
  // The action may create windows (their ids are merged back); a window removed during the
  // walk stays in the set.
  template <class F>
  void for_each_owned_window(F&& action) {
    auto walked = std::exchange(owned_, {});
    for (WindowId w : walked) action(w);
    walked.merge(owned_);
    owned_ = std::move(walked);
  }

  void begin_main_events() { move_to(RunnerPhase::DispatchingMain); }
  void end_main_events() { move_to(RunnerPhase::DispatchingRedraws); }
  void end_redraw_events() { move_to(RunnerPhase::Idle); }
  void destroy() { move_to(RunnerPhase::Destroyed); }

  void send_event(Event<U> e) {
    if (std::holds_alternative<event::RedrawRequested>(e.value)) {
      if (phase_ != RunnerPhase::DispatchingRedraws) {
        ostrel::log::warn(kRunnerLogTarget, "RedrawRequested dispatched without explicit MainEventsCleared");
        move_to(RunnerPhase::DispatchingRedraws);
      }
      call_handler(std::move(e));
      return;
    }
    if (handler_) {
      move_to(RunnerPhase::DispatchingMain);
      call_handler(std::move(e));
      drain_pending();
      return;
    }
    pending_.push_back(to_pending(std::move(e)));
  }

  std::size_t pending_count() const { return pending_.size(); }

  void move_to(RunnerPhase next) {
    const RunnerPhase old = phase_;
    if (old == next) return;
    if (next == RunnerPhase::Uninitialized) throw_in_guard("cannot move state to Uninitialized");
    if (old == RunnerPhase::Destroyed) throw_in_guard("cannot move state from Destroyed");
    phase_ = next;
    using P = RunnerPhase;
    switch (old) {
      case P::Uninitialized:
        new_events_initial();
        if (next == P::DispatchingMain) return;
        call_handler(event::MainEventsCleared{});
        if (next == P::DispatchingRedraws) return;
        redraws_cleared();
        if (next == P::Idle) return;
        call_handler(event::LoopDestroyed{});
        return;
      case P::Idle:
        if (next == P::Destroyed) {
          call_handler(event::LoopDestroyed{});
          return;
        }
        new_events();
        if (next == P::DispatchingRedraws) call_handler(event::MainEventsCleared{});
        return;
      case P::DispatchingMain:
        if (next == P::Idle) {
          ostrel::log::warn(kRunnerLogTarget, "RedrawEventsCleared emitted without explicit MainEventsCleared");
        }
        call_handler(event::MainEventsCleared{});
        if (next == P::DispatchingRedraws) return;
        redraws_cleared();
        if (next == P::Destroyed) call_handler(event::LoopDestroyed{});
        return;
      case P::DispatchingRedraws:
        if (next == P::DispatchingMain) {
          ostrel::log::warn(kRunnerLogTarget, "NewEvents emitted without explicit RedrawEventsCleared");
        }
        redraws_cleared();
        if (next == P::DispatchingMain) new_events();
        if (next == P::Destroyed) call_handler(event::LoopDestroyed{});
        return;
      case P::Destroyed:
        return;
    }
  }

 private:
  // An illegal transition is a program fault.
  [[noreturn]] void throw_in_guard(const char* text) { ostrel::fatal(text); }

  static Pending to_pending(Event<U> e) {
    if (auto* w = std::get_if<event::Window>(&e.value)) {
      if (auto* s = std::get_if<window_event::ScaleFactorChanged>(&w->event)) {
        return PendingScaleChange{w->window_id, s->scale_factor,
                                  s->new_inner_size ? *s->new_inner_size : PixelSize<uint32_t>{}};
      }
    }
    return Pending{std::move(e)};
  }

  void call_handler(Event<U> e) {
    guard([&] {
      LoopControl taken = std::exchange(control_, control::Poll{});
      Handler h = std::exchange(handler_, nullptr);
      if (!h) {
        throw std::logic_error(
            "either event handler is re-entrant (likely), or no event handler is registered (very unlikely)");
      }
      if (auto* exit = std::get_if<control::Exit>(&taken)) {
        LoopControl scratch = control::Exit{exit->code};
        h(std::move(e), scratch);
      } else {
        h(std::move(e), taken);
      }
      if (handler_) ostrel::fatal("assertion failed: self.event_handler.is_none()");
      handler_ = std::move(h);
      control_ = taken;
    });
  }

  void drain_pending() {
    while (!pending_.empty()) {
      Pending p = std::move(pending_.front());
      pending_.pop_front();
      if (auto* e = std::get_if<Event<U>>(&p)) {
        call_handler(std::move(*e));
      } else {
        auto& s = std::get<PendingScaleChange>(p);
        PixelSize<uint32_t> size = s.new_inner_size;
        call_handler(event::Window{s.window_id, window_event::ScaleFactorChanged{s.scale_factor, &size}});
        if (size != s.new_inner_size && hooks_.set_inner_size) hooks_.set_inner_size(s.window_id, size);
      }
    }
  }

  void new_events_initial() {
    call_handler(event::NewEvents{cause::Init{}});
    after_new_events();
  }
  void new_events() {
    NewEventsCause c = cause::Poll{};
    if (const auto* until = std::get_if<control::WaitUntil>(&control_)) {
      if (hooks_.now() < until->deadline) {
        c = cause::WaitCancelled{last_events_cleared_, until->deadline};
      } else {
        c = cause::ResumeTimeReached{last_events_cleared_, until->deadline};
      }
    } else if (!std::holds_alternative<control::Poll>(control_)) {
      c = cause::WaitCancelled{last_events_cleared_, std::nullopt};
    }
    call_handler(event::NewEvents{c});
    after_new_events();
  }
  void after_new_events() {
    drain_pending();
    if (hooks_.request_iteration_end) hooks_.request_iteration_end();
  }
  void redraws_cleared() {
    call_handler(event::RedrawEventsCleared{});
    last_events_cleared_ = hooks_.now();
  }

  RunnerHooks hooks_;
  LoopControl control_ = control::Poll{};
  RunnerPhase phase_ = RunnerPhase::Uninitialized;
  Instant last_events_cleared_;
  Handler handler_;
  std::deque<Pending> pending_;
  std::set<WindowId> owned_;
  std::exception_ptr panic_;
};

}  // namespace ostrel::native_window
