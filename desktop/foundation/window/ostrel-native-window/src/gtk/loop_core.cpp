// The GLib side of the event loop: the queue's wake-up source, the iteration-end idle source,
// the Poll and WaitUntil sources, and the main thread record.
#include <gdk/gdk.h>
#include <glib.h>
#include <gtk/gtk.h>

#include <cmath>

#include "ostrel/native_window/event_loop.hpp"

namespace ostrel::native_window {
namespace {

std::atomic<bool> g_main_recorded{false};
// A plain variable: it is written before the flag's release store and read only after an acquire
// load has seen true.
std::thread::id g_main_thread;

// The shared pointer keeps the queue alive for as long as a wake-up source still points at it.
struct QueueSourceData {
  std::shared_ptr<LoopQueue> queue;
};

gboolean queue_source_run(gpointer data) {
  static_cast<QueueSourceData*>(data)->queue->drain();
  return G_SOURCE_REMOVE;
}
// GLib calls this when the source goes away, whether or not it ever ran, so the queue reference is
// given back either way.
void queue_source_free(gpointer data) { delete static_cast<QueueSourceData*>(data); }

}  // namespace

struct LoopCoreCallbacks {
  static gboolean iteration_end(gpointer data) {
    auto* core = static_cast<LoopCore*>(data);
    // Cleared before the callback, so a request made inside it adds a new source, and the
    // destructor does not remove one that is already gone.
    core->iteration_end_source_ = 0;
    auto redraws = std::exchange(core->redraws_, {});
    if (core->on_iteration_end) core->on_iteration_end(redraws);
    return G_SOURCE_REMOVE;
  }
  static gboolean resume(gpointer data) {
    auto* core = static_cast<LoopCore*>(data);
    // The id is forgotten first because on_begin may lead to apply_control, which would otherwise
    // remove the source that is running.
    core->resume_source_ = 0;
    if (core->on_begin) core->on_begin();
    return G_SOURCE_REMOVE;
  }
};

void record_main_thread() {
  g_main_thread = std::this_thread::get_id();
  g_main_recorded.store(true, std::memory_order_release);
}
std::optional<std::thread::id> main_thread_id() {
  if (!g_main_recorded.load(std::memory_order_acquire)) return std::nullopt;
  return g_main_thread;
}

// The static runs the set-up once; later calls return the first result, a failure included. The
// allowed backends have to be named before GTK opens a display.
std::expected<void, EventLoopError> init_gtk() {
  static const bool ok = [] {
    gdk_set_allowed_backends("x11");
    return gtk_init_check(nullptr, nullptr) != FALSE;
  }();
  if (!ok) return std::unexpected(EventLoopError{"cannot open the X display for GTK"});
  return {};
}

void apply_app_theme(std::optional<Theme> preferred) {
  if (!preferred) return;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_set(settings, "gtk-application-prefer-dark-theme", *preferred == Theme::Dark ? TRUE : FALSE, nullptr);
  }
}

LoopQueue::LoopQueue(GMainContext* context) : context_(g_main_context_ref(context)), thread_(std::this_thread::get_id()) {}
LoopQueue::~LoopQueue() { g_main_context_unref(context_); }

// Takes f by reference and moves it only when accepted: after a false return the caller still
// holds it.
bool LoopQueue::push(std::function<void()>& f) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    queue_.push_back(std::move(f));
  }
  schedule();
  return true;
}

void LoopQueue::schedule() {
  // Only the first push since the last drain adds a source: three quick pushes share one wake-up.
  if (scheduled_.exchange(true, std::memory_order_acq_rel)) return;
  GSource* source = g_idle_source_new();
  // Raised from the lower priority an idle source starts with, so queued work is not held back
  // behind idle work.
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, queue_source_run, new QueueSourceData{shared_from_this()}, queue_source_free);
  g_source_attach(source, context_);
  g_source_unref(source);
}

void LoopQueue::close() {
  // Declared before the lock, so it is destroyed after the unlock: a dropped function whose
  // destructor reaches this queue finds the mutex free.
  std::deque<std::function<void()>> dropped;
  std::lock_guard lock(mutex_);
  closed_ = true;
  dropped.swap(queue_);
}

// Functions run one at a time with the mutex released, so each may push or close. One pushed
// meanwhile runs in this same loop; a close ends it before the next function.
bool LoopQueue::drain() {
  // Clear the flag first: a push after this point schedules another run.
  scheduled_.store(false, std::memory_order_release);
  bool ran = false;
  for (;;) {
    std::function<void()> f;
    {
      std::lock_guard lock(mutex_);
      if (closed_ || queue_.empty()) break;
      f = std::move(queue_.front());
      queue_.pop_front();
    }
    f();
    ran = true;
    // This hook runs after each function, not once at the end.
    if (after_drain) after_drain();
  }
  return ran;
}

// On the loop thread f runs at once, ahead of anything still queued. From another thread it is
// queued, and a closed queue is fatal.
void LoopThreadExecutor::execute(std::function<void()> f) const {
  if (queue_->on_loop_thread()) {
    f();
    return;
  }
  if (!queue_->push(f)) ostrel::fatal("the loop thread's queue refused an operation; is the event loop gone?");
}

// As execute, but a closed queue gives false, and f is then destroyed with the parameter.
bool LoopThreadExecutor::try_execute(std::function<void()> f) const {
  if (queue_->on_loop_thread()) {
    f();
    return true;
  }
  return queue_->push(f);
}

LoopCore::LoopCore() : context_(g_main_context_ref(g_main_context_default())), loop_(g_main_loop_new(context_, FALSE)) {}

LoopCore::~LoopCore() {
  // Both sources carry a bare pointer to this object, so they must not outlive it.
  if (iteration_end_source_) g_source_remove(iteration_end_source_);
  if (resume_source_) g_source_remove(resume_source_);
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

// Requests merge into one source. The low priority lets other ready sources go before the end of
// the iteration.
void LoopCore::request_iteration_end() {
  if (iteration_end_source_) return;
  iteration_end_source_ = g_idle_add_full(G_PRIORITY_LOW, LoopCoreCallbacks::iteration_end, this, nullptr);
}

void LoopCore::request_redraw(WindowId w) {
  redraws_.insert(w);
  request_iteration_end();
}

// Each call replaces the previous resume source, so at most one is armed. A control that matches
// none of the cases arms nothing.
void LoopCore::apply_control(const LoopControl& control) {
  if (resume_source_) {
    g_source_remove(resume_source_);
    resume_source_ = 0;
  }
  if (std::holds_alternative<control::Poll>(control)) {
    resume_source_ = g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, LoopCoreCallbacks::resume, this, nullptr);
  } else if (const auto* until = std::get_if<control::WaitUntil>(&control)) {
    const auto left = until->deadline - std::chrono::steady_clock::now();
    // Rounded up so the timer does not fire before the deadline: 1.2 ms left waits 2 ms, and a
    // deadline already past waits 0. The cap below keeps the value within a guint.
    const double ms = std::max(0.0, std::ceil(std::chrono::duration<double, std::milli>(left).count()));
    resume_source_ = g_timeout_add_full(G_PRIORITY_DEFAULT, guint(std::min(ms, 4294967295.0)),
                                        LoopCoreCallbacks::resume, this, nullptr);
  } else if (std::holds_alternative<control::Exit>(control)) {
    quit();
  }
}

void LoopCore::run() {
  running_ = true;
  g_main_loop_run(loop_);
  running_ = false;
}

void LoopCore::quit() { g_main_loop_quit(loop_); }

}  // namespace ostrel::native_window
