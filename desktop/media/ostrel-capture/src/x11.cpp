#include "ostrel/capture/x11.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>

#include <fmt/format.h>

#include <mutex>

namespace ostrel::capture::x11 {

Error x_error(const xcb_generic_error_t* e) {
  return Error(fmt::format("X error {} (request {}.{})", e->error_code, e->major_code, e->minor_code));
}

Result<void> check(xcb_connection_t* c, xcb_void_cookie_t cookie) {
  if (xcb_generic_error_t* e = xcb_request_check(c, cookie)) {
    Error err = x_error(e);
    std::free(e);
    return std::unexpected(std::move(err));
  }
  if (xcb_connection_has_error(c)) return fail("X connection closed");
  return {};
}

Result<std::unique_ptr<Connection>> Connection::open(const char* display) {
  int screen_number = 0;
  xcb_connection_t* c = nullptr;
  {
    // xcb_connect reads the authority file's name through libXau, which builds it in one static
    // buffer that it frees and allocates again: connections opened on two threads at once (the
    // source listing, a capture, the cursor and window monitors) would race on it.
    static std::mutex connecting;
    std::lock_guard<std::mutex> lock(connecting);
    c = xcb_connect(display, &screen_number);
  }
  const char* env = std::getenv("DISPLAY");
  const std::string name = display ? std::string(display) : std::string(env ? env : "");
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return fail("Failed to connect to the X server " + name);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    xcb_disconnect(c);
    return fail("Failed to connect to the X server " + name);
  }
  return std::unique_ptr<Connection>(new Connection(c, it.data));
}

Connection::~Connection() { xcb_disconnect(c_); }

xcb_atom_t Connection::atom(std::string_view name) {
  std::string key(name);
  if (auto it = atoms_.find(key); it != atoms_.end()) return it->second;
  auto r = reply<xcb_intern_atom_reply_t>(c_, xcb_intern_atom_reply,
                                          xcb_intern_atom(c_, 0, uint16_t(key.size()), key.data()));
  xcb_atom_t a = r ? (*r)->atom : xcb_atom_t(XCB_ATOM_NONE);
  if (a != XCB_ATOM_NONE) atoms_.emplace(std::move(key), a);
  return a;
}

bool Connection::has_extension(xcb_extension_t* ext) {
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, ext);
  return r && r->present;
}

ShmGrabber::~ShmGrabber() { release(); }

void ShmGrabber::release() {
  if (addr_) {
    xcb_shm_detach(conn_.get(), seg_);
    xcb_flush(conn_.get());
    shmdt(addr_);
    addr_ = nullptr;
  }
  size_ = 0;
}

Result<void> ShmGrabber::ensure(size_t bytes) {
  if (addr_ && size_ >= bytes) return {};
  release();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return fail("Failed to create the shared-memory segment of the screen grab");
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    shmctl(id, IPC_RMID, nullptr);
    return fail("Failed to attach the shared-memory segment of the screen grab");
  }
  uint32_t seg = xcb_generate_id(conn_.get());
  auto attached = check(conn_.get(), xcb_shm_attach_checked(conn_.get(), seg, uint32_t(id), 0));
  // Marked for removal at once: the segment goes when both sides have detached, even after a crash.
  shmctl(id, IPC_RMID, nullptr);
  if (!attached) {
    shmdt(addr);
    return std::unexpected(attached.error().context("Failed to attach the shared-memory segment to the X server"));
  }
  seg_ = seg;
  shmid_ = id;
  addr_ = static_cast<uint8_t*>(addr);
  size_ = bytes;
  return {};
}

namespace {

Result<void> check_grab(int32_t x, int32_t y, uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || width > kMaxImageSide || height > kMaxImageSide) {
    return fail(fmt::format("Invalid grab size {}x{}", width, height));
  }
  if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) {
    return fail(fmt::format("Invalid grab position {},{}", x, y));
  }
  return {};
}

}  // namespace

bool shm_takes_descriptors(Connection& conn) {
  auto v = reply<xcb_shm_query_version_reply_t>(conn.get(), xcb_shm_query_version_reply, xcb_shm_query_version(conn.get()));
  return v && ((*v)->major_version > 1 || ((*v)->major_version == 1 && (*v)->minor_version >= 2));
}

Result<uint32_t> shm_attach_descriptor(Connection& conn, int fd) {
  // The descriptor is passed to the server and closed by xcb once sent.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail("Failed to duplicate the descriptor of a pool buffer");
  const uint32_t seg = xcb_generate_id(conn.get());
  auto attached = check(conn.get(), xcb_shm_attach_fd_checked(conn.get(), seg, copy, 0));
  if (!attached) return std::unexpected(attached.error().context("Failed to attach a pool buffer to the X server"));
  return seg;
}

void shm_detach(Connection& conn, uint32_t segment) { xcb_shm_detach(conn.get(), segment); }

Result<void> shm_get_image_into(Connection& conn, xcb_drawable_t drawable, int32_t x, int32_t y, uint32_t width,
                                uint32_t height, uint32_t segment, uint32_t offset) {
  if (auto ok = check_grab(x, y, width, height); !ok) return ok;
  const size_t bytes = size_t(width) * height * 4;
  auto r = reply<xcb_shm_get_image_reply_t>(
      conn.get(), xcb_shm_get_image_reply,
      xcb_shm_get_image(conn.get(), drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment, offset));
  if (!r) return std::unexpected(r.error().context("Failed to grab the screen image"));
  if ((*r)->depth < 24 || (*r)->size != bytes) {
    return fail(fmt::format("Unexpected screen image: depth {}, {} bytes for {}x{}", (*r)->depth, (*r)->size, width,
                            height));
  }
  return {};
}

Result<std::span<const uint8_t>> ShmGrabber::grab(xcb_drawable_t drawable, int32_t x, int32_t y, uint32_t width,
                                                  uint32_t height) {
  if (auto ok = check_grab(x, y, width, height); !ok) return std::unexpected(ok.error());
  const size_t bytes = size_t(width) * height * 4;
  if (auto ok = ensure(bytes); !ok) return std::unexpected(ok.error());
  auto r = reply<xcb_shm_get_image_reply_t>(
      conn_.get(), xcb_shm_get_image_reply,
      xcb_shm_get_image(conn_.get(), drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, seg_, 0));
  if (!r) return std::unexpected(r.error().context("Failed to grab the screen image"));
  // The server writes size bytes; anything but 4 bytes per pixel is not an image this code reads.
  if ((*r)->depth < 24 || (*r)->size != bytes) {
    return fail(fmt::format("Unexpected screen image: depth {}, {} bytes for {}x{}", (*r)->depth, (*r)->size, width,
                            height));
  }
  return std::span<const uint8_t>(addr_, bytes);
}

std::string window_text_property(Connection& conn, xcb_window_t window, xcb_atom_t property) {
  auto r = reply<xcb_get_property_reply_t>(
      conn.get(), xcb_get_property_reply, xcb_get_property(conn.get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096));
  if (!r || (*r)->format != 8) return {};
  const int len = xcb_get_property_value_length(r->get());
  if (len <= 0) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r->get())), size_t(len));
}

std::vector<uint32_t> window_u32_property(Connection& conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  auto r = reply<xcb_get_property_reply_t>(conn.get(), xcb_get_property_reply,
                                           xcb_get_property(conn.get(), 0, window, property, type, 0, 65536));
  if (!r || (*r)->format != 32) return {};
  const int len = xcb_get_property_value_length(r->get());
  if (len <= 0) return {};
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r->get()));
  return std::vector<uint32_t>(v, v + size_t(len) / 4);
}

Result<WindowGeometry> window_geometry(Connection& conn, xcb_window_t window) {
  auto g = reply<xcb_get_geometry_reply_t>(conn.get(), xcb_get_geometry_reply, xcb_get_geometry(conn.get(), window));
  if (!g) return std::unexpected(g.error());
  auto t = reply<xcb_translate_coordinates_reply_t>(
      conn.get(), xcb_translate_coordinates_reply, xcb_translate_coordinates(conn.get(), window, conn.root(), 0, 0));
  if (!t) return std::unexpected(t.error());
  return WindowGeometry{(*t)->dst_x, (*t)->dst_y, (*g)->width, (*g)->height};
}

}  // namespace ostrel::capture::x11
