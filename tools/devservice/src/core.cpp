/*
 * Answers every request the listeners pass in. handle checks admin targets against the Host and
 * Origin headers, then runs the route dispatch as one change, so a change whose save fails gets a
 * 503 instead of an answer. publish records the message through the state and fans its frame out
 * through the hub, either at once or, while effects are held inside a change, after the save. The
 * fault controls, held handshakes and request log all share the mutex mu_. Held handshakes are
 * moved out under that lock and run or destroyed after it is released.
 */
#include "core.h"

#include "codec.h"

namespace vyr::devservice {

namespace {
// The request log's cap. log_request drops the oldest entry once the log grows past it.
constexpr std::size_t kMaxLogEntries = 10000;

// "localhost", "127.0.0.1" or "[::1]", with or without a port.
bool loopback_host(std::string host) {
  // Only a host starting with exactly "[::1]" passes this branch, whatever follows the bracket:
  // "[::1]:8443" passes, while "[::2]" or a host with no ']' fails.
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return close != std::string::npos && host.substr(0, close + 1) == "[::1]";
  }
  // Strips any port, so "localhost:8080" becomes "localhost". With no ':', find gives npos and
  // substr keeps the whole string. The name is compared in any case, the address exactly.
  host = host.substr(0, host.find(':'));
  return iequals(host, "localhost") || host == "127.0.0.1";
}
}  // namespace

// Returns the first header whose name matches in any case; later duplicates are never seen.
std::optional<std::string> LoggedRequest::header(const std::string& name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

bool is_admin_target(const std::string& target) {
  const std::string path = split_target(target).first;
  const auto decoded = percent_decode(path);
  // When decoding fails, the raw path is judged instead, so a malformed escape still reaches the
  // prefix test. rfind at 0 is a prefix test, and "/admin" without the trailing slash is not an
  // admin target.
  return decoded.value_or(path).rfind("/admin/", 0) == 0;
}

std::optional<std::string> bearer_token(const HttpRequest& request) {
  auto value = request.header("Authorization");
  if (!value) return std::nullopt;
  std::string v = *value;
  // The scheme word matches in any case. A value shorter than "Bearer " or with another scheme
  // gives nullopt. "bearer \tabc " yields "abc" once both ends are trimmed.
  if (v.size() < 7 || !iequals(v.substr(0, 7), "Bearer ")) return std::nullopt;
  v = v.substr(7);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.erase(v.begin());
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.pop_back();
  return v;
}

ServiceCore::ServiceCore() {
  add_api_routes();
  add_account_routes();
  add_admin_routes();
  add_owner_routes();
  add_billing_routes();
  add_membership_routes();
  add_auth_routes();
}

std::optional<std::string> ServiceCore::signed_in_account(const HttpRequest& request) const {
  auto bearer = bearer_token(request);
  return bearer ? state.account_of(*bearer) : std::nullopt;
}

bool ServiceCore::admin_request_allowed(const HttpRequest& request) {
  // Any Origin header refuses, whatever its value. A request with no Host header is allowed.
  if (request.header("Origin")) return false;
  auto host = request.header("Host");
  return !host || loopback_host(*host);
}

HttpResponse ServiceCore::handle(const HttpRequest& request) {
  // This check runs before and outside run_change, so a refused admin request changes nothing.
  if (is_admin_target(request.target) && !admin_request_allowed(request))
    return error_reply(403, "forbidden");
  HttpResponse response;
  // An answer is never given for a change the service would lose: the client may try again.
  if (!run_change([&] { response = router_.dispatch(request); }).ok())
    return error_reply(503, "state_not_saved");
  return response;
}

Result<Published> ServiceCore::publish(const PublishSpec& spec) {
  auto published = state.publish(spec);
  if (!published) return published;
  // One shared copy of the envelope serves every connection the broadcast reaches.
  auto frame = std::make_shared<const std::string>(published->envelope_json);
  auto send = [this, topic = spec.topic_id, frame] { return hub.broadcast(topic, frame, false); };
  // Inside a persisting change, the broadcast waits for the save. The count reported is of the
  // connections open now, and the later broadcast's own return is discarded.
  if (holding_effects_) {
    // The frame goes out once the message is saved, to the connections open now.
    published->connections = hub.count(spec.topic_id);
    when_saved([send] { send(); });
  } else {
    published->connections = send();
  }
  {
    std::lock_guard lock(owner.mu);
    // Stats are keyed by message id and created on first use.
    auto& s = owner.stats[published->id];
    s.delivered += published->connections;
    s.fanout_attempted += published->connections;
  }
  return published;
}

Result<std::size_t> ServiceCore::push_frame(const std::string& topic_id, const std::string& bytes,
                                            FrameKind kind) {
  // Not run as a change: nothing is saved, and the frame goes out at once.
  if (!state.topic_exists(topic_id)) return err("unknown topic " + topic_id);
  return hub.broadcast(topic_id, std::make_shared<const std::string>(bytes),
                       kind == FrameKind::kBinary);
}

void ServiceCore::refuse_next_handshakes(int count, int status) {
  std::lock_guard lock(mu_);
  // Replaces any earlier setting, and a count of 0 or less turns refusal off.
  refuse_count_ = count;
  refuse_status_ = status;
}

std::optional<int> ServiceCore::take_handshake_refusal() {
  std::lock_guard lock(mu_);
  // Each call consumes one. After refuse_next_handshakes(2, 503), two handshakes get 503 and the
  // third gets nullopt.
  if (refuse_count_ <= 0) return std::nullopt;
  --refuse_count_;
  return refuse_status_;
}

void ServiceCore::hold_handshakes(bool hold) {
  std::vector<std::function<void()>> released;
  {
    std::lock_guard lock(mu_);
    holding_handshakes_ = hold;
    // The released handshakes run after the lock is released, so an accept that reaches these
    // methods again does not block on mu_.
    if (!hold) released.swap(held_handshakes_);
  }
  for (auto& accept : released) accept();
}

void ServiceCore::accept_handshake(std::function<void()> accept) {
  {
    std::lock_guard lock(mu_);
    // The test and the queueing share the lock that hold_handshakes takes to swap the list out.
    // Each handshake is therefore either queued before a release takes the list, or runs at once.
    if (holding_handshakes_) {
      held_handshakes_.push_back(std::move(accept));
      return;
    }
  }
  accept();
}

void ServiceCore::drop_held_handshakes() {
  std::vector<std::function<void()>> dropped;
  {
    std::lock_guard lock(mu_);
    holding_handshakes_ = false;
    dropped.swap(held_handshakes_);
  }
}

void ServiceCore::inject_reply_fault(const ReplyFault& fault) {
  std::lock_guard lock(mu_);
  // A fault with a count of 0 or less is ignored.
  if (fault.count > 0) reply_faults_.push_back(fault);
}

std::optional<ReplyFault> ServiceCore::take_reply_fault(const std::string& path) {
  std::lock_guard lock(mu_);
  // Faults are tried in injection order, and the first whose path_prefix begins the path wins. The
  // copy returned carries the count from before the decrement: with count 2, the first take
  // returns 2 and keeps 1, and the second returns 1 and erases the fault.
  for (auto it = reply_faults_.begin(); it != reply_faults_.end(); ++it) {
    if (path.rfind(it->path_prefix, 0) != 0) continue;
    ReplyFault one = *it;
    if (--it->count <= 0) reply_faults_.erase(it);
    return one;
  }
  return std::nullopt;
}

void ServiceCore::clear_faults() {
  {
    std::lock_guard lock(mu_);
    refuse_count_ = 0;
    reply_faults_.clear();
  }
  // Called after mu_ is released because hold_handshakes takes it itself. It lets every held
  // handshake complete.
  hold_handshakes(false);
  hub.release_parked();
}

void ServiceCore::log_request(LoggedRequest entry) {
  {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(entry));
    // The log reaches at most one entry past the cap before the oldest goes.
    if (log_.size() > kMaxLogEntries) log_.pop_front();
  }
  logged_.notify_all();
}

bool ServiceCore::wait_for_requests(const std::function<bool(const LoggedRequest&)>& match,
                                    std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Each wake rescans the whole log. Entries logged before the call count too, while cleared or
  // evicted ones do not. The result is false when the timeout passes first.
  return logged_.wait_for(lock, timeout, [&] {
    std::size_t c = 0;
    for (const auto& e : log_)
      if (match(e)) ++c;
    return c >= n;
  });
}

std::vector<LoggedRequest> ServiceCore::requests() const {
  std::lock_guard lock(mu_);
  return {log_.begin(), log_.end()};
}

void ServiceCore::clear_requests() {
  std::lock_guard lock(mu_);
  log_.clear();
}

}  // namespace vyr::devservice
