// The GTK backend's one class, shared by its files: gtk_platform.cpp (start-up, main loop, the
// page and its bridge, the browser launcher), gtk_window.cpp, gtk_tray.cpp and gtk_notifier.cpp.
// Everything runs on the main thread unless a comment says otherwise; work from other threads
// reaches it through post().
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "vyr/platform/gtk.h"
#include "vyr/util/instance_lock.h"

namespace vyr::platform::gtk_backend {

// The app page's background (styles.css --bg), painted before the page itself.
constexpr unsigned kBackground[3] = {0x0b, 0x10, 0x20};
constexpr int kWindowWidth = 820;
constexpr int kWindowHeight = 640;
constexpr auto kOpenerWait = std::chrono::seconds(5);

inline bool on_main_thread() { return g_main_context_is_owner(g_main_context_default()); }

// Runs `fn` from the main loop.
void idle(std::function<void()> fn);

// The error's text (freeing it), or `fallback` without one.
std::string gerror_text(GError* e, std::string_view fallback);

class GtkBackend final : public GtkPlatform,
                         public Shell,
                         public WebView,
                         public Tray,
                         public Notifier,
                         public BrowserLauncher {
 public:
  explicit GtkBackend(GtkOptions o) : opts_(std::move(o)) {}
  ~GtkBackend() override;

  Status init();

  Platform platform() override { return Platform{*this, *this, *this, *this, *this}; }
  int run(std::function<void()> ready) override;

  // ---- Shell ----
  bool post(std::function<void()> fn) override;
  bool quit(int code) override;
  bool has_window() const override { return window_ != nullptr; }
  Status show_window() override;
  Status hide_window() override;
  Status unminimize() override;
  Status focus_window() override;
  Status set_taskbar_visible(bool visible) override;
  Status request_attention(AttentionKind kind) override;
  Result<bool> window_visible() const override;
  void set_window_handler(std::function<void(WindowEvent)> h) override {
    window_handler_ = std::move(h);
  }
  // ---- WebView ----
  Status emit(const std::string& event, const std::string& payload_json) override;
  void set_invoke_handler(InvokeHandler h) override { bridge_.set_handler(std::move(h)); }
  void set_navigation_filter(std::function<bool(const std::string&)> f) override {
    nav_filter_ = std::move(f);
  }
  // ---- Tray ----
  Status set_menu(const std::vector<MenuEntry>& entries) override;
  void set_select_handler(std::function<void(const std::string&)> h) override {
    select_handler_ = std::move(h);
  }
  // ---- Notifier ----
  Status show(const Toast& toast) override;
  // ---- BrowserLauncher ----
  Result<int> open(const std::string& url) override;

 private:
  void log(std::string_view level, std::string_view text) {
    if (opts_.log) opts_.log(level, text);
  }
  // gtk_init_check, tried again a few times when the display dropped the connection.
  bool open_display();
  void install_script(const std::string& token);
  void serve(WebKitURISchemeRequest* req);
  gboolean decide(WebKitPolicyDecision* d, WebKitPolicyDecisionType type);
  gboolean on_message(JSCValue* value, WebKitScriptMessageReply* reply);
  void on_crash(WebKitWebProcessTerminationReason reason);
  std::string write_icon();

  static void on_scheme(WebKitURISchemeRequest* req, gpointer self) {
    static_cast<GtkBackend*>(self)->serve(req);
  }

  GtkOptions opts_;
  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  WebKitUserContentManager* ucm_ = nullptr;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<MenuEntry> menu_entries_;
  std::vector<GtkWidget*> menu_items_;
  bool notify_ready_ = false;
  bool markup_ = false;
  guint attention_timer_ = 0;
  std::string icon_dir_;
  std::optional<HeldFolder> icon_hold_;  // the lock of icon_dir_, for the process's life
  Bridge bridge_;
  std::atomic<bool> stopped_{false};
  int exit_code_ = 0;
  std::function<void(WindowEvent)> window_handler_;
  std::function<void(const std::string&)> select_handler_;
  std::function<bool(const std::string&)> nav_filter_;
};

}  // namespace vyr::platform::gtk_backend
