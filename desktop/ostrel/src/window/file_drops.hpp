#pragma once
// Files dragged from other programs onto a page. The page's web view keeps its own drag handling
// for drags that start inside the application and for drags that carry no file list; a drag from
// another program offering "text/uri-list" is taken before the view sees it and reported as
// enter (with the local paths), over, drop (with the paths) and leave, with positions in the
// view's coordinates in physical pixels. A list without local files is refused and reports
// nothing; a taken drop never reaches the view, so the page is never navigated to a file.
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "window/window_manager.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GdkDragContext GdkDragContext;

namespace ostrel::window {

class FileDrops {
 public:
  using Sink = std::function<void(DragDropEvent)>;
  static std::unique_ptr<FileDrops> install(GtkWidget* view, Sink sink);
  ~FileDrops();
  FileDrops(const FileDrops&) = delete;
  FileDrops& operator=(const FileDrops&) = delete;

 private:
  FileDrops(GtkWidget* view, Sink sink) : view_(view), sink_(std::move(sink)) {}
  void begin(GdkDragContext* context, unsigned time);
  void end();

  GtkWidget* view_;
  Sink sink_;
  GdkDragContext* context_ = nullptr;  // the drag taken from the view, held while it lasts
  bool over_ = false;                  // the pointer is over the view
  bool drop_waiting_ = false;          // dropped before the file list arrived
  std::optional<bool> valid_;          // the drag carries local files; none while not known
  std::vector<std::filesystem::path> paths_;
  double x_ = 0, y_ = 0;
  unsigned leave_source_ = 0;
  unsigned long handlers_[4] = {};
  friend struct FileDropSignals;
};

}  // namespace ostrel::window
