// Displays from RandR 1.5 monitors and windows from the EWMH client list.
#include <unistd.h>
#include <xcb/randr.h>

#include <algorithm>
#include <cctype>

#include "ostrel/capture/screen.hpp"
#include "ostrel/capture/x11.hpp"
#include "ostrel/log/log.hpp"

namespace ostrel::capture {

namespace {

// Asks the X server which displays and windows exist and wraps each one as a source that a capture
// session can be started on. list_screen_sources puts the displays first and the windows after
// them, and the variant inside NativeScreenSource tells the two kinds apart. Session set-up gets
// that variant back through downcast_screen_source, while screen_source_bounds uses it to place a
// source on the desktop. No list is kept between calls, so a listed window may be gone by the time
// its source is used.
constexpr std::string_view kScreenSourcesTarget = "ostrel_capture::linux::source::screen";

// A name with any visible character comes back unchanged, outer spaces included. all_of is true
// for an empty range, so an empty name becomes "Display" too. Taking unsigned char keeps bytes
// above 127 from reaching isspace as negative values, which would be undefined.
std::string trimmed_or_display(std::string name) {
  const bool blank = std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isspace(c); });
  return blank ? std::string("Display") : name;
}

// A failed request gives an empty string, for which list_displays substitutes an id. The length is
// passed because the name in the reply has no terminating zero.
std::string atom_name(x11::Connection& conn, xcb_atom_t atom) {
  auto r = x11::reply<xcb_get_atom_name_reply_t>(conn.get(), xcb_get_atom_name_reply, xcb_get_atom_name(conn.get(), atom));
  if (!r) return {};
  return std::string(xcb_get_atom_name_name(r->get()), size_t(xcb_get_atom_name_name_length(r->get())));
}

// The refresh rate of the output's current mode in hertz, 0 when unknown.
uint32_t output_refresh_rate(x11::Connection& conn, xcb_randr_crtc_t crtc,
                             const xcb_randr_get_screen_resources_current_reply_t* res) {
  if (!crtc || !res) return 0;
  auto info = x11::reply<xcb_randr_get_crtc_info_reply_t>(
      conn.get(), xcb_randr_get_crtc_info_reply, xcb_randr_get_crtc_info(conn.get(), crtc, res->config_timestamp));
  // A mode of 0 means that the CRTC is switched off.
  if (!info || !(*info)->mode) return 0;
  const xcb_randr_mode_info_t* modes = xcb_randr_get_screen_resources_current_modes(res);
  const int n = xcb_randr_get_screen_resources_current_modes_length(res);
  for (int i = 0; i < n; ++i) {
    if (modes[i].id != (*info)->mode) continue;
    // Both totals are 16-bit fields, so their product could overflow an int; the cast comes before
    // the multiplication.
    const uint64_t total = uint64_t(modes[i].htotal) * modes[i].vtotal;
    if (total == 0) return 0;
    // Adding half the divisor rounds to the nearest hertz. A dot clock of 148352000 with totals of
    // 2200 x 1125 is 59.94 Hz and gives 60, where plain division would give 59.
    return uint32_t((uint64_t(modes[i].dot_clock) + total / 2) / total);
  }
  return 0;
}

std::vector<DisplaySource> list_displays(x11::Connection& conn) {
  std::vector<DisplaySource> out;
  xcb_screen_t* screen = conn.screen();
  if (conn.has_extension(&xcb_randr_id)) {
    auto version = x11::reply<xcb_randr_query_version_reply_t>(conn.get(), xcb_randr_query_version_reply,
                                                               xcb_randr_query_version(conn.get(), 1, 5));
    // The monitor requests came with RandR 1.5; an older server gets the single whole-screen
    // display below.
    if (version && ((*version)->major_version > 1 || (*version)->minor_version >= 5)) {
      auto monitors = x11::reply<xcb_randr_get_monitors_reply_t>(
          conn.get(), xcb_randr_get_monitors_reply, xcb_randr_get_monitors(conn.get(), conn.root(), 1));
      // Needed only for output names and refresh rates. If it fails, the monitors are still
      // listed, named by their id and with a rate of 0.
      auto res = x11::reply<xcb_randr_get_screen_resources_current_reply_t>(
          conn.get(), xcb_randr_get_screen_resources_current_reply,
          xcb_randr_get_screen_resources_current(conn.get(), conn.root()));
      if (monitors) {
        for (auto it = xcb_randr_get_monitors_monitors_iterator(monitors->get()); it.rem;
             xcb_randr_monitor_info_next(&it)) {
          const xcb_randr_monitor_info_t* m = it.data;
          // A monitor of no size cannot be captured; it is left out instead of sizing a buffer by it.
          if (m->width == 0 || m->height == 0 || m->width > x11::kMaxImageSide || m->height > x11::kMaxImageSide) {
            log::warn(kScreenSourcesTarget, "Skipping monitor of size {}x{}", m->width, m->height);
            continue;
          }
          DisplaySource d;
          d.id = atom_name(conn, m->name);
          if (d.id.empty()) d.id = "monitor-" + std::to_string(m->name);
          std::string output_name;
          uint32_t rate = 0;
          const xcb_randr_output_t* outputs = xcb_randr_monitor_info_outputs(m);
          // The first output alone supplies the name and rate of a monitor that is made up of
          // several.
          if (xcb_randr_monitor_info_outputs_length(m) > 0 && res) {
            auto info = x11::reply<xcb_randr_get_output_info_reply_t>(
                conn.get(), xcb_randr_get_output_info_reply,
                xcb_randr_get_output_info(conn.get(), outputs[0], (*res)->config_timestamp));
            if (info) {
              output_name.assign(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info->get())),
                                 size_t(xcb_randr_get_output_info_name_length(info->get())));
              rate = output_refresh_rate(conn, (*info)->crtc, res->get());
            }
          }
          // A monitor without a name of its own falls back to "Display" rather than failing the listing.
          d.name = trimmed_or_display(output_name.empty() ? d.id : output_name);
          d.width = m->width;
          d.height = m->height;
          d.x = m->x;
          d.y = m->y;
          d.refresh_rate = rate;
          d.scale = 1.0f;
          d.is_primary = m->primary != 0;
          out.push_back(std::move(d));
        }
      }
    }
  }
  // Reached without a usable RandR, after a failed monitor request, or when every monitor was
  // skipped. The whole root window then stands in as one display, its sides capped instead of
  // being rejected.
  if (out.empty()) {
    DisplaySource d;
    d.id = "screen";
    d.name = "Display";
    d.width = std::min<uint32_t>(screen->width_in_pixels, x11::kMaxImageSide);
    d.height = std::min<uint32_t>(screen->height_in_pixels, x11::kMaxImageSide);
    d.is_primary = true;
    if (d.width > 0 && d.height > 0) out.push_back(std::move(d));
  }
  return out;
}

std::vector<WindowSource> list_windows(x11::Connection& conn) {
  std::vector<xcb_window_t> candidates;
  const xcb_atom_t client_list = conn.atom("_NET_CLIENT_LIST");
  if (client_list != XCB_ATOM_NONE) {
    for (uint32_t w : x11::window_u32_property(conn, conn.root(), client_list, XCB_ATOM_WINDOW)) candidates.push_back(w);
  }
  // With no client list published by a window manager, the direct children of the root window are
  // the candidates, and the filters below do the sorting out.
  if (candidates.empty()) {
    auto tree = x11::reply<xcb_query_tree_reply_t>(conn.get(), xcb_query_tree_reply, xcb_query_tree(conn.get(), conn.root()));
    if (tree) {
      const xcb_window_t* kids = xcb_query_tree_children(tree->get());
      candidates.assign(kids, kids + xcb_query_tree_children_length(tree->get()));
    }
  }
  const xcb_atom_t pid_atom = conn.atom("_NET_WM_PID");
  const xcb_atom_t type_atom = conn.atom("_NET_WM_WINDOW_TYPE");
  const xcb_atom_t state_atom = conn.atom("_NET_WM_STATE");
  const xcb_atom_t hidden = conn.atom("_NET_WM_STATE_HIDDEN");
  const xcb_atom_t name_atom = conn.atom("_NET_WM_NAME");
  const std::vector<xcb_atom_t> skipped_types = {
      conn.atom("_NET_WM_WINDOW_TYPE_DOCK"), conn.atom("_NET_WM_WINDOW_TYPE_DESKTOP"),
      conn.atom("_NET_WM_WINDOW_TYPE_TOOLTIP"), conn.atom("_NET_WM_WINDOW_TYPE_UTILITY"),
      conn.atom("_NET_WM_WINDOW_TYPE_NOTIFICATION"), conn.atom("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"),
      conn.atom("_NET_WM_WINDOW_TYPE_POPUP_MENU")};
  const uint32_t own_pid = uint32_t(getpid());

  std::vector<WindowSource> out;
  for (xcb_window_t w : candidates) {
    auto attrs = x11::reply<xcb_get_window_attributes_reply_t>(conn.get(), xcb_get_window_attributes_reply,
                                                                xcb_get_window_attributes(conn.get(), w));
    // A window that went away between the listing and this query is simply not listed.
    if (!attrs) continue;
    // Viewable means that the window and all its ancestors are mapped. Override-redirect windows,
    // typically menus and other popups, bypass the window manager.
    if ((*attrs)->map_state != XCB_MAP_STATE_VIEWABLE || (*attrs)->override_redirect) continue;
    auto pid = x11::window_u32_property(conn, w, pid_atom, XCB_ATOM_CARDINAL);
    // Keeps this process's own windows out of the list; a window that states no pid stays in.
    if (!pid.empty() && pid[0] == own_pid) continue;
    auto types = x11::window_u32_property(conn, w, type_atom, XCB_ATOM_ATOM);
    // One skipped type among several is enough to leave a window out, while a window that declares
    // no type is kept.
    if (std::any_of(types.begin(), types.end(), [&](uint32_t t) {
          return std::find(skipped_types.begin(), skipped_types.end(), t) != skipped_types.end();
        })) {
      continue;
    }
    auto states = x11::window_u32_property(conn, w, state_atom, XCB_ATOM_ATOM);
    // Catches minimised windows that the window manager leaves mapped, which the map state alone
    // would let through.
    if (std::find(states.begin(), states.end(), hidden) != states.end()) continue;
    std::string title = x11::window_text_property(conn, w, name_atom);
    // Older clients set only WM_NAME. A window with neither property is still listed, with an
    // empty title.
    if (title.empty()) title = x11::window_text_property(conn, w, XCB_ATOM_WM_NAME);
    // The id is the window number in decimal, so 0x2a00003 becomes "44040195". It identifies the
    // window only while that window exists, as the server can reuse numbers.
    out.push_back(WindowSource{std::to_string(w), std::move(title), w});
  }
  return out;
}

}  // namespace

std::string NativeScreenSource::id() const {
  return std::visit([](const auto& v) { return v.id; }, value);
}
std::string NativeScreenSource::name() const {
  if (auto* d = std::get_if<DisplaySource>(&value)) return d->name;
  return std::get<WindowSource>(value).title;
}
NativeSourceKind NativeScreenSource::kind() const {
  return std::holds_alternative<DisplaySource>(value) ? NativeSourceKind::Display : NativeSourceKind::Window;
}

Result<NativeScreenSource::Value> downcast_screen_source(const SharedSource& source) {
  // dynamic_cast of a null pointer gives null, so an empty source fails here just like one of
  // another class.
  if (auto* s = dynamic_cast<const NativeScreenSource*>(source.get())) return s->value;
  return fail("Failed to downcast source to NativeScreenSource");
}

Result<std::vector<SharedSource>> list_screen_sources(x11::Connection& conn) {
  if (conn.broken()) return fail("X connection closed");
  std::vector<SharedSource> out;
  for (auto& d : list_displays(conn)) out.push_back(std::make_shared<NativeScreenSource>(std::move(d)));
  for (auto& w : list_windows(conn)) out.push_back(std::make_shared<NativeScreenSource>(std::move(w)));
  // Checked again because the two listings turn failed replies into missing entries. A connection
  // lost midway would otherwise pass for a desktop with few or no windows.
  if (conn.broken()) return fail("X connection closed");
  return out;
}

Result<std::vector<SharedSource>> list_screen_sources() {
  auto conn = x11::Connection::open();
  if (!conn) return std::unexpected(conn.error());
  // The connection closes on return, which the sources survive because they hold ids and numbers,
  // not the connection.
  return list_screen_sources(**conn);
}

// A display answers from the values recorded when it was listed; a window is asked for its
// geometry now, so this fails once the window is gone.
Result<ScreenSourceBounds> screen_source_bounds(x11::Connection& conn, const NativeScreenSource::Value& source) {
  if (auto* d = std::get_if<DisplaySource>(&source)) {
    // A scale of zero or less counts as 1, which avoids a division by zero. A width of 3840 at
    // scale 2 is reported as 1920.
    const float scale = d->scale > 0 ? d->scale : 1.0f;
    return ScreenSourceBounds{d->x, d->y, float(d->width) / scale, float(d->height) / scale};
  }
  auto g = x11::window_geometry(conn, std::get<WindowSource>(source).window);
  if (!g) return std::unexpected(g.error().context("Failed to read the window geometry"));
  return ScreenSourceBounds{g->x, g->y, float(g->width), float(g->height)};
}

}  // namespace ostrel::capture
