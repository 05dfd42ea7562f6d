#pragma once
// The event loop of the GTK back end: the GLib main context of the loop thread drives the loop
// runner. Events of GTK windows go to the runner as they are emitted; user events from any
// thread (`EventLoopProxy<U>::send`) and closures for the loop thread (`LoopThreadExecutor`)
// share one first-in first-out queue, drained by a default-priority source; the end of the
// main-events part of an iteration is a low-priority idle source (it runs only when nothing of
// higher priority is pending), which sends MainEventsCleared, the redraws that were asked for
// and RedrawEventsCleared, then applies the loop control: Poll starts the next iteration at
// once, WaitUntil after a timeout (milliseconds rounded up), Wait on the next event, and Exit
// leaves the loop.
//
//   record_main_thread();                          // first thing in main
//   auto loop = EventLoop<Request>::create();      // std::expected, on the main thread
//   auto proxy = loop->create_proxy();             // copy to other threads
//   int code = loop->run([&](Event<Request> e, const EventLoopTarget& t, LoopControl& c) {...});
#include <atomic>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <variant>

#include "ostrel/native_window/loop_runner.hpp"

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;

namespace ostrel::native_window {

inline constexpr std::string_view kEventLoopLogTarget = "ostrel_native_window::platform_impl::platform::event_loop";

// Records the calling thread as the process's main thread (call at the top of main).
void record_main_thread();
// The recorded main thread, or none.
std::optional<std::thread::id> main_thread_id();

struct EventLoopAttributes {
  // Allows a loop on a thread other than the recorded main thread (tests and helper processes).
  bool any_thread = false;
  // The theme asked of every window without a preference of its own; none follows the desktop.
  // GTK 3 themes per process: a preferred Dark or Light also sets GTK's dark-variant preference.
  std::optional<Theme> preferred_theme;
};

// The error of sending to a loop that is gone; it gives the event back.
template <class U>
struct LoopClosed {
  U event;
};

// The loop-thread side shared by the proxy, the executor and the loop (not a template: it holds
// closures). Closures run on the loop thread in the order they were pushed.
class LoopQueue : public std::enable_shared_from_this<LoopQueue> {
 public:
  explicit LoopQueue(GMainContext* context);
  ~LoopQueue();
  // False (and `f` untouched) when the loop is gone.
  bool push(std::function<void()>& f);
  void close();
  bool on_loop_thread() const { return std::this_thread::get_id() == thread_; }
  std::thread::id loop_thread() const { return thread_; }
  // Runs the queued closures on the loop thread; true when it ran any.
  bool drain();
  // Runs on the loop thread after each drain (the loop checks for Exit there).
  std::function<void()> after_drain;

 private:
  void schedule();
  GMainContext* context_;
  std::thread::id thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool closed_ = false;
  std::atomic<bool> scheduled_{false};
};

// Runs operations on the loop thread: at once when called there (the effect is visible when the
// call returns), otherwise queued behind everything sent before.
class LoopThreadExecutor {
 public:
  explicit LoopThreadExecutor(std::shared_ptr<LoopQueue> q) : queue_(std::move(q)) {}
  void execute(std::function<void()> f) const;
  // As `execute`, but a loop that is gone is no fault: false, and `f` is dropped unrun.
  bool try_execute(std::function<void()> f) const;
  bool on_loop_thread() const { return queue_->on_loop_thread(); }

 private:
  std::shared_ptr<LoopQueue> queue_;
};

template <class U>
class EventLoopProxy {
 public:
  EventLoopProxy(std::shared_ptr<LoopQueue> q, std::function<void(U)> deliver)
      : queue_(std::move(q)), deliver_(std::move(deliver)) {}
  // Queues the event and wakes the loop; a send from the loop thread is delivered by a later
  // dispatch, never from inside this call.
  std::expected<void, LoopClosed<U>> send(U event) const {
    auto holder = std::make_shared<std::optional<U>>(std::move(event));
    std::function<void()> f = [deliver = deliver_, holder] { deliver(std::move(**holder)); };
    if (!queue_->push(f)) return std::unexpected(LoopClosed<U>{std::move(**holder)});
    return {};
  }

 private:
  std::shared_ptr<LoopQueue> queue_;
  std::function<void(U)> deliver_;
};

// The GLib side of one loop (not a template): context, main loop, the iteration-end source,
// the Poll and WaitUntil sources and the redraw requests.
class LoopCore {
 public:
  LoopCore();
  ~LoopCore();
  GMainContext* context() const { return context_; }
  // The runner's hooks call these.
  void request_iteration_end();
  void request_redraw(WindowId w);
  // Set by the typed loop: what an iteration end does, and how control is read.
  std::function<void(const std::set<WindowId>& redraws)> on_iteration_end;
  std::function<void()> on_begin;
  void apply_control(const LoopControl& control);
  void run();
  void quit();
  bool running() const { return running_; }

 private:
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  unsigned iteration_end_source_ = 0;
  unsigned resume_source_ = 0;
  std::set<WindowId> redraws_;
  bool running_ = false;
  friend struct LoopCoreCallbacks;
};

// What the handler gets besides the event: the loop's target, to create windows and reach the
// loop's shared parts.
class EventLoopTarget {
 public:
  LoopCore& core() const { return *core_; }
  const std::shared_ptr<LoopQueue>& queue() const { return queue_; }
  LoopThreadExecutor executor() const { return LoopThreadExecutor(queue_); }
  // The window back end's entry into the runner (set by the typed loop).
  std::function<void(WindowId, WindowEvent)> send_window_event;
  std::function<void(WindowId)> add_window, remove_window;
  std::function<bool()> panicked;
  std::optional<Theme> preferred_theme() const { return preferred_theme_; }

 private:
  template <class U>
  friend class EventLoop;
  LoopCore* core_ = nullptr;
  std::shared_ptr<LoopQueue> queue_;
  std::optional<Theme> preferred_theme_;
};
// Resizes the inner area of a window of this thread's loop to a physical size (the runner's
// answer to a scale change whose proposed size the handler changed); unknown ids are ignored.
void resize_window_physical(WindowId window, PixelSize<uint32_t> size);
// Sets GTK's process-wide dark-variant preference for a preferred theme (none changes nothing).
void apply_app_theme(std::optional<Theme> preferred);

struct EventLoopError {
  std::string message;
};
// Opens GTK's display connection once per process (X11 back end).
std::expected<void, EventLoopError> init_gtk();

template <class U>
class EventLoop {
 public:
  using Handler = std::function<void(Event<U>, const EventLoopTarget&, LoopControl&)>;

  static std::expected<std::unique_ptr<EventLoop>, EventLoopError> create(EventLoopAttributes attributes = {}) {
    if (!attributes.any_thread) {
      if (auto main = main_thread_id(); main && *main != std::this_thread::get_id()) {
        ostrel::fatal("the event loop must be created on the main thread");
      }
    }
    if (auto ok = init_gtk(); !ok) return std::unexpected(ok.error());
    auto loop = std::unique_ptr<EventLoop>(new EventLoop());
    loop->target_.preferred_theme_ = attributes.preferred_theme;
    apply_app_theme(attributes.preferred_theme);
    return loop;
  }
  ~EventLoop() {
    queue_->after_drain = nullptr;
    queue_->close();
  }

  EventLoopProxy<U> create_proxy() const {
    return EventLoopProxy<U>(queue_, [runner = runner_.get()](U u) { runner->send_event(event::User<U>{std::move(u)}); });
  }
  const EventLoopTarget& target() const { return target_; }
  LoopRunner<U>& runner() { return *runner_; }

  // Runs until the handler asks for Exit; gives its code. An exception thrown by the handler
  // ends the loop and is raised again here.
  int run(Handler handler) {
    runner_->install_handler([this, h = std::move(handler)](Event<U> e, LoopControl& c) { h(std::move(e), target_, c); });
    runner_->begin_main_events();
    if (!finished()) core_.run();
    if (auto panic = runner_->take_panic()) {
      runner_->reset();
      std::rethrow_exception(panic);
    }
    runner_->destroy();
    int code = 0;
    if (const auto* exit = std::get_if<control::Exit>(&runner_->control())) code = exit->code;
    runner_->reset();
    return code;
  }

 private:
  EventLoop() {
    queue_ = std::make_shared<LoopQueue>(core_.context());
    runner_ = std::make_unique<LoopRunner<U>>(RunnerHooks{
        .request_iteration_end = [this] { core_.request_iteration_end(); },
        .set_inner_size = [this](WindowId w, PixelSize<uint32_t> s) {
          if (resize_window) {
            resize_window(w, s);
          } else {
            resize_window_physical(w, s);
          }
        }});
    queue_->after_drain = [this] { check_finished(); };
    target_.core_ = &core_;
    target_.queue_ = queue_;
    target_.send_window_event = [this](WindowId w, WindowEvent e) {
      runner_->send_event(event::Window{w, std::move(e)});
      check_finished();
    };
    target_.add_window = [this](WindowId w) { runner_->add_owned_window(w); };
    target_.remove_window = [this](WindowId w) { runner_->remove_owned_window(w); };
    target_.panicked = [this] { return runner_->has_panic(); };
    core_.on_iteration_end = [this](const std::set<WindowId>& redraws) {
      runner_->end_main_events();
      for (WindowId w : redraws) runner_->send_event(event::RedrawRequested{w});
      runner_->end_redraw_events();
      if (!check_finished()) core_.apply_control(runner_->control());
    };
    core_.on_begin = [this] {
      runner_->begin_main_events();
      check_finished();
    };
  }
  bool finished() const {
    return runner_->has_panic() ||
           (std::holds_alternative<control::Exit>(runner_->control()) && runner_->phase() == RunnerPhase::Idle);
  }
  bool check_finished() {
    if (!finished()) return false;
    core_.quit();
    return true;
  }

 public:
  // The window back end resizes a window whose handler changed a proposed scale-change size.
  std::function<void(WindowId, PixelSize<uint32_t>)> resize_window;

 private:
  LoopCore core_;
  std::shared_ptr<LoopQueue> queue_;
  std::unique_ptr<LoopRunner<U>> runner_;
  EventLoopTarget target_;
};

}  // namespace ostrel::native_window
