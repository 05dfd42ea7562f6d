#pragma once
// Top-level windows and monitors of the GTK back end. A `NativeWindow` is a GtkWindow holding a
// vertical box: an optional menu bar slot on top and the content area below. Its GTK signals
// become window events through the loop's runner: configure-event gives Moved and Resized,
// delete-event CloseRequested (the window stays until it is dropped), destroy Destroyed,
// window-state-event FullscreenChanged, focus changes ModifiersChanged and Focused, pointer
// signals CursorMoved, CursorEntered, CursorLeft, MouseInput and MouseWheel, key signals
// ModifiersChanged and KeyboardInput (through a GtkIMContext, so dead keys and input-method
// commits compose; while a child such as a WebView holds the focus, the key goes on to it and its
// own input method instead), and the drop target HoveredFile, DroppedFile and HoveredFileCancelled.
// All calls happen on the loop thread; other threads use the window's executor.
//
//   auto w = NativeWindow::create(loop->target(), {.title = "Ostrel", .inner_size = Size::logical(800, 600)});
//   w->id();          // the X11 window
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ostrel/native_window/cursor_icon.hpp"
#include "ostrel/native_window/dpi.hpp"
#include "ostrel/native_window/event_loop.hpp"
#include "ostrel/native_window/window_flags.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _GtkBox GtkBox;
typedef struct _GtkIMContext GtkIMContext;
typedef struct _GdkMonitor GdkMonitor;

namespace ostrel::native_window {

struct MonitorHandle {
  std::string name;  // the model the monitor reports, or "Monitor <n>"
  PixelPosition<int32_t> position;
  PixelSize<uint32_t> size;
  double scale_factor = 1;
  bool primary = false;
  bool operator==(const MonitorHandle&) const = default;
};
std::vector<MonitorHandle> available_monitors();
std::optional<MonitorHandle> primary_monitor();

struct FullscreenBorderless {
  std::optional<MonitorHandle> monitor;  // none: the window's current monitor
  bool operator==(const FullscreenBorderless&) const = default;
};

struct NativeWindowAttributes {
  std::string title = "winloop window";
  std::optional<Size> inner_size;  // none: 800 x 600 physical pixels
  std::optional<PixelPosition<int32_t>> position;
  SizeConstraints constraints;
  bool visible = true;
  bool resizable = true;
  bool decorations = true;
  bool maximized = false;
  std::optional<FullscreenBorderless> fullscreen;
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool accept_files = true;
  // None: the loop's preferred theme, or else the desktop's.
  std::optional<Theme> preferred_theme;
};

class NativeWindow {
 public:
  static std::expected<std::unique_ptr<NativeWindow>, OsError> create(const EventLoopTarget& target,
                                                                      const NativeWindowAttributes& attributes);
  ~NativeWindow();
  NativeWindow(const NativeWindow&) = delete;
  NativeWindow& operator=(const NativeWindow&) = delete;

  WindowId id() const { return id_; }
  GtkWindow* gtk_window() const;
  GtkBox* menu_slot() const { return menu_slot_; }
  GtkWidget* content() const { return content_; }
  LoopThreadExecutor executor() const { return executor_; }

  double scale_factor() const;
  PixelSize<uint32_t> inner_size() const;
  PixelPosition<int32_t> outer_position() const;
  std::optional<MonitorHandle> current_monitor() const;

  void set_title(const std::string& title);
  void set_visible(bool visible);
  void set_maximized(bool maximized);
  void set_minimized(bool minimized);
  void set_resizable(bool resizable);
  void set_closable(bool closable);
  void set_decorations(bool decorations);
  void set_always_on_top(bool on_top);
  void set_skip_taskbar(bool skip);
  void set_inner_size(const Size& size);
  void set_outer_position(PixelPosition<int32_t> position);
  void set_outer_position(const Position& position) { set_outer_position(to_physical(position, scale_factor())); }
  void set_min_inner_size(std::optional<Size> size);
  void set_max_inner_size(std::optional<Size> size);
  // Equal modes do nothing; a change is asked of the window system.
  void set_fullscreen(std::optional<FullscreenBorderless> mode);
  std::optional<FullscreenBorderless> fullscreen() const { return fullscreen_; }
  // The theme in force. A window without a preference of its own follows the desktop and sends
  // ThemeChanged when the desktop's theme changes.
  Theme theme() const { return theme_; }
  // Moves the window as the pointer moves, while the button of the press that started it is
  // held (the press's timestamp and root position, from the page's mousedown); false when the
  // window is not shown.
  bool drag_window(int button, PixelPosition<int32_t> root_position, uint32_t timestamp);
  // Keeping the window's pixels out of screen captures: X11 has no such window property, so
  // asking for it reports NotSupported rather than pretending; a capture back end that must
  // leave such a window out does so itself. Asking for no protection always succeeds.
  std::expected<void, OperationError> set_content_protected(bool protect);
  // Gives the window the keyboard focus (and raises it).
  void focus();
  // RedrawRequested follows at the end of the current iteration.
  void request_redraw();
  void set_icon_rgba(std::vector<uint8_t> rgba, uint32_t width, uint32_t height, IconError* error);
  // The cursor shown over the window; a shape the cursor theme lacks shows the default cursor.
  void set_cursor_icon(CursorIcon icon);
  CursorIcon cursor_icon() const { return cursor_icon_; }
  // The window's flags; the setters above change them and apply the difference.
  WindowFlags flags() const { return flags_; }
  bool is_decorated() const { return has(flags_, WindowFlags::DECORATIONS); }

  struct Signals;

 private:
  NativeWindow(const EventLoopTarget& target);
  void send(WindowEvent e);
  void apply_constraints();
  // Changes the flags and applies the difference to the GtkWindow.
  void set_window_flags(WindowFlags bit, bool on);
  void apply_flags(WindowFlags new_flags);
  Theme desktop_theme() const;
  void desktop_theme_changed();

  const EventLoopTarget* target_;
  LoopThreadExecutor executor_;
  GtkWidget* window_ = nullptr;
  GtkBox* menu_slot_ = nullptr;
  GtkWidget* content_ = nullptr;
  GtkIMContext* im_ = nullptr;
  WindowId id_;
  std::optional<FullscreenBorderless> fullscreen_;
  SizeConstraints constraints_;
  // The last reported values, to report changes only.
  std::optional<PixelSize<uint32_t>> last_size_;
  std::optional<PixelPosition<int32_t>> last_position_;
  ModifiersState modifiers_;
  bool fullscreen_state_ = false;
  WindowFlags flags_ = WindowFlags::NONE;
  CursorIcon cursor_icon_ = CursorIcon::Default;
  std::optional<Theme> preferred_theme_;
  Theme theme_ = Theme::Light;
  unsigned long theme_handlers_[2] = {};
  // The scale factor last reported, to report changes only.
  double last_scale_ = 1;
  // Set while the flags are being applied: the state changes that causes do not rewrite MAXIMIZED.
  bool retain_maximized_ = false;
  // Key assembly.
  std::vector<uint32_t> pressed_keycodes_;
  bool filtering_ = false;
  std::optional<std::string> commit_during_filter_;
  // Drop target.
  bool drag_active_ = false;        // a drag is over the window
  bool drag_dropped_ = false;       // the current cycle ended in a drop
  bool drag_drop_waiting_ = false;  // dropped before its file list arrived
  std::optional<bool> drag_valid_;  // the drag carries files; none while not known
  unsigned drag_leave_source_ = 0;
  std::vector<std::filesystem::path> drag_paths_;
  unsigned long handlers_[24] = {};
};

// The number of characters as a user sees them (grapheme clusters) in UTF-8 text; 0 for text
// that is not UTF-8.
std::size_t grapheme_clusters(std::string_view text);

// Paths of a "text/uri-list" drop: one per "file://" line, comments and other schemes skipped.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view list);

// What the window reads from a touch or a stylus event of the windowing system.
struct TouchSample {
  enum class Kind : uint8_t { TouchBegin, TouchUpdate, TouchEnd, TouchCancel, PenPress, PenMotion, PenRelease };
  Kind kind = Kind::TouchBegin;
  double x = 0;  // in the window, in logical pixels
  double y = 0;
  double scale = 1;                // the window's scale factor
  std::optional<double> pressure;  // the pressure axis, when the device reports one
  uint64_t id = 0;                 // the touch sequence, or the stylus device
};

// The Touch event of a sample: device id 0; a touch's begin and a stylus press are Started, an
// update and a stylus motion Moved, an end (or a cancel) and a stylus release Ended; the location
// in physical pixels of the window; force Normalized for a pressure in (0, 1], none otherwise.
Touch touch_from_sample(const TouchSample& sample);

}  // namespace ostrel::native_window
