// GTK backend. Everything here runs on the main thread unless a comment says otherwise; work
// from other threads reaches it through post().
#include "gtk_backend.h"

namespace vyr::platform {
namespace gtk_backend {
namespace {

// Runs a heap-held closure from the main loop.
gboolean run_closure(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}
void free_closure(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// The page side of the bridge, injected at document start into top-level documents. It does
// nothing on a page that is not ours, so such pages get no host object. The token is a hex
// text made by the host, never outside input.
std::string bridge_script(const std::string& token) {
  return R"JS((function () {
  if (location.protocol !== 'vyr:' || location.host !== 'app') return;
  var h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vyr;
  if (!h) return;
  var page = ')JS" +
         token + R"JS(';
  var listeners = Object.create(null);
  function invoke(command, args) {
    var msg = { cmd: String(command), args: args === undefined ? {} : args, page: page };
    var sent;
    try { sent = h.postMessage(msg); } catch (e) { return Promise.reject(String(e && e.message || e)); }
    // Every answer arrives as the text of a rejection (see the host's on_message): its first
    // word says whether it is a result or an error. Anything else is WebKit's own failure.
    return Promise.resolve(sent).then(function () {
      throw 'no answer';
    }, function (e) {
      var text = (e && typeof e.message === 'string') ? e.message : String(e);
      if (text.lastIndexOf('vyr-ok ', 0) === 0) return JSON.parse(text.slice(7));
      if (text.lastIndexOf('vyr-err ', 0) === 0) throw text.slice(8);
      throw text;
    });
  }
  function listen(event, handler) {
    var name = String(event);
    (listeners[name] = listeners[name] || []).push(handler);
    return function () {
      var l = listeners[name] || [];
      var i = l.indexOf(handler);
      if (i >= 0) l.splice(i, 1);
    };
  }
  function deliver(event, payloadText) {
    var payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { return false; }
    (listeners[event] || []).slice().forEach(function (fn) {
      try { fn({ event: event, payload: payload }); } catch (e) { console.error(e); }
    });
    return true;
  }
  Object.defineProperty(window, '__vyrDeliver', { value: deliver });
  Object.defineProperty(window, 'vyr', { value: Object.freeze({ invoke: invoke, listen: listen }) });
})();)JS";
}

}  // namespace

void idle(std::function<void()> fn) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_closure, new std::function<void()>(std::move(fn)),
                  free_closure);
}

std::string gerror_text(GError* e, std::string_view fallback) {
  std::string t = e && e->message ? e->message : std::string(fallback);
  if (e) g_error_free(e);
  return t;
}

GtkBackend::~GtkBackend() {
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
  }
}

bool GtkBackend::open_display() {
  if (gtk_init_check(nullptr, nullptr)) return true;
  // Nothing names a display: no try can find one.
  if (!g_getenv("DISPLAY") && !g_getenv("WAYLAND_DISPLAY")) return false;
  // An X server that resets as its last client leaves (Xvfb and Xorg unless told -noreset, so
  // xvfb-run's) closes every connection then, one still being opened too: a start at the moment
  // the last other program on the display ends (such as the web processes of an app that has
  // just quit) fails, and the next open succeeds. So the open is tried again for about 1.5 s
  // before the display counts as not there.
  log("WARN", "the display did not open; trying again");
  constexpr int kPausesMs[] = {50, 100, 200, 400, 800};
  int waited = 0;
  for (int pause : kPausesMs) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause));
    waited += pause;
    if (gtk_init_check(nullptr, nullptr)) {
      log("INFO", "the display opened " + std::to_string(waited) + " ms later");
      return true;
    }
  }
  return false;
}

Status GtkBackend::init() {
  if (!open_display()) return err("cannot open the display (is DISPLAY set?)");

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Vyr");
  gtk_window_set_default_size(GTK_WINDOW(window_), kWindowWidth, kWindowHeight);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  // The class matches StartupWMClass of the desktop entry the toasts name.
  gtk_window_set_wmclass(GTK_WINDOW(window_), "app.quolen.vyr", "app.quolen.vyr");
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (!opts_.icon_png.empty()) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(opts_.icon_png.data()),
                                opts_.icon_png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) {
        gtk_window_set_icon(GTK_WINDOW(window_), pb);
        gtk_window_set_default_icon(pb);
      }
    }
    g_object_unref(loader);
  }
  {
    // The window behind the web view is painted in the page's colour too.
    char css[96];
    snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", kBackground[0],
             kBackground[1], kBackground[2]);
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_),
                                   GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
  }
  // Closing only asks; the core decides (it hides the window). The window is never destroyed.
  g_signal_connect(window_, "delete-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* b = static_cast<GtkBackend*>(self);
                     if (b->window_handler_) b->window_handler_(WindowEvent::kCloseRequested);
                     return TRUE;
                   })),
                   this);
  g_signal_connect(window_, "focus-in-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* b = static_cast<GtkBackend*>(self);
                     if (b->window_handler_) b->window_handler_(WindowEvent::kFocusGained);
                     return FALSE;
                   })),
                   this);
  g_signal_connect(window_, "focus-out-event",
                   G_CALLBACK((+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* b = static_cast<GtkBackend*>(self);
                     if (b->window_handler_) b->window_handler_(WindowEvent::kFocusLost);
                     return FALSE;
                   })),
                   this);

  WebKitWebsiteDataManager* dm;
  if (opts_.data_dir.empty()) {
    dm = webkit_website_data_manager_new(nullptr);
  } else {
    std::string data = opts_.data_dir + "/webkit";
    std::string cache = opts_.data_dir + "/webkit-cache";
    dm = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                         "base-cache-directory", cache.c_str(), nullptr);
  }
  context_ = webkit_web_context_new_with_website_data_manager(dm);
  g_object_unref(dm);
  webkit_web_context_register_uri_scheme(context_, std::string(kAppScheme).c_str(), on_scheme, this,
                                         nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_secure(sm, std::string(kAppScheme).c_str());

  if (opts_.automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(
        context_, "automation-started",
        G_CALLBACK((+[](WebKitWebContext*, WebKitAutomationSession* s, gpointer self) {
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, "vyr");
          webkit_application_info_set_version(info, 0, 2, 3);
          webkit_automation_session_set_application_info(s, info);
          webkit_application_info_unref(info);
          g_signal_connect(
              s, "create-web-view",
              G_CALLBACK((+[](WebKitAutomationSession*, gpointer self2) -> WebKitWebView* {
                return static_cast<GtkBackend*>(self2)->view_;
              })),
              self);
        })),
        this);
  }

  ucm_ = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm_, "vyr", nullptr))
    return err("cannot register the script message handler");
  g_signal_connect(ucm_, "script-message-with-reply-received::vyr",
                   G_CALLBACK((+[](WebKitUserContentManager*, JSCValue* v,
                                   WebKitScriptMessageReply* r, gpointer self) -> gboolean {
                     return static_cast<GtkBackend*>(self)->on_message(v, r);
                   })),
                   this);

  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  // A restored page from the back/forward cache would carry a stale bridge token.
  webkit_settings_set_enable_page_cache(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, opts_.automation);

  view_ = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "settings", settings, "user-content-manager",
      ucm_, "is-controlled-by-automation", opts_.automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);
  // The page's own background from the first frame: no white flash before the page paints.
  GdkRGBA bg{kBackground[0] / 255.0, kBackground[1] / 255.0, kBackground[2] / 255.0, 1.0};
  webkit_web_view_set_background_color(view_, &bg);
  g_signal_connect(view_, "decide-policy",
                   G_CALLBACK((+[](WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType t, gpointer self) -> gboolean {
                     return static_cast<GtkBackend*>(self)->decide(d, t);
                   })),
                   this);
  g_signal_connect(
      view_, "web-process-terminated",
      G_CALLBACK((+[](WebKitWebView*, WebKitWebProcessTerminationReason r, gpointer self) {
        static_cast<GtkBackend*>(self)->on_crash(r);
      })),
      this);
  // No pop-up windows and no context menu (reload or "open in new window" would escape the
  // navigation rules).
  g_signal_connect(view_, "create",
                   G_CALLBACK((+[](WebKitWebView*, WebKitNavigationAction*,
                                   gpointer) -> GtkWidget* { return nullptr; })),
                   nullptr);
  if (!opts_.automation) {
    g_signal_connect(view_, "context-menu",
                     G_CALLBACK((+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                     WebKitHitTestResult*, gpointer) -> gboolean { return TRUE; })),
                     nullptr);
  }
  // WebDriver ends its session by closing the view; treat it as the end of the process.
  g_signal_connect(
      view_, "close",
      G_CALLBACK((+[](WebKitWebView*, gpointer self) { static_cast<GtkBackend*>(self)->quit(0); })),
      this);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
  webkit_web_view_load_uri(view_, std::string(kAppIndexUri).c_str());
  return ok_status();
}

void GtkBackend::install_script(const std::string& token) {
  webkit_user_content_manager_remove_all_scripts(ucm_);
  std::string src = bridge_script(token);
  WebKitUserScript* s =
      webkit_user_script_new(src.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm_, s);
  webkit_user_script_unref(s);
}

void GtkBackend::serve(WebKitURISchemeRequest* req) {
  const char* uri = webkit_uri_scheme_request_get_uri(req);
  const char* path = webkit_uri_scheme_request_get_path(req);
  std::optional<Asset> asset;
  std::optional<std::string> name;
  if (uri && is_app_uri(uri) && opts_.assets) {
    name = asset_path_for(path ? path : "");
    if (name) asset = opts_.assets(*name);
  }
  if (!asset) {
    GError* e = g_error_new(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found: %s", path ? path : "");
    webkit_uri_scheme_request_finish_error(req, e);
    g_error_free(e);
    return;
  }
  GInputStream* stream =
      g_memory_input_stream_new_from_data(asset->data, static_cast<gssize>(asset->size), nullptr);
  WebKitURISchemeResponse* resp =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset->size));
  std::string type(content_type_for(*name));
  webkit_uri_scheme_response_set_status(resp, 200, "OK");
  webkit_uri_scheme_response_set_content_type(resp, type.c_str());
  // The header set replaces what set_content_type did, so Content-Type goes in here too
  // (without it, nosniff blocks every script and style sheet).
  SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(h, "Content-Type", type.c_str());
  soup_message_headers_append(h, "Content-Security-Policy",
                              std::string(kContentSecurityPolicy).c_str());
  soup_message_headers_append(h, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(h, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(resp, h);
  webkit_uri_scheme_request_finish_with_response(req, resp);
  g_object_unref(resp);
  g_object_unref(stream);
}

gboolean GtkBackend::decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's default handling
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool allow = nav_filter_ ? nav_filter_(uri) : is_app_page(uri);
  if (!allow || type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(d);
    return TRUE;
  }
  // A fragment change inside the current document keeps the document and its token.
  const char* cur = webkit_web_view_get_uri(view_);
  std::string current = cur ? cur : "";
  auto strip = [](const std::string& s) { return s.substr(0, s.find('#')); };
  bool same_document =
      !current.empty() && uri.find('#') != std::string::npos && strip(uri) == strip(current) &&
      webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_RELOAD;
  if (!same_document) {
    std::string token = bridge_.begin_document(uri);
    if (!token.empty()) install_script(token);
  }
  webkit_policy_decision_use(d);
  return TRUE;
}

// Holds a reply handle of WebKit until the core answers; released on the main thread.
struct PageReply {
  explicit PageReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;
  WebKitScriptMessageReply* reply;
  ~PageReply() {
    auto* r = reply;
    auto release = [r] { webkit_script_message_reply_unref(r); };
    if (on_main_thread()) {
      release();
    } else {
      idle(release);
    }
  }
};

// The text the page's bridge script reads back (see bridge_script).
std::string answer_text(bool ok, const std::string& text) {
  return (ok ? "vyr-ok " : "vyr-err ") + text;
}

gboolean GtkBackend::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
  char* json = jsc_value_to_json(value, 0);
  std::string message = json ? json : "";
  g_free(json);
  const char* cur = webkit_web_view_get_uri(view_);
  auto held = std::make_shared<PageReply>(reply);
  Reply::Sink sink = [this, held](bool ok, std::string text) {
    // Any thread: the answer is carried to the main loop and given to the page there.
    //
    // It goes back as plain text, never as a script value. WebKit serialises a reply value in
    // a script context of its own that it drops and re-creates after ten idle seconds; a value
    // from any other context (one of ours, or the message's context once it has been replaced)
    // mixes two engines' string tables and corrupts the heap. A text leaves no value of ours in
    // any engine. It also keeps the JSON's key order, which an object would lose.
    auto deliver = [held, text = answer_text(ok, text)] {
      webkit_script_message_reply_return_error_message(held->reply, text.c_str());
    };
    if (on_main_thread()) {
      deliver();
    } else if (!post(deliver)) {
      // The loop has ended; nobody is left to read the answer.
    }
  };
  if (!bridge_.receive(cur ? cur : "", message, std::move(sink))) {
    // Dropped: not our page, or a page that has navigated away. The page's promise is left
    // unanswered on purpose; its document is gone or foreign.
  }
  return TRUE;
}

void GtkBackend::on_crash(WebKitWebProcessTerminationReason reason) {
  size_t n = bridge_.fail_pending(Bridge::kCrashText);
  log("WARN", "web process ended (reason " + std::to_string(static_cast<int>(reason)) + "); " +
                  std::to_string(n) + " pending command(s) failed; reloading");
  webkit_web_view_load_uri(view_, std::string(kAppIndexUri).c_str());
}

int GtkBackend::run(std::function<void()> ready) {
  idle(std::move(ready));
  gtk_main();
  stopped_ = true;
  // The backend itself stays alive for late posts from tasks; the icon folder can go now.
  if (!icon_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(icon_dir_, ec);
    icon_dir_.clear();
  }
  // The process ends without the libraries' clean-up: what is queued on the session bus (the
  // answer to the tray host's click on "Quit" among it) is written out first.
  if (indicator_) {
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
      g_dbus_connection_flush_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
  }
  return exit_code_;
}

bool GtkBackend::post(std::function<void()> fn) {
  if (stopped_) return false;
  idle(std::move(fn));
  return true;
}

bool GtkBackend::quit(int code) {
  if (stopped_.exchange(true)) return true;
  exit_code_ = code;
  if (on_main_thread()) {
    gtk_main_quit();
  } else {
    idle([] { gtk_main_quit(); });
  }
  return true;
}

Result<int> GtkBackend::open(const std::string& url) {
  // xdg-open gets the URL as its one argument; no shell ever sees it.
  gchar* argv[] = {const_cast<gchar*>("xdg-open"), const_cast<gchar*>(url.c_str()), nullptr};
  GPid pid = 0;
  GError* e = nullptr;
  if (!g_spawn_async(nullptr, argv, nullptr,
                     static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                     nullptr, nullptr, &pid, &e))
    return err(gerror_text(e, "cannot start xdg-open"));
  // xdg-open may run a browser in the foreground when no desktop handler exists: wait a
  // bounded time, then count it as started and let the main loop reap it later.
  auto deadline = std::chrono::steady_clock::now() + kOpenerWait;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      g_spawn_close_pid(pid);
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
      return 0;
    }
    if (r < 0 && errno != EINTR) return err(std::string("waitpid: ") + std::strerror(errno));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  g_child_watch_add(
      pid, +[](GPid p, gint, gpointer) { g_spawn_close_pid(p); }, nullptr);
  return 0;
}

}  // namespace gtk_backend

Result<std::unique_ptr<GtkPlatform>> GtkPlatform::create(GtkOptions options) {
  auto b = std::make_unique<gtk_backend::GtkBackend>(std::move(options));
  if (auto s = b->init(); !s.ok()) return std::move(s).take_error();
  return std::unique_ptr<GtkPlatform>(std::move(b));
}

}  // namespace vyr::platform
