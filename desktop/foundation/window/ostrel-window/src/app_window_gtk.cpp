// The application window's page on WebKitGTK: the custom scheme, the bridge handler, navigation
// limited to the application's origin, scripts, and the native video views painted under the
// page.
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>

#include "ostrel/log/log.hpp"
#include "ostrel/window/app_window.hpp"

// ---- a GInputStream over a span of an open file ---------------------------------------------------

struct OstrelSpanStream {
  GInputStream parent;
  // The stream owns this span through a raw pointer, because GObject allocates the instance itself
  // and runs no C++ constructors or destructors. It is filled in by file_span_stream_new and
  // deleted in finalize.
  ostrel::window::FileSpan* span;
  // Bytes of the span already delivered, so the next read starts at span->offset + done.
  uint64_t done;
};
struct OstrelSpanStreamClass {
  GInputStreamClass parent_class;
};

// The macro ties the type to functions named ostrel_span_stream_init and
// ostrel_span_stream_class_init, and defines the parent class pointer that finalize chains to.
G_DEFINE_TYPE(OstrelSpanStream, ostrel_span_stream, G_TYPE_INPUT_STREAM)

static gssize ostrel_span_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
  auto* self = reinterpret_cast<OstrelSpanStream*>(stream);
  // The subtraction cannot wrap, since each read is capped to what is left. With length 1000 and
  // done 600, left is 400, and a caller offering a 4096-byte buffer gets at most 400 bytes, never
  // data from beyond the span.
  const uint64_t left = self->span->length - self->done;
  if (left == 0) return 0;
  const size_t want = static_cast<size_t>(std::min<uint64_t>(left, count));
  for (;;) {
    // pread takes the position as an argument and leaves the descriptor's own file position alone,
    // so several streams can read one open file without disturbing each other. A span at offset
    // 5000 with 600 bytes done reads from 5600.
    const ssize_t n = ::pread(self->span->file->fd(), buffer, want, static_cast<off_t>(self->span->offset + self->done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      g_set_error(error, G_IO_ERROR, g_io_error_from_errno(errno), "%s", std::strerror(errno));
      return -1;
    }
    if (n == 0) {
      // The file is shorter now than the answer said: the body would be cut short.
      g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "the file ended after %llu of %llu bytes",
                  static_cast<unsigned long long>(self->done), static_cast<unsigned long long>(self->span->length));
      return -1;
    }
    // A short read is a normal result: done moves on by what actually arrived and the caller asks
    // again for the rest.
    self->done += static_cast<uint64_t>(n);
    return n;
  }
}

static void ostrel_span_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<OstrelSpanStream*>(object);
  // Deleting null is harmless, which covers an instance that never received a span. The parent's
  // finalize must come last, as it releases the instance's base part.
  delete self->span;
  self->span = nullptr;
  G_OBJECT_CLASS(ostrel_span_stream_parent_class)->finalize(object);
}

static void ostrel_span_stream_class_init(OstrelSpanStreamClass* klass) {
  G_INPUT_STREAM_CLASS(klass)->read_fn = ostrel_span_stream_read;
  G_OBJECT_CLASS(klass)->finalize = ostrel_span_stream_finalize;
}

static void ostrel_span_stream_init(OstrelSpanStream* self) {
  // Runs inside g_object_new, before file_span_stream_new can attach the span, so no read may
  // happen between the two.
  self->span = nullptr;
  self->done = 0;
}

namespace ostrel::window {

namespace {

// Names the data slot on the web view where AppWindow::create leaves the window's bundle path and
// app_on_scheme_request looks it up again.
constexpr const char* kBundleKey = "ostrel-bundle-path";

// Turns either kind of body into a stream and sets its exact byte length. A file span is moved out
// of the response and read piece by piece on demand, so a response can be used for this only once.
// The caller owns the returned reference.
GInputStream* app_body_stream(HttpResponse& response, gint64& length) {
  if (auto* span = std::get_if<FileSpan>(&response.body)) {
    length = static_cast<gint64>(span->length);
    return file_span_stream_new(std::move(*span));
  }
  auto& text = std::get<std::string>(response.body);
  length = static_cast<gint64>(text.size());
  // g_bytes_new copies the text, so the stream does not depend on the response staying alive. The
  // stream holds its own reference to the bytes, hence the unref below.
  GBytes* bytes = g_bytes_new(text.data(), text.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  return stream;
}

// Finishes a scheme request with a response, on the GTK thread.
void app_finish(WebKitURISchemeRequest* request, HttpResponse response) {
  gint64 length = 0;
  GInputStream* stream = app_body_stream(response, length);
  WebKitURISchemeResponse* answer = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(answer, response.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  for (const auto& header : response.headers) {
    // WebKit keeps the content type as a property of the response, apart from the header list, so
    // this header is passed both ways. The comparison ignores case, as HTTP header names do.
    if (g_ascii_strcasecmp(header.name.c_str(), "Content-Type") == 0) {
      webkit_uri_scheme_response_set_content_type(answer, header.value.c_str());
    }
    soup_message_headers_append(headers, header.name.c_str(), header.value.c_str());
  }
  // The response takes ownership of the headers here, so they must not be freed afterwards, unlike
  // the answer and the stream, whose local references are dropped below.
  webkit_uri_scheme_response_set_http_headers(answer, headers);
  webkit_uri_scheme_request_finish_with_response(request, answer);
  g_object_unref(answer);
  g_object_unref(stream);
}

// One request's way back: called once with the response (from any thread), or, when the
// resource manager drops the request unanswered, answered 503 so the page never hangs.
struct AppSchemeReply {
  explicit AppSchemeReply(WebKitURISchemeRequest* r) : request(WEBKIT_URI_SCHEME_REQUEST(g_object_ref(r))) {}
  // Copies of the callback share one reply object, so this runs when the last copy is gone. If
  // none of them answered, the 503 is sent from here, while the request reference is still held.
  ~AppSchemeReply() {
    if (!answered) {
      HttpResponse refused{503, {}, std::string("resource manager is not running")};
      const char* uri = webkit_uri_scheme_request_get_uri(request);
      with_route_headers(refused, uri ? uri : "", ProtocolOptions{});
      send(std::move(refused));
    }
    g_object_unref(request);
  }
  void send(HttpResponse response) {
    // Set before anything else so that the destructor does not answer the same request a second
    // time.
    answered = true;
    struct Pending {
      WebKitURISchemeRequest* request;
      HttpResponse response;
    };
    // The pending answer takes its own reference to the request, because this reply may be
    // destroyed before the main loop gets to it.
    auto* pending = new Pending{WEBKIT_URI_SCHEME_REQUEST(g_object_ref(request)), std::move(response)};
    // The null context means the default one, which GTK runs on. A call from the thread that owns
    // it runs the function at once, and other calls are queued to it. Either way the second
    // function frees the pending answer afterwards.
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
          auto* p = static_cast<Pending*>(data);
          app_finish(p->request, std::move(p->response));
          return G_SOURCE_REMOVE;
        },
        pending,
        [](gpointer data) {
          auto* p = static_cast<Pending*>(data);
          g_object_unref(p->request);
          delete p;
        });
  }
  WebKitURISchemeRequest* request;
  bool answered = false;
};

// Copies the method, URI, headers and bundle path out of the WebKit request and hands them to the
// resource manager, which may answer later and on another thread. The data pointer is the host
// registered in WebViewHost::create.
void app_on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* host = static_cast<WebViewHost*>(data);
  HttpRequest http;
  // Without a method from WebKit, the default of HttpRequest stands.
  if (const char* method = webkit_uri_scheme_request_get_http_method(request)) http.method = method;
  http.uri = webkit_uri_scheme_request_get_uri(request);
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    soup_message_headers_foreach(
        headers,
        [](const char* name, const char* value, gpointer out) {
          static_cast<std::vector<HttpHeader>*>(out)->push_back({name, value});
        },
        &http.headers);
  }
  std::shared_ptr<const std::filesystem::path> bundle;
  if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
    // Copying the shared pointer keeps the path alive for this request even if the view, and the
    // slot with it, goes away first. With no view or no slot, bundle stays null.
    if (auto* stored = static_cast<std::shared_ptr<const std::filesystem::path>*>(
            g_object_get_data(G_OBJECT(view), kBundleKey))) {
      bundle = *stored;
    }
  }
  // The local copy ends with this function, and from then on the callback alone keeps the reply
  // alive. Dropping the callback unused therefore triggers the 503.
  auto reply = std::make_shared<AppSchemeReply>(request);
  host->resources().submit(ProtocolRequest{std::move(http), [reply](HttpResponse response) mutable {
                                             reply->send(std::move(response));
                                           },
                                           std::move(bundle)});
}

// Builds 32 hex digits of 4 random bits each, 128 bits in all; a device value ending in 0x2b, for
// instance, gives 'b'. Being plain hex, the token can stand between quotes in the shim script
// without escaping.
std::string random_frame_token() {
  std::random_device device;
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) token.push_back(kHex[device() & 0xf]);
  return token;
}

std::string app_origin_of(WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  return uri ? url_origin(uri) : std::string();
}

}  // namespace

// Takes over the span and returns a new reference that the caller must release. The span is freed
// with the last reference to the stream.
GInputStream* file_span_stream_new(FileSpan span) {
  auto* stream = static_cast<OstrelSpanStream*>(g_object_new(ostrel_span_stream_get_type(), nullptr));
  stream->span = new FileSpan(std::move(span));
  return G_INPUT_STREAM(stream);
}

// GObject signals call plain functions, so the window arrives as the data pointer given when
// AppWindow::create connects them. Handlers that ignore that pointer are still connected with it,
// since ~AppWindow finds the connections to cut by that value.
struct AppWindowSignals {
  static void on_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    if (!jsc_value_is_string(value)) {
      log::error(kIpcLogTarget, "Failed to parse IPC request: the message is not a string");
      return;
    }
    gchar* text = jsc_value_to_string(value);
    // A view into text, so g_free must stay after the last use of body, including the parse call.
    const std::string_view body(text);
    // Only the page's own top frame holds the token; a frame inside the page (of another
    // origin, or sandboxed) that reaches the handler has none.
    if (!body.starts_with(self->frame_token_)) {
      log::warn(kIpcLogTarget, "Ignored a bridge message from a frame other than the page of {}",
                app_origin_of(self->view_));
    } else {
      // The origin is read from the view at the time of the message rather than from anything the
      // message says. The token prefix is cut off, so the parser sees only the text the page
      // passed to postMessage.
      parse_ipc_message(self->bridge_, app_origin_of(self->view_), body.substr(self->frame_token_.size()));
    }
    g_free(text);
  }

  // One debug line per finished load: start-up measurements wait for it.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    const char* uri = webkit_web_view_get_uri(view);
    log::debug(kWebViewLogTarget, "Page loaded: {}", uri ? uri : "");
  }

  // Pages may navigate only within the application's origin; anything else is refused, so no
  // other page ever runs with the bridge.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    // Other decisions, such as those about responses, return FALSE and get WebKit's default
    // handling.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;
    }
    auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    const char* uri = webkit_uri_request_get_uri(request);
    const std::string origin = uri ? url_origin(uri) : std::string();
    // A request for a new window falls to the refusal even when it points to the application's own
    // origin, so content stays in this one view.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && origin == self->bridge_.allowed_origin) {
      webkit_policy_decision_use(decision);
    } else {
      log::warn(kWebViewLogTarget, "Refused navigation to {}", uri ? uri : "");
      webkit_policy_decision_ignore(decision);
    }
    // TRUE tells WebKit that the decision has been made here, in both branches.
    return TRUE;
  }

  static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no browser context menu
  }

  // Composes the native views into a picture the size of the overlay and paints it beneath what
  // the children have already drawn. It relies on being connected to run after the overlay's own
  // drawing.
  static gboolean on_draw(GtkWidget* widget, cairo_t* cr, gpointer data) {
    auto* self = static_cast<AppWindow*>(data);
    // GTK sizes are in logical units while the picture is in device pixels: an 800 by 600 widget
    // at scale 2 needs 1600 by 1200.
    const int scale = gtk_widget_get_scale_factor(widget);
    const int width = gtk_widget_get_allocated_width(widget) * scale;
    const int height = gtk_widget_get_allocated_height(widget) * scale;
    if (width <= 0 || height <= 0) return FALSE;
    cairo_surface_t* picture = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    // Cairo requires a flush before its pixels are written directly and mark_dirty afterwards, or
    // it may paint from stale data.
    cairo_surface_flush(picture);
    // Stands in as an empty set while the window has no textures, so composing needs no separate
    // case.
    static FramebufferTextures kNoTextures;
    self->composer_.compose(self->surface_, self->textures_ ? *self->textures_ : kNoTextures, self->dark_,
                            static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                            cairo_image_surface_get_data(picture),
                            static_cast<size_t>(cairo_image_surface_get_stride(picture)));
    cairo_surface_mark_dirty(picture);
    // Maps the picture back to logical units, so that 1600 by 1200 pixels at scale 2 cover 800 by
    // 600 and each one lands on one device pixel.
    cairo_surface_set_device_scale(picture, scale, scale);
    // The page is already painted: the views go under it, where it is transparent. (WebKit
    // replaces the pixels of its area rather than blending over what lies beneath, so the views
    // cannot simply be painted first.)
    cairo_set_operator(cr, CAIRO_OPERATOR_DEST_OVER);
    cairo_set_source_surface(cr, picture, 0, 0);
    cairo_paint(cr);
    cairo_surface_destroy(picture);
    return FALSE;
  }
};

// Builds the web context the windows share and routes the application's scheme to the resource
// manager. With a data directory, site data and cache persist in its subfolders; without one, the
// context is ephemeral and keeps nothing on disk.
std::expected<std::unique_ptr<WebViewHost>, std::string> WebViewHost::create(
    ResourceManager resources, std::optional<std::filesystem::path> data_dir) {
  WebKitWebContext* context = nullptr;
  if (data_dir) {
    const std::string data = (*data_dir / "data").string(), cache = (*data_dir / "cache").string();
    WebKitWebsiteDataManager* storage = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    context = webkit_web_context_new_with_website_data_manager(storage);
    g_object_unref(storage);
  } else {
    context = webkit_web_context_new_ephemeral();
  }
  if (!context) return std::unexpected(std::string("Failed to create the web context"));
  // The host takes over the context here, so from this point its destructor releases it. It lives
  // on the heap, so the raw pointer registered below stays valid when the unique_ptr is moved to
  // the caller.
  std::unique_ptr<WebViewHost> host(new WebViewHost(context, std::move(resources)));
  webkit_web_context_register_uri_scheme(context, std::string(kProtocolScheme).c_str(), app_on_scheme_request,
                                         host.get(), nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure, the scheme's pages can use features that browsers reserve for secure contexts;
  // marked CORS-enabled, the scheme can be the target of cross-origin requests.
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kProtocolScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kProtocolScheme).c_str());
  return host;
}

// Drops only the host's own reference, and each view holds another. As the scheme callback keeps a
// raw pointer to this host, windows must be destroyed before it.
WebViewHost::~WebViewHost() { g_object_unref(context_); }

// Prepares the scripts and message handler, then the view, then the widgets, and starts loading
// only at the end. Any failure is returned before a widget has been added to the parent.
std::expected<std::unique_ptr<AppWindow>, std::string> AppWindow::create(WebViewHost& host, GtkContainer* parent,
                                                                         AppWindowContent content, BridgeContext bridge) {
  // Each window gets a surface number of its own, counting from 1. The counter is unguarded, so
  // windows must be created on one thread.
  static uint64_t next_surface = 1;
  std::unique_ptr<AppWindow> self(new AppWindow(std::move(bridge), next_surface++));
  self->bundle_path_ = content.bundle_path;
  self->dark_ = content.dark;

  WebKitUserContentManager* manager = webkit_user_content_manager_new();
  // The top frame's way to the handler, which marks its messages with a token of this window;
  // the bridge script below finds it in place and keeps it.
  self->frame_token_ = random_frame_token();
  const std::string shim = "(function () { const token = \"" + self->frame_token_ +
                           "\"; window.ipc = { postMessage(text) { const h = window.webkit && "
                           "window.webkit.messageHandlers ? window.webkit.messageHandlers.ipc : undefined; "
                           "if (h !== undefined && h !== null) h.postMessage(token + text); } }; })();";
  // Scripts injected at the same point run in the order they were added, so the shim must be added
  // before the bridge script. Both run at document start, ahead of the page's own scripts.
  WebKitUserScript* shim_script = webkit_user_script_new(shim.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, shim_script);
  webkit_user_script_unref(shim_script);
  const std::string script = bridge_script(content.script);
  WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, user_script);
  webkit_user_script_unref(user_script);
  // Connected before the handler is registered, so no message can arrive unheard. The signal's
  // detail after the colons must match the registered name.
  g_signal_connect(manager, "script-message-received::ipc", G_CALLBACK(AppWindowSignals::on_message), self.get());
  if (!webkit_user_content_manager_register_script_message_handler(manager, "ipc")) {
    // Releases the only reference, and the signal connection goes with it, before self is
    // destroyed on return.
    g_object_unref(manager);
    return std::unexpected(std::string("Failed to register the page's message handler"));
  }
  // The context and the content manager can be set only at construction, which is why the view is
  // made through g_object_new and after the scripts are in place.
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", host.context(),
                                            "user-content-manager", manager, nullptr));
  g_object_unref(manager);
  self->view_ = view;
  // The view owns a heap copy of the shared pointer and deletes it when it is itself finalized or
  // the slot is overwritten.
  g_object_set_data_full(G_OBJECT(view), kBundleKey, new std::shared_ptr<const std::filesystem::path>(content.bundle_path),
                         [](gpointer p) { delete static_cast<std::shared_ptr<const std::filesystem::path>*>(p); });

  WebKitSettings* settings = webkit_web_view_get_settings(view);
  webkit_settings_set_user_agent(settings, std::string(kUserAgent).c_str());
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // A fully transparent background leaves the page see-through wherever it paints nothing, which
  // is where on_draw's picture shows.
  const GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(view, &clear);
  g_signal_connect(view, "decide-policy", G_CALLBACK(AppWindowSignals::on_decide_policy), self.get());
  g_signal_connect(view, "context-menu", G_CALLBACK(AppWindowSignals::on_context_menu), self.get());
  g_signal_connect(view, "load-changed", G_CALLBACK(AppWindowSignals::on_load_changed), self.get());

  self->overlay_ = gtk_overlay_new();
  self->drawing_ = gtk_drawing_area_new();
  // The overlay's default handler paints the children, and connecting after it makes on_draw run
  // once the page is already there. A plain connect would run it too early for painting
  // underneath.
  g_signal_connect_after(self->overlay_, "draw", G_CALLBACK(AppWindowSignals::on_draw), self.get());
  gtk_container_add(GTK_CONTAINER(self->overlay_), self->drawing_);
  gtk_overlay_add_overlay(GTK_OVERLAY(self->overlay_), GTK_WIDGET(view));
  gtk_widget_set_hexpand(self->overlay_, TRUE);
  gtk_widget_set_vexpand(self->overlay_, TRUE);
  gtk_container_add(parent, self->overlay_);
  gtk_widget_show_all(self->overlay_);

  // Loading comes last because the first request already needs the bundle slot, the navigation
  // check and the injected scripts.
  if (content.url) {
    webkit_web_view_load_uri(view, content.url->c_str());
  } else {
    // An HTML start page belongs to the application's origin.
    const std::string base = self->bridge_.allowed_origin + "/";
    // With neither a URL nor HTML given, an empty page is loaded.
    webkit_web_view_load_html(view, content.html.value_or("").c_str(), base.c_str());
  }
  return self;
}

// Signals are cut first, so that nothing emitted while the widgets are torn down reaches a
// half-destroyed window. Destroying the overlay then removes it from its parent and takes the
// drawing area and the view with it.
AppWindow::~AppWindow() {
  if (view_) g_signal_handlers_disconnect_by_data(view_, this);
  if (view_) {
    WebKitUserContentManager* manager = webkit_web_view_get_user_content_manager(view_);
    g_signal_handlers_disconnect_by_data(manager, this);
  }
  if (overlay_) g_signal_handlers_disconnect_by_data(overlay_, this);
  if (overlay_) gtk_widget_destroy(overlay_);
}

// The text is pasted into the script as a JavaScript expression, so it must be complete, valid
// JSON: {"a":1} reaches the page as an object, not as a string.
void AppWindow::forward(const std::string& json_text) {
  run_script("window.ostrel.ipc.forward(" + json_text + ");");
}

// With no callback given, the script's result and any error it raises are dropped.
void AppWindow::run_script(const std::string& script) {
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void AppWindow::run_script(const std::string& script, std::function<void(std::expected<std::string, std::string>)> done) {
  // The heap copy lets done outlive this call. The completion function takes ownership and frees
  // it on each path, and it never touches the window itself, so it does not depend on this object
  // still existing.
  auto* callback = new std::function<void(std::expected<std::string, std::string>)>(std::move(done));
  webkit_web_view_evaluate_javascript(
      view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::function<void(std::expected<std::string, std::string>)>> cb(
            static_cast<std::function<void(std::expected<std::string, std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (!value) {
          std::string text = error ? error->message : "script failed";
          if (error) g_error_free(error);
          (*cb)(std::unexpected(std::move(text)));
          return;
        }
        // The result is passed on as JSON text: 1 + 1 gives 2, and a string comes back with its
        // quotes. A value with no JSON form, such as undefined, yields a null pointer and is
        // reported as null.
        char* json = jsc_value_to_json(value, 0);
        std::string text = json ? json : "null";
        g_free(json);
        g_object_unref(value);
        (*cb)(std::move(text));
      },
      callback);
}

void AppWindow::set_dark(bool dark) {
  dark_ = dark;
  redraw();
}

// Only queues a draw, so several calls before the next frame lead to one run of on_draw, which
// reads the state as it is then.
void AppWindow::redraw() {
  if (overlay_) gtk_widget_queue_draw(overlay_);
}

}  // namespace ostrel::window
