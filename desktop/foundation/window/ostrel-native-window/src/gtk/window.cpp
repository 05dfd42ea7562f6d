// GTK top-level windows: creation, their signals as window events, key assembly through the
// input method, the drop target, geometry and window operations; monitors from GdkMonitor.
#include "ostrel/native_window/window.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/XKBlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "ostrel/log/log.hpp"
#include "ostrel/native_window/keymap.hpp"

namespace ostrel::native_window {
namespace {

// The flag diff's operations on a GtkWindow. The style words carry the sizing border and the
// frame; a window without DECORATIONS has no frame whatever the style says.
class GtkFlagsBackend : public WindowFlagsBackend {
 public:
  // Built for one diff in apply_flags. It borrows the widget and the retain flag, so the window
  // must outlive it.
  GtkFlagsBackend(GtkWidget* window, WindowFlags new_flags, bool* retain)
      : window_(window), gw_(GTK_WINDOW(window)), flags_(new_flags), retain_(retain) {}
  void show(bool activate) override {
    // The diff asks to show on each change of a visible window; a window already shown is left
    // alone.
    if (gtk_widget_get_visible(window_)) return;
    gtk_window_set_focus_on_map(gw_, activate);
    gtk_widget_show(window_);
    // Put back at once, so that activate counts for this showing only.
    gtk_window_set_focus_on_map(gw_, TRUE);
  }
  // Both hints are written each time, so NotTop clears the two of them and Top also takes back an
  // earlier Bottom.
  void set_z_order(ZOrder z) override {
    gtk_window_set_keep_above(gw_, z == ZOrder::Top);
    gtk_window_set_keep_below(gw_, z == ZOrder::Bottom);
  }
  void show_maximized(bool m) override {
    if (m) {
      gtk_window_maximize(gw_);
    } else {
      gtk_window_unmaximize(gw_);
    }
  }
  void show_minimized(bool m) override {
    if (m) {
      gtk_window_iconify(gw_);
    } else {
      gtk_window_deiconify(gw_);
    }
  }
  void set_close_enabled(bool e) override { gtk_window_set_deletable(gw_, e); }
  void hide() override { gtk_widget_hide(window_); }
  // Writes into the window's own retain_maximized_, which the window-state handler reads.
  void set_retain_maximized(bool r) override { *retain_ = r; }
  // Only SIZEBOX and CAPTION are taken from the styles; the extended word has no effect here.
  // CAPTION is compared as a whole, so a style holding just a part of its bits does not count as
  // framed.
  void write_styles(WindowStyles s) override {
    gtk_window_set_resizable(gw_, (s.style & window_style::SIZEBOX) != 0);
    const bool framed = (s.style & window_style::CAPTION) == window_style::CAPTION;
    gtk_window_set_decorated(gw_, framed && has(flags_, WindowFlags::DECORATIONS));
  }
  void frame_changed(bool) override {}

 private:
  GtkWidget* window_;
  GtkWindow* gw_;
  WindowFlags flags_;
  bool* retain_;
};

constexpr std::string_view kWindowLogTarget = "ostrel_native_window::platform_impl::platform::window";
constexpr std::string_view kDropLogTarget = "ostrel_native_window::platform_impl::platform::drop_handler";

ModifiersState modifiers_from_state(guint state) {
  ModifiersState m;
  if (state & GDK_SHIFT_MASK) m.bits |= ModifiersState::SHIFT;
  if (state & GDK_CONTROL_MASK) m.bits |= ModifiersState::CONTROL;
  if (state & GDK_MOD1_MASK) m.bits |= ModifiersState::ALT;
  // Either mask counts, and both together still give one SUPER bit.
  if (state & (GDK_SUPER_MASK | GDK_MOD4_MASK)) m.bits |= ModifiersState::SUPER;
  return m;
}

// The modifier a key is, for the state after its press or release (GDK reports the state before).
uint32_t modifier_of_keyval(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Shift_L: case GDK_KEY_Shift_R: return ModifiersState::SHIFT;
    case GDK_KEY_Control_L: case GDK_KEY_Control_R: return ModifiersState::CONTROL;
    case GDK_KEY_Alt_L: case GDK_KEY_Alt_R: case GDK_KEY_Meta_L: case GDK_KEY_Meta_R: return ModifiersState::ALT;
    case GDK_KEY_Super_L: case GDK_KEY_Super_R: return ModifiersState::SUPER;
    // Zero means "not a modifier here", which the key handler tests for. Caps Lock and the level
    // shifts end up here as well.
    default: return 0;
  }
}

std::string utf8_of(gunichar c) {
  char buffer[8] = {};
  // GLib writes no terminating zero, so the returned length sets the size of the string.
  const int n = g_unichar_to_utf8(c, buffer);
  return std::string(buffer, std::size_t(n));
}

// The logical key of a keyval: named, dead, a character, or unidentified.
Key key_of_keyval(guint keyval, uint16_t hardware_keycode) {
  // The order decides: a named key wins over the character its keyval may also have, and a dead
  // key is caught before it could pass as a character.
  if (auto named = named_key_from_keysym(keyval)) return *named;
  if (is_dead_keysym(keyval)) return KeyDead{dead_key_character(keyval)};
  const gunichar c = gdk_keyval_to_unicode(keyval);
  // Control characters do not count as a logical key; they reach the handler as text, through
  // text_of_keyval.
  if (c != 0 && !g_unichar_iscntrl(c)) return Key::character(utf8_of(c));
  return KeyUnidentified{NativeKeyCode::gtk(hardware_keycode)};
}

// The control characters the text of some named keys is.
gunichar text_of_keyval(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Return: case GDK_KEY_KP_Enter: case GDK_KEY_ISO_Enter: return '\r';
    case GDK_KEY_Tab: case GDK_KEY_KP_Tab: case GDK_KEY_ISO_Left_Tab: return '\t';
    case GDK_KEY_BackSpace: return 0x08;
    case GDK_KEY_Escape: return 0x1b;
    case GDK_KEY_Delete: case GDK_KEY_KP_Delete: return 0x7f;
    // Zero when the keyval has no character; the callers take that as "no text".
    default: return gdk_keyval_to_unicode(keyval);
  }
}

}  // namespace

// Counts characters as the user sees them. An "e" followed by U+0301 is two code points with
// cursor positions at 0 and 2, which gives 1. Empty or invalid UTF-8 gives 0, so the key handler
// does not take it for a single character.
std::size_t grapheme_clusters(std::string_view text) {
  if (text.empty() || !g_utf8_validate(text.data(), gssize(text.size()), nullptr)) return 0;
  const glong chars = g_utf8_strlen(text.data(), gssize(text.size()));
  // Pango fills one entry per boundary between characters, both ends included: n characters need n
  // + 1.
  std::vector<PangoLogAttr> attrs(std::size_t(chars) + 1);
  pango_get_log_attrs(text.data(), int(text.size()), -1, pango_language_get_default(), attrs.data(), int(attrs.size()));
  std::size_t clusters = 0;
  // Starts at 1 because position 0 is the start of the text and ends no cluster.
  for (glong i = 1; i <= chars; ++i) clusters += attrs[std::size_t(i)].is_cursor_position ? 1 : 0;
  return clusters;
}

namespace {

// GDK reports geometry in logical units, the handle holds physical ones: 1920 x 1080 at scale 2
// becomes 3840 x 2160. A null monitor gives nullopt.
std::optional<MonitorHandle> monitor_handle(GdkMonitor* m, int index) {
  if (!m) return std::nullopt;
  GdkRectangle g;
  gdk_monitor_get_geometry(m, &g);
  const int scale = gdk_monitor_get_scale_factor(m);
  MonitorHandle h;
  const char* model = gdk_monitor_get_model(m);
  // The index goes into the name when the model is missing, so callers pass the monitor's place in
  // GDK's list to get equal handles for the same monitor.
  h.name = model && *model ? model : "Monitor " + std::to_string(index);
  h.position = {g.x * scale, g.y * scale};
  // Clamped before the cast: a negative side would turn into a huge unsigned one.
  h.size = {uint32_t(std::max(0, g.width * scale)), uint32_t(std::max(0, g.height * scale))};
  h.scale_factor = scale;
  h.primary = gdk_monitor_is_primary(m);
  return h;
}

}  // namespace

namespace {
// The windows of the loop thread by id (loop thread only).
std::vector<std::pair<WindowId, NativeWindow*>>& window_registry() {
  // The pointers are not owned. create adds an entry once the id is known and the destructor takes
  // it out, so an entry does not outlive its window.
  static std::vector<std::pair<WindowId, NativeWindow*>> windows;
  return windows;
}
std::string settings_theme_name(GtkSettings* settings) {
  gchar* name = nullptr;
  g_object_get(settings, "gtk-theme-name", &name, nullptr);
  std::string out = name ? name : "";
  // g_object_get hands out a copy of the string that has to be freed; g_free accepts null.
  g_free(name);
  // A non-empty GTK_THEME wins over the setting, as it does for GTK's own choice of theme.
  if (const char* forced = g_getenv("GTK_THEME"); forced && *forced) out = forced;
  return out;
}
}  // namespace

// An id that is not registered, such as that of a window already destroyed, does nothing.
void resize_window_physical(WindowId window, PixelSize<uint32_t> size) {
  for (auto& [id, w] : window_registry()) {
    if (id == window) {
      w->set_inner_size(Size::physical(size.width, size.height));
      return;
    }
  }
}

// The result is empty without a display. The loop index is the one monitor_handle puts into
// fallback names, and the other lookups search GDK's list in the same order.
std::vector<MonitorHandle> available_monitors() {
  std::vector<MonitorHandle> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return out;
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    if (auto h = monitor_handle(gdk_display_get_monitor(d, i), i)) out.push_back(*h);
  }
  return out;
}

std::optional<MonitorHandle> primary_monitor() {
  GdkDisplay* d = gdk_display_get_default();
  if (!d) return std::nullopt;
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m) return std::nullopt;
  const int n = gdk_display_get_n_monitors(d);
  // Looks up the monitor's index first, so that a monitor without a model gets the same fallback
  // name as in available_monitors.
  for (int i = 0; i < n; ++i) {
    if (gdk_display_get_monitor(d, i) == m) return monitor_handle(m, i);
  }
  return monitor_handle(m, 0);
}

// Brings finger and pen samples to one event form. The position is scaled to physical pixels: x
// 100 at scale 2 becomes 200.
Touch touch_from_sample(const TouchSample& sample) {
  using K = TouchSample::Kind;
  Touch t;
  t.device_id = DeviceId{0};
  switch (sample.kind) {
    case K::TouchBegin: case K::PenPress: t.phase = TouchPhase::Started; break;
    case K::TouchUpdate: case K::PenMotion: t.phase = TouchPhase::Moved; break;
    // A cancelled touch is reported as Ended, the same as a lifted finger.
    case K::TouchEnd: case K::TouchCancel: case K::PenRelease: t.phase = TouchPhase::Ended; break;
  }
  t.location = {sample.x * sample.scale, sample.y * sample.scale};
  // A pressure of 0 or above 1 is left out, so a handler sees either a force in (0, 1] or none.
  if (sample.pressure && *sample.pressure > 0 && *sample.pressure <= 1) t.force = ForceNormalized{*sample.pressure};
  t.id = sample.id;
  return t;
}

std::vector<std::filesystem::path> paths_from_uri_list(std::string_view list) {
  std::vector<std::filesystem::path> out;
  std::size_t start = 0;
  while (start < list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string line(list.substr(start, end - start));
    // Moved on before the checks below, because their continue would otherwise read the same line
    // forever.
    start = end + 1;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    // Decodes the percent escapes and allocates the path, which is copied and then freed.
    gchar* file = g_filename_from_uri(line.c_str(), nullptr, nullptr);
    if (!file) continue;  // not a local file
    out.emplace_back(file);
    g_free(file);
  }
  return out;
}

namespace {

// The keys held down right now (X keycodes), from the server's keymap.
std::vector<uint32_t> held_x_keycodes() {
  std::vector<uint32_t> out;
  GdkDisplay* d = gdk_display_get_default();
  if (!d || !GDK_IS_X11_DISPLAY(d)) return out;
  char keys[32] = {};
  // The server answers with 256 bits, one per keycode: code 38 is bit 6 of byte 4.
  XQueryKeymap(gdk_x11_display_get_xdisplay(d), keys);
  // X keycodes start at 8, so the first byte is passed over.
  for (uint32_t code = 8; code < 256; ++code) {
    if (keys[code / 8] & (1 << (code % 8))) out.push_back(code);
  }
  return out;
}

// One synthetic key event for a held key: its logical key with Caps Lock as the only modifier,
// text only for a press, no repeat.
KeyEvent synthetic_key_event(uint32_t x_keycode, ButtonState state, bool caps_lock, int group) {
  GdkKeymap* keymap = gdk_keymap_get_for_display(gdk_display_get_default());
  KeyEvent k;
  k.physical_key = key_code_from_x_keycode(x_keycode);
  k.state = state;
  guint keyval = 0;
  // Translated twice, with Caps Lock alone and with nothing: for the A key with Caps Lock on, the
  // logical key is "A" and the key without modifiers "a".
  gdk_keymap_translate_keyboard_state(keymap, x_keycode, caps_lock ? GDK_LOCK_MASK : GdkModifierType(0), group, &keyval,
                                      nullptr, nullptr, nullptr);
  guint plain = 0;
  gdk_keymap_translate_keyboard_state(keymap, x_keycode, GdkModifierType(0), group, &plain, nullptr, nullptr, nullptr);
  k.logical_key = key_of_keyval(keyval, uint16_t(x_keycode));
  k.location = key_location_from_keysym(keyval);
  k.platform_specific.key_without_modifiers = key_of_keyval(plain, uint16_t(x_keycode));
  if (state == ButtonState::Pressed && !std::holds_alternative<KeyDead>(k.logical_key.value)) {
    const gunichar c = text_of_keyval(keyval);
    if (c != 0) k.text = utf8_of(c);
  }
  // Caps Lock is the only modifier considered, so both texts are the same.
  k.platform_specific.text_with_all_modifiers = k.text;
  return k;
}

}  // namespace

// The signal handlers, connected in create with the NativeWindow as data. They turn GDK events
// into window events and hand them to send. Where FALSE is returned GTK goes on with its own
// handling; TRUE ends it. As a nested type they can reach the window's private state.
struct NativeWindow::Signals {
  // A configure event may repeat what is already known, so position and size are each compared
  // with the last one sent, in physical pixels. When both change, Moved goes out before Resized.
  static gboolean configure(GtkWidget*, GdkEventConfigure* e, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const double s = w->scale_factor();
    const PixelSize<uint32_t> size{round_to_u32(e->width * s), round_to_u32(e->height * s)};
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(w->window_), &x, &y);
    const PixelPosition<int32_t> pos{round_to_i32(x * s), round_to_i32(y * s)};
    if (w->last_position_ != pos) {
      w->last_position_ = pos;
      w->send(window_event::Moved{pos});
    }
    if (w->last_size_ != size) {
      w->last_size_ = size;
      w->send(window_event::Resized{size});
    }
    return FALSE;
  }
  // A new scale factor proposes the size the window's logical size has at that scale; a handler
  // that writes another size has the window resized to it.
  static void scale_changed(GObject*, GParamSpec*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const double s = w->scale_factor();
    if (s == w->last_scale_) return;
    // Stored before the event goes out, so a notification for the same scale that arrives
    // meanwhile stops at the check above.
    w->last_scale_ = s;
    int lw = 0, lh = 0;
    gtk_window_get_size(GTK_WINDOW(w->window_), &lw, &lh);
    const PixelSize<uint32_t> proposed{round_to_u32(lw * s), round_to_u32(lh * s)};
    PixelSize<uint32_t> size = proposed;
    // The event carries a pointer to a local variable, which a handler may write to only while the
    // event is being delivered. A logical 800 x 600 at the new scale 2 proposes 1600 x 1200.
    w->send(window_event::ScaleFactorChanged{s, &size});
    if (size != proposed) w->set_inner_size(Size::physical(size.width, size.height));
  }
  static void settings_changed(GObject*, GParamSpec*, gpointer data) {
    static_cast<NativeWindow*>(data)->desktop_theme_changed();
  }
  static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
    static_cast<NativeWindow*>(data)->send(window_event::CloseRequested{});
    return TRUE;  // the owner decides; the window lives until it is dropped
  }
  // Destroyed goes out before the target forgets the id, so the event still belongs to a window it
  // knows. The destructor leaves this one handler connected for that reason.
  static void destroy(GtkWidget*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->send(window_event::Destroyed{});
    if (w->target_->remove_window) w->target_->remove_window(w->id_);
  }
  static gboolean window_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    // What the window system did (the user or the window manager maximised or minimised it).
    if (!w->retain_maximized_ && (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED)) {
      // Written straight into flags_: the window system has done it already, and going through
      // apply_flags would ask GTK for it again. Later diffs then start from the real state.
      w->flags_ = with(w->flags_, WindowFlags::MAXIMIZED, (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0);
    }
    if (e->changed_mask & GDK_WINDOW_STATE_ICONIFIED) {
      w->flags_ = with(w->flags_, WindowFlags::MINIMIZED, (e->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    }
    const bool fs = (e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    // State events also come for other changes, so the last state is kept and only a real switch
    // is reported.
    if (fs != w->fullscreen_state_) {
      w->fullscreen_state_ = fs;
      w->send(window_event::FullscreenChanged{fs});
    }
    return FALSE;
  }
  // Keys held while the focus changes are replayed as synthetic presses (on gaining it) and
  // releases (on losing it), so the handler's view of held keys stays whole.
  static void send_synthetic_keys(NativeWindow* w, ButtonState state) {
    GdkDisplay* d = gdk_display_get_default();
    if (!d || !GDK_IS_X11_DISPLAY(d)) return;
    XkbStateRec xkb{};
    // The locked modifiers tell whether Caps Lock is on; the event that brought the focus is not
    // asked.
    XkbGetState(gdk_x11_display_get_xdisplay(d), XkbUseCoreKbd, &xkb);
    const bool caps = (xkb.locked_mods & LockMask) != 0;
    for (const uint32_t code : synthetic_key_order(held_x_keycodes(), state)) {
      if (state == ButtonState::Pressed) {
        // A key held while the focus arrives is recorded once, so its next press event counts as a
        // repeat.
        if (std::find(w->pressed_keycodes_.begin(), w->pressed_keycodes_.end(), code) == w->pressed_keycodes_.end()) {
          w->pressed_keycodes_.push_back(code);
        }
      }
      w->send(window_event::KeyboardInput{{}, synthetic_key_event(code, state, caps, xkb.group), true});
    }
  }
  // The input method gets the focus first, the held keys follow, and Focused{true} goes out last.
  static gboolean focus_in(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    gtk_im_context_focus_in(w->im_);
    send_synthetic_keys(w, ButtonState::Pressed);
    GdkModifierType state{};
    if (gtk_get_current_event_state(&state)) {
      const ModifiersState m = modifiers_from_state(state);
      if (m != w->modifiers_) {
        w->modifiers_ = m;
        w->send(window_event::ModifiersChanged{m});
      }
    }
    w->send(window_event::Focused{true});
    return FALSE;
  }
  // The reverse of focus_in: held keys are released, modifiers cleared, and Focused{false} goes
  // out last, when the handler no longer sees anything as held.
  static gboolean focus_out(GtkWidget*, GdkEventFocus*, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    gtk_im_context_focus_out(w->im_);
    send_synthetic_keys(w, ButtonState::Released);
    // Their real releases may go to another window. A code left in this list would make its next
    // press here look like a repeat.
    w->pressed_keycodes_.clear();
    if (!w->modifiers_.empty()) {
      w->modifiers_ = {};
      w->send(window_event::ModifiersChanged{{}});
    }
    w->send(window_event::Focused{false});
    return FALSE;
  }
  static gboolean touch(GtkWidget*, GdkEvent* e, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    TouchSample sample;
    switch (e->type) {
      case GDK_TOUCH_BEGIN: sample.kind = TouchSample::Kind::TouchBegin; break;
      case GDK_TOUCH_UPDATE: sample.kind = TouchSample::Kind::TouchUpdate; break;
      case GDK_TOUCH_END: sample.kind = TouchSample::Kind::TouchEnd; break;
      case GDK_TOUCH_CANCEL: sample.kind = TouchSample::Kind::TouchCancel; break;
      default: return FALSE;
    }
    sample.x = e->touch.x;
    sample.y = e->touch.y;
    in_toplevel(w, e->touch.window, sample.x, sample.y);
    sample.scale = w->scale_factor();
    sample.pressure = pressure_of(e, e->touch.device, e->touch.axes);
    // The sequence pointer stays the same from a touch's begin to its end and differs between
    // fingers down at the same time, so it serves as the id.
    sample.id = uint64_t(uintptr_t(e->touch.sequence));
    w->send(window_event::TouchEvent{touch_from_sample(sample)});
    return FALSE;
  }
  // A stylus also reports its contact and its moves as touches (next to the pointer events).
  static void pen(NativeWindow* w, GdkEvent* e, TouchSample::Kind kind, double x, double y, GdkDevice* device,
                  gdouble* axes) {
    // The source device is the physical one. The event's own device may be the shared pointer,
    // which does not tell a pen from a mouse.
    GdkDevice* source = gdk_event_get_source_device(e);
    if (!source || gdk_device_get_source(source) != GDK_SOURCE_PEN) return;
    TouchSample sample;
    sample.kind = kind;
    sample.x = x;
    sample.y = y;
    in_toplevel(w, e->any.window, sample.x, sample.y);
    sample.scale = w->scale_factor();
    sample.pressure = pressure_of(e, device, axes);
    // The device pointer is the id, so all strokes of one pen share it.
    sample.id = uint64_t(uintptr_t(source));
    w->send(window_event::TouchEvent{touch_from_sample(sample)});
  }
  // An event over the content arrives in the coordinates of the content's own GDK window, below
  // the menu bar: moved into the coordinates of the whole window (touches, pen strokes and
  // pointer moves alike).
  static void in_toplevel(NativeWindow* w, GdkWindow* from, double& x, double& y) {
    GdkWindow* top = gtk_widget_get_window(w->window_);
    // Climbs one GDK window at a time and changes x and y in place. With the content 30 units
    // below the top, y 10 becomes 40. An event already on the top window is unchanged, and the
    // null check ends the climb if the top is not among the parents.
    while (from && from != top) {
      gdk_window_coords_to_parent(from, x, y, &x, &y);
      from = gdk_window_get_effective_parent(from);
    }
  }
  // No device, no axes or no pressure axis gives nullopt, which leaves the touch without a force.
  static std::optional<double> pressure_of(const GdkEvent* e, GdkDevice* device, gdouble* axes) {
    gdouble value = 0;
    if (!device || !axes || !gdk_event_get_axis(e, GDK_AXIS_PRESSURE, &value)) return std::nullopt;
    return value;
  }
  static gboolean motion(GtkWidget*, GdkEventMotion* e, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    // Gets the raw coordinates, because pen moves them to the top-level itself. A pen sends its
    // touch first and the pointer move after it.
    pen(w, reinterpret_cast<GdkEvent*>(e), TouchSample::Kind::PenMotion, e->x, e->y, e->device, e->axes);
    double x = e->x;
    double y = e->y;
    in_toplevel(w, e->window, x, y);
    const double s = w->scale_factor();
    w->send(window_event::CursorMoved{{}, {x * s, y * s}, modifiers_from_state(e->state)});
    return FALSE;
  }
  static gboolean crossing(GtkWidget*, GdkEventCrossing* e, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (e->detail == GDK_NOTIFY_INFERIOR) return FALSE;  // moves between our own child windows
    if (e->type == GDK_ENTER_NOTIFY) {
      w->send(window_event::CursorEntered{});
    } else {
      w->send(window_event::CursorLeft{});
    }
    return FALSE;
  }
  static gboolean button(GtkWidget*, GdkEventButton* e, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (e->type != GDK_BUTTON_PRESS && e->type != GDK_BUTTON_RELEASE) return FALSE;  // double/triple clicks
    if (e->button == 1) {  // a stylus's tip
      pen(w, reinterpret_cast<GdkEvent*>(e),
          e->type == GDK_BUTTON_PRESS ? TouchSample::Kind::PenPress : TouchSample::Kind::PenRelease, e->x, e->y,
          e->device, e->axes);
    }
    MouseButton b;
    // Buttons 8 and 9 are passed on as Other 1 and 2; any further button is not reported.
    switch (e->button) {
      case 1: b.kind = MouseButton::Kind::Left; break;
      case 2: b.kind = MouseButton::Kind::Middle; break;
      case 3: b.kind = MouseButton::Kind::Right; break;
      case 8: b = {MouseButton::Kind::Other, 1}; break;
      case 9: b = {MouseButton::Kind::Other, 2}; break;
      default: return FALSE;
    }
    w->send(window_event::MouseInput{{}, e->type == GDK_BUTTON_PRESS ? ButtonState::Pressed : ButtonState::Released, b,
                                     modifiers_from_state(e->state)});
    return FALSE;
  }
  static gboolean scroll(GtkWidget*, GdkEventScroll* e, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    LineDelta d;
    switch (e->direction) {
      case GDK_SCROLL_UP: d = {0, 1}; break;
      case GDK_SCROLL_DOWN: d = {0, -1}; break;
      case GDK_SCROLL_LEFT: d = {-1, 0}; break;
      case GDK_SCROLL_RIGHT: d = {1, 0}; break;
      case GDK_SCROLL_SMOOTH:
        if (e->delta_x == 0 && e->delta_y == 0) return FALSE;
        // GDK counts down as positive while these deltas count up as positive, so y changes sign:
        // a delta_y of 1.5 gives -1.5, in line with GDK_SCROLL_DOWN. A smooth event with no
        // movement is dropped above.
        d = {float(e->delta_x), float(-e->delta_y)};
        break;
    }
    w->send(window_event::MouseWheel{{}, d, TouchPhase::Moved, modifiers_from_state(e->state)});
    return FALSE;
  }
  // The input method can commit in the middle of a filter call. That text is collected, several
  // commits joined, so that the key event can carry it; a commit at any other time goes out as
  // text at once.
  static void commit(GtkIMContext*, const gchar* text, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (w->filtering_) {
      w->commit_during_filter_ = w->commit_during_filter_.value_or("") + text;
    } else {
      w->send(window_event::ReceivedImeText{text});
    }
  }
  // Serves presses and releases. The order for the handler is fixed: ModifiersChanged if the set
  // changed, then KeyboardInput, then the typed text.
  static gboolean key(GtkWidget*, GdkEventKey* e, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const bool press = e->type == GDK_KEY_PRESS;
    // The modifier stage: the set after this key, reported before the key itself.
    ModifiersState m = modifiers_from_state(e->state);
    // Releasing Control while Shift is held arrives with both bits in the state; the key's own bit
    // is taken out and SHIFT remains.
    if (const uint32_t own = modifier_of_keyval(e->keyval)) m.bits = press ? (m.bits | own) : (m.bits & ~own);
    if (m != w->modifiers_) {
      w->modifiers_ = m;
      w->send(window_event::ModifiersChanged{m});
    }

    // A child that holds the focus (the page's WebView) takes the key as a key event and runs
    // it through its own input method, which gives its text input (dead keys and compose
    // included): the window's input method stays out of its way, and the key goes on to GTK's
    // handling (the window's accelerators first, then the focused child).
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(w->window_));
    const bool child_has_focus = focus != nullptr && focus != w->window_;
    bool filtered = false;
    std::optional<std::string> committed;
    if (!child_has_focus) {
      w->filtering_ = true;
      // Emptied before the filter, so the text taken afterwards can only come from this key.
      w->commit_during_filter_.reset();
      filtered = gtk_im_context_filter_keypress(w->im_, e) != FALSE;
      w->filtering_ = false;
      committed = std::exchange(w->commit_during_filter_, std::nullopt);
    }

    KeyEvent k;
    k.physical_key = key_code_from_x_keycode(e->hardware_keycode);
    k.state = press ? ButtonState::Pressed : ButtonState::Released;
    k.location = key_location_from_keysym(e->keyval);
    auto& pressed = w->pressed_keycodes_;
    const auto it = std::find(pressed.begin(), pressed.end(), e->hardware_keycode);
    if (press) {
      // X repeats a held key as further presses. A keycode still in the list is therefore a
      // repeat, including one that focus_in recorded.
      k.repeat = it != pressed.end();
      if (it == pressed.end()) pressed.push_back(e->hardware_keycode);
    } else if (it != pressed.end()) {
      pressed.erase(it);
    }

    if (filtered && committed) {
      // The end of a composition: the key carries the composed text; text of several
      // characters as the user sees them leaves the layout's own key as the logical key.
      k.logical_key = grapheme_clusters(*committed) == 1 ? Key::character(*committed)
                                                          : key_of_keyval(e->keyval, e->hardware_keycode);
      k.text = committed;
    } else {
      k.logical_key = key_of_keyval(e->keyval, e->hardware_keycode);
      if (press && !std::holds_alternative<KeyDead>(k.logical_key.value)) {
        const gunichar c = text_of_keyval(e->keyval);
        if (c != 0) {
          std::string t = utf8_of(c);
          // With Control held, printable text is dropped but control characters stay: Ctrl+A has
          // no text here, Ctrl+Enter keeps "\r".
          if (!(m.bits & ModifiersState::CONTROL) || g_unichar_iscntrl(c)) k.text = t;
        }
      }
    }
    // Text with every modifier, Control included (Ctrl+A gives U+0001).
    if (k.text || (press && (m.bits & ModifiersState::CONTROL))) {
      const gunichar c = text_of_keyval(e->keyval);
      if (committed && filtered) {
        k.platform_specific.text_with_all_modifiers = committed;
      } else if (c != 0) {
        gunichar with = c;
        // Only ASCII letters have a control form: "c" becomes "C", 0x43, less 0x40 is U+0003.
        // Ctrl+1 keeps "1".
        if ((m.bits & ModifiersState::CONTROL) && g_unichar_isalpha(c) && c < 0x80) with = g_unichar_toupper(c) - 0x40;
        k.platform_specific.text_with_all_modifiers = utf8_of(with);
      }
    }
    // The key without modifiers: level 0 of the same physical key, never a dead key.
    guint plain = 0;
    // The group is kept, so the result follows the active layout, only without modifiers. If the
    // keycode has no translation, the logical key stands in below.
    if (gdk_keymap_translate_keyboard_state(gdk_keymap_get_for_display(gdk_display_get_default()), e->hardware_keycode,
                                            GdkModifierType(0), e->group, &plain, nullptr, nullptr, nullptr)) {
      Key base = key_of_keyval(plain, e->hardware_keycode);
      if (const auto* dead = std::get_if<KeyDead>(&base.value)) {
        // A dead key with a known character becomes that character; one without becomes
        // unidentified.
        base = dead->ch ? Key::character(utf8_of(*dead->ch)) : Key{KeyUnidentified{NativeKeyCode::gtk(e->hardware_keycode)}};
      }
      k.platform_specific.key_without_modifiers = std::move(base);
    } else {
      k.platform_specific.key_without_modifiers = k.logical_key;
    }
    // Every character a press types also reaches the handler as text, after its key event (the
    // input method's commit, or the key's text with every modifier: Enter "\r", Ctrl+C U+0003).
    std::optional<std::string> typed = press ? k.platform_specific.text_with_all_modifiers : std::nullopt;
    // The event takes k by move, which is why the typed text was copied out before.
    w->send(window_event::KeyboardInput{{}, std::move(k), false});
    if (typed) w->send(window_event::ReceivedImeText{std::move(*typed)});
    // A key the window's input method took is finished; any other goes on to GTK's own
    // handling (menu accelerators, mnemonics, the focused child).
    return filtered ? TRUE : FALSE;
  }
  // One drag cycle: the first motion asks for the file list (a drag that offers none is not a
  // file drag), the answer sends one HoveredFile per file and tells the source whether a drop
  // would be taken; a leave without a drop sends HoveredFileCancelled once, a drop one
  // DroppedFile per file (after the list arrives, when the drop came first).
  static void drag_begin_cycle(NativeWindow* w, GtkWidget* widget, GdkDragContext* ctx, guint time) {
    // A new drag may enter before the idle source has run. settle_leave has to come before the
    // resets below, because it reads the old cycle's flags.
    if (w->drag_leave_source_) {
      // The previous cycle's leave is still pending: settle it first.
      g_source_remove(w->drag_leave_source_);
      w->drag_leave_source_ = 0;
      settle_leave(w);
    }
    w->drag_active_ = true;
    w->drag_dropped_ = false;
    w->drag_drop_waiting_ = false;
    w->drag_valid_.reset();
    w->drag_paths_.clear();
    const GdkAtom target = gtk_drag_dest_find_target(widget, ctx, nullptr);
    if (target == GDK_NONE) {
      ostrel::log::debug(kDropLogTarget, "Error occured while processing dropped/hovered item: item is not a file.");
      // A known "no" rather than an unknown: drag_motion then refuses the drag at once and does
      // not wait for data.
      w->drag_valid_ = false;
      return;
    }
    // The answer comes later, through drag_data.
    gtk_drag_get_data(widget, ctx, target, time);
  }
  static gboolean drag_motion(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    // GTK has no separate enter signal for drops, so the first motion while no drag is active
    // starts the cycle.
    if (!w->drag_active_) drag_begin_cycle(w, widget, ctx, time);
    // Until the file list is known the source waits for the answer sent with it.
    if (w->drag_valid_) gdk_drag_status(ctx, *w->drag_valid_ ? GDK_ACTION_COPY : GdkDragAction(0), time);
    // TRUE says that this place handles the drag itself, also while the answer is still open.
    return TRUE;
  }
  static void settle_leave(NativeWindow* w) {
    // A cancel is due only if files were announced and no drop followed, so a refused or dropped
    // drag ends without one.
    if (!w->drag_dropped_ && w->drag_valid_.value_or(false)) w->send(window_event::HoveredFileCancelled{});
    w->drag_valid_.reset();
    w->drag_paths_.clear();
  }
  static void drag_leave(GtkWidget*, GdkDragContext*, guint, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    if (!w->drag_active_) return;
    w->drag_active_ = false;
    // GTK sends drag-leave right before drag-drop too, in the same dispatch: the cancel is
    // settled afterwards, when it is known whether a drop followed.
    if (w->drag_leave_source_) return;
    // The idle source runs after the current dispatch, so a drop_drop in that dispatch has set
    // drag_dropped_ by then. The destructor removes the source because it holds a bare pointer.
    w->drag_leave_source_ = g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer d) -> gboolean {
          auto* self = static_cast<NativeWindow*>(d);
          self->drag_leave_source_ = 0;
          // If a drag is active again, its state is left alone.
          if (!self->drag_active_) settle_leave(self);
          return G_SOURCE_REMOVE;
        },
        w, nullptr);
  }
  static gboolean drag_drop(GtkWidget* widget, GdkDragContext* ctx, gint, gint, guint time, gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    w->drag_dropped_ = true;
    w->drag_active_ = false;
    if (!w->drag_valid_) {
      // Dropped before the file list arrived: the drop is finished when it does.
      const GdkAtom target = gtk_drag_dest_find_target(widget, ctx, nullptr);
      if (target != GDK_NONE) {
        // The answer to this request takes the drop branch of drag_data, which also calls
        // gtk_drag_finish; the source waits for that.
        w->drag_drop_waiting_ = true;
        gtk_drag_get_data(widget, ctx, target, time);
        return TRUE;
      }
      // Without a usable target the drop ends here: no paths are stored and the finish below
      // reports failure.
      w->drag_valid_ = false;
    }
    for (const auto& p : w->drag_paths_) w->send(window_event::DroppedFile{p});
    // Tells the source whether the drop was taken; the FALSE says that it should not delete its
    // data.
    gtk_drag_finish(ctx, *w->drag_valid_, FALSE, time);
    return TRUE;
  }
  // One answer, two uses: for a waiting drop it delivers the files and finishes the drag, for a
  // hovering drag it announces them and sets the status.
  static void drag_data(GtkWidget*, GdkDragContext* ctx, gint, gint, GtkSelectionData* sel, guint, guint time,
                        gpointer data) {
    auto* w = static_cast<NativeWindow*>(data);
    const guchar* bytes = gtk_selection_data_get_data(sel);
    const gint length = gtk_selection_data_get_length(sel);
    std::vector<std::filesystem::path> paths;
    // A failed transfer has a negative length and is treated like an empty list.
    if (bytes && length > 0) {
      paths = paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), std::size_t(length)));
    }
    if (paths.empty()) {
      ostrel::log::debug(kDropLogTarget, "Error occured while processing dropped/hovered item: item is not a file.");
    }
    if (w->drag_drop_waiting_) {
      // Works with the local paths and not with drag_paths_, because the leave that came before
      // the drop may have been settled and have cleared the stored list.
      w->drag_drop_waiting_ = false;
      w->drag_valid_ = !paths.empty();
      for (const auto& p : paths) w->send(window_event::DroppedFile{p});
      gtk_drag_finish(ctx, !paths.empty(), FALSE, time);
      return;
    }
    if (!w->drag_active_ || w->drag_valid_) return;  // the drag left first, or a repeated answer
    w->drag_valid_ = !paths.empty();
    w->drag_paths_ = std::move(paths);
    for (const auto& p : w->drag_paths_) w->send(window_event::HoveredFile{p});
    // This is the status drag_motion held back while the list was unknown.
    gdk_drag_status(ctx, *w->drag_valid_ ? GDK_ACTION_COPY : GdkDragAction(0), time);
  }
};

// Only stores the target and its executor; create builds the widgets. The target is not owned and
// must outlive the window, whose destructor still sends an event through it.
NativeWindow::NativeWindow(const EventLoopTarget& target) : target_(&target), executor_(target.executor()) {}

// Builds the window in steps that lean on each other: widgets and signals, then realizing, which
// gives the id, then theme, size and flags, with showing last. On an early error return the
// unique_ptr runs the destructor, which copes with a window that is only partly built.
std::expected<std::unique_ptr<NativeWindow>, OsError> NativeWindow::create(const EventLoopTarget& target,
                                                                           const NativeWindowAttributes& a) {
  auto w = std::unique_ptr<NativeWindow>(new NativeWindow(target));
  w->window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!w->window_) return std::unexpected(OSTREL_OS_ERROR(PlatformError{"gtk_window_new failed"}));
  // The window's own reference keeps the pointer valid after gtk_widget_destroy, up to the unref
  // at the end of the destructor.
  g_object_ref_sink(w->window_);
  GtkWindow* gw = GTK_WINDOW(w->window_);
  gtk_window_set_title(gw, a.title.c_str());
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  // The menu slot is packed without expanding and takes only the height it needs; the content gets
  // the rest.
  w->menu_slot_ = GTK_BOX(gtk_box_new(GTK_ORIENTATION_VERTICAL, 0));
  w->content_ = gtk_event_box_new();
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(w->menu_slot_), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), w->content_, TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(w->window_), box);
  gtk_widget_show_all(box);
  gtk_widget_set_can_focus(w->window_, TRUE);
  gtk_widget_add_events(w->window_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK |
                                        GDK_SCROLL_MASK | GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                        GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK | GDK_FOCUS_CHANGE_MASK |
                                        GDK_STRUCTURE_MASK | GDK_TOUCH_MASK);
  gtk_window_set_skip_taskbar_hint(gw, a.skip_taskbar);

  w->im_ = gtk_im_multicontext_new();
  int i = 0;
  auto connect = [&](GObject* obj, const char* name, GCallback cb) {
    // Ids are stored in the order of connection, up to 20 with the four drag signals, so handlers_
    // must have room for them.
    w->handlers_[i++] = g_signal_connect(obj, name, cb, w.get());
  };
  GObject* o = G_OBJECT(w->window_);
  connect(o, "configure-event", G_CALLBACK(Signals::configure));
  connect(o, "delete-event", G_CALLBACK(Signals::delete_event));
  // This has to stay the third connection: the destructor finds it as handlers_[2].
  connect(o, "destroy", G_CALLBACK(Signals::destroy));
  connect(o, "window-state-event", G_CALLBACK(Signals::window_state));
  connect(o, "focus-in-event", G_CALLBACK(Signals::focus_in));
  connect(o, "focus-out-event", G_CALLBACK(Signals::focus_out));
  connect(o, "motion-notify-event", G_CALLBACK(Signals::motion));
  connect(o, "enter-notify-event", G_CALLBACK(Signals::crossing));
  connect(o, "leave-notify-event", G_CALLBACK(Signals::crossing));
  connect(o, "button-press-event", G_CALLBACK(Signals::button));
  connect(o, "button-release-event", G_CALLBACK(Signals::button));
  connect(o, "scroll-event", G_CALLBACK(Signals::scroll));
  connect(o, "key-press-event", G_CALLBACK(Signals::key));
  connect(o, "key-release-event", G_CALLBACK(Signals::key));
  connect(o, "notify::scale-factor", G_CALLBACK(Signals::scale_changed));
  connect(o, "touch-event", G_CALLBACK(Signals::touch));
  g_signal_connect(w->im_, "commit", G_CALLBACK(Signals::commit), w.get());
  if (a.accept_files) {
    // With no default behaviour asked for, GTK leaves the status, the data request and the finish
    // to the four drag handlers.
    gtk_drag_dest_set(w->window_, GtkDestDefaults(0), nullptr, 0, GDK_ACTION_COPY);
    gtk_drag_dest_add_uri_targets(w->window_);
    connect(o, "drag-motion", G_CALLBACK(Signals::drag_motion));
    connect(o, "drag-leave", G_CALLBACK(Signals::drag_leave));
    connect(o, "drag-drop", G_CALLBACK(Signals::drag_drop));
    connect(o, "drag-data-received", G_CALLBACK(Signals::drag_data));
  }

  // Creates the X window without showing it. The id, the input method and the scale all build on
  // it.
  gtk_widget_realize(w->window_);
  GdkWindow* gdk = gtk_widget_get_window(w->window_);
  if (!gdk) return std::unexpected(OSTREL_OS_ERROR(PlatformError{"the window has no GDK window"}));
  gtk_im_context_set_client_window(w->im_, gdk);
  w->id_ = WindowId{intptr_t(gdk_x11_window_get_xid(gdk))};
  // The target learns the id before the steps below can cause events that carry it.
  if (target.add_window) target.add_window(w->id_);

  const double scale = w->scale_factor();
  // The starting value for scale_changed, so a notification with the same scale is not reported.
  w->last_scale_ = scale;
  window_registry().emplace_back(w->id_, w.get());
  // The window's own wish comes first, then the target's. If either is set, later changes of the
  // desktop theme are ignored.
  w->preferred_theme_ = a.preferred_theme ? a.preferred_theme : target.preferred_theme();
  w->theme_ = w->desktop_theme();
  if (GtkSettings* settings = gtk_settings_get_default()) {
    // The settings object outlives the window, so these ids are kept apart and disconnected in the
    // destructor.
    w->theme_handlers_[0] = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                             G_CALLBACK(Signals::settings_changed), w.get());
    w->theme_handlers_[1] =
        g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(Signals::settings_changed), w.get());
  }
  w->constraints_ = a.constraints;
  const Size requested = a.inner_size.value_or(Size::physical(800, 600));
  const auto size = std::get<PixelSize<uint32_t>>(clamp_to_constraints(a.constraints, requested, scale).value);
  // GTK takes logical units: the default 800 x 600 physical pixels at scale 2 is set as 400 x 300.
  // A side is at least 1, because GTK does not accept 0 as a default size.
  gtk_window_set_default_size(gw, std::max(1, int(size.width / scale)), std::max(1, int(size.height / scale)));
  w->apply_constraints();
  if (a.position) gtk_window_move(gw, int(a.position->x / scale), int(a.position->y / scale));
  // The initial flags are applied from none, hidden first; showing comes last so that a window
  // created maximized or fullscreen is mapped in that state.
  WindowFlags initial = WindowFlags::ON_TASKBAR | WindowFlags::MINIMIZABLE | WindowFlags::MAXIMIZABLE |
                        WindowFlags::CLOSABLE;
  initial = with(initial, WindowFlags::RESIZABLE, a.resizable);
  initial = with(initial, WindowFlags::DECORATIONS, a.decorations);
  initial = with(initial, WindowFlags::ALWAYS_ON_TOP, a.always_on_top);
  initial = with(initial, WindowFlags::MAXIMIZED, a.maximized);
  w->apply_flags(initial);
  // Comes after apply_flags, because it adds its marker to the flags set there.
  if (a.fullscreen) w->set_fullscreen(a.fullscreen);
  if (a.visible) w->set_window_flags(WindowFlags::VISIBLE, true);
  return w;
}

// Everything that could call back into this object is taken down before the widget, except the
// destroy handler, which sends the last event.
NativeWindow::~NativeWindow() {
  if (drag_leave_source_) g_source_remove(drag_leave_source_);
  auto& registry = window_registry();
  // Taken out early, so a resize asked for while Destroyed is handled no longer finds this window.
  std::erase_if(registry, [this](const auto& e) { return e.second == this; });
  if (GtkSettings* settings = gtk_settings_get_default()) {
    for (unsigned long h : theme_handlers_) {
      if (h) g_signal_handler_disconnect(settings, h);
    }
  }
  // Empty if gtk_window_new failed; there is nothing further to undo.
  if (!window_) return;
  for (unsigned long h : handlers_) {
    // Destroying the widget can raise other signals. With their handlers gone, none is reported
    // for a window on its way out.
    if (h && h != handlers_[2]) g_signal_handler_disconnect(window_, h);
  }
  if (im_) {
    // The commit handler is not in handlers_, so it is found by its data pointer.
    g_signal_handlers_disconnect_by_data(im_, this);
    gtk_im_context_set_client_window(im_, nullptr);
    g_object_unref(im_);
  }
  gtk_widget_destroy(window_);  // Destroyed is sent from here
  // The window's own reference keeps the widget valid for this call; it is given up on the next
  // line.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_unref(window_);
}

GtkWindow* NativeWindow::gtk_window() const { return GTK_WINDOW(window_); }

void NativeWindow::send(WindowEvent e) {
  if (target_->send_window_event) target_->send_window_event(id_, std::move(e));
}

double NativeWindow::scale_factor() const { return double(gtk_widget_get_scale_factor(window_)); }

PixelSize<uint32_t> NativeWindow::inner_size() const {
  int w = 0, h = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
  const double s = scale_factor();
  return {round_to_u32(w * s), round_to_u32(h * s)};
}

PixelPosition<int32_t> NativeWindow::outer_position() const {
  int x = 0, y = 0;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  const double s = scale_factor();
  return {round_to_i32(x * s), round_to_i32(y * s)};
}

std::optional<MonitorHandle> NativeWindow::current_monitor() const {
  GdkDisplay* d = gdk_display_get_default();
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!d || !gdk) return std::nullopt;
  GdkMonitor* m = gdk_display_get_monitor_at_window(d, gdk);
  const int n = gdk_display_get_n_monitors(d);
  for (int i = 0; i < n; ++i) {
    // The search for the index keeps the fallback name equal to the one in available_monitors. A
    // window on no listed monitor gives nullopt.
    if (gdk_display_get_monitor(d, i) == m) return monitor_handle(m, i);
  }
  return std::nullopt;
}

void NativeWindow::set_title(const std::string& title) { gtk_window_set_title(GTK_WINDOW(window_), title.c_str()); }
void NativeWindow::apply_flags(WindowFlags new_flags) {
  const WindowFlags old_flags = flags_;
  // Stored before GTK is called, so a handler that runs during the calls works on the new set and
  // its change is not overwritten.
  flags_ = new_flags;
  GtkFlagsBackend backend(window_, new_flags, &retain_maximized_);
  apply_flags_diff(old_flags, backend, new_flags);
}
// Starts from the current flags, which also hold what the user or window manager did. Asking to
// maximize a window the user has maximized is then no change, and the diff returns at once.
void NativeWindow::set_window_flags(WindowFlags bit, bool on) { apply_flags(with(flags_, bit, on)); }
void NativeWindow::set_visible(bool visible) { set_window_flags(WindowFlags::VISIBLE, visible); }
void NativeWindow::set_maximized(bool maximized) { set_window_flags(WindowFlags::MAXIMIZED, maximized); }
void NativeWindow::set_minimized(bool minimized) { set_window_flags(WindowFlags::MINIMIZED, minimized); }
void NativeWindow::set_resizable(bool resizable) { set_window_flags(WindowFlags::RESIZABLE, resizable); }
void NativeWindow::set_closable(bool closable) { set_window_flags(WindowFlags::CLOSABLE, closable); }
void NativeWindow::set_decorations(bool decorations) { set_window_flags(WindowFlags::DECORATIONS, decorations); }
void NativeWindow::set_always_on_top(bool on_top) { set_window_flags(WindowFlags::ALWAYS_ON_TOP, on_top); }
// Goes straight to GTK; the ON_TASKBAR flag is not touched.
void NativeWindow::set_skip_taskbar(bool skip) { gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), skip); }

void NativeWindow::set_inner_size(const Size& size) {
  const double s = scale_factor();
  // A maximized window keeps the size of its maximized state, so that state is left before the
  // resize.
  gtk_window_unmaximize(GTK_WINDOW(window_));
  // The constraints are applied in physical pixels and the result is divided by the scale
  // afterwards: 1000 pixels at scale 2 asks GTK for 500.
  const auto p = std::get<PixelSize<uint32_t>>(clamp_to_constraints(constraints_, size, s).value);
  // GDK keeps window sizes and positions in 16 bits.
  const auto side = [s](uint32_t v) { return int(std::clamp(double(v) / s, 1.0, double(G_MAXSHORT))); };
  gtk_window_resize(GTK_WINDOW(window_), side(p.width), side(p.height));
}
void NativeWindow::set_outer_position(PixelPosition<int32_t> position) {
  const double s = scale_factor();
  gtk_window_unmaximize(GTK_WINDOW(window_));
  // Negative positions are allowed, as on a monitor left of the main one: -100 at scale 2 becomes
  // -50.
  const auto place = [s](int32_t v) { return int(std::clamp(double(v) / s, double(G_MINSHORT), double(G_MAXSHORT))); };
  gtk_window_move(GTK_WINDOW(window_), place(position.x), place(position.y));
}
// Sets or removes both sides together; the maximum is not touched. Limits keep the unit they were
// given in, and apply_constraints converts them.
void NativeWindow::set_min_inner_size(std::optional<Size> size) {
  if (size) {
    auto [w, h] = size_to_pixel_units(*size);
    constraints_.min_width = w;
    constraints_.min_height = h;
  } else {
    constraints_.min_width.reset();
    constraints_.min_height.reset();
  }
  apply_constraints();
}
void NativeWindow::set_max_inner_size(std::optional<Size> size) {
  if (size) {
    auto [w, h] = size_to_pixel_units(*size);
    constraints_.max_width = w;
    constraints_.max_height = h;
  } else {
    constraints_.max_width.reset();
    constraints_.max_height.reset();
  }
  apply_constraints();
}

void NativeWindow::apply_constraints() {
  const double s = scale_factor();
  auto logical = [&](const std::optional<PixelUnit>& u, int absent) {
    if (!u) return absent;
    // An integer is in physical pixels and is divided by the scale, a double is logical already:
    // at scale 2, 600 gives 300 and 600.0 gives 600. A NaN counts as absent, because it could not
    // be cast to int.
    const double v = std::holds_alternative<int32_t>(u->value) ? std::get<int32_t>(u->value) / s
                                                                : std::get<double>(u->value);
    return std::isnan(v) ? absent : int(std::clamp(v, 0.0, double(G_MAXSHORT)));
  };
  GdkGeometry g{};
  // For a missing minimum, -1 lets GTK use the size the window's content asks for.
  g.min_width = logical(constraints_.min_width, -1);
  g.min_height = logical(constraints_.min_height, -1);
  // One hint covers both sides. If only the width is limited, the height needs a value that does
  // not limit it, here 32767.
  g.max_width = logical(constraints_.max_width, G_MAXSHORT);
  g.max_height = logical(constraints_.max_height, G_MAXSHORT);
  // With no limit left the hints are zero, which also removes those set earlier.
  int hints = 0;
  if (constraints_.min_width || constraints_.min_height) hints |= GDK_HINT_MIN_SIZE;
  if (constraints_.max_width || constraints_.max_height) hints |= GDK_HINT_MAX_SIZE;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &g, GdkWindowHints(hints));
}

void NativeWindow::set_fullscreen(std::optional<FullscreenBorderless> mode) {
  if (mode == fullscreen_) return;
  fullscreen_ = mode;
  // The marker goes through the flag diff first, which writes the styles without the bits the
  // borderless mask clears. On leaving, the same step brings them back.
  set_window_flags(WindowFlags::MARKER_BORDERLESS_FULLSCREEN, mode.has_value());
  GtkWindow* gw = GTK_WINDOW(window_);
  if (!mode) {
    gtk_window_unfullscreen(gw);
    return;
  }
  if (mode->monitor) {
    GdkDisplay* d = gdk_display_get_default();
    const int n = gdk_display_get_n_monitors(d);
    for (int i = 0; i < n; ++i) {
      auto h = monitor_handle(gdk_display_get_monitor(d, i), i);
      // Compares whole handles, so a monitor whose position, size or scale has changed since the
      // handle was taken no longer matches and the current one is used.
      if (h && *h == *mode->monitor) {
        gtk_window_fullscreen_on_monitor(gw, gtk_widget_get_screen(window_), i);
        return;
      }
    }
    ostrel::log::warn(kWindowLogTarget, "the fullscreen monitor {} is gone; using the current one", mode->monitor->name);
  }
  gtk_window_fullscreen(gw);
}

void NativeWindow::set_cursor_icon(CursorIcon icon) {
  cursor_icon_ = icon;
  GdkWindow* gdk = gtk_widget_get_window(window_);
  if (!gdk) return;
  GdkCursor* cursor = nullptr;
  if (icon != CursorIcon::Default) {
    const std::string name(cursor_name(icon));
    cursor = gdk_cursor_new_from_name(gdk_window_get_display(gdk), name.c_str());
    // Cosmetic: a theme without this cursor leaves the default one.
    if (!cursor) ostrel::log::debug(kWindowLogTarget, "the cursor theme has no \"{}\" cursor", name);
  }
  // A null cursor makes the window use its parent's, which is how Default and a missing cursor are
  // both handled.
  gdk_window_set_cursor(gdk, cursor);
  // GDK holds its own reference to the cursor by now.
  if (cursor) g_object_unref(cursor);
}

Theme NativeWindow::desktop_theme() const {
  GtkSettings* settings = gtk_settings_get_default();
  gboolean prefer_dark = FALSE;
  if (settings) g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, nullptr);
  // Without a settings object the dark switch counts as off and the theme name as empty.
  return resolve_theme(preferred_theme_, prefer_dark != FALSE, settings ? settings_theme_name(settings) : "");
}

void NativeWindow::desktop_theme_changed() {
  if (preferred_theme_) return;  // a window with its own theme keeps it
  const Theme t = desktop_theme();
  // Two settings lead here. If both change together, the second call may find the theme already
  // stored and sends nothing.
  if (t == theme_) return;
  theme_ = t;
  send(window_event::ThemeChanged{t});
}

std::expected<void, OperationError> NativeWindow::set_content_protected(bool protect) {
  // Turning protection off succeeds because it is never on here; only asking for it is an error.
  if (!protect) return {};
  return std::unexpected(OperationError{NotSupportedError{}});
}

// The position is physical and relative to the root window; GTK wants it logical. The window
// manager takes over the drag, so button and timestamp should be those of the press that started
// it. An unmapped window gives false.
bool NativeWindow::drag_window(int button, PixelPosition<int32_t> root_position, uint32_t timestamp) {
  if (!gtk_widget_get_mapped(window_)) return false;
  const double s = scale_factor();
  gtk_window_begin_move_drag(GTK_WINDOW(window_), button, int(root_position.x / s), int(root_position.y / s), timestamp);
  return true;
}

void NativeWindow::focus() {
  gtk_window_present_with_time(GTK_WINDOW(window_), GDK_CURRENT_TIME);
  // Without a window manager nobody hands out the focus: ask the X server directly.
  GdkWindow* gdk = gtk_widget_get_window(window_);
  // X answers a focus request for a window that is not on screen with an error, hence the mapped
  // check.
  if (gdk && gtk_widget_get_mapped(window_)) gdk_window_focus(gdk, GDK_CURRENT_TIME);
}

void NativeWindow::request_redraw() {
  // Two separate effects: the loop reports the id at the end of the iteration, and GTK repaints
  // the widget.
  target_->core().request_redraw(id_);
  gtk_widget_queue_draw(window_);
}

// Refused data is logged and leaves the present icon in place; error may be null if the caller
// does not want the reason.
void NativeWindow::set_icon_rgba(std::vector<uint8_t> rgba, uint32_t width, uint32_t height, IconError* error) {
  if (auto e = check_icon_rgba(rgba.size(), width, height)) {
    if (error) *error = *e;
    ostrel::log::warn(kWindowLogTarget, "window icon refused: {}", debug_text(*e));
    return;
  }
  // The pixbuf uses the bytes without copying them, so they move to the heap and the callback
  // below deletes them with the last pixbuf reference. Four bytes per pixel make a row width * 4
  // bytes long: 128 for a width of 32.
  auto* bytes = new std::vector<uint8_t>(std::move(rgba));
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      bytes->data(), GDK_COLORSPACE_RGB, TRUE, 8, int(width), int(height), int(width * 4),
      [](guchar*, gpointer d) { delete static_cast<std::vector<uint8_t>*>(d); }, bytes);
  gtk_window_set_icon(GTK_WINDOW(window_), pixbuf);
  // GTK keeps its own reference, so the bytes live on for as long as the icon is in use.
  g_object_unref(pixbuf);
}

}  // namespace ostrel::native_window
