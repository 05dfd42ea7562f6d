/*
 * Serves and reads the X11 CLIPBOARD over xcb. `open` connects, creates a hidden window and
 * interns the atoms it keeps, then starts the serving thread, which answers requests from
 * `State::owned`. `set` stores the contents and then claims the selection on the same connection;
 * `get` answers from the stored contents while this process is the owner and otherwise asks the
 * owner over a second connection. `owned` and `stop` are shared under `mutex`, while the atom
 * cache of `State::conn` belongs to the serving thread once it runs.
 */
#include "ostrel/clipboard_x11/selection.hpp"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ostrel/log/log.hpp"

namespace ostrel::clipboard_x11 {

namespace {

constexpr std::string_view kSelectionTarget = "ostrel::clipboard::x11";

SelectionError error(SelectionError::Kind kind, std::string message) { return {kind, std::move(message)}; }

// One X connection with its screen and a cache of atoms. The cache has no lock, so `atom` must not
// be called from two threads at once.
struct Conn {
  xcb_connection_t* c = nullptr;
  xcb_screen_t* screen = nullptr;
  std::unordered_map<std::string, xcb_atom_t> atoms;
  ~Conn() {
    // xcb_connect returns an object even when connecting fails, and that one has to be released
    // too.
    if (c) xcb_disconnect(c);
  }
  bool open(const char* display) {
    int n = 0;
    c = xcb_connect(display, &n);
    if (xcb_connection_has_error(c)) return false;
    auto it = xcb_setup_roots_iterator(xcb_get_setup(c));
    // `n` is the screen number from the display name: for ":0.1" it is 1, and one step reaches the
    // second screen. A number past the last screen leaves `rem` at 0, and `open` fails.
    for (int i = 0; i < n && it.rem; ++i) xcb_screen_next(&it);
    screen = it.rem ? it.data : nullptr;
    return screen != nullptr;
  }
  xcb_atom_t atom(std::string_view name) {
    std::string key(name);
    if (auto it = atoms.find(key); it != atoms.end()) return it->second;
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, uint16_t(key.size()), key.data()), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(r);
    // A failed request is not cached, so the next call asks the server again.
    if (a != XCB_ATOM_NONE) atoms.emplace(std::move(key), a);
    return a;
  }
  std::string atom_name(xcb_atom_t a) {
    auto* r = xcb_get_atom_name_reply(c, xcb_get_atom_name(c, a), nullptr);
    if (!r) return {};
    std::string s(xcb_get_atom_name_name(r), size_t(xcb_get_atom_name_name_length(r)));
    std::free(r);
    return s;
  }
  // The window is never mapped; it serves as the selection's owner or as the place where a reply's
  // property is written.
  xcb_window_t window() {
    xcb_window_t w = xcb_generate_id(c);
    const uint32_t mask = XCB_EVENT_MASK_PROPERTY_CHANGE;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, -10, -10, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, XCB_CW_EVENT_MASK, &mask);
    return w;
  }
  // The most bytes one ChangeProperty may carry (the request header taken off).
  size_t max_property_bytes() const {
    // The length counts 4-byte units, of which 64 (256 bytes) are held back. A maximum of 65535
    // units gives (65535 - 64) * 4 = 261884 bytes; 64 units or fewer give 0 instead of wrapping
    // around.
    const uint32_t words = xcb_get_maximum_request_length(c);
    return words > 64 ? size_t(words - 64) * 4 : 0;
  }
};

bool is_text_target(Conn& conn, xcb_atom_t t) {
  return t == conn.atom("UTF8_STRING") || t == conn.atom("text/plain;charset=utf-8") || t == XCB_ATOM_STRING ||
         t == conn.atom("TEXT");
}

}  // namespace

// The serving thread holds a bare pointer to this object, so it has to be joined before the last
// shared_ptr goes.
struct X11Selection::State {
  Conn conn;
  std::string display;
  bool has_display = false;
  xcb_window_t window = 0;
  xcb_atom_t clipboard = 0;
  xcb_atom_t monitoring_hint = 0;
  int wake_fd = -1;
  mutable std::mutex mutex;
  std::optional<SelectionContents> owned;  // present while this process owns the selection
  bool stop = false;
  std::thread thread;

  ~State() {
    if (wake_fd >= 0) close(wake_fd);
  }

  void serve(const xcb_selection_request_event_t* req) {
    xcb_selection_notify_event_t reply{};
    reply.response_type = XCB_SELECTION_NOTIFY;
    reply.time = req->time;
    reply.requestor = req->requestor;
    reply.selection = req->selection;
    reply.target = req->target;
    // None tells the requestor it was refused; it stays unless a branch below writes the property.
    reply.property = XCB_ATOM_NONE;
    // Older clients may name no property; by the ICCCM convention the target's atom is then used
    // in its place.
    const xcb_atom_t property = req->property == XCB_ATOM_NONE ? req->target : req->property;
    std::optional<SelectionContents> contents;
    {
      // Copied so that the lock is not held during the round trips to the server below.
      std::lock_guard lock(mutex);
      contents = owned;
    }
    if (contents && req->selection == clipboard) {
      const size_t limit = conn.max_property_bytes();
      if (req->target == conn.atom("TARGETS")) {
        std::vector<xcb_atom_t> targets = {conn.atom("TARGETS")};
        if (contents->text) {
          for (auto t : {conn.atom("UTF8_STRING"), conn.atom("text/plain;charset=utf-8"), xcb_atom_t(XCB_ATOM_STRING)}) {
            targets.push_back(t);
          }
        }
        // The monitoring hint needs no case of its own: `set` puts it into `data`, so it is listed
        // here and served by name below.
        for (const auto& [name, _] : contents->data) targets.push_back(conn.atom(name));
        xcb_change_property(conn.c, XCB_PROP_MODE_REPLACE, req->requestor, property, XCB_ATOM_ATOM, 32,
                            uint32_t(targets.size()), targets.data());
        reply.property = property;
      } else {
        const std::string* bytes = nullptr;
        xcb_atom_t type = req->target;
        if (is_text_target(conn, req->target) && contents->text) {
          bytes = &*contents->text;
          // TEXT leaves the encoding to the owner, so the property's type has to say which one was
          // chosen.
          if (req->target == conn.atom("TEXT")) type = conn.atom("UTF8_STRING");
        } else {
          // Also reached for a text target when there is no text; an entry of that name in `data`
          // then answers it.
          const std::string name = conn.atom_name(req->target);
          if (auto it = contents->data.find(name); it != contents->data.end()) bytes = &it->second;
        }
        // Content of exactly `limit` bytes is still sent. Anything larger leaves the reply's
        // property at None.
        if (bytes && bytes->size() <= limit) {
          xcb_change_property(conn.c, XCB_PROP_MODE_REPLACE, req->requestor, property, type, 8, uint32_t(bytes->size()),
                              bytes->data());
          reply.property = property;
        } else if (bytes) {
          log::warn(kSelectionTarget, "Clipboard content of {} bytes is larger than one X request; refused",
                    bytes->size());
        }
      }
    }
    xcb_send_event(conn.c, 0, req->requestor, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&reply));
    xcb_flush(conn.c);
  }

  bool owner_is_us() {
    auto* r = xcb_get_selection_owner_reply(conn.c, xcb_get_selection_owner(conn.c, clipboard), nullptr);
    const bool ours = r && r->owner == window;
    std::free(r);
    return ours;
  }

  void run() {
    pthread_setname_np(pthread_self(), "clipboard-x11");
    for (;;) {
      // Drained before sleeping, because round trips made while serving can move events from the
      // socket into xcb's own queue, where `poll` does not see them.
      while (xcb_generic_event_t* ev = xcb_poll_for_event(conn.c)) {
        // The top bit marks events that came through SendEvent; without it both kinds compare
        // equal.
        const uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_SELECTION_REQUEST) {
          serve(reinterpret_cast<xcb_selection_request_event_t*>(ev));
        } else if (type == XCB_SELECTION_CLEAR) {
          // Another client took the selection: what this process copied is no longer on it
          // (unless this process took it back since the event was sent).
          if (!owner_is_us()) {
            std::lock_guard lock(mutex);
            owned.reset();
          }
        }
        std::free(ev);
      }
      if (xcb_connection_has_error(conn.c)) {
        log::error(kSelectionTarget, "Clipboard connection to the X server broke");
        std::lock_guard lock(mutex);
        owned.reset();
        return;
      }
      {
        std::lock_guard lock(mutex);
        if (stop) return;
      }
      pollfd fds[2] = {{xcb_get_file_descriptor(conn.c), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      // There is no timeout, so the destructor depends on `wake_fd` to end this wait.
      poll(fds, 2, -1);
      if (fds[1].revents & POLLIN) {
        uint64_t v;
        // Resets the counter; otherwise the descriptor would stay readable and the next `poll`
        // would return at once.
        [[maybe_unused]] auto n = read(wake_fd, &v, sizeof v);
      }
    }
  }
};

Result<std::unique_ptr<X11Selection>> X11Selection::open(const char* display) {
  auto state = std::make_shared<State>();
  if (display) {
    // Kept because `get` opens further connections, which must reach the same display.
    state->display = display;
    state->has_display = true;
  }
  if (!state->conn.open(display)) {
    return std::unexpected(error(SelectionError::Kind::ClipboardNotSupported, "Failed to connect to the X server"));
  }
  state->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (state->wake_fd < 0) return std::unexpected(error(SelectionError::Kind::ClipboardNotSupported, "Failed to create an event descriptor"));
  state->window = state->conn.window();
  // The atoms that other threads use are interned here, before the serving thread starts and takes
  // over the cache.
  state->clipboard = state->conn.atom("CLIPBOARD");
  state->monitoring_hint = state->conn.atom(kMonitoringHintTarget);
  xcb_flush(state->conn.c);
  state->thread = std::thread([s = state.get()] { s->run(); });
  return std::unique_ptr<X11Selection>(new X11Selection(state));
}

X11Selection::~X11Selection() {
  {
    std::lock_guard lock(state_->mutex);
    // Set before the write below: a thread woken first could find `stop` still false and go back
    // to sleep, and the join would not return.
    state_->stop = true;
  }
  const uint64_t one = 1;
  [[maybe_unused]] auto n = write(state_->wake_fd, &one, sizeof one);
  state_->thread.join();
}

namespace {
// Whether the server names this window as the selection's owner now. The SelectionClear event
// that says otherwise may still be on its way to the serving thread.
bool server_owner_is(xcb_connection_t* c, xcb_atom_t selection, xcb_window_t window) {
  auto* r = xcb_get_selection_owner_reply(c, xcb_get_selection_owner(c, selection), nullptr);
  const bool ours = r && r->owner == window;
  std::free(r);
  return ours;
}
}  // namespace

// Costs a round trip to the server. When another client has taken the selection, the old contents
// are dropped here without waiting for the serving thread to see SelectionClear.
bool X11Selection::owned() const {
  const bool ours = server_owner_is(state_->conn.c, state_->clipboard, state_->window);
  std::lock_guard lock(state_->mutex);
  if (!ours) state_->owned.reset();
  return state_->owned.has_value();
}

// When the hint's atom is missing, the earlier contents stay as they were; on ClipboardOccupied
// the new contents are discarded.
Result<void> X11Selection::set(SelectionContents contents) {
  if (contents.exclude_from_monitoring) {
    // Interned when the selection was opened: the serving thread owns the atom cache.
    if (state_->monitoring_hint == XCB_ATOM_NONE) {
      log::error(kSelectionTarget, "Failed to exclude data from clipboard monitoring");
      return std::unexpected(error(SelectionError::Kind::Unknown, "Failed to exclude data from clipboard monitoring"));
    }
    contents.data.insert_or_assign(std::string(kMonitoringHintTarget), std::string(kMonitoringHintValue));
  }
  {
    std::lock_guard lock(state_->mutex);
    // Stored before the claim, so that a request arriving right after it finds the new contents.
    state_->owned = std::move(contents);
  }
  // On the serving connection: a selection goes back to nobody when the client that took it
  // disconnects. xcb requests are safe from any thread; the atom is interned already.
  xcb_connection_t* c = state_->conn.c;
  const xcb_atom_t clipboard = state_->clipboard;
  xcb_set_selection_owner(c, state_->window, clipboard, XCB_CURRENT_TIME);
  // SetSelectionOwner has no reply, so asking for the owner is how a refused claim shows.
  if (!server_owner_is(c, clipboard, state_->window)) {
    std::lock_guard lock(state_->mutex);
    state_->owned.reset();
    return std::unexpected(error(SelectionError::Kind::ClipboardOccupied, "Another client holds the clipboard"));
  }
  return {};
}

Result<std::string> X11Selection::get(std::optional<std::string_view> format, std::chrono::milliseconds timeout) {
  if (owned()) {
    std::lock_guard lock(state_->mutex);
    // Checked again under the lock, since the serving thread may have dropped the contents after
    // `owned` returned.
    if (state_->owned) {
      if (!format) {
        if (state_->owned->text) return *state_->owned->text;
      } else if (auto it = state_->owned->data.find(*format); it != state_->owned->data.end()) {
        return it->second;
      }
      return std::unexpected(error(SelectionError::Kind::ContentNotAvailable, "No content of that format"));
    }
  }
  // A separate connection keeps the answer out of the serving thread's event queue and leaves its
  // atom cache alone.
  Conn conn;
  if (!conn.open(state_->has_display ? state_->display.c_str() : nullptr)) {
    return std::unexpected(error(SelectionError::Kind::ClipboardNotSupported, "Failed to connect to the X server"));
  }
  const xcb_atom_t clipboard = conn.atom("CLIPBOARD");
  auto* owner = xcb_get_selection_owner_reply(conn.c, xcb_get_selection_owner(conn.c, clipboard), nullptr);
  const bool none = !owner || owner->owner == XCB_NONE;
  std::free(owner);
  if (none) return std::unexpected(error(SelectionError::Kind::ContentNotAvailable, "The clipboard is empty"));
  const xcb_window_t window = conn.window();
  const xcb_atom_t target = format ? conn.atom(*format) : conn.atom("UTF8_STRING");
  const xcb_atom_t property = conn.atom("OSTREL_SELECTION");
  xcb_convert_selection(conn.c, window, clipboard, target, property, XCB_CURRENT_TIME);
  xcb_flush(conn.c);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn.c)) {
      if ((ev->response_type & 0x7f) == XCB_SELECTION_NOTIFY) {
        auto* n = reinterpret_cast<xcb_selection_notify_event_t*>(ev);
        const bool refused = n->property == XCB_ATOM_NONE;
        std::free(ev);
        if (refused) return std::unexpected(error(SelectionError::Kind::ContentNotAvailable, "No content of that format"));
        // The 1 deletes the property once it is read. The length is in 4-byte units, so UINT32_MAX
        // / 4 asks for nearly 4 GiB, in effect the whole value.
        auto* p = xcb_get_property_reply(conn.c, xcb_get_property(conn.c, 1, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, UINT32_MAX / 4), nullptr);
        if (!p) return std::unexpected(error(SelectionError::Kind::ConversionFailure, "Failed to read the clipboard content"));
        // INCR announces a transfer in pieces. A list of atoms has format 32 and a property that
        // does not exist has format 0, so these end here too.
        if (p->type == conn.atom("INCR") || p->format != 8) {
          std::free(p);
          return std::unexpected(error(SelectionError::Kind::ConversionFailure, "Clipboard content in pieces is not read"));
        }
        std::string out(static_cast<const char*>(xcb_get_property_value(p)), size_t(xcb_get_property_value_length(p)));
        std::free(p);
        return out;
      }
      std::free(ev);
    }
    if (xcb_connection_has_error(conn.c)) {
      return std::unexpected(error(SelectionError::Kind::ClipboardNotSupported, "X connection closed"));
    }
    // Rounded down: with 0.9 ms left the count is 0 and the wait ends. Stopping there also keeps a
    // negative value, which means no time limit, away from `poll`.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(error(SelectionError::Kind::ClipboardOccupied, "The clipboard owner did not answer"));
    }
    pollfd fd{xcb_get_file_descriptor(conn.c), POLLIN, 0};
    poll(&fd, 1, int(left.count()));
  }
}

}  // namespace ostrel::clipboard_x11
