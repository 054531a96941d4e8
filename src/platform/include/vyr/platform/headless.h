// Headless backend: an in-memory platform for tests. It records every call, lets a test script
// failures, and keeps a main-thread queue that the test drains itself.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "vyr/platform/platform.h"

namespace vyr::platform {

class HeadlessPlatform final : public Shell,
                               public WebView,
                               public Tray,
                               public Notifier,
                               public BrowserLauncher {
 public:
  HeadlessPlatform();
  Platform platform() { return Platform{*this, *this, *this, *this, *this}; }

  // ---- test controls ----
  // Every call made, one line each ("show_window", "set_taskbar_visible true", ...).
  std::vector<std::string> calls() const;
  void clear_calls();
  // The next calls of operation `op` (the first word of its call line) fail with `text`,
  // `times` times (default: until cleared with times = 0).
  void fail(const std::string& op, std::string text, int times = -1);
  // Refuse posts to the main thread (as after the loop has ended).
  void refuse_posts(bool refuse);
  // Runs queued main-thread closures (including ones they post) until the queue is empty.
  // Returns how many ran.
  size_t drain();
  size_t queued() const;
  // Window state.
  bool visible() const;
  bool taskbar_visible() const;
  std::optional<AttentionKind> attention() const;
  void set_has_window(bool has);
  // Window events as the user causes them (runs the handler directly).
  void send_window_event(WindowEvent ev);
  // Tray: the installed menu, and a user selection.
  std::vector<MenuEntry> menu() const;
  int menu_installs() const;
  void select(const std::string& id);
  // Notifications shown.
  std::vector<Toast> toasts() const;
  // Browser: URLs handed over; the exit code the opener answers next (or a spawn failure).
  std::vector<std::string> opened() const;
  void set_browser_result(Result<int> result);
  // Events emitted to the page: (event, payload JSON).
  std::vector<std::pair<std::string, std::string>> events() const;
  // Navigation: asks the installed filter (true = the view would navigate).
  bool navigate(const std::string& url);
  // Quit requests: the code of the last one.
  std::optional<int> quit_code() const;
  // The page side: sends one invoke through the shared bridge as our own page would.
  // Replies arrive through `on_reply` on whatever thread the command answers from. Returns
  // false when the bridge dropped the message.
  bool invoke(const std::string& command, const std::string& args_json,
              std::function<void(bool ok, std::string text)> on_reply);
  Bridge& bridge() { return bridge_; }

  // ---- Shell ----
  bool post(std::function<void()> fn) override;
  bool quit(int code) override;
  bool has_window() const override;
  Status show_window() override;
  Status hide_window() override;
  Status unminimize() override;
  Status focus_window() override;
  Status set_taskbar_visible(bool visible) override;
  Status request_attention(AttentionKind kind) override;
  Result<bool> window_visible() const override;
  void set_window_handler(std::function<void(WindowEvent)> handler) override;
  // ---- WebView ----
  Status emit(const std::string& event, const std::string& payload_json) override;
  void set_invoke_handler(InvokeHandler handler) override;
  void set_navigation_filter(std::function<bool(const std::string&)> filter) override;
  // ---- Tray ----
  Status set_menu(const std::vector<MenuEntry>& entries) override;
  void set_select_handler(std::function<void(const std::string&)> handler) override;
  // ---- Notifier ----
  Status show(const Toast& toast) override;
  // ---- BrowserLauncher ----
  Result<int> open(const std::string& url) override;

 private:
  Status record(const std::string& line) const;

  mutable std::mutex mu_;
  mutable std::vector<std::string> calls_;
  mutable std::map<std::string, std::pair<std::string, int>> failures_;
  std::deque<std::function<void()>> queue_;
  bool refuse_posts_ = false;
  bool has_window_ = true;
  bool visible_ = false;
  bool taskbar_ = true;
  std::optional<AttentionKind> attention_;
  std::vector<MenuEntry> menu_;
  int menu_installs_ = 0;
  std::vector<Toast> toasts_;
  std::vector<std::string> opened_;
  Result<int> browser_result_ = 0;
  std::vector<std::pair<std::string, std::string>> events_;
  std::optional<int> quit_code_;
  std::function<void(WindowEvent)> window_handler_;
  std::function<void(const std::string&)> select_handler_;
  std::function<bool(const std::string&)> nav_filter_;
  Bridge bridge_;
};

}  // namespace vyr::platform
