// One display or window captured on a thread of its own.
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>

#include <fmt/format.h>

#include <algorithm>
#include <unordered_map>

#include "ostrel/capture/screen.hpp"
#include "ostrel/capture/x11.hpp"
#include "ostrel/log/log.hpp"
#include "thread_name.hpp"

namespace ostrel::capture {

namespace {

constexpr std::string_view kScreenSessionTarget = "ostrel_capture::linux::capture::screen::session";
constexpr std::string_view kRefresherTarget = "ostrel_capture::linux::capture::screen::refresher";

using SteadyClock = std::chrono::steady_clock;

using detail::name_thread;

}  // namespace

struct ScreenCaptureSession::Control {
  std::mutex mutex;
  std::condition_variable cv;
  std::deque<Message> queue;
  bool ended = false;
  std::optional<Result<void>> setup;  // set once when the set-up finished or failed
  int wake_fd = -1;

  Control() : wake_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~Control() {
    if (wake_fd >= 0) close(wake_fd);
  }

  bool post(Message m) {
    {
      std::lock_guard lock(mutex);
      if (ended) return false;
      queue.push_back(m);
    }
    const uint64_t one = 1;
    [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    return true;
  }
  std::deque<Message> take() {
    uint64_t v;
    [[maybe_unused]] auto n = read(wake_fd, &v, sizeof v);
    std::lock_guard lock(mutex);
    return std::exchange(queue, {});
  }
  void set_setup(Result<void> r) {
    std::lock_guard lock(mutex);
    if (!setup) setup = std::move(r);
    cv.notify_all();
  }
  void set_ended() {
    std::lock_guard lock(mutex);
    ended = true;
    if (!setup) setup = fail("Failed to receive thread ID");
    cv.notify_all();
  }
};

// Watches the time of the last frame and asks for a grab after more than 2 s without one.
class ScreenRefresher {
 public:
  ScreenRefresher(std::string source_id, std::function<Result<void>()> refresh)
      : source_id_(std::move(source_id)), refresh_(std::move(refresh)) {
    thread_ = std::thread([this] { run(); });
  }
  ~ScreenRefresher() {
    {
      std::lock_guard lock(stop_mutex_);
      stop_ = true;
    }
    stop_cv_.notify_all();
    thread_.join();
  }
  // Never waits: a frame is not delayed by the refresher holding the lock.
  void mark_active() {
    std::unique_lock lock(active_mutex_, std::try_to_lock);
    if (lock.owns_lock()) last_active_ = SteadyClock::now();
  }

 private:
  void run() {
    name_thread("screen-capture-refresher");
    std::optional<SteadyClock::time_point> last_refresh;
    for (;;) {
      {
        std::unique_lock lock(stop_mutex_);
        if (stop_cv_.wait_for(lock, std::chrono::seconds(1), [&] { return stop_; })) break;
      }
      std::optional<float> due;
      {
        std::lock_guard lock(active_mutex_);
        due = refresher_decide(SteadyClock::now(), last_active_, last_refresh);
      }
      if (!due) continue;
      last_refresh = SteadyClock::now();
      log::warn(kRefresherTarget, "Detected screen stream inactivity for source {} (elapsed {}s), refreshing...", source_id_,
                *due);
      if (auto r = refresh_(); !r) log::error(kRefresherTarget, "Failed to refresh screen: {}", r.error().message);
    }
    log::debug(kRefresherTarget, "Refresher thread should stop, terminating...");
  }

  std::string source_id_;
  std::function<Result<void>()> refresh_;
  std::mutex stop_mutex_;
  std::condition_variable stop_cv_;
  bool stop_ = false;
  std::mutex active_mutex_;
  std::optional<SteadyClock::time_point> last_active_;
  std::thread thread_;
};

namespace {

struct SessionArgs {
  NativeScreenSource::Value target;
  SharedSource source;
  std::optional<ScreenCaptureRegion> region;
  uint32_t frame_rate = 60;
  sample::VideoPixelFormat format = sample::VideoPixelFormat::BGRA;
  bool refresh = true;
  SharedPool pool;
  PacketSender screens;
  std::shared_ptr<ScreenCaptureSession::Control> control;
};

class SessionThread {
 public:
  explicit SessionThread(SessionArgs& a) : a_(a) {}

  Result<void> run() {
    auto opened = x11::Connection::open();
    if (!opened) return std::unexpected(opened.error());
    conn_ = std::move(*opened);
    xcb_connection_t* c = conn_->get();
    if (!conn_->has_extension(&xcb_shm_id)) return fail("The X server has no MIT-SHM extension");
    grabber_.emplace(*conn_);
    direct_ = x11::shm_takes_descriptors(*conn_);
    if (!direct_) {
      log::info(kScreenSessionTarget, "Frames of {} are copied: the X server takes no shared memory by descriptor",
                a_.source->name());
    }

    auto throttle = FrameThrottle::make(a_.frame_rate);
    if (!throttle) return std::unexpected(throttle.error());
    throttle_ = *throttle;

    if (auto* w = std::get_if<WindowSource>(&a_.target)) {
      window_ = w->window;
      // The window must exist now; a window that has gone fails the set-up.
      auto g = x11::reply<xcb_get_geometry_reply_t>(c, xcb_get_geometry_reply, xcb_get_geometry(c, window_));
      if (!g) return std::unexpected(g.error().context("Failed to open the window"));
      border_ = (*g)->border_width;
      content_w_ = frame_w_ = (*g)->width;
      content_h_ = frame_h_ = (*g)->height;
      const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
      if (auto r = x11::check(c, xcb_change_window_attributes_checked(c, window_, XCB_CW_EVENT_MASK, &mask)); !r) {
        return std::unexpected(r.error().context("Failed to open the window"));
      }
      if (conn_->has_extension(&xcb_composite_id)) {
        auto v = x11::reply<xcb_composite_query_version_reply_t>(c, xcb_composite_query_version_reply,
                                                                 xcb_composite_query_version(c, 0, 4));
        composite_ = v && ((*v)->major_version > 0 || (*v)->minor_version >= 2);
        if (composite_) {
          if (auto r = x11::check(c, xcb_composite_redirect_window_checked(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC)); !r) {
            return std::unexpected(r.error().context("Failed to redirect the window"));
          }
          redirected_ = true;
        }
      }
      drawable_ = window_;
    } else {
      const auto& d = std::get<DisplaySource>(a_.target);
      // The monitor rectangle is clamped to the root window: a grab past it is refused by the server.
      const int64_t sw = conn_->screen()->width_in_pixels, sh = conn_->screen()->height_in_pixels;
      const int64_t left = std::clamp<int64_t>(d.x, 0, sw), top = std::clamp<int64_t>(d.y, 0, sh);
      const int64_t right = std::clamp<int64_t>(int64_t(d.x) + d.width, 0, sw);
      const int64_t bottom = std::clamp<int64_t>(int64_t(d.y) + d.height, 0, sh);
      origin_x_ = int32_t(left);
      origin_y_ = int32_t(top);
      frame_w_ = uint32_t(std::max<int64_t>(right - left, 0));
      frame_h_ = uint32_t(std::max<int64_t>(bottom - top, 0));
      drawable_ = conn_->root();
    }
    if (auto crop = capture_crop(frame_w_, frame_h_, a_.region); !crop) return std::unexpected(crop.error());
    // BGRA display frames are made opaque by the server as it copies them; RGBA ones, whose red
    // and blue this process exchanges anyway, and servers that cannot, get the pass here.
    if (direct_ && !window_ && a_.format == sample::VideoPixelFormat::BGRA) {
      opaque_ = x11::OpaqueRootGrabber::make(*conn_);
      if (opaque_) log::info(kScreenSessionTarget, "Frames of {} are made opaque by the X server", a_.source->name());
    }

    if (conn_->has_extension(&xcb_damage_id)) {
      auto v = x11::reply<xcb_damage_query_version_reply_t>(c, xcb_damage_query_version_reply,
                                                            xcb_damage_query_version(c, 1, 1));
      if (v) {
        damage_ = xcb_generate_id(c);
        if (auto r = x11::check(c, xcb_damage_create_checked(c, damage_, drawable_, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY)); !r) {
          return std::unexpected(r.error().context("Failed to watch the screen for changes"));
        }
        damage_event_ = xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY;
      }
    }
    if (!damage_)
      log::info(kScreenSessionTarget, "No DAMAGE extension; {} is grabbed at its frame rate", a_.source->name());

    if (a_.refresh) {
      auto control = a_.control;
      refresher_.emplace(a_.source->id(), [control]() -> Result<void> {
        if (!control->post(ScreenCaptureSession::Message::Refresh)) {
          return fail("Failed to post refresh message to the capture session thread");
        }
        return {};
      });
    }
    stats_.since = SteadyClock::now();
    a_.control->set_setup({});
    auto out = loop();
    refresher_.reset();
    opaque_.reset();
    for (const auto& [name, segment] : segments_) x11::shm_detach(*conn_, segment);
    if (pixmap_) xcb_free_pixmap(c, pixmap_);
    if (damage_) xcb_damage_destroy(c, damage_);
    if (redirected_) xcb_composite_unredirect_window(c, window_, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
    xcb_flush(c);
    return out;
  }

 private:
  // Each turn reads the X events that have come in, then the posted messages, then takes at most
  // one frame. The events of a turn are those one read from the connection brought in; a change
  // of the screen only marks the turn and its frame is taken after the messages. So a screen that
  // keeps changing, with frames that cost more than the time between two changes, cannot hold
  // the loop in its events: a stop is seen within one frame's cost.
  Result<void> loop() {
    xcb_connection_t* c = conn_->get();
    bool started = false;
    std::optional<SteadyClock::time_point> deferred;  // a frame held back by the rate limit
    for (;;) {
      bool changed = false;
      for (xcb_generic_event_t* ev = xcb_poll_for_event(c); ev; ev = xcb_poll_for_queued_event(c)) {
        const uint8_t type = ev->response_type & 0x7f;
        bool closed = false;
        if (damage_ && type == damage_event_) {
          xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
          changed = started;
        } else if (type == XCB_CONFIGURE_NOTIFY) {
          auto* e = reinterpret_cast<xcb_configure_notify_event_t*>(ev);
          if (e->window == window_ && (e->width != content_w_ || e->height != content_h_)) {
            content_w_ = e->width;
            content_h_ = e->height;
            stale_pixmap_ = true;
          }
        } else if (type == XCB_DESTROY_NOTIFY || type == XCB_UNMAP_NOTIFY) {
          // The captured window went away: the stream ends quietly, as when the source closes.
          closed = (type == XCB_DESTROY_NOTIFY ? reinterpret_cast<xcb_destroy_notify_event_t*>(ev)->window
                                               : reinterpret_cast<xcb_unmap_notify_event_t*>(ev)->window) == window_;
        }
        std::free(ev);
        if (closed) return shutdown(false);
      }
      if (conn_->broken()) return fail("X connection closed");
      xcb_flush(c);

      int timeout = -1;
      const auto now = SteadyClock::now();
      if (changed) {
        timeout = 0;  // only the messages are looked at before the frame
      } else if (started && deferred) {
        timeout = int(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(*deferred - now).count()));
      } else if (started && !damage_) {
        timeout = int(std::max<int64_t>(1, std::chrono::ceil<std::chrono::milliseconds>(throttle_.min_interval()).count()));
      }
      pollfd fds[2] = {{conn_->fd(), POLLIN, 0}, {a_.control->wake_fd, POLLIN, 0}};
      const int n = poll(fds, 2, timeout);
      if (n < 0 && errno != EINTR) return fail("Failed to wait for the X server");

      for (auto m : a_.control->take()) {
        switch (m) {
          case ScreenCaptureSession::Message::Start:
            if (!started) {
              started = true;
              // The first frame comes at once; later ones when the screen changes.
              if (!grab_and_send()) return shutdown(true);
            }
            break;
          case ScreenCaptureSession::Message::Stop:
            if (started) return shutdown(false);
            break;
          case ScreenCaptureSession::Message::Drop: return shutdown(false);
          case ScreenCaptureSession::Message::Failed: return shutdown(true);
          case ScreenCaptureSession::Message::RefreshFrameSize:
            log::info(kScreenSessionTarget, "Refreshing frame size to SizeInt32 {{ Width: {}, Height: {} }}",
                      content_w_, content_h_);
            if (window_) {
              frame_w_ = content_w_;
              frame_h_ = content_h_;
            }
            break;
          case ScreenCaptureSession::Message::Refresh:
            if (started && !grab_and_send()) return shutdown(true);
            break;
        }
      }
      if (changed) {
        if (auto r = frame_arrived(deferred); !r) return shutdown(true);
      } else if (started && (deferred && SteadyClock::now() >= *deferred)) {
        deferred.reset();
        if (throttle_.keep(SteadyClock::now())) {
          if (!grab_and_send()) return shutdown(true);
        } else {
          deferred = throttle_.next_allowed();
        }
      } else if (started && !damage_ && n == 0) {
        if (auto r = frame_arrived(deferred); !r) return shutdown(true);
      }
    }
  }

  Result<void> shutdown(bool failed) {
    log::debug(kScreenSessionTarget, "Releasing resources for screen capture {}", a_.source->name());
    log::debug(kScreenSessionTarget, "Screen capture {} stopped", a_.source->name());
    if (failed) return fail("Error capturing screen " + a_.source->name());
    return {};
  }

  // One change of the screen: counted, rate-limited, and grabbed when kept.
  Result<void> frame_arrived(std::optional<SteadyClock::time_point>& deferred) {
    const auto now = SteadyClock::now();
    if (refresher_) refresher_->mark_active();
    if (auto line = stats_.arrived(now, a_.source->name(), a_.frame_rate); line && log::enabled(log::Level::Info)) {
      log::info(kScreenSessionTarget, "{}", *line);
    }
    if (!throttle_.keep(now)) {
      ++stats_.skipped_frames;
      // The change is not lost: the frame is taken as soon as the rate limit allows.
      if (!deferred) deferred = throttle_.next_allowed();
      return {};
    }
    deferred.reset();
    if (!grab_and_send()) return fail("Error capturing screen " + a_.source->name());
    return {};
  }

  // Grabs the frame and sends it. False ends the session as failed; a frame that cannot be read
  // (a window being unmapped, say) is only dropped.
  bool grab_and_send() {
    xcb_connection_t* c = conn_->get();
    auto crop = capture_crop(frame_w_, frame_h_, a_.region);
    if (!crop) {
      log::warn(kScreenSessionTarget, "Dropping frame of {}: {}", a_.source->name(), crop.error().message);
      return true;
    }
    auto time = time::time_now();
    if (!time) {
      log::warn(kScreenSessionTarget, "Dropping frame of {}: {}", a_.source->name(), time.error().message);
      return true;
    }
    xcb_drawable_t drawable = drawable_;
    int32_t gx = origin_x_ + crop->x, gy = origin_y_ + crop->y;
    uint32_t gw = crop->width, gh = crop->height;
    std::optional<sample::VideoContentBounds> content;
    if (window_) {
      content = sample::VideoContentBounds{content_w_, content_h_};
      if (composite_) {
        if (stale_pixmap_ && pixmap_) {
          xcb_free_pixmap(c, pixmap_);
          pixmap_ = 0;
        }
        if (!pixmap_) {
          pixmap_ = xcb_generate_id(c);
          if (auto r = x11::check(c, xcb_composite_name_window_pixmap_checked(c, window_, pixmap_)); !r) {
            pixmap_ = 0;
            log::warn(kScreenSessionTarget, "Dropping frame of {}: {}", a_.source->name(), r.error().message);
            return true;
          }
          stale_pixmap_ = false;
        }
        drawable = pixmap_;
        gx += border_;
        gy += border_;
      }
      // Only the part of the frame that the window still covers is read; the rest stays black.
      gw = uint32_t(std::clamp<int64_t>(int64_t(content_w_) - crop->x, 0, crop->width));
      gh = uint32_t(std::clamp<int64_t>(int64_t(content_h_) - crop->y, 0, crop->height));
    }
    // A display grab goes straight into its pool buffer (window frames, whose size follows the
    // window, are copied).
    if (direct_ && !window_ && gw == crop->width && gh == crop->height) {
      if (auto sent = grab_into_pool(drawable, gx, gy, gw, gh, *time, content)) return *sent;
    }
    const uint8_t* pixels = nullptr;
    if (gw > 0 && gh > 0) {
      auto grabbed = grabber_->grab(drawable, gx, gy, gw, gh);
      if (!grabbed) {
        log::warn(kScreenSessionTarget, "Dropping frame of {}: {}", a_.source->name(), grabbed.error().alternate());
        return true;
      }
      pixels = grabbed->data();
    } else {
      gw = gh = 0;
    }
    auto sample = screen_capture_sample_new(pixels, gw * 4, gw, gh, crop->width, crop->height, *time, a_.format, content,
                                            a_.pool);
    if (!sample) {
      log::error(kScreenSessionTarget, "Error creating sample: {}", sample.error().with_causes());
      return false;
    }
    return send(std::move(*sample));
  }

  // The display grab into a pool buffer: the buffer's memory is attached to the server once
  // (then kept for as long as the session runs, since the pool hands its buffers out again) and
  // the server writes the image after the buffer's version header. The server's fourth byte is
  // the padding of a depth-24 display (0, which a reader of BGRA takes for transparent) and no
  // request has it write 255 instead, so one pass in place sets it, exchanging red and blue in
  // the same pass for RGBA. Nothing when this server cannot do it (the
  // copy path takes over for good); else whether the session goes on, as grab_and_send.
  std::optional<bool> grab_into_pool(xcb_drawable_t drawable, int32_t x, int32_t y, uint32_t w, uint32_t h, Time time,
                                     std::optional<sample::VideoContentBounds> content) {
    auto buffer = shared_pool::shared_pool_allocate(a_.pool, uint64_t(w) * h * 4);
    if (!buffer) {
      log::error(kScreenSessionTarget, "Error creating sample: Failed to allocate a pool buffer: {}", buffer.error().message);
      return false;
    }
    const std::string name = shared_pool::buffer_name(buffer->ref());
    auto it = segments_.find(name);
    if (it == segments_.end()) {
      auto segment = x11::shm_attach_descriptor(*conn_, buffer->fd());
      if (!segment) {
        log::info(kScreenSessionTarget, "Frames of {} are copied: {}", a_.source->name(), segment.error().alternate());
        direct_ = false;
        return std::nullopt;
      }
      it = segments_.emplace(name, *segment).first;
    }
    bool opaque = false;
    if (opaque_) {
      if (auto grabbed = opaque_->grab_into(x, y, w, h, it->second, 4); grabbed) {
        opaque = true;
      } else {
        log::info(kScreenSessionTarget, "Frames of {} are made opaque in this process: {}", a_.source->name(),
                  grabbed.error().alternate());
        opaque_.reset();
      }
    }
    if (!opaque) {
      if (auto grabbed = x11::shm_get_image_into(*conn_, drawable, x, y, w, h, it->second, 4); !grabbed) {
        log::warn(kScreenSessionTarget, "Dropping frame of {}: {}", a_.source->name(), grabbed.error().alternate());
        return true;
      }
      make_opaque_in_place(buffer->data_mut(), a_.format == sample::VideoPixelFormat::RGBA);
    }
    auto sample = screen_capture_sample_in(std::move(*buffer), w, h, time, a_.format, content);
    if (!sample) {
      log::error(kScreenSessionTarget, "Error creating sample: {}", sample.error().with_causes());
      return false;
    }
    return send(std::move(*sample));
  }

  bool send(std::shared_ptr<const ScreenCaptureSample> sample) {
    CapturePacket packet{a_.source, CaptureSample{std::shared_ptr<const sample::VideoSample>(std::move(sample))}};
    if (!a_.screens.send(std::move(packet))) {
      log::error(kScreenSessionTarget, "Error sending sample");
      return false;
    }
    return true;
  }

  SessionArgs& a_;
  std::unique_ptr<x11::Connection> conn_;
  bool direct_ = false;
  std::unique_ptr<x11::OpaqueRootGrabber> opaque_;
  std::unordered_map<std::string, uint32_t> segments_;  // pool buffer name -> attached segment
  std::optional<x11::ShmGrabber> grabber_;
  FrameThrottle throttle_;
  FrameStats stats_;
  std::optional<ScreenRefresher> refresher_;
  xcb_window_t window_ = 0;
  xcb_drawable_t drawable_ = 0;
  xcb_pixmap_t pixmap_ = 0;
  bool stale_pixmap_ = false;
  bool composite_ = false;
  bool redirected_ = false;
  uint32_t border_ = 0;
  xcb_damage_damage_t damage_ = 0;
  uint8_t damage_event_ = 0;
  int32_t origin_x_ = 0, origin_y_ = 0;
  uint32_t frame_w_ = 0, frame_h_ = 0;
  uint32_t content_w_ = 0, content_h_ = 0;
};

}  // namespace

Result<std::unique_ptr<ScreenCaptureSession>> ScreenCaptureSession::create(const ScreenCaptureSpec& spec,
                                                                           const std::vector<sample::VideoPixelFormat>& formats,
                                                                           bool refresh, SharedPool pool,
                                                                           PacketSender screens, ErrorSender errors) {
  auto target = downcast_screen_source(spec.source);
  if (!target) return std::unexpected(target.error());
  auto format = std::find_if(formats.begin(), formats.end(),
                             [](sample::VideoPixelFormat f) { return f == sample::VideoPixelFormat::BGRA || f == sample::VideoPixelFormat::RGBA; });
  if (format == formats.end()) return fail("No supported color format found for screen capture");

  if (spec.preserve_original_cursor) {
    // X11 images never hold the pointer; the recording's own cursor data draws it instead.
    log::warn(kScreenSessionTarget, "The system cursor is not part of captured frames on this desktop");
  }
  auto control = std::make_shared<Control>();
  if (control->wake_fd < 0) return fail("Failed to create the wake-up descriptor of the capture session thread");
  SessionArgs args{*target, spec.source, spec.region, spec.frame_rate, *format, refresh, std::move(pool),
                   std::move(screens), control};
  std::unique_ptr<ScreenCaptureSession> session(new ScreenCaptureSession(control));
  auto owned = std::make_unique<std::optional<SessionArgs>>(std::move(args));
  auto owned_errors = std::make_unique<std::optional<ErrorSender>>(std::move(errors));
  session->thread_ = std::thread([owned = std::move(owned), owned_errors = std::move(owned_errors)]() mutable {
    SessionArgs& args = **owned;
    name_thread("screen-capture-" + args.source->name());
    SessionThread body(args);
    auto result = body.run();
    auto control = args.control;
    if (!result) {
      report_thread_error(kScreenSessionTarget,
                          "Error capturing screen " + args.source->name() + ": " + result.error().with_causes(),
                          &**owned_errors, args.source, result.error(), "Failed to send error packet: ");
    }
    // Senders and the pool go before the end is signalled, so a receiver sees the channel close.
    owned_errors->reset();
    owned->reset();
    control->set_setup(result ? Result<void>{} : Result<void>(std::unexpected(result.error())));
    control->set_ended();
  });
  std::unique_lock lock(control->mutex);
  control->cv.wait(lock, [&] { return control->setup.has_value(); });
  if (!*control->setup) {
    Error cause = control->setup->error();
    lock.unlock();
    return std::unexpected(cause.context("Failed to receive thread ID"));
  }
  return session;
}

ScreenCaptureSession::~ScreenCaptureSession() {
  control_->post(Message::Drop);
  if (thread_.joinable()) thread_.join();
}

Result<void> ScreenCaptureSession::start() {
  if (!control_->post(Message::Start)) return fail("Failed to post start capture message to the capture session thread");
  return {};
}
Result<void> ScreenCaptureSession::stop() {
  if (!control_->post(Message::Stop)) return fail("Failed to post stop capture message to the capture session thread");
  return {};
}
Result<void> ScreenCaptureSession::refresh_frame_size() {
  if (!control_->post(Message::RefreshFrameSize)) {
    return fail("Failed to post refresh frame size message to the capture session thread");
  }
  return {};
}

}  // namespace ostrel::capture
