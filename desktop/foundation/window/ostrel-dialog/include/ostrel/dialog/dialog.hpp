#pragma once
// Dialog descriptions and their result: `FileDialog` and `MessageDialog` are plain values built
// step by step; a shown dialog answers through a `DialogFuture`, which always completes: the
// promise side completes it with "nothing chosen" (or Cancel) when it is dropped unanswered, so
// a failed or lost dialog can never leave a caller waiting.
//
//   auto [promise, future] = make_dialog_future<std::optional<std::filesystem::path>>(std::nullopt);
//   future.on_complete([](const auto& path) { ... });   // runs once, on the completing thread
//   promise.complete(path);
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <utility>
#include <vector>

namespace ostrel::dialog {

template <class T>
struct DialogState {
  std::mutex mutex;
  std::condition_variable done;
  std::optional<T> value;
  std::vector<std::function<void(const T&)>> callbacks;
  // The first completion wins; callbacks run outside the lock.
  void complete(T v) {
    std::vector<std::function<void(const T&)>> run;
    {
      std::lock_guard lock(mutex);
      if (value) return;
      value = std::move(v);
      run.swap(callbacks);
    }
    done.notify_all();
    for (auto& cb : run) cb(*value);
  }
};

template <class T>
class DialogFuture {
 public:
  explicit DialogFuture(std::shared_ptr<DialogState<T>> s) : state_(std::move(s)) {}
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value();
  }
  // Runs `cb` with the result once it is there (at once when it already is).
  void on_complete(std::function<void(const T&)> cb) const {
    std::unique_lock lock(state_->mutex);
    if (state_->value) {
      lock.unlock();
      cb(*state_->value);
      return;
    }
    state_->callbacks.push_back(std::move(cb));
  }
  // Waits up to `limit` (a failure guard for tests and shutdown; callers use on_complete).
  std::optional<T> wait_for(std::chrono::milliseconds limit) const {
    std::unique_lock lock(state_->mutex);
    state_->done.wait_for(lock, limit, [&] { return state_->value.has_value(); });
    return state_->value;
  }

 private:
  std::shared_ptr<DialogState<T>> state_;
};

template <class T>
class DialogPromise {
 public:
  DialogPromise(std::shared_ptr<DialogState<T>> s, T fallback) : state_(std::move(s)), fallback_(std::move(fallback)) {}
  DialogPromise(DialogPromise&&) noexcept = default;
  DialogPromise& operator=(DialogPromise&&) noexcept = default;
  ~DialogPromise() {
    if (state_) state_->complete(std::move(fallback_));
  }
  void complete(T v) {
    if (state_) state_->complete(std::move(v));
  }

 private:
  std::shared_ptr<DialogState<T>> state_;
  T fallback_;
};

template <class T>
std::pair<DialogPromise<T>, DialogFuture<T>> make_dialog_future(T fallback) {
  auto s = std::make_shared<DialogState<T>>();
  return {DialogPromise<T>(s, std::move(fallback)), DialogFuture<T>(s)};
}

// File dialogs.
struct FileFilter {
  std::string name;
  std::vector<std::string> extensions;
  bool operator==(const FileFilter&) const = default;
};
struct FileDialog {
  std::vector<FileFilter> filters;
  std::optional<std::filesystem::path> starting_directory;
  std::optional<std::string> file_name;
  std::optional<std::string> title;
  std::optional<intptr_t> parent;  // the X11 window of the owner

  FileDialog add_filter(std::string name, std::vector<std::string> extensions) &&;
  // An empty path clears the starting folder.
  FileDialog set_directory(const std::filesystem::path& path) &&;
  FileDialog set_file_name(std::string name) &&;
  FileDialog set_title(std::string title) &&;
  FileDialog set_parent(intptr_t window) &&;
};
// "*.mp4;*.mov" (no trailing separator); "" for a filter without extensions.
std::string filter_pattern(const FileFilter& filter);
// The first extension of the first filter, or none.
std::optional<std::string> default_extension(const std::vector<FileFilter>& filters);
// Removes a leading "\\?\" verbatim prefix (paths handed over from Windows-style callers).
std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& path);

// What a native file chooser is asked to show for one pick operation: the folder picker never
// shows file types nor a file name, only the open-several dialog selects more than one, and the
// save dialog fills in the default extension.
enum class FileDialogKind : uint8_t { PickFile, PickFiles, PickFolder, SaveFile };
struct FileChooserFilter {
  std::string name;
  std::vector<std::string> patterns;  // one case-insensitive glob per extension
  bool operator==(const FileChooserFilter&) const = default;
};
struct FileChooserSetup {
  FileDialogKind kind = FileDialogKind::PickFile;
  std::vector<FileChooserFilter> filters;
  std::optional<std::filesystem::path> folder;  // verbatim prefix removed
  std::optional<std::string> file_name;         // with the default extension when it had none
  std::optional<std::string> title;
  std::optional<std::string> default_extension;  // save dialog only
  bool select_multiple = false;
  bool confirm_overwrite = false;
  bool operator==(const FileChooserSetup&) const = default;
};
FileChooserSetup file_chooser_setup(FileDialogKind kind, const FileDialog& dialog);
// "mp4" -> "*.[mM][pP]4": extensions match whatever their case; glob characters are literal.
std::string extension_glob(std::string_view extension);
// A saved name without extension gets the default one ("clip" -> "clip.mp4").
std::filesystem::path with_default_extension(std::filesystem::path chosen,
                                             const std::optional<std::string>& extension);

// Message dialogs.
enum class MessageBoxLevel : uint8_t { Info, Warning, Error };
enum class MessageBoxButtons : uint8_t { Ok, OkCancel, YesNo, YesNoCancel };
enum class MessageBoxModality : uint8_t { Application = 0, System = 1 };
enum class MessageBoxAnswer : uint8_t { Yes, No, Ok, Cancel };

struct MessageDialog {
  std::string title;
  std::string description;
  MessageBoxLevel level = MessageBoxLevel::Info;
  MessageBoxButtons buttons = MessageBoxButtons::Ok;
  MessageBoxModality modality = MessageBoxModality::Application;
  std::optional<intptr_t> parent;

  MessageDialog set_title(std::string t) && { title = std::move(t); return std::move(*this); }
  MessageDialog set_description(std::string d) && { description = std::move(d); return std::move(*this); }
  MessageDialog set_level(MessageBoxLevel l) && { level = l; return std::move(*this); }
  MessageDialog set_buttons(MessageBoxButtons b) && { buttons = b; return std::move(*this); }
  MessageDialog set_modality(MessageBoxModality m) && { modality = m; return std::move(*this); }
  MessageDialog set_parent(intptr_t w) && { parent = w; return std::move(*this); }
};
// The message-box flag word: level | buttons | modality × 0x1000.
uint32_t message_box_flags(const MessageDialog& d);
// Box results (1 Ok, 6 Yes, 7 No) to answers; everything else, failures included, is Cancel.
MessageBoxAnswer message_box_answer(int result);

}  // namespace ostrel::dialog
