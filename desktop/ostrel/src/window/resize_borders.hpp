#pragma once
// Resize bands for undecorated windows: the page covers the whole client area, so a press within
// a thin band along the window's edges is taken on its way down to the page and starts the
// window system's resize drag from the edge or corner under the pointer. There are no bands while the
// window is maximised or fullscreen, and none for a window that is not resizable.
#include <cstdint>
#include <memory>

typedef struct _GtkWindow GtkWindow;

namespace ostrel::window {

// Band thickness in logical pixels.
inline constexpr double kResizeBand = 8;

enum class ResizeEdge : uint8_t { None, Left, Right, Top, TopLeft, TopRight, Bottom, BottomLeft, BottomRight, Ambiguous };

// The edge of a point (window coordinates) in a window of `width` x `height` with bands of
// `band`: left, right, top and bottom as bits; opposite edges at once are ambiguous.
ResizeEdge resize_edge_of(double x, double y, double width, double height, double band);

class ResizeBorders {
 public:
  // Nothing (null) when the window has its bands already.
  static std::unique_ptr<ResizeBorders> install(GtkWindow* window);
  ~ResizeBorders();
  ResizeBorders(const ResizeBorders&) = delete;
  ResizeBorders& operator=(const ResizeBorders&) = delete;
  // Starts the drag a button press at (x_root, y_root) asks for; false when it asks for none.
  bool press(int button, double x_root, double y_root, uint32_t time);
  // Whether the bands are in force (not while maximised).
  bool shown() const;

 private:
  ResizeBorders(GtkWindow* window) : window_(window) {}
  GtkWindow* window_;
  void* gesture_ = nullptr;  // the GtkGesture watching the window's presses
  bool maximized_ = false;
  unsigned long state_handler_ = 0;
  friend struct ResizeBorderSignals;
};

}  // namespace ostrel::window
