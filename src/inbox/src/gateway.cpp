#include "vyr/inbox/gateway.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "vyr/config/build_constants.h"
#include "vyr/config/tokens.h"
#include "vyr/inbox/digest.h"
#include "vyr/inbox/events.h"
#include "vyr/inbox/notify.h"
#include "vyr/inbox/sync.h"
#include "vyr/platform/url.h"
#include "vyr/util/log.h"
#include "vyr/util/random.h"
#include "vyr/util/task.h"
#include "vyr/util/text.h"

namespace vyr::inbox {

std::chrono::nanoseconds backoff_delay(uint32_t attempt, uint64_t random) {
  const double base = static_cast<double>(RECONNECT_BACKOFF_SECS[std::min<uint32_t>(attempt, 4)]);
  const double u = static_cast<double>(random >> 11) * 0x1.0p-53;
  const double delay = base + (u * base) * RECONNECT_JITTER;
  return std::chrono::nanoseconds(static_cast<int64_t>(std::floor(delay * 1e9)));
}

uint64_t backoff_status_seconds(std::chrono::nanoseconds delay) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(delay).count();
  return secs <= 0 ? 1 : static_cast<uint64_t>(secs);
}

std::string redact_token_in_url(std::string text, std::string_view token) {
  if (token.size() <= 7) return text;
  const std::string hint = token_hint(token);
  size_t pos = 0;
  while ((pos = text.find(token, pos)) != std::string::npos) {
    text.replace(pos, token.size(), hint);
    pos += hint.size();
  }
  return text;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' ||
        c == '-' || c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

Result<GatewayTarget> gateway_target(const Config& config, std::string_view topic_id,
                                     std::string_view token, std::chrono::milliseconds timeout) {
  auto url = platform::parse_url(normalize_ws_base(config.ws_base));
  if (!url.ok()) return std::move(url).take_error();
  GatewayTarget t;
  t.address = url->scheme + "://" + (url->has_host() ? url->host : "?") + url->path;
  if (url->scheme != "wss" && url->scheme != "ws") return err("URL scheme not supported");
  if (!url->has_host()) return err("no host name in the URL");
  const bool send_token = token_looks_valid(token);
  std::string query = url->query.value_or("");
  if (!query.empty()) query += "&";
  query += "topic=" + form_urlencode(topic_id);
  if (send_token) query += "&token=" + form_urlencode(token);

  t.request.tls = url->scheme == "wss";
  t.request.host = url->host;
  t.request.port = url->port.value_or(t.request.tls ? 443 : 80);
  t.request.target = (url->path.empty() ? std::string("/") : url->path) + "?" + query;
  t.request.timeout = timeout;
  t.request.headers.emplace_back("User-Agent", std::string(build::kUserAgent));
  if (send_token) {
    for (unsigned char c : token) {
      if (c < 0x20 || c == 0x7F) return err("failed to parse header value");
    }
    t.request.headers.emplace_back("Authorization", "Bearer " + std::string(token));
  }
  return t;
}

GatewayConnect connect_gateway(const Config& config, std::string_view topic_id,
                               std::string_view token, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds idle_timeout) {
  auto target = gateway_target(config, topic_id, token, timeout);
  if (!target.ok()) return GatewayConnect{nullptr, GatewayError{false, target.error()}};
  target->request.idle_timeout = idle_timeout;
  log_info("ws connecting " + target->address);
  net::WsConnectResult r = net::ws_connect(target->request);
  if (r.connection) return GatewayConnect{std::move(r.connection), {}};
  if (r.error.http_status != 0) {
    const int status = r.error.http_status;
    log_error("ws " + target->address + " HTTP " + std::to_string(status));
    if (status == 401 || status == 403) return GatewayConnect{nullptr, GatewayError{true, {}}};
    return GatewayConnect{nullptr, GatewayError{false, "ws http " + std::to_string(status)}};
  }
  log_error(redact_token_in_url("ws " + target->address + " error " + r.error.text, token));
  return GatewayConnect{nullptr, GatewayError{false, r.error.text}};
}

Notice notice_of(const AppData& data, const std::string& task_topic, const Envelope& e) {
  Notice n;
  n.topic = e.topic_id.empty() ? task_topic : e.topic_id;
  n.title = e.title;
  n.preview = e.preview.value_or("");
  const auto& subs = data.config.subscriptions;
  if (const Subscription* sub = find_subscription(subs, n.topic)) {
    n.muted = sub->muted;
    n.loudness = sub->loudness;
    n.mode = parse_digest_mode(sub->digest);
  }
  n.dnd = data.config.dnd;
  n.preview_on_lock = data.config.preview_on_lock;
  n.display = topic_display_name(subs, n.topic, e.topic_alias);
  return n;
}

void announce_envelopes(AppState& state, const std::vector<Notice>& notices) {
  // In order: a toast, or a batch that an envelope pushed out (announced with its settings).
  struct Step {
    const Notice* notice;
    std::optional<Pending> pushed_out;
  };
  std::vector<Step> steps;
  steps.reserve(notices.size());
  const bool batched = std::any_of(notices.begin(), notices.end(),
                                   [](const Notice& n) { return n.mode != DigestMode::kOff; });
  if (!batched) {
    for (const Notice& n : notices) steps.push_back({&n, std::nullopt});
  } else {
    auto data = state.lock();
    const uint64_t now = unix_now_secs(state);
    bool left = false;
    for (const Notice& n : notices) {
      if (n.mode == DigestMode::kOff) {
        steps.push_back({&n, std::nullopt});
        continue;
      }
      std::optional<Pending> out =
          append_to_digest(data->digest, n.topic, n.mode, n.title, n.display, now);
      if (out) {
        left = true;
        steps.push_back({&n, std::move(out)});
      }
    }
    // Saved at once only when a batch leaves to be announced, as the flush task's do; the rest
    // of a burst is written behind, so a digest-mode topic keeps up as a plain one does.
    if (left) {
      write_digest_json(*data);
    } else {
      write_digest_json_soon(*data);
    }
  }
  for (const Step& s : steps) {
    const Notice& n = *s.notice;
    if (s.pushed_out) {
      digest_notification(state, *s.pushed_out, n.muted, n.dnd, n.loudness);
    } else {
      dispatch_notification(state, n.display, toast_text(n.title, n.preview, n.preview_on_lock),
                            notify_decision(n.dnd, n.muted, n.loudness));
    }
  }
}

bool handle_envelope(AppState& state, const std::string& task_topic, Envelope envelope,
                     TopicWatch* watch) {
  std::optional<Notice> notice;
  {
    auto data = state.lock();
    // Read before the store changes, as the settings stood when the envelope came.
    Notice n = notice_of(*data, task_topic, envelope);
    // A catch-up listed and announced it: its frame is no news, also once the cap let it go.
    const bool taken = watch != nullptr && watch->announced_by_catch_up(envelope.id);
    EnvelopeKey key;
    if (watch != nullptr) key = EnvelopeKey{envelope.ts, envelope.id};
    const bool is_new = !taken && insert_envelope(store_of(*data), std::move(envelope));
    if (watch != nullptr) watch->frame(key, is_new);
    if (!is_new) return false;
    write_envelopes_json(*data);
    notice = std::move(n);
  }
  announce_envelopes(state, {std::move(*notice)});
  emit_state(state);
  return true;
}

namespace {

// The kind of fault a reader's error names, for holding back its repeats: the text without what
// it quotes of the frame ("invalid type: string …") and without its position.
std::string bad_envelope_kind(std::string_view error) {
  error = error.substr(0, error.find(": "));
  error = error.substr(0, error.rfind(" at line "));
  return "bad envelope: " + std::string(error);
}

}  // namespace

void handle_gateway_message(AppState& state, const std::string& topic_id, const net::WsItem& item,
                            TopicWatch* watch) {
  if (item.kind == net::WsItem::Kind::kBinary && !is_valid_utf8(item.data)) return;
  auto envelope = read_envelope_json(item.data);
  if (!envelope.ok()) {
    // A faulty service or proxy can send these at any rate: a few of each kind a second are
    // enough to see what comes, and the rest only fill the disk.
    log_warn_repeating(bad_envelope_kind(envelope.error()), "bad envelope: " + envelope.error());
    return;
  }
  (void)cap_envelope_texts(*envelope);
  (void)handle_envelope(state, topic_id, std::move(*envelope), watch);
}

namespace {

// How long one wait for the next frame may last. With no bound of its own the wait sleeps until
// a frame, the end, the keep-alive's verdict or the generation's signal, so an idle task does
// not wake at all between keep-alive pings. Without keep-alive the wait is bounded all the same.
std::chrono::milliseconds frame_wait(const GatewayTiming& timing) {
  if (timing.read_wait.count() > 0) return timing.read_wait;
  if (timing.idle_timeout.count() > 0) return std::chrono::milliseconds::max();
  return net::kWsIdleTimeout;
}

// Lets a new generation wake the connection's wait while this scope lasts.
class WakeOnNewGeneration {
 public:
  WakeOnNewGeneration(AppState& state, net::WsConnection& connection)
      : state_(state),
        id_(state.generation_changed.subscribe([&connection] { connection.wake(); })) {}
  ~WakeOnNewGeneration() { state_.generation_changed.cancel(id_); }
  WakeOnNewGeneration(const WakeOnNewGeneration&) = delete;
  WakeOnNewGeneration& operator=(const WakeOnNewGeneration&) = delete;

 private:
  AppState& state_;
  uint64_t id_;
};

// The catch-ups of one gateway task, run beside its connection so that a slow reply never holds
// up the reading of frames. One runs at a time; a connection made while one is on its way asks for
// one more after it (that one may have been answered before the new gap), unless one already
// waits to start, so a connection that keeps dropping never piles up requests. A catch-up serves
// the connection that is the latest when it starts; one that starts after that connection has
// ended leaves the fetch to the catch-up of the next.
class CatchUps {
 public:
  CatchUps(std::shared_ptr<AppState> state, uint64_t generation, const Config& config,
           const std::string& topic_id, const std::string& token, std::shared_ptr<TopicWatch> watch)
      : state_(std::move(state)),
        generation_(generation),
        config_(config),
        topic_id_(topic_id),
        token_(token),
        watch_(std::move(watch)),
        latest_(std::make_shared<Latest>()) {}
  // The task's requests end with it (a catch-up in its back-off at once: the task has cut it).
  ~CatchUps() {
    if (last_.valid()) (void)last_.join();
  }
  CatchUps(const CatchUps&) = delete;
  CatchUps& operator=(const CatchUps&) = delete;

  // The connection numbered `connection` was made; `cut` is cut when it ends.
  void after_connect(uint64_t connection, std::shared_ptr<SleepCut> cut) {
    {
      std::lock_guard<std::mutex> l(latest_->mu);
      latest_->connection = connection;
      latest_->cut = std::move(cut);
      // One waits that has not begun: it serves this connection.
      if (last_.valid() && !latest_->taken) return;
      latest_->taken = false;
    }
    last_ = spawn("gateway_catch_up", [before = last_, latest = latest_, state = state_,
                                       generation = generation_, config = config_,
                                       topic_id = topic_id_, token = token_, watch = watch_] {
      if (before.valid()) (void)before.join();
      uint64_t connection;
      std::shared_ptr<SleepCut> cut;
      {
        std::lock_guard<std::mutex> l(latest->mu);
        latest->taken = true;
        connection = latest->connection;
        cut = latest->cut;
      }
      catch_up_topic(*state, generation, config, topic_id, token, *watch, connection, *cut);
    });
  }

 private:
  // The latest connection, and whether a catch-up has taken it.
  struct Latest {
    std::mutex mu;
    uint64_t connection = 0;        // guarded by mu
    std::shared_ptr<SleepCut> cut;  // guarded by mu
    bool taken = true;              // guarded by mu
  };

  std::shared_ptr<AppState> state_;
  uint64_t generation_;
  Config config_;
  std::string topic_id_;
  std::string token_;
  std::shared_ptr<TopicWatch> watch_;
  std::shared_ptr<Latest> latest_;
  Task<void> last_;  // the latest catch-up, if any
};

// Cuts a connection's catch-up when the connection's scope ends, however it ends.
class CutOnExit {
 public:
  explicit CutOnExit(std::shared_ptr<SleepCut> cut) : cut_(std::move(cut)) {}
  ~CutOnExit() { cut_->cut(); }
  CutOnExit(const CutOnExit&) = delete;
  CutOnExit& operator=(const CutOnExit&) = delete;

 private:
  std::shared_ptr<SleepCut> cut_;
};

}  // namespace

void gateway_task(std::shared_ptr<AppState> state, uint64_t generation, Config config,
                  std::string topic_id, std::string token, std::shared_ptr<TopicWatch> watch) {
  uint32_t attempt = 0;
  uint64_t connections = 0;
  if (!watch) watch = std::make_shared<TopicWatch>(topic_id);
  // Declared after the watch: the catch-ups are joined before it goes.
  CatchUps catch_ups(state, generation, config, topic_id, token, watch);
  auto stale = [&] { return !state->generation_goes_on(generation); };
  const std::chrono::milliseconds wait = frame_wait(state->timing);
  for (;;) {
    if (stale()) return;
    GatewayConnect c = connect_gateway(config, topic_id, token, state->timing.connect_timeout,
                                       state->timing.idle_timeout);
    if (c.error.unauthorized) {
      set_connection_status(*state,
                            ConnectionStatus::auth_required("WebSocket 401 on " + topic_id +
                                                            " \u2014 private topic needs a token"),
                            generation);
      return;
    }
    if (c.connection) {
      attempt = 0;
      set_connection_status(*state, ConnectionStatus::connected(), generation);
      const uint64_t connection = ++connections;
      auto cut = std::make_shared<SleepCut>();
      CutOnExit cut_at_end(cut);
      {
        auto data = state->lock();
        watch->connected(connection);
      }
      {
        WakeOnNewGeneration woken(*state, *c.connection);
        // Subscribed before this check: a generation that changed before is seen here, one that
        // changes later wakes the wait.
        if (stale()) return;
        // Made after the handshake: whatever a gap hid (the first one: what was published after
        // the backfill's page) is in its reply or comes live.
        catch_ups.after_connect(connection, cut);
        for (;;) {
          net::WsItem item = c.connection->next(wait);
          if (item.kind == net::WsItem::Kind::kEnded) break;
          // Also after a wait that was woken or ran out: an old generation lets go of its
          // connection at once even when its topic never sends anything.
          if (stale()) return;
          if (item.kind == net::WsItem::Kind::kNothing) continue;
          if (item.kind == net::WsItem::Kind::kError) {
            log_error(redact_token_in_url("ws " + topic_id + " read: " + item.data, token));
            break;
          }
          handle_gateway_message(*state, topic_id, item, watch.get());
        }
      }
      c.connection.reset();
    }
    if (stale()) return;
    {
      // What the store and the frames held now is where the gap's news begins.
      auto data = state->lock();
      watch->gap_begins(*data);
    }
    const auto delay = backoff_delay(attempt, random_u64());
    set_connection_status(*state, ConnectionStatus::reconnecting(backoff_status_seconds(delay)),
                          generation);
    if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
    state->clock->sleep_for(delay);
  }
}

}  // namespace vyr::inbox
