#pragma once
// The top-level windows of an X server without a window manager (the root's children), and the
// message a window manager sends when the user closes a window's frame. The including test links
// Xlib; include this header after the others, since Xlib defines macros (Bool, Status, None)
// that other headers trip over.
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace ostrel::test_support {

struct XWindow {
  ::Window id = 0;
  int x = 0, y = 0, width = 0, height = 0;
  bool viewable = false;
  std::string name;
};

inline int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// The top-level windows on the server, override-redirect ones (menus, tooltips) left out. A
// window may go between the query of the tree and its own (a program closing its windows): the
// errors of those queries are ignored, and such a window is left out, instead of Xlib's default
// handler ending the process.
inline std::vector<XWindow> top_levels(Display* x) {
  std::vector<XWindow> out;
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  XSync(x, False);
  const XErrorHandler previous = XSetErrorHandler(ignore_x_error);
  struct Restore {
    Display* x;
    XErrorHandler previous;
    ~Restore() {
      XSync(x, False);
      XSetErrorHandler(previous);
    }
  } restore{x, previous};
  if (!XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) return out;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(x, children[i], &a) || a.override_redirect) continue;
    XWindow w{children[i], a.x, a.y, a.width, a.height, a.map_state == IsViewable, {}};
    char* name = nullptr;
    if (XFetchName(x, children[i], &name) && name) {
      w.name = name;
      XFree(name);
    }
    out.push_back(std::move(w));
  }
  if (children) XFree(children);
  return out;
}

// What a window manager sends when the user closes a window's frame (WM_DELETE_WINDOW).
inline void send_delete_window(Display* x, ::Window window) {
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = long(XInternAtom(x, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  XSendEvent(x, window, False, NoEventMask, &event);
  XFlush(x);
}

}  // namespace ostrel::test_support
