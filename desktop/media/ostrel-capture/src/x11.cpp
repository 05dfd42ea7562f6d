/*
 * Wraps XCB for the capture code: opening connections, turning X errors into Results, reading
 * window properties and grabbing pixels. Pixels travel through memory shared with the server,
 * either a segment that ShmGrabber owns and grows or one the caller has attached.
 * OpaqueRootGrabber instead lets the server's RENDER extension copy the root into the caller's
 * segment, which fills in the alpha on the way. All grabs pass check_grab() first and wait for the
 * server's answer, so the pixels are in place when they return success.
 */
#include "ostrel/capture/x11.hpp"

#include <fcntl.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/render.h>
#include <xcb/shm.h>

#include <fmt/format.h>

#include <mutex>

namespace ostrel::capture::x11 {

Error x_error(const xcb_generic_error_t* e) {
  return Error(fmt::format("X error {} (request {}.{})", e->error_code, e->major_code, e->minor_code));
}

// Waits for the server, so the cookie has to come from a _checked request. No error from
// xcb_request_check can also mean that the connection broke, hence the second test. The error
// object is malloc'ed and belongs to the caller.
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
  // xcb_connect returns a connection object even when it fails, and that object still has to be
  // disconnected.
  if (!c || xcb_connection_has_error(c)) {
    if (c) xcb_disconnect(c);
    return fail("Failed to connect to the X server " + name);
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Steps to the screen named in the display string: ":0.1" gives screen_number 1, so one step. A
  // number past the last screen runs rem down to 0 and is refused below. it.data points into
  // memory of the connection and lives as long as it does.
  for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
  if (!it.rem || !it.data) {
    xcb_disconnect(c);
    return fail("Failed to connect to the X server " + name);
  }
  return std::unique_ptr<Connection>(new Connection(c, it.data));
}

Connection::~Connection() { xcb_disconnect(c_); }

// Asks the server once per name and then answers from the cache, as an atom keeps its value while
// the server runs. The 0 makes the server create a missing atom. A failed request gives
// XCB_ATOM_NONE and is not cached, so the next call tries again.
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
  // xcb caches this reply and owns it: it must not be freed.
  const xcb_query_extension_reply_t* r = xcb_get_extension_data(c_, ext);
  return r && r->present;
}

ShmGrabber::~ShmGrabber() { release(); }

// Does nothing to the server when no segment is attached, so it can be called repeatedly. The
// flush sends the detach now, as the request has no reply that would push it out.
void ShmGrabber::release() {
  if (addr_) {
    xcb_shm_detach(conn_.get(), seg_);
    xcb_flush(conn_.get());
    shmdt(addr_);
    addr_ = nullptr;
  }
  size_ = 0;
}

// Makes the segment at least this large; it never shrinks. After a 1920x1080 grab (8294400 bytes)
// smaller ones reuse it. Growing drops the old segment first, so spans returned by earlier grabs
// dangle, and a failure leaves addr_ null for the next call to start afresh.
Result<void> ShmGrabber::ensure(size_t bytes) {
  if (addr_ && size_ >= bytes) return {};
  release();
  int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (id < 0) return fail("Failed to create the shared-memory segment of the screen grab");
  void* addr = shmat(id, nullptr, 0);
  if (addr == reinterpret_cast<void*>(-1)) {
    // A System V segment outlives its process unless it is removed, so this early exit has to do
    // it as well.
    shmctl(id, IPC_RMID, nullptr);
    return fail("Failed to attach the shared-memory segment of the screen grab");
  }
  uint32_t seg = xcb_generate_id(conn_.get());
  // Attached writable (the last 0), since the server stores the image there. check() waits, so the
  // removal below comes after the server has attached or refused.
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
  // X requests carry positions as 16-bit signed numbers. Without this test the casts in the grabs
  // would wrap: x = 40000 would become -25536.
  if (x < INT16_MIN || x > INT16_MAX || y < INT16_MIN || y > INT16_MAX) {
    return fail(fmt::format("Invalid grab position {},{}", x, y));
  }
  return {};
}

}  // namespace

// Passing a descriptor needs version 1.2 of the extension: 1.1 gives false, 1.2 and 2.0 give true.
// A failed query counts as no.
bool shm_takes_descriptors(Connection& conn) {
  auto v = reply<xcb_shm_query_version_reply_t>(conn.get(), xcb_shm_query_version_reply, xcb_shm_query_version(conn.get()));
  return v && ((*v)->major_version > 1 || ((*v)->major_version == 1 && (*v)->minor_version >= 2));
}

// Returns the server's id for the segment, which the caller later gives to shm_detach(). The
// caller's fd stays open and its own, because only the duplicate is handed over.
Result<uint32_t> shm_attach_descriptor(Connection& conn, int fd) {
  // The descriptor is passed to the server and closed by xcb once sent.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail("Failed to duplicate the descriptor of a pool buffer");
  const uint32_t seg = xcb_generate_id(conn.get());
  auto attached = check(conn.get(), xcb_shm_attach_fd_checked(conn.get(), seg, copy, 0));
  if (!attached) return std::unexpected(attached.error().context("Failed to attach a pool buffer to the X server"));
  return seg;
}

// Only queued: it leaves with the connection's next flush or wait for a reply.
void shm_detach(Connection& conn, uint32_t segment) { xcb_shm_detach(conn.get(), segment); }

// Has the server write straight into the caller's segment. From offset on, the segment needs room
// for width * height * 4 bytes. The fourth byte of each pixel stays as the server wrote it.
Result<void> shm_get_image_into(Connection& conn, xcb_drawable_t drawable, int32_t x, int32_t y, uint32_t width,
                                uint32_t height, uint32_t segment, uint32_t offset) {
  if (auto ok = check_grab(x, y, width, height); !ok) return ok;
  const size_t bytes = size_t(width) * height * 4;
  auto r = reply<xcb_shm_get_image_reply_t>(
      conn.get(), xcb_shm_get_image_reply,
      xcb_shm_get_image(conn.get(), drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), ~0u,
                        XCB_IMAGE_FORMAT_Z_PIXMAP, segment, offset));
  if (!r) return std::unexpected(r.error().context("Failed to grab the screen image"));
  // Rejects drawables that do not use 4 bytes per pixel: 1920x1080 has to come back as exactly
  // 8294400 bytes.
  if ((*r)->depth < 24 || (*r)->size != bytes) {
    return fail(fmt::format("Unexpected screen image: depth {}, {} bytes for {}x{}", (*r)->depth, (*r)->size, width,
                            height));
  }
  return {};
}

// The span points into the grabber's own segment: it holds until the next grab() or the grabber's
// end, so callers copy what they keep. The segment may be larger than the image, and the span
// covers only the image.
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

// Returns null when the server or the root's format does not suit, so callers need another way to
// grab. It relies on RENDER reading a source without alpha as fully opaque: copied into an ARGB32
// picture, each pixel gets alpha 0xff.
std::unique_ptr<OpaqueRootGrabber> OpaqueRootGrabber::make(Connection& conn) {
  xcb_connection_t* c = conn.get();
  if (!conn.has_extension(&xcb_render_id)) return nullptr;
  auto version = reply<xcb_render_query_version_reply_t>(c, xcb_render_query_version_reply,
                                                          xcb_render_query_version(c, 0, 11));
  if (!version || ((*version)->major_version == 0 && (*version)->minor_version < 11)) return nullptr;
  auto formats = reply<xcb_render_query_pict_formats_reply_t>(c, xcb_render_query_pict_formats_reply,
                                                              xcb_render_query_pict_formats(c));
  if (!formats) return nullptr;
  // ARGB32: alpha in the top byte, then red, green and blue, as BGRA bytes read in memory.
  xcb_render_pictformat_t argb = 0;
  // The pointers lead into the formats reply, which has to outlive this map.
  std::unordered_map<xcb_render_pictformat_t, const xcb_render_directformat_t*> direct;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(formats->get()); it.rem; xcb_render_pictforminfo_next(&it)) {
    const xcb_render_pictforminfo_t& f = *it.data;
    if (f.type != XCB_RENDER_PICT_TYPE_DIRECT) continue;
    direct.emplace(f.id, &f.direct);
    const auto& d = f.direct;
    if (f.depth == 32 && d.alpha_shift == 24 && d.alpha_mask == 0xff && d.red_shift == 16 && d.red_mask == 0xff &&
        d.green_shift == 8 && d.green_mask == 0xff && d.blue_shift == 0 && d.blue_mask == 0xff) {
      argb = f.id;
    }
  }
  xcb_render_pictformat_t root_format = 0;
  const xcb_visualid_t visual = conn.screen()->root_visual;
  // Looks for the format that belongs to the root's visual. The break leaves only the innermost
  // loop; the !root_format tests end the outer two. If nothing matches, root_format stays 0 and
  // the lookup below finds no entry.
  for (auto s = xcb_render_query_pict_formats_screens_iterator(formats->get()); s.rem && !root_format;
       xcb_render_pictscreen_next(&s)) {
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem && !root_format; xcb_render_pictdepth_next(&d)) {
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem; xcb_render_pictvisual_next(&v)) {
        if (v.data->visual == visual) {
          root_format = v.data->format;
          break;
        }
      }
    }
  }
  const auto root_direct = direct.find(root_format);
  // A root with alpha of its own would copy that alpha; its frames keep the pass in this process.
  if (!argb || root_direct == direct.end() || root_direct->second->alpha_mask != 0) return nullptr;
  const uint32_t picture = xcb_generate_id(c);
  // The root's picture includes the windows on it, as a GetImage of the root does, and repeats
  // its edge pixels past its bounds, so no part of a grab is ever left transparent.
  const uint32_t values[] = {XCB_RENDER_REPEAT_PAD, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  if (!check(c, xcb_render_create_picture_checked(c, picture, conn.root(), root_format,
                                                  XCB_RENDER_CP_REPEAT | XCB_RENDER_CP_SUBWINDOW_MODE, values))) {
    return nullptr;
  }
  return std::unique_ptr<OpaqueRootGrabber>(new OpaqueRootGrabber(conn, picture, argb));
}

// Runs while the connection is still open, as it sends requests. The segments stay attached, since
// they belong to whoever attached them.
OpaqueRootGrabber::~OpaqueRootGrabber() {
  for (const auto& [segment, target] : targets_) free_target(target);
  xcb_render_free_picture(conn_.get(), root_);
  xcb_flush(conn_.get());
}

void OpaqueRootGrabber::free_target(const Target& t) {
  xcb_render_free_picture(conn_.get(), t.picture);
  xcb_free_pixmap(conn_.get(), t.pixmap);
}

// Copies a part of the root into the segment at offset. The pixmap and picture laid over a segment
// are kept in targets_ under its id, so repeated grabs into the same buffer cost one request each.
Result<void> OpaqueRootGrabber::grab_into(int32_t x, int32_t y, uint32_t width, uint32_t height, uint32_t segment,
                                          uint32_t offset) {
  if (auto ok = check_grab(x, y, width, height); !ok) return ok;
  xcb_connection_t* c = conn_.get();
  auto it = targets_.find(segment);
  // A pixmap has a fixed size and place: a segment used at 1920x1080 and now at 1280x720 needs new
  // objects.
  if (it != targets_.end() && (it->second.width != width || it->second.height != height || it->second.offset != offset)) {
    free_target(it->second);
    targets_.erase(it);
    it = targets_.end();
  }
  if (it == targets_.end()) {
    Target t{xcb_generate_id(c), xcb_generate_id(c), width, height, offset};
    // Depth 32 gives the pixmap an alpha byte, and its memory is the segment itself, so drawing to
    // it fills the caller's buffer.
    if (auto made = check(c, xcb_shm_create_pixmap_checked(c, t.pixmap, conn_.root(), uint16_t(width), uint16_t(height), 32,
                                                           segment, offset));
        !made) {
      return std::unexpected(made.error().context("Failed to make a pixmap on a pool buffer"));
    }
    if (auto made = check(c, xcb_render_create_picture_checked(c, t.picture, t.pixmap, argb_, 0, nullptr)); !made) {
      // The target is not in targets_ yet, so nothing else would free the pixmap.
      xcb_free_pixmap(c, t.pixmap);
      return std::unexpected(made.error().context("Failed to make a picture on a pool buffer"));
    }
    it = targets_.emplace(segment, t).first;
  }
  // The checked request comes back once the server has handled it, so the pixels are written.
  if (auto copied = check(c, xcb_render_composite_checked(c, XCB_RENDER_PICT_OP_SRC, root_, XCB_NONE, it->second.picture,
                                                          int16_t(x), int16_t(y), 0, 0, 0, 0, uint16_t(width),
                                                          uint16_t(height)));
      !copied) {
    return std::unexpected(copied.error().context("Failed to grab the screen image"));
  }
  return {};
}

// Returns the raw bytes, whatever the property's type, with no change of encoding and any NULs
// kept. The limit counts 4-byte units, so text is cut at 16384 bytes. A missing property has
// format 0 and gives an empty string.
std::string window_text_property(Connection& conn, xcb_window_t window, xcb_atom_t property) {
  auto r = reply<xcb_get_property_reply_t>(
      conn.get(), xcb_get_property_reply, xcb_get_property(conn.get(), 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096));
  if (!r || (*r)->format != 8) return {};
  const int len = xcb_get_property_value_length(r->get());
  if (len <= 0) return {};
  return std::string(static_cast<const char*>(xcb_get_property_value(r->get())), size_t(len));
}

// Reads at most 65536 values. A property of another type comes back without data and so gives an
// empty list, as does a missing one.
std::vector<uint32_t> window_u32_property(Connection& conn, xcb_window_t window, xcb_atom_t property, xcb_atom_t type) {
  auto r = reply<xcb_get_property_reply_t>(conn.get(), xcb_get_property_reply,
                                           xcb_get_property(conn.get(), 0, window, property, type, 0, 65536));
  if (!r || (*r)->format != 32) return {};
  const int len = xcb_get_property_value_length(r->get());
  if (len <= 0) return {};
  const auto* v = static_cast<const uint32_t*>(xcb_get_property_value(r->get()));
  // The length is in bytes: 12 bytes make 3 values.
  return std::vector<uint32_t>(v, v + size_t(len) / 4);
}

// The geometry's own position is relative to the parent, often a window manager's frame, so the
// window's 0,0 is translated to the root instead. A window at 4,24 in a borderless frame at
// 100,100 gives 104,124. The size leaves out the border. A window destroyed between the two
// requests fails the second.
Result<WindowGeometry> window_geometry(Connection& conn, xcb_window_t window) {
  auto g = reply<xcb_get_geometry_reply_t>(conn.get(), xcb_get_geometry_reply, xcb_get_geometry(conn.get(), window));
  if (!g) return std::unexpected(g.error());
  auto t = reply<xcb_translate_coordinates_reply_t>(
      conn.get(), xcb_translate_coordinates_reply, xcb_translate_coordinates(conn.get(), window, conn.root(), 0, 0));
  if (!t) return std::unexpected(t.error());
  return WindowGeometry{(*t)->dst_x, (*t)->dst_y, (*g)->width, (*g)->height};
}

}  // namespace ostrel::capture::x11
