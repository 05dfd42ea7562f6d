#pragma once
// An application window's content on GTK 3 and WebKitGTK 4.1: the page in a WebKitWebView with a
// transparent background, laid in a GtkOverlay over a drawing area that paints the window's
// native video views. The page gets the bridge script at the start of every load, posts its
// messages through the "ipc" script message handler, and loads everything through the custom
// scheme, which the resource manager answers.
//
// Everything here runs on the GTK thread.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "ostrel/window/bridge.hpp"
#include "ostrel/window/bridge_script.hpp"
#include "ostrel/window/framebuffer.hpp"
#include "ostrel/window/resource.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkContainer GtkContainer;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _GInputStream GInputStream;

namespace ostrel::window {

inline constexpr std::string_view kWebViewLogTarget = "ostrel_window::window";

// The stream through which the WebView reads a file body: the span's bytes as the file holds
// them now. A file that ends before the span does (cut short while it is read) fails the read
// with an error, so the page's request fails instead of taking a short body as whole.
GInputStream* file_span_stream_new(FileSpan span);
inline constexpr std::string_view kUserAgent =
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Ostrel";

// The one WebKit context of the process, with the custom scheme registered on it. The pages'
// own storage (local storage, caches) goes under `data_dir` ("data" and "cache" in it), or
// nowhere (kept in memory for the process's life) without one.
class WebViewHost {
 public:
  static std::expected<std::unique_ptr<WebViewHost>, std::string> create(
      ResourceManager resources, std::optional<std::filesystem::path> data_dir = std::nullopt);
  ~WebViewHost();
  WebViewHost(const WebViewHost&) = delete;
  WebViewHost& operator=(const WebViewHost&) = delete;
  WebKitWebContext* context() const { return context_; }
  const ResourceManager& resources() const { return resources_; }

 private:
  WebViewHost(WebKitWebContext* context, ResourceManager resources) : context_(context), resources_(std::move(resources)) {}
  WebKitWebContext* context_;
  ResourceManager resources_;
};

struct AppWindowContent {
  // What the page starts with: a URL (the app page, or the development server) or an HTML text.
  std::optional<std::string> url;
  std::optional<std::string> html;
  // The bundle folder app-mode requests are answered from (absent for the development UI).
  std::shared_ptr<const std::filesystem::path> bundle_path;
  BridgeScriptValues script;
  bool dark = true;
};

class AppWindow {
 public:
  // Builds the content into `parent` (a GtkWindow or its content box).
  static std::expected<std::unique_ptr<AppWindow>, std::string> create(WebViewHost& host, GtkContainer* parent,
                                                                       AppWindowContent content, BridgeContext bridge);
  ~AppWindow();
  AppWindow(const AppWindow&) = delete;
  AppWindow& operator=(const AppWindow&) = delete;

  // Delivers one back-end message to the page's listeners (window.ostrel.ipc.forward).
  void forward(const std::string& json_text);
  // Runs a script in the page; `done` gets the result's JSON text (or the error).
  void run_script(const std::string& script, std::function<void(std::expected<std::string, std::string>)> done);
  // Runs a script without waiting for its result.
  void run_script(const std::string& script);

  // The native video views of this window and the frames they show.
  FramebufferSurface& surface() { return surface_; }
  void set_dark(bool dark);
  void redraw();

  WebKitWebView* web_view() const { return view_; }
  GtkWidget* widget() const { return overlay_; }
  const BridgeContext& bridge() const { return bridge_; }
  void set_textures(FramebufferTextures* textures) { textures_ = textures; }

 private:
  AppWindow(BridgeContext bridge, uint64_t surface_id) : bridge_(std::move(bridge)), surface_(surface_id) {}
  friend struct AppWindowSignals;

  BridgeContext bridge_;
  FramebufferSurface surface_;
  FramebufferTextures* textures_ = nullptr;
  FramebufferComposer composer_{4};
  std::shared_ptr<const std::filesystem::path> bundle_path_;
  bool dark_ = true;
  // Marks the messages of the page's top frame.
  std::string frame_token_;
  GtkWidget* overlay_ = nullptr;
  GtkWidget* drawing_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

}  // namespace ostrel::window
