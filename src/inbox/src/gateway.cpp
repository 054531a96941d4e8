#include "vyr/inbox/gateway.h"

#include <atomic>
#include <cmath>
#include <limits>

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

bool handle_envelope(AppState& state, const std::string& task_topic, Envelope envelope) {
  const std::string title = envelope.title;
  const std::string preview = envelope.preview.value_or("");
  const std::string topic = envelope.topic_id.empty() ? task_topic : envelope.topic_id;
  const std::optional<std::string> topic_alias = envelope.topic_alias;

  bool muted = false;
  uint8_t loudness = 3;
  DigestMode mode = DigestMode::kOff;
  bool dnd = false;
  bool preview_on_lock = false;
  bool is_new = false;
  std::string display;
  {
    auto data = state.lock();
    const auto& subs = data->config.subscriptions;
    if (const Subscription* sub = find_subscription(subs, topic)) {
      muted = sub->muted;
      loudness = sub->loudness;
      mode = parse_digest_mode(sub->digest);
    }
    dnd = data->config.dnd;
    preview_on_lock = data->config.preview_on_lock;
    is_new = insert_envelope(store_of(*data), std::move(envelope));
    if (is_new) {
      write_envelopes_json(*data);
      // In the same turn of the lock: with many topics in a burst each turn is a hand-over.
      display = topic_display_name(subs, topic, topic_alias);
    }
  }
  if (!is_new) return false;

  if (mode == DigestMode::kOff) {
    dispatch_notification(state, display, toast_text(title, preview, preview_on_lock),
                          notify_decision(dnd, muted, loudness));
  } else {
    std::optional<Pending> pushed_out;
    {
      auto data = state.lock();
      pushed_out =
          append_to_digest(data->digest, topic, mode, title, display, unix_now_secs(state));
      // Saved at once only when a batch leaves to be announced, as the flush task's do; the rest
      // of a burst is written behind, so a digest-mode topic keeps up as a plain one does.
      if (pushed_out) {
        write_digest_json(*data);
      } else {
        write_digest_json_soon(*data);
      }
    }
    if (pushed_out) digest_notification(state, *pushed_out, muted, dnd, loudness);
  }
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

void handle_gateway_message(AppState& state, const std::string& topic_id, const net::WsItem& item) {
  if (item.kind == net::WsItem::Kind::kBinary && !is_valid_utf8(item.data)) return;
  auto envelope = read_envelope_json(item.data);
  if (!envelope.ok()) {
    // A faulty service or proxy can send these at any rate: a few of each kind a second are
    // enough to see what comes, and the rest only fill the disk.
    log_warn_repeating(bad_envelope_kind(envelope.error()), "bad envelope: " + envelope.error());
    return;
  }
  (void)cap_envelope_texts(*envelope);
  (void)handle_envelope(state, topic_id, std::move(*envelope));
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

// The catch-up fetches of one gateway task, run beside its connection so that a slow reply
// never holds up the reading of frames. One runs at a time; a reconnect made while one is on its
// way asks for one more after it (that one may have been answered before the new gap), unless
// one already waits to start, so a connection that keeps dropping never piles up requests.
class CatchUps {
 public:
  CatchUps(std::shared_ptr<AppState> state, uint64_t generation, const Config& config,
           const std::string& topic_id, const std::string& token)
      : state_(std::move(state)),
        generation_(generation),
        config_(config),
        topic_id_(topic_id),
        token_(token) {}
  // The task's requests end with it.
  ~CatchUps() {
    if (last_.valid()) (void)last_.join();
  }
  CatchUps(const CatchUps&) = delete;
  CatchUps& operator=(const CatchUps&) = delete;

  // A connection was made again: what was published during the gap is fetched after this point.
  void after_reconnect() {
    const bool running = last_.valid() && !last_.wait_for(std::chrono::milliseconds(0));
    // It has not sent its request yet, so it fetches after this handshake anyway.
    if (running && !last_started_->load()) return;
    auto started = std::make_shared<std::atomic<bool>>(false);
    last_ = spawn("gateway_catch_up", [before = running ? last_ : Task<void>(), started,
                                       state = state_, generation = generation_, config = config_,
                                       topic_id = topic_id_, token = token_] {
      if (before.valid()) (void)before.join();
      started->store(true);
      catch_up_topic(*state, generation, config, topic_id, token);
    });
    last_started_ = std::move(started);
  }

 private:
  std::shared_ptr<AppState> state_;
  uint64_t generation_;
  Config config_;
  std::string topic_id_;
  std::string token_;
  Task<void> last_;                                  // the latest catch-up, if any
  std::shared_ptr<std::atomic<bool>> last_started_;  // whether it has begun its fetch
};

}  // namespace

void gateway_task(std::shared_ptr<AppState> state, uint64_t generation, Config config,
                  std::string topic_id, std::string token) {
  uint32_t attempt = 0;
  // The supervisor's backfill precedes the first attempt; any later connection follows a gap.
  bool after_gap = false;
  CatchUps catch_ups(state, generation, config, topic_id, token);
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
      {
        WakeOnNewGeneration woken(*state, *c.connection);
        // Subscribed before this check: a generation that changed before is seen here, one that
        // changes later wakes the wait.
        if (stale()) return;
        // Made after the handshake: whatever the gap missed is in its reply or comes live, and
        // the store drops the ids it gets both ways.
        if (after_gap) catch_ups.after_reconnect();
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
          handle_gateway_message(*state, topic_id, item);
        }
      }
      c.connection.reset();
    }
    if (stale()) return;
    after_gap = true;
    const auto delay = backoff_delay(attempt, random_u64());
    set_connection_status(*state, ConnectionStatus::reconnecting(backoff_status_seconds(delay)),
                          generation);
    if (attempt < std::numeric_limits<uint32_t>::max()) ++attempt;
    state->clock->sleep_for(delay);
  }
}

}  // namespace vyr::inbox
