#include "vyr/platform/headless.h"

#include <nlohmann/json.hpp>

namespace vyr::platform {
namespace {
// Gives the word used in the call line. "?" is reached only for a value outside the three
// enumerators.
const char* kind_name(AttentionKind k) {
  switch (k) {
    case AttentionKind::kCritical:
      return "critical";
    case AttentionKind::kInformational:
      return "informational";
    case AttentionKind::kStop:
      return "stop";
  }
  return "?";
}
}  // namespace

// The bridge issues a token only for documents of our own scheme. Opening the index page at once
// gives invoke() a current token to send.
HeadlessPlatform::HeadlessPlatform() {
  // The page of the headless view is always our own index page.
  bridge_.begin_document(kAppIndexUri);
}

// Records the call and answers the scripted failure of its operation, if any. REQUIRES: mu_.
Status HeadlessPlatform::record(const std::string& line) const {
  calls_.push_back(line);
  // The operation is the first word of the line: "set_taskbar_visible true" gives
  // "set_taskbar_visible". A line without a space is its own operation.
  std::string op = line.substr(0, line.find(' '));
  auto it = failures_.find(op);
  if (it == failures_.end()) return ok_status();
  std::string text = it->second.first;
  // A negative count is never decremented, so that failure lasts until it is cleared. A count of 2
  // fails twice: it goes to 1, then to 0, and the entry is erased. A failing call is still logged
  // in calls_.
  if (it->second.second > 0 && --it->second.second == 0) failures_.erase(it);
  return err(text);
}

std::vector<std::string> HeadlessPlatform::calls() const {
  std::lock_guard l(mu_);
  return calls_;
}
void HeadlessPlatform::clear_calls() {
  std::lock_guard l(mu_);
  calls_.clear();
}
void HeadlessPlatform::fail(const std::string& op, std::string text, int times) {
  std::lock_guard l(mu_);
  // A count of zero means "stop failing". It removes the entry rather than storing a count that
  // record() would never reach.
  if (times == 0) {
    failures_.erase(op);
  } else {
    failures_[op] = {std::move(text), times};
  }
}
void HeadlessPlatform::refuse_posts(bool refuse) {
  std::lock_guard l(mu_);
  refuse_posts_ = refuse;
}
// Pops one closure under the lock and runs it unlocked, because a closure that posts needs mu_.
// The queue is checked again after each run, so closures posted during the drain also run before
// it returns.
size_t HeadlessPlatform::drain() {
  size_t n = 0;
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) return n;
      fn = std::move(queue_.front());
      queue_.pop_front();
    }
    fn();
    ++n;
  }
}
size_t HeadlessPlatform::queued() const {
  std::lock_guard l(mu_);
  return queue_.size();
}
bool HeadlessPlatform::visible() const {
  std::lock_guard l(mu_);
  return visible_;
}
bool HeadlessPlatform::taskbar_visible() const {
  std::lock_guard l(mu_);
  return taskbar_;
}
std::optional<AttentionKind> HeadlessPlatform::attention() const {
  std::lock_guard l(mu_);
  return attention_;
}
void HeadlessPlatform::set_has_window(bool has) {
  std::lock_guard l(mu_);
  has_window_ = has;
}
void HeadlessPlatform::send_window_event(WindowEvent ev) {
  std::function<void(WindowEvent)> h;
  {
    std::lock_guard l(mu_);
    // Copied out so that the handler runs without mu_ held.
    h = window_handler_;
  }
  if (h) h(ev);
}
std::vector<MenuEntry> HeadlessPlatform::menu() const {
  std::lock_guard l(mu_);
  return menu_;
}
int HeadlessPlatform::menu_installs() const {
  std::lock_guard l(mu_);
  return menu_installs_;
}
void HeadlessPlatform::select(const std::string& id) {
  std::function<void(const std::string&)> h;
  {
    std::lock_guard l(mu_);
    h = select_handler_;
  }
  if (h) h(id);
}
std::vector<Toast> HeadlessPlatform::toasts() const {
  std::lock_guard l(mu_);
  return toasts_;
}
std::vector<std::string> HeadlessPlatform::opened() const {
  std::lock_guard l(mu_);
  return opened_;
}
void HeadlessPlatform::set_browser_result(Result<int> result) {
  std::lock_guard l(mu_);
  browser_result_ = std::move(result);
}
std::vector<std::pair<std::string, std::string>> HeadlessPlatform::events() const {
  std::lock_guard l(mu_);
  return events_;
}
bool HeadlessPlatform::navigate(const std::string& url) {
  std::function<bool(const std::string&)> f;
  {
    std::lock_guard l(mu_);
    f = nav_filter_;
  }
  // With no filter installed, every navigation is allowed.
  return f ? f(url) : true;
}
std::optional<int> HeadlessPlatform::quit_code() const {
  std::lock_guard l(mu_);
  return quit_code_;
}
bool HeadlessPlatform::invoke(const std::string& command, const std::string& args_json,
                              std::function<void(bool, std::string)> on_reply) {
  nlohmann::json msg = {{"cmd", command}, {"page", bridge_.current_token()}};
  // With exceptions off, bad JSON parses to a discarded value. The raw text is then sent as a JSON
  // string (for example {x becomes "{x"), leaving the bridge to judge it as it would a real page's
  // message.
  auto args = nlohmann::json::parse(args_json, nullptr, false);
  msg["args"] = args.is_discarded() ? nlohmann::json(args_json) : args;
  return bridge_.receive(kAppIndexUri, msg.dump(), std::move(on_reply));
}

// ---- Shell ----
bool HeadlessPlatform::post(std::function<void()> fn) {
  std::lock_guard l(mu_);
  // post is logged directly rather than through record(), so fail() cannot script it.
  // refuse_posts_ is the only way to refuse a post, and a refused closure is dropped.
  calls_.push_back("post");
  if (refuse_posts_) return false;
  queue_.push_back(std::move(fn));
  return true;
}
bool HeadlessPlatform::quit(int code) {
  std::lock_guard l(mu_);
  bool ok = record("quit " + std::to_string(code)).ok();
  // The quit code is kept only when the request was not scripted to fail.
  if (ok) quit_code_ = code;
  return ok;
}
bool HeadlessPlatform::has_window() const {
  std::lock_guard l(mu_);
  return has_window_;
}
Status HeadlessPlatform::show_window() {
  std::lock_guard l(mu_);
  VYR_TRY_STATUS(record("show_window"));
  visible_ = true;
  return ok_status();
}
Status HeadlessPlatform::hide_window() {
  std::lock_guard l(mu_);
  VYR_TRY_STATUS(record("hide_window"));
  visible_ = false;
  return ok_status();
}
Status HeadlessPlatform::unminimize() {
  std::lock_guard l(mu_);
  return record("unminimize");
}
Status HeadlessPlatform::focus_window() {
  std::lock_guard l(mu_);
  return record("focus_window");
}
Status HeadlessPlatform::set_taskbar_visible(bool visible) {
  std::lock_guard l(mu_);
  VYR_TRY_STATUS(record(std::string("set_taskbar_visible ") + (visible ? "true" : "false")));
  taskbar_ = visible;
  return ok_status();
}
Status HeadlessPlatform::request_attention(AttentionKind kind) {
  std::lock_guard l(mu_);
  VYR_TRY_STATUS(record(std::string("request_attention ") + kind_name(kind)));
  // kStop clears the recorded attention. The other kinds stay until a later call replaces them.
  attention_ = kind == AttentionKind::kStop ? std::nullopt : std::optional(kind);
  return ok_status();
}
Result<bool> HeadlessPlatform::window_visible() const {
  std::lock_guard l(mu_);
  // A scripted failure answers its error before visible_ is read.
  if (auto s = record("window_visible"); !s.ok()) return std::move(s).take_error();
  return visible_;
}
void HeadlessPlatform::set_window_handler(std::function<void(WindowEvent)> handler) {
  std::lock_guard l(mu_);
  window_handler_ = std::move(handler);
}

// ---- WebView ----
Status HeadlessPlatform::emit(const std::string& event, const std::string& payload_json) {
  std::lock_guard l(mu_);
  VYR_TRY_STATUS(record("emit " + event));
  events_.emplace_back(event, payload_json);
  return ok_status();
}
void HeadlessPlatform::set_invoke_handler(InvokeHandler handler) {
  bridge_.set_handler(std::move(handler));
}
void HeadlessPlatform::set_navigation_filter(std::function<bool(const std::string&)> filter) {
  std::lock_guard l(mu_);
  nav_filter_ = std::move(filter);
}

// ---- Tray ----
Status HeadlessPlatform::set_menu(const std::vector<MenuEntry>& entries) {
  std::lock_guard l(mu_);
  VYR_TRY_STATUS(record("set_menu"));
  menu_ = entries;
  // Counts installs, so a test can tell a reinstall of an identical menu from no call at all.
  ++menu_installs_;
  return ok_status();
}
void HeadlessPlatform::set_select_handler(std::function<void(const std::string&)> handler) {
  std::lock_guard l(mu_);
  select_handler_ = std::move(handler);
}

// ---- Notifier ----
Status HeadlessPlatform::show(const Toast& toast) {
  std::lock_guard l(mu_);
  VYR_TRY_STATUS(record("show_toast " + toast.title));
  toasts_.push_back(toast);
  return ok_status();
}

// ---- BrowserLauncher ----
Result<int> HeadlessPlatform::open(const std::string& url) {
  std::lock_guard l(mu_);
  if (auto s = record("open_browser " + url); !s.ok()) return std::move(s).take_error();
  opened_.push_back(url);
  // The stored result is not consumed. Each later open answers the same value, which starts as
  // exit code 0.
  return browser_result_;
}

}  // namespace vyr::platform
