#pragma once
// The X11 layer of the capture: one xcb connection per thread that uses it, replies checked into
// errors (an X error is a reply, never a process exit), and the MIT-SHM grabber that reads a
// rectangle of a drawable into shared memory.
#include <xcb/xcb.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "ostrel/capture/error.hpp"

namespace ostrel::capture::x11 {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <class R>
using Reply = std::unique_ptr<R, FreeDeleter>;

// "X error <code> (request <major>.<minor>)".
Error x_error(const xcb_generic_error_t* e);

// The reply of a request, or its X error, or "X connection closed" when the connection broke.
template <class R, class Cookie, class Fn>
Result<Reply<R>> reply(xcb_connection_t* c, Fn fn, Cookie cookie) {
  xcb_generic_error_t* e = nullptr;
  R* r = fn(c, cookie, &e);
  if (e) {
    Error err = x_error(e);
    std::free(e);
    std::free(r);
    return std::unexpected(std::move(err));
  }
  if (!r) return fail("X connection closed");
  return Reply<R>(r);
}

// The outcome of a checked request without a reply.
Result<void> check(xcb_connection_t* c, xcb_void_cookie_t cookie);

// Largest width or height of an image the capture accepts from the server.
inline constexpr uint32_t kMaxImageSide = 16384;

class Connection {
 public:
  // Opens the display (DISPLAY when null). "Failed to connect to the X server <name>" on failure.
  static Result<std::unique_ptr<Connection>> open(const char* display = nullptr);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  xcb_connection_t* get() const { return c_; }
  xcb_screen_t* screen() const { return screen_; }
  xcb_window_t root() const { return screen_->root; }
  int fd() const { return xcb_get_file_descriptor(c_); }
  bool broken() const { return xcb_connection_has_error(c_) != 0; }
  // The atom of the name, interned once per connection (XCB_ATOM_NONE when that fails).
  xcb_atom_t atom(std::string_view name);
  // Whether the server has the extension (queried once).
  bool has_extension(xcb_extension_t* ext);

 private:
  Connection(xcb_connection_t* c, xcb_screen_t* s) : c_(c), screen_(s) {}
  xcb_connection_t* c_;
  xcb_screen_t* screen_;
  std::unordered_map<std::string, xcb_atom_t> atoms_;
};

// Reads rectangles of a drawable through a System V shared-memory segment attached to the
// server, grown as needed. Every size is checked before the segment is sized or read.
class ShmGrabber {
 public:
  explicit ShmGrabber(Connection& conn) : conn_(conn) {}
  ~ShmGrabber();
  ShmGrabber(const ShmGrabber&) = delete;
  ShmGrabber& operator=(const ShmGrabber&) = delete;

  // BGRX pixels of the rectangle, width * 4 bytes per row, valid until the next grab.
  Result<std::span<const uint8_t>> grab(xcb_drawable_t drawable, int32_t x, int32_t y, uint32_t width, uint32_t height);

 private:
  Result<void> ensure(size_t bytes);
  void release();
  Connection& conn_;
  uint32_t seg_ = 0;
  int shmid_ = -1;
  uint8_t* addr_ = nullptr;
  size_t size_ = 0;
};

// Whether the server takes shared memory by descriptor (MIT-SHM 1.2), so that images can be
// read straight into memory of this process's own (a pool buffer).
bool shm_takes_descriptors(Connection& conn);
// Attaches the memory behind `fd` (a duplicate is passed; `fd` stays the caller's) as a
// segment the server writes into; the segment's id, or the X error.
Result<uint32_t> shm_attach_descriptor(Connection& conn, int fd);
void shm_detach(Connection& conn, uint32_t segment);
// Reads a rectangle of a drawable as BGRX pixels, width * 4 bytes per row, into the segment at
// `offset`. Sizes and position are checked as ShmGrabber::grab checks them.
Result<void> shm_get_image_into(Connection& conn, xcb_drawable_t drawable, int32_t x, int32_t y, uint32_t width,
                                uint32_t height, uint32_t segment, uint32_t offset);

// Display grabs that come out opaque from the server: a Render copy of the root window into a
// depth-32 ARGB pixmap made on the caller's segment. The root of a depth-24 display has no alpha,
// so the server writes 255 in every pixel's fourth byte as it copies, in the one pass that a
// GetImage makes anyway; the pixels are the BGRA of shm_get_image_into with that byte set.
class OpaqueRootGrabber {
 public:
  // Nothing when this server cannot: no Render 0.11, no ARGB32 picture format, no format for the
  // root's visual, or a root whose pixels carry alpha of their own.
  static std::unique_ptr<OpaqueRootGrabber> make(Connection& conn);
  ~OpaqueRootGrabber();
  OpaqueRootGrabber(const OpaqueRootGrabber&) = delete;
  OpaqueRootGrabber& operator=(const OpaqueRootGrabber&) = delete;

  // Copies the rectangle of the root at (x, y) into `segment` at `offset`, width * 4 bytes per
  // row, once the server has written it. Sizes and position are checked as ShmGrabber::grab checks
  // them; the part of the rectangle past the root repeats the root's edge pixels.
  // What is made on a segment lives until this grabber goes, which must be before the segment is
  // detached.
  Result<void> grab_into(int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t segment, uint32_t offset);

 private:
  struct Target {
    uint32_t pixmap = 0, picture = 0, width = 0, height = 0, offset = 0;
  };
  OpaqueRootGrabber(Connection& conn, uint32_t root_picture, uint32_t argb) : conn_(conn), root_(root_picture), argb_(argb) {}
  void free_target(const Target& t);
  Connection& conn_;
  uint32_t root_ = 0;
  uint32_t argb_ = 0;
  std::unordered_map<uint32_t, Target> targets_;
};

// Text property of a window (UTF8_STRING or STRING), empty when absent.
std::string window_text_property(Connection& conn, xcb_window_t window, xcb_atom_t property);
// CARDINAL/ATOM/WINDOW list property of 32-bit values, empty when absent.
std::vector<uint32_t> window_u32_property(Connection& conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type);

struct WindowGeometry {
  int32_t x = 0, y = 0;  // on the root window
  uint32_t width = 0, height = 0;
  friend bool operator==(const WindowGeometry&, const WindowGeometry&) = default;
};
// The window's position on the root and its size, or the X error (a window that has gone).
Result<WindowGeometry> window_geometry(Connection& conn, xcb_window_t window);

}  // namespace ostrel::capture::x11
