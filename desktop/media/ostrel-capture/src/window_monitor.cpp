/*
 * Watches the captured windows by polling and reports when they appear, move, resize or vanish. A
 * thread with its own X connection measures each window about every 500 ms, and window_slot_step()
 * compares the result with that window's slot to decide whether an event is due. The mutex guards
 * the running flag, and the condition variable lets stop() cut the wait short.
 */
#include <pthread.h>

#include "ostrel/capture/monitor.hpp"
#include "ostrel/capture/x11.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {

namespace {
constexpr std::string_view kWindowMonitorTarget = "ostrel_capture::linux::capture::window_monitor";
}

// One step of a window's state, with no X calls. Measurements of A, A, B, none, none, B on a
// NotReported slot give Initialized, nothing, Bounds, Closed, nothing, Bounds: a window that comes
// back after Closed is not initialized again.
std::optional<WindowEventKind> window_slot_step(WindowSlot& slot, const std::optional<WindowBounds>& measured) {
  using K = WindowEventKind::Kind;
  if (!measured) {
    if (slot.state == WindowSlot::State::Closed) return std::nullopt;
    slot.state = WindowSlot::State::Closed;
    return WindowEventKind{K::Closed, {}};
  }
  if (slot.state == WindowSlot::State::NotReported) {
    slot = {WindowSlot::State::Reported, *measured};
    return WindowEventKind{K::Initialized, *measured};
  }
  if (slot.state == WindowSlot::State::Reported && slot.bounds == *measured) return std::nullopt;
  slot = {WindowSlot::State::Reported, *measured};
  return WindowEventKind{K::Bounds, *measured};
}

// Position in root coordinates and size, or nullopt, which the monitor treats as closed. A failed
// request and an empty size count as gone too.
std::optional<WindowBounds> window_physical_bounds(x11::Connection& conn, uint32_t window) {
  auto g = x11::window_geometry(conn, window);
  if (!g || g->width == 0 || g->height == 0) return std::nullopt;
  auto attrs = x11::reply<xcb_get_window_attributes_reply_t>(conn.get(), xcb_get_window_attributes_reply,
                                                              xcb_get_window_attributes(conn.get(), window));
  // An unmapped window is as gone as a destroyed one for the capture.
  if (!attrs || (*attrs)->map_state == XCB_MAP_STATE_UNMAPPED) return std::nullopt;
  return WindowBounds{g->x, g->y, int32_t(g->width), int32_t(g->height)};
}

std::unique_ptr<WindowMonitor> WindowMonitor::create(const CaptureOptions& options, EventSender events) {
  std::vector<Watched> windows;
  for (const auto& s : options.screens) {
    if (s.source->kind() != NativeSourceKind::Window) continue;
    auto v = downcast_screen_source(s.source);
    if (!v) {
      log::error(kWindowMonitorTarget, "Failed to downcast source for window monitor: {} ({})", s.source->id(),
                 v.error().message);
      continue;
    }
    windows.push_back({s.source, std::get<WindowSource>(*v).window});
  }
  // Without a window to watch there is no monitor: callers have to expect null.
  if (windows.empty()) return nullptr;
  return std::unique_ptr<WindowMonitor>(new WindowMonitor(std::move(windows), std::move(events)));
}

WindowMonitor::~WindowMonitor() { stop(); }

Result<void> WindowMonitor::start() {
  std::lock_guard lock(mutex_);
  if (running_) return {};
  running_ = true;
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread([this] { run(); });
  return {};
}

// The lock is released before the join, because run() needs the mutex to leave its wait. Changing
// the flag under the lock keeps the wake-up from falling between run()'s test and its sleep. A
// second call finds nothing to join.
void WindowMonitor::stop() {
  {
    std::lock_guard lock(mutex_);
    running_ = false;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void WindowMonitor::run() {
  pthread_setname_np(pthread_self(), "win-window-mon");
  auto conn = x11::Connection::open();
  if (!conn) {
    log::error(kWindowMonitorTarget, "Window monitor cannot reach the X server: {}", conn.error().message);
    return;
  }
  std::vector<WindowSlot> slots(windows_.size());
  for (;;) {
    for (size_t i = 0; i < windows_.size(); ++i) {
      auto kind = window_slot_step(slots[i], window_physical_bounds(**conn, windows_[i].window));
      if (!kind) continue;
      auto sent = events_.send(CaptureEvent{WindowEvent{windows_[i].source, *kind}});
      // The slot has already advanced, so an unsent event is logged and not repeated.
      if (!sent) {
        const char* what = kind->kind == WindowEventKind::Kind::Initialized ? "initialized"
                           : kind->kind == WindowEventKind::Kind::Bounds    ? "bounds"
                                                                            : "closed";
        log::warn(kWindowMonitorTarget, "Failed to send window {} event: {}", what, sent.error().text());
      }
    }
    // Locked only for the wait, so X requests and sends do not hold up stop(). A timeout with
    // running_ still set returns false and starts the next pass.
    std::unique_lock lock(mutex_);
    if (cv_.wait_for(lock, std::chrono::milliseconds(500), [&] { return !running_; })) break;
  }
}

}  // namespace ostrel::capture
