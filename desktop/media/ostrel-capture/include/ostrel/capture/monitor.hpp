#pragma once
// The window monitor (bounds of the captured windows every 500 ms) and cursor capture (XInput2
// raw pointer events, thinned to one move per 30 ms, placed in the captured area under the
// pointer and tagged with the cursor's shape).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "ostrel/capture/screen.hpp"

namespace ostrel::capture {

// ---- window monitor ------------------------------------------------------------------------

struct WindowSlot {
  enum class State : uint8_t { NotReported, Reported, Closed };
  State state = State::NotReported;
  WindowBounds bounds;
};

// The event one measurement gives (none when nothing changed); the slot advances.
std::optional<WindowEventKind> window_slot_step(WindowSlot& slot, const std::optional<WindowBounds>& measured);

// The window's rectangle on the root; none when it has gone or has no area.
std::optional<WindowBounds> window_physical_bounds(x11::Connection& conn, uint32_t window);

class WindowMonitor {
 public:
  // None when the options hold no window.
  static std::unique_ptr<WindowMonitor> create(const CaptureOptions& options, EventSender events);
  ~WindowMonitor();
  Result<void> start();
  // Ends the thread and waits for it.
  void stop();

 private:
  struct Watched {
    SharedSource source;
    uint32_t window;
  };
  WindowMonitor(std::vector<Watched> w, EventSender e) : windows_(std::move(w)), events_(std::move(e)) {}
  void run();

  std::vector<Watched> windows_;
  EventSender events_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool running_ = false;
  std::thread thread_;
};

// ---- cursor ---------------------------------------------------------------------------------

// The shape of an X cursor by its name (XFixes): the 13 shapes the recordings know, else Arrow.
CursorShape cursor_shape_from_name(std::string_view name);

// One pointer report: a button change (button 1 left, 3 right; others give nothing) or a motion.
struct PointerReport {
  enum class Type : uint8_t { ButtonPress, ButtonRelease, Motion };
  Type type = Type::Motion;
  uint32_t button = 0;
  double dx = 0, dy = 0;
};

// The event kind of a report, or none; `last_move` is the time of the last accepted move, which
// only an accepted move changes (moves closer than 30 ms to it are dropped).
std::optional<CursorEventKind> classify_pointer_report(const PointerReport& report, std::chrono::steady_clock::time_point now,
                                                       std::optional<std::chrono::steady_clock::time_point>& last_move);

struct CursorArea {
  int32_t x = 0, y = 0;
  float width = 0, height = 0;
};

// The area of a screen entry: its bounds, narrowed to the region (pixels turned into desktop
// units by the display's scale, toward zero). None for an invalid region (logged).
std::optional<CursorArea> cursor_area(const ScreenSourceBounds& bounds, float scale,
                                      const std::optional<ScreenCaptureRegion>& region);
// Whether the pointer is in the area, edges included.
bool cursor_area_contains(const CursorArea& area, float x, float y);

class CursorCapture {
 public:
  static Result<std::unique_ptr<CursorCapture>> create(const CaptureOptions& options, EventSender events);
  // Stops and ends the thread (also one that was never started) and waits for it.
  ~CursorCapture();
  Result<void> start();
  Result<void> stop();

  struct State;

 private:
  explicit CursorCapture(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace ostrel::capture
