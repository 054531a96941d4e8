#include <nlohmann/json.hpp>
#include <random>
#include <vector>

#include "vyr/platform/webview.h"

namespace vyr::platform {

bool is_app_uri(std::string_view uri) {
  // "vyr://app" followed by the path, query or fragment, nothing else (no user, no port).
  if (uri.substr(0, kAppOrigin.size()) != kAppOrigin) return false;
  std::string_view rest = uri.substr(kAppOrigin.size());
  return rest.empty() || rest[0] == '/' || rest[0] == '?' || rest[0] == '#';
}

bool is_app_page(std::string_view uri) {
  if (!is_app_uri(uri)) return false;
  std::string_view path = uri.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  // Written the way the page and the shell write them; dot segments and escapes are not pages.
  return path == "/index.html" || path == "/prefs.html";
}

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

bool Reply::replied() const { return !state_ || state_->done.load(); }

bool Reply::finish(bool ok, std::string text) {
  if (!state_ || state_->done.exchange(true)) return false;
  Sink sink = std::move(state_->sink);
  state_->sink = nullptr;
  if (sink) sink(ok, std::move(text));
  return true;
}

struct Bridge::Pending {
  mutable std::mutex mu;
  uint64_t next = 1;
  std::map<uint64_t, Reply> replies;  // guarded by mu
};

Bridge::Bridge(std::function<uint64_t()> random)
    : random_(std::move(random)), pending_(std::make_shared<Pending>()) {
  if (!random_) {
    random_ = [] {
      static thread_local std::mt19937_64 gen{std::random_device{}()};
      return gen();
    };
  }
}

void Bridge::set_handler(InvokeHandler handler) { handler_ = std::move(handler); }

std::string Bridge::begin_document(std::string_view uri) {
  // A foreign document gets no token; the current one stays valid only for messages that
  // arrive while the view still shows one of our documents (checked in receive()).
  if (!is_app_uri(uri)) return {};
  static const char* hex = "0123456789abcdef";
  std::string t;
  for (int i = 0; i < 2; ++i) {
    uint64_t r = random_();
    for (int j = 0; j < 16; ++j, r >>= 4) t += hex[r & 15];
  }
  token_ = t;
  return token_;
}

bool Bridge::receive(std::string_view view_uri, std::string_view message_json, Reply::Sink sink) {
  if (token_.empty() || !is_app_uri(view_uri)) return false;
  auto msg = nlohmann::json::parse(message_json.begin(), message_json.end(), nullptr, false);
  if (!msg.is_object()) return false;
  auto page = msg.find("page");
  if (page == msg.end() || !page->is_string() || page->get_ref<const std::string&>() != token_)
    return false;

  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    sink(false, "invalid invoke: the command name must be a string");
    return true;
  }
  std::string args = "{}";
  if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
    if (!a->is_object()) {
      sink(false, "invalid invoke: the arguments must be an object");
      return true;
    }
    args = a->dump();
  }

  uint64_t id;
  {
    std::lock_guard lock(pending_->mu);
    if (pending_->replies.size() >= kMaxPending) {
      sink(false, std::string(kBusyText));
      return true;
    }
    id = pending_->next++;
  }
  // The reply leaves the pending table before it reaches the page, from whatever thread
  // answers.
  std::weak_ptr<Pending> weak = pending_;
  Reply reply([weak, id, sink = std::move(sink)](bool ok, std::string text) {
    if (auto p = weak.lock()) {
      std::lock_guard lock(p->mu);
      p->replies.erase(id);
    }
    sink(ok, std::move(text));
  });
  {
    std::lock_guard lock(pending_->mu);
    pending_->replies.emplace(id, reply);
  }
  if (!handler_) {
    reply.reject("Command " + cmd->get<std::string>() + " not found");
    return true;
  }
  handler_(Invoke{cmd->get<std::string>(), std::move(args), reply});
  return true;
}

size_t Bridge::fail_pending(std::string_view text) {
  std::map<uint64_t, Reply> taken;
  {
    std::lock_guard lock(pending_->mu);
    taken.swap(pending_->replies);
  }
  size_t n = 0;
  for (auto& [id, reply] : taken)
    if (reply.reject(std::string(text))) ++n;
  return n;
}

size_t Bridge::pending() const {
  std::lock_guard lock(pending_->mu);
  return pending_->replies.size();
}

}  // namespace vyr::platform
