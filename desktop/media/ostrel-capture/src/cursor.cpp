// Cursor capture on XInput2 raw events (they arrive whichever window has the pointer), with the
// position from the core pointer and the shape from the XFixes cursor name.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xfixes.h>
#include <xcb/xinput.h>

#include <cmath>
#include <unordered_map>

#include "ostrel/capture/monitor.hpp"
#include "ostrel/capture/x11.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {

namespace {
constexpr std::string_view kCursorTarget = "ostrel_capture::linux::capture::cursor";
using SteadyClock = std::chrono::steady_clock;
}  // namespace

CursorShape cursor_shape_from_name(std::string_view name) {
  static const std::unordered_map<std::string_view, CursorShape> kNames = {
      {"left_ptr", CursorShape::Arrow},          {"default", CursorShape::Arrow},
      {"arrow", CursorShape::Arrow},             {"top_left_arrow", CursorShape::Arrow},
      {"xterm", CursorShape::IBeam},             {"text", CursorShape::IBeam},
      {"ibeam", CursorShape::IBeam},             {"crosshair", CursorShape::Crosshair},
      {"cross", CursorShape::Crosshair},         {"tcross", CursorShape::Crosshair},
      {"hand2", CursorShape::PointingHand},      {"hand1", CursorShape::PointingHand},
      {"pointer", CursorShape::PointingHand},    {"pointing_hand", CursorShape::PointingHand},
      {"fleur", CursorShape::Move},              {"move", CursorShape::Move},
      {"all-scroll", CursorShape::Move},         {"size_all", CursorShape::Move},
      {"not-allowed", CursorShape::NotAllowed},  {"crossed_circle", CursorShape::NotAllowed},
      {"forbidden", CursorShape::NotAllowed},    {"no-drop", CursorShape::NotAllowed},
      {"watch", CursorShape::Wait},              {"wait", CursorShape::Wait},
      {"left_ptr_watch", CursorShape::Progress}, {"progress", CursorShape::Progress},
      {"question_arrow", CursorShape::Help},     {"help", CursorShape::Help},
      {"whats_this", CursorShape::Help},         {"sb_h_double_arrow", CursorShape::ResizeLeftRight},
      {"ew-resize", CursorShape::ResizeLeftRight}, {"col-resize", CursorShape::ResizeLeftRight},
      {"h_double_arrow", CursorShape::ResizeLeftRight}, {"size_hor", CursorShape::ResizeLeftRight},
      {"sb_v_double_arrow", CursorShape::ResizeUpDown}, {"ns-resize", CursorShape::ResizeUpDown},
      {"row-resize", CursorShape::ResizeUpDown}, {"v_double_arrow", CursorShape::ResizeUpDown},
      {"size_ver", CursorShape::ResizeUpDown},   {"bd_double_arrow", CursorShape::ResizeNwse},
      {"nwse-resize", CursorShape::ResizeNwse},  {"size_fdiag", CursorShape::ResizeNwse},
      {"fd_double_arrow", CursorShape::ResizeNesw}, {"nesw-resize", CursorShape::ResizeNesw},
      {"size_bdiag", CursorShape::ResizeNesw},
  };
  auto it = kNames.find(name);
  return it == kNames.end() ? CursorShape::Arrow : it->second;
}

std::optional<CursorEventKind> classify_pointer_report(const PointerReport& report, SteadyClock::time_point now,
                                                       std::optional<SteadyClock::time_point>& last_move) {
  switch (report.type) {
    case PointerReport::Type::ButtonPress:
      if (report.button == 1 || report.button == 3) return CursorEventKind::Pressed;
      return std::nullopt;
    case PointerReport::Type::ButtonRelease:
      if (report.button == 1 || report.button == 3) return CursorEventKind::Released;
      return std::nullopt;
    case PointerReport::Type::Motion:
      if (report.dx == 0 && report.dy == 0) return std::nullopt;
      if (last_move && now - *last_move < std::chrono::milliseconds(30)) return std::nullopt;
      last_move = now;
      return CursorEventKind::Moved;
  }
  return std::nullopt;
}

std::optional<CursorArea> cursor_area(const ScreenSourceBounds& bounds, float scale,
                                      const std::optional<ScreenCaptureRegion>& region) {
  CursorArea area{bounds.x, bounds.y, bounds.width, bounds.height};
  if (!region) return area;
  if (region->width <= 0 || region->height <= 0) {
    log::warn(kCursorTarget, "Invalid region for cursor capture: {}", region->debug());
    return std::nullopt;
  }
  const float s = scale > 0 ? scale : 1.0f;
  auto to_i32 = [](float v) -> int32_t {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return INT32_MAX;
    if (v <= -2147483648.0f) return INT32_MIN;
    return int32_t(v);  // toward zero
  };
  area.x = int32_t(std::clamp<int64_t>(int64_t(area.x) + to_i32(float(region->x) / s), INT32_MIN, INT32_MAX));
  area.y = int32_t(std::clamp<int64_t>(int64_t(area.y) + to_i32(float(region->y) / s), INT32_MIN, INT32_MAX));
  area.width = float(region->width) / s;
  area.height = float(region->height) / s;
  return area;
}

bool cursor_area_contains(const CursorArea& area, float x, float y) {
  return float(area.x) <= x && x <= float(area.x) + area.width && float(area.y) <= y && y <= float(area.y) + area.height;
}

struct CursorCapture::State {
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  bool started = false;  // the start signal
  bool dropped = false;
  int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::vector<std::pair<SharedSource, std::optional<ScreenCaptureRegion>>> screens;
  EventSender events;
  explicit State(EventSender e) : events(std::move(e)) {}
  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }
  void wake() {
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
  }
};

namespace {

CursorShape current_shape(x11::Connection& conn, bool has_xfixes) {
  if (!has_xfixes) return CursorShape::Arrow;
  auto img = x11::reply<xcb_xfixes_get_cursor_image_and_name_reply_t>(
      conn.get(), xcb_xfixes_get_cursor_image_and_name_reply, xcb_xfixes_get_cursor_image_and_name(conn.get()));
  if (!img) return CursorShape::Arrow;
  const int len = xcb_xfixes_get_cursor_image_and_name_name_length(img->get());
  if (len <= 0) return CursorShape::Arrow;
  return cursor_shape_from_name(std::string_view(xcb_xfixes_get_cursor_image_and_name_name(img->get()), size_t(len)));
}

double raw_motion_delta(const xcb_input_raw_motion_event_t* e) {
  // The raw valuator values follow the mask; any non-zero one is movement.
  const int mask_len = xcb_input_raw_button_press_valuator_mask_length(
      reinterpret_cast<const xcb_input_raw_button_press_event_t*>(e));
  const uint32_t* mask = xcb_input_raw_button_press_valuator_mask(reinterpret_cast<const xcb_input_raw_button_press_event_t*>(e));
  int count = 0;
  for (int i = 0; i < mask_len; ++i) count += __builtin_popcount(mask[i]);
  const xcb_input_fp3232_t* values = xcb_input_raw_button_press_axisvalues_raw(
      reinterpret_cast<const xcb_input_raw_button_press_event_t*>(e));
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += std::fabs(double(values[i].integral) + double(values[i].frac) / 4294967296.0);
  return sum;
}

Result<void> run_cursor_thread(CursorCapture::State& s) {
  auto opened = x11::Connection::open();
  if (!opened) return std::unexpected(opened.error());
  x11::Connection& conn = **opened;
  xcb_connection_t* c = conn.get();
  bool has_xfixes = false;
  if (conn.has_extension(&xcb_xfixes_id)) {
    auto v = x11::reply<xcb_xfixes_query_version_reply_t>(c, xcb_xfixes_query_version_reply, xcb_xfixes_query_version(c, 4, 0));
    has_xfixes = v && (*v)->major_version >= 2;
  }
  {
    std::unique_lock lock(s.mutex);
    s.cv.wait(lock, [&] { return s.started || s.dropped; });
    if (s.dropped) return {};
  }
  uint8_t xi_opcode = 0;
  bool raw = false;
  if (conn.has_extension(&xcb_input_id)) {
    auto v = x11::reply<xcb_input_xi_query_version_reply_t>(c, xcb_input_xi_query_version_reply,
                                                            xcb_input_xi_query_version(c, 2, 2));
    if (v && (*v)->major_version >= 2) {
      struct {
        xcb_input_event_mask_t head;
        uint32_t mask;
      } em{{XCB_INPUT_DEVICE_ALL_MASTER, 1},
           XCB_INPUT_XI_EVENT_MASK_RAW_MOTION | XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS |
               XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_RELEASE};
      raw = bool(x11::check(c, xcb_input_xi_select_events_checked(c, conn.root(), 1, &em.head)));
      xi_opcode = xcb_get_extension_data(c, &xcb_input_id)->major_opcode;
    }
  }
  if (!raw) log::warn(kCursorTarget, "No XInput2 raw events; the pointer is polled");

  std::optional<SteadyClock::time_point> last_move;
  std::optional<std::pair<int16_t, int16_t>> polled_pos;
  uint16_t polled_buttons = 0;

  auto handle = [&](const PointerReport& report) {
    auto kind = classify_pointer_report(report, SteadyClock::now(), last_move);
    if (!kind) return;
    auto pointer = x11::reply<xcb_query_pointer_reply_t>(c, xcb_query_pointer_reply, xcb_query_pointer(c, conn.root()));
    auto now = time::time_now();
    if (!now) {
      log::error(kCursorTarget, "Failed to get time for cursor event");
      return;
    }
    float x = 0, y = 0;
    if (pointer) {
      x = float((*pointer)->root_x);
      y = float((*pointer)->root_y);
    } else {
      log::warn(kCursorTarget, "Failed to get cursor position");
    }
    for (const auto& [source, region] : s.screens) {
      auto v = downcast_screen_source(source);
      if (!v) continue;
      auto bounds = screen_source_bounds(conn, *v);
      if (!bounds) continue;
      const float scale = std::holds_alternative<DisplaySource>(*v) ? std::get<DisplaySource>(*v).scale : 1.0f;
      auto area = cursor_area(*bounds, scale, region);
      if (!area || !cursor_area_contains(*area, x, y)) continue;
      CursorEvent event{source, *now, x - float(area->x), y - float(area->y), area->width, area->height,
                        uint8_t(current_shape(conn, has_xfixes)), uint8_t(*kind)};
      if (auto sent = s.events.send(CaptureEvent{std::move(event)}); !sent) {
        log::warn(kCursorTarget, "Failed to send cursor event: {}", sent.error().text());
      }
      break;
    }
  };

  for (;;) {
    {
      std::lock_guard lock(s.mutex);
      if (!s.running || s.dropped) break;
    }
    while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
      if ((ev->response_type & 0x7f) == XCB_GE_GENERIC) {
        auto* ge = reinterpret_cast<xcb_ge_generic_event_t*>(ev);
        if (ge->extension == xi_opcode) {
          if (ge->event_type == XCB_INPUT_RAW_MOTION) {
            const double d = raw_motion_delta(reinterpret_cast<xcb_input_raw_motion_event_t*>(ev));
            handle({PointerReport::Type::Motion, 0, d, 0});
          } else if (ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS || ge->event_type == XCB_INPUT_RAW_BUTTON_RELEASE) {
            auto* b = reinterpret_cast<xcb_input_raw_button_press_event_t*>(ev);
            handle({ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS ? PointerReport::Type::ButtonPress
                                                                 : PointerReport::Type::ButtonRelease,
                    b->detail, 0, 0});
          }
        }
      }
      std::free(ev);
    }
    if (conn.broken()) return fail("X connection closed");
    xcb_flush(c);
    pollfd fds[2] = {{conn.fd(), POLLIN, 0}, {s.wake_fd, POLLIN, 0}};
    const int n = poll(fds, 2, raw ? -1 : 30);
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] auto r = read(s.wake_fd, &v, sizeof v);
    }
    if (!raw && n == 0) {
      // Polling: the position and the buttons of the core pointer every 30 ms.
      auto p = x11::reply<xcb_query_pointer_reply_t>(c, xcb_query_pointer_reply, xcb_query_pointer(c, conn.root()));
      if (!p) continue;
      const std::pair<int16_t, int16_t> pos{(*p)->root_x, (*p)->root_y};
      const uint16_t buttons = (*p)->mask & (XCB_KEY_BUT_MASK_BUTTON_1 | XCB_KEY_BUT_MASK_BUTTON_3);
      for (auto [bit, number] : {std::pair{XCB_KEY_BUT_MASK_BUTTON_1, 1u}, std::pair{XCB_KEY_BUT_MASK_BUTTON_3, 3u}}) {
        if ((buttons & bit) != (polled_buttons & bit)) {
          handle({(buttons & bit) ? PointerReport::Type::ButtonPress : PointerReport::Type::ButtonRelease, number, 0, 0});
        }
      }
      if (polled_pos && *polled_pos != pos) handle({PointerReport::Type::Motion, 0, 1, 0});
      polled_pos = pos;
      polled_buttons = buttons;
    }
  }
  return {};
}

}  // namespace

Result<std::unique_ptr<CursorCapture>> CursorCapture::create(const CaptureOptions& options, EventSender events) {
  auto state = std::make_shared<State>(std::move(events));
  if (state->wake_fd < 0) return fail("Failed to spawn cursor capture thread");
  for (const auto& s : options.screens) state->screens.emplace_back(s.source, s.region);
  std::unique_ptr<CursorCapture> out(new CursorCapture(state));
  try {
    out->thread_ = std::thread([state] {
      pthread_setname_np(pthread_self(), "cursor-capture");
      if (auto r = run_cursor_thread(*state); !r) {
        log::error(kCursorTarget, "Cursor capture thread error: {}", r.error().with_causes());
      }
    });
  } catch (const std::system_error&) {
    return fail("Failed to spawn cursor capture thread");
  }
  return out;
}

CursorCapture::~CursorCapture() {
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
    state_->dropped = true;
  }
  state_->cv.notify_all();
  state_->wake();
  if (thread_.joinable()) thread_.join();
}

Result<void> CursorCapture::start() {
  {
    std::lock_guard lock(state_->mutex);
    state_->running = true;
    state_->started = true;
  }
  state_->cv.notify_all();
  return {};
}

Result<void> CursorCapture::stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->running = false;
  }
  state_->wake();
  return {};
}

}  // namespace ostrel::capture
