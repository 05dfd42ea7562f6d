#pragma once
// A test drag source for XDND targets: a second X client that drags types and a file list onto
// a window. Xlib headers: include this header after the toolkit's.
#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <glib.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::native_window::testing {

// A drag source in an X client of its own, speaking XDND (version 5) to one target window: it
// offers types, moves over the window, leaves or drops, and serves the file list when the target
// asks for it. Its connection is watched by the loop's main context, so the target's answers are
// read while the loop runs; `on_reply` runs after each status or finish message.
class XdndSource {
 public:
  explicit XdndSource(std::string uri_list) : d_(XOpenDisplay(nullptr)), data_(std::move(uri_list)) {
    if (!d_) return;
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    for (const char* name : {"XdndAware", "XdndSelection", "XdndEnter", "XdndPosition", "XdndStatus", "XdndLeave",
                             "XdndDrop", "XdndFinished", "XdndActionCopy", "text/uri-list", "text/plain"}) {
      atoms_[name] = XInternAtom(d_, name, False);
    }
    GIOChannel* channel = g_io_channel_unix_new(ConnectionNumber(d_));
    watch_ = g_io_add_watch(channel, G_IO_IN, [](GIOChannel*, GIOCondition, gpointer self) -> gboolean {
      static_cast<XdndSource*>(self)->pump();
      return G_SOURCE_CONTINUE;
    }, this);
    g_io_channel_unref(channel);
  }
  ~XdndSource() {
    if (!d_) return;
    g_source_remove(watch_);
    XDestroyWindow(d_, win_);
    XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }
  Atom atom(const char* name) { return atoms_.at(name); }
  // The version the target announces on its XdndAware property (0: not a drop target).
  long target_version(Window target) {
    Atom type = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    long version = 0;
    if (XGetWindowProperty(d_, target, atom("XdndAware"), 0, 1, False, XA_ATOM, &type, &format, &n, &after, &data) ==
            Success && data && n == 1) {
      version = long(*reinterpret_cast<Atom*>(data));
    }
    if (data) XFree(data);
    return version;
  }
  void enter(Window target, std::vector<Atom> types) {
    target_ = target;
    statuses = 0;
    accepted.reset();
    finished.reset();
    XSetSelectionOwner(d_, atom("XdndSelection"), win_, CurrentTime);
    long l[5] = {long(win_), 5L << 24, 0, 0, 0};
    for (std::size_t i = 0; i < types.size() && i < 3; ++i) l[2 + i] = long(types[i]);
    send(atom("XdndEnter"), l);
  }
  void position(int x_root, int y_root) {
    long l[5] = {long(win_), 0, (long(x_root) << 16) | long(y_root), CurrentTime, long(atom("XdndActionCopy"))};
    send(atom("XdndPosition"), l);
  }
  void leave() {
    long l[5] = {long(win_), 0, 0, 0, 0};
    send(atom("XdndLeave"), l);
  }
  void drop() {
    long l[5] = {long(win_), 0, CurrentTime, 0, 0};
    send(atom("XdndDrop"), l);
  }

  int statuses = 0;
  std::optional<bool> accepted;  // the last status
  std::optional<bool> finished;  // the finish message, with its success bit
  std::function<void()> on_reply;

 private:
  void send(Atom type, const long (&l)[5]) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.display = d_;
    e.xclient.window = target_;
    e.xclient.message_type = type;
    e.xclient.format = 32;
    for (int i = 0; i < 5; ++i) e.xclient.data.l[i] = l[i];
    XSendEvent(d_, target_, False, NoEventMask, &e);
    XFlush(d_);
    pump();  // replies Xlib read while sending
  }
  void pump() {
    while (XPending(d_) > 0) {
      XEvent e;
      XNextEvent(d_, &e);
      if (e.type == SelectionRequest) {
        serve(e.xselectionrequest);
      } else if (e.type == ClientMessage && e.xclient.message_type == atom("XdndStatus")) {
        ++statuses;
        accepted = (e.xclient.data.l[1] & 1) != 0;
        if (on_reply) on_reply();
      } else if (e.type == ClientMessage && e.xclient.message_type == atom("XdndFinished")) {
        finished = (e.xclient.data.l[1] & 1) != 0;
        if (on_reply) on_reply();
      }
    }
  }
  void serve(const XSelectionRequestEvent& r) {
    XEvent notify{};
    notify.xselection.type = SelectionNotify;
    notify.xselection.display = d_;
    notify.xselection.requestor = r.requestor;
    notify.xselection.selection = r.selection;
    notify.xselection.target = r.target;
    notify.xselection.time = r.time;
    notify.xselection.property = None;
    if (r.selection == atom("XdndSelection") && r.target == atom("text/uri-list")) {
      const Atom property = r.property != None ? r.property : r.target;
      XChangeProperty(d_, r.requestor, property, r.target, 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(data_.data()), int(data_.size()));
      notify.xselection.property = property;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, &notify);
    XFlush(d_);
  }

  Display* d_;
  std::string data_;
  Window win_ = None;
  Window target_ = None;
  guint watch_ = 0;
  std::map<std::string, Atom> atoms_;
};

}  // namespace ostrel::native_window::testing
