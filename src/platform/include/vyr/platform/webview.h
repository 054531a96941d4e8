// The bridge between the web page and the core: invokes from the page, replies, events to the
// page, and the navigation filter.
//
// The backend only moves bytes; the rules (which pages may talk to us, one reply per invoke,
// stale pages, flood limit, failing what a crashed page was waiting for) live in Bridge so
// that they are the same on every backend and can be tested headless.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "vyr/util/result.h"

namespace vyr::platform {

// Our own URI scheme and host: the packaged UI is served as "vyr://app/<file>".
inline constexpr std::string_view kAppScheme = "vyr";
inline constexpr std::string_view kAppOrigin = "vyr://app";
inline constexpr std::string_view kAppIndexUri = "vyr://app/index.html";

// True when `uri` is a document of our own scheme and host (nothing else gets the host
// object).
bool is_app_uri(std::string_view uri);

// True when `uri` is one of the app's own pages (index.html, or prefs.html, which forwards to
// it), with any query or fragment: the only documents the window may navigate to. Any other
// path of our scheme would answer "not found" and leave the window without its UI.
bool is_app_page(std::string_view uri);

// One reply channel of one invoke. Copies share the channel; the first resolve() or reject()
// wins and later ones are ignored (they return false). Thread-safe: a command body may answer
// from any thread; the sink is responsible for carrying the answer to the page.
class Reply {
 public:
  // ok=true: text is the JSON result; ok=false: text is one line of error.
  using Sink = std::function<void(bool ok, std::string text)>;

  Reply() = default;
  explicit Reply(Sink sink);

  bool resolve(std::string json) { return finish(true, std::move(json)); }
  bool reject(std::string error) { return finish(false, std::move(error)); }
  bool replied() const;

 private:
  bool finish(bool ok, std::string text);
  struct State {
    std::atomic<bool> done{false};
    Sink sink;
  };
  std::shared_ptr<State> state_;
};

struct Invoke {
  std::string command;
  std::string args_json;  // the payload object as JSON text ("{}" when none was given)
  Reply reply;
};

using InvokeHandler = std::function<void(Invoke)>;

// Host side of the page protocol. All methods except the reply path run on the main thread.
//
// Page protocol: the injected script sends {"cmd": text, "args": object, "page": text}, where
// "page" is the token the host put into the script for that document. A token is issued per
// top-level document load (begin_document); messages carrying an older token come from a page
// that has navigated away and are dropped, as are messages while the current document is not
// ours.
class Bridge {
 public:
  // Most invokes a page may have waiting at once; more are rejected at once.
  static constexpr size_t kMaxPending = 256;
  static constexpr std::string_view kBusyText = "too many pending commands";
  static constexpr std::string_view kCrashText = "the page was reloaded";

  explicit Bridge(std::function<uint64_t()> random = {});

  void set_handler(InvokeHandler handler);

  // A new top-level document is about to load from `uri`. Returns the token to give that
  // document, which replaces the previous one; empty (and nothing replaced) when the
  // document is not ours and gets no host object.
  std::string begin_document(std::string_view uri);
  const std::string& current_token() const { return token_; }

  // One message from the page whose top-level document is now `view_uri`. Returns false when
  // the message was dropped (the sink is then never called). Malformed messages from our own
  // page are rejected through the sink with one line of text.
  bool receive(std::string_view view_uri, std::string_view message_json, Reply::Sink sink);

  // Rejects every invoke still waiting (web process gone). Returns how many.
  size_t fail_pending(std::string_view text);
  size_t pending() const;

 private:
  std::function<uint64_t()> random_;
  InvokeHandler handler_;
  std::string token_;
  struct Pending;
  std::shared_ptr<Pending> pending_;
};

// The web view as the core sees it.
class WebView {
 public:
  virtual ~WebView() = default;
  // Sends an event to the page's listeners: `payload_json` is the JSON payload. Any thread.
  virtual Status emit(const std::string& event, const std::string& payload_json) = 0;
  virtual void set_invoke_handler(InvokeHandler handler) = 0;
  // Consulted on the main thread before every top-level navigation: true lets it happen.
  virtual void set_navigation_filter(std::function<bool(const std::string& url)> filter) = 0;
};

}  // namespace vyr::platform
