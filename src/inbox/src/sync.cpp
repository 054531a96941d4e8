/*
 * Runs one generation of topic delivery. sync_supervisor reads the subscriptions and their keys
 * under the state lock and pairs each topic with a token. It then backfills every topic over HTTP
 * on its own task, hands each page to the catch-up code and finally runs one gateway task per
 * topic until all end. The generation is checked between steps, so a supervisor replaced meanwhile
 * stops without announcing anything. A 401 or a too-old server stops the run before any gateway
 * starts, while other errors only set the status offline.
 */
#include "vyr/inbox/sync.h"

#include <nlohmann/json.hpp>

#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/inbox/catch_up.h"
#include "vyr/inbox/events.h"
#include "vyr/inbox/gateway.h"
#include "vyr/util/json.h"
#include "vyr/util/log.h"
#include "vyr/util/memory.h"
#include "vyr/util/task.h"
#include "vyr/util/text.h"

namespace vyr::inbox {

// A subscription without a topic id gives no target. A token that fails token_looks_valid is
// dropped, and only then is a locked keyring recorded, so a topic with a usable token never counts
// as locked; key_unread is kept either way.
std::optional<SyncTarget> sync_target_for(const Subscription& sub,
                                          platform::CredentialStore* credentials) {
  if (sub.topic_id.empty()) return std::nullopt;
  SyncTarget t{sub, {}};
  std::string token;
  bool locked = false, unread = false;
  if (credentials != nullptr) {
    token = topic_token(*credentials, sub.topic_id, sub.token, &locked, &unread);
  } else if (sub.token) {
    token = normalize_token(*sub.token);
  }
  t.key_unread = unread;
  if (token_looks_valid(token))
    t.token = std::move(token);
  else
    t.key_locked = locked;
  return t;
}

// Order follows the subscriptions, but those without a topic id are left out, so indexes of
// targets and subscriptions need not match.
std::vector<SyncTarget> collect_sync_targets(const std::vector<Subscription>& subs,
                                             platform::CredentialStore* credentials) {
  std::vector<SyncTarget> targets;
  for (const auto& s : subs) {
    if (auto t = sync_target_for(s, credentials)) targets.push_back(std::move(*t));
  }
  return targets;
}

// Token choice per topic: its own valid token, else a valid session token, else its own token as
// it stands, possibly empty. key_unanswered holds only when the keyring did not answer, was not
// locked and the topic had no valid token of its own, even if the session was borrowed.
std::vector<SyncPair> sync_pairs(const std::vector<SyncTarget>& targets, std::string_view session) {
  std::vector<SyncPair> pairs;
  for (const auto& t : targets) {
    std::string token = token_looks_valid(t.token)   ? t.token
                        : token_looks_valid(session) ? std::string(session)
                                                     : t.token;
    const bool unanswered = t.key_unread && !t.key_locked && !token_looks_valid(t.token);
    pairs.push_back(SyncPair{t.subscription.topic_id, std::move(token), t.key_locked, unanswered});
  }
  return pairs;
}

ApiResult<std::vector<Envelope>> fetch_topic_messages(const net::HttpClient& client,
                                                      const Config& config,
                                                      std::string_view topic_id,
                                                      std::string_view token) {
  const std::string url = trim_base_url(config.http_base) + "/v1/topics/" +
                          percent_encode_segment(topic_id) + "/messages";
  net::HttpRequest req;
  req.method = "GET";
  req.url = url;
  req.headers.push_back({"Accept", "application/json"});
  // Without a valid token the request goes out with no Authorization header, which is all a public
  // topic needs.
  if (token_looks_valid(token))
    req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  // Starts as kRefused, so only a send that reports kNoReply marks the error no_reply.
  net::HttpClient::Failure failure = net::HttpClient::Failure::kRefused;
  auto reply = client.send(req, &failure);
  if (!reply.ok()) {
    log_error("http GET " + url + " error " + reply.error());
    ApiError e = ApiError::text(reply.error());
    e.no_reply = failure == net::HttpClient::Failure::kNoReply;
    return e;
  }
  const std::string body = utf8_lossy(reply->body);
  if (reply->status < 200 || reply->status > 299) {
    // Always three digits at least: status 5 logs as "005", 404 as "404".
    char digits[8];
    std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(reply->status));
    log_error("http GET " + url + " status " + digits);
    return classify_http_error(reply->status, body);
  }
  nlohmann::json value;
  {
    json::Reader r(body);
    auto st = r.read_any(&value);
    // finish after read_any makes any text after the first JSON value an error.
    if (st.ok()) st = r.finish();
    if (!st.ok()) return ApiError::text(st.error());
  }
  // Two shapes are accepted, an object with a "messages" array or a bare array; an object whose
  // "messages" is missing or not an array is an error.
  const nlohmann::json* list = nullptr;
  if (value.is_object()) {
    auto it = value.find("messages");
    if (it != value.end() && it->is_array()) list = &*it;
  } else if (value.is_array()) {
    list = &value;
  }
  if (list == nullptr) return ApiError::text("unexpected list payload");
  std::vector<Envelope> out;
  out.reserve(list->size());
  // One malformed element fails the whole page. Elements with an empty id are skipped, and the
  // cap's change flag is ignored since nothing is stored yet.
  for (const auto& element : *list) {
    auto e = read_envelope_value(element);
    if (!e.ok()) return ApiError::text(e.error());
    if (e->id.empty()) continue;
    (void)cap_envelope_texts(*e);
    out.push_back(std::move(*e));
  }
  return out;
}

namespace {

using Backfill = ApiResult<std::vector<Envelope>>;

}  // namespace

void log_backfill_failure(const std::string& topic_id, const std::string& token,
                          const ApiError& error) {
  switch (error.kind) {
    case ApiError::Kind::kUnauthorized:
      // Only token_hint of the token is logged, not the token itself.
      log_error("backfill HTTP 401 topic=" + topic_id + " token " + token_hint(token));
      break;
    case ApiError::Kind::kServerTooOld:
      log_error("backfill HTTP 501 server too old");
      break;
    case ApiError::Kind::kMessage:
      log_error("backfill " + topic_id + ": " + error.message);
      break;
  }
}

void sync_supervisor(std::shared_ptr<AppState> state, uint64_t generation) {
  // The quit: its generation is not compared before the first backfill result, its stop is.
  if (state->stopping.load()) return;
  std::vector<SyncTarget> targets;
  Config config;
  std::string api_token;
  bool configured = false;
  {
    auto data = state->lock();
    targets = collect_sync_targets(data->config.subscriptions, state->credentials.get());
    // Noted in the same hold as the keys are read: a take-up that follows the store's coming
    // within reach then finds every topic this generation could not read. A generation that has
    // been replaced meanwhile notes nothing.
    if (state->generation() == generation) {
      // Rebuilt from scratch, so a topic whose key became readable leaves the set.
      data->unread_topic_keys.clear();
      for (const auto& t : targets)
        if (t.key_unread) data->unread_topic_keys.insert(t.subscription.topic_id);
    }
    // Copied out, so the fetches and gateways below run without holding the lock.
    config = data->config;
    api_token = data->token;
    configured = delivery_configured(data->config);
  }
  if (!configured) {
    {
      // Nothing is followed: what was known of the topics' gaps goes with them.
      auto data = state->lock();
      (void)begin_topic_watches(*data, generation, {});
    }
    set_connection_status(*state, ConnectionStatus::not_configured(), generation);
    return;
  }
  set_connection_status(*state, ConnectionStatus::connecting(), generation);
  std::string session;
  {
    auto data = state->lock();
    session = data->session;
  }
  std::vector<SyncPair> pairs = sync_pairs(targets, session);
  // Reached only when no subscription gave a target, for instance when every subscription lacks a
  // topic id.
  if (targets.empty() && !config.topic_id.empty()) {
    // The legacy single topic never borrows the session.
    pairs.push_back(SyncPair{config.topic_id, token_looks_valid(api_token) ? api_token : ""});
  }

  // Each topic's record goes on from the last generation's: a gap it left open is still a gap,
  // whose envelopes this backfill announces as live; a topic newly followed starts quietly.
  std::vector<std::shared_ptr<TopicWatch>> watches;
  {
    // Watches come back in pair order, so watches[i], fetches[i] and pairs[i] refer to the same
    // topic.
    std::vector<std::string> topics;
    for (const auto& p : pairs) topics.push_back(p.topic_id);
    auto data = state->lock();
    watches = begin_topic_watches(*data, generation, topics);
  }

  std::vector<Task<Backfill>> fetches;
  for (const auto& p : pairs) {
    fetches.push_back(spawn("backfill", [client = state->http_client, config, p]() -> Backfill {
      return fetch_topic_messages(*client, config, p.topic_id, p.token);
    }));
  }

  // Holds the first 401 or too-old failure; it is shown only after every fetch has been handled,
  // so a later kMessage offline status is overwritten by it.
  std::optional<ConnectionStatus> pending_failure;
  for (size_t i = 0; i < fetches.size(); ++i) {
    // Joined in pair order, so one slow fetch delays the handling of every later topic.
    auto joined = fetches[i].join();
    if (!joined.ok()) continue;  // the fetch panicked: skipped without a check
    const SyncPair& p = pairs[i];
    Backfill& result = *joined;
    if (result.ok()) {
      // Dropped when a newer generation began meanwhile (a late supervisor announces nothing).
      (void)take_catch_up_page(*state, generation, *watches[i], 0, std::move(result).value());
    } else {
      const ApiError& e = result.error();
      log_backfill_failure(p.topic_id, p.token, e);
      switch (e.kind) {
        case ApiError::Kind::kUnauthorized:
          if (!pending_failure) {
            // The reason chosen is a locked keyring first, then an unanswered one, else the hint
            // about key prefixes.
            pending_failure = ConnectionStatus::auth_required(
                "HTTP 401 on " + p.topic_id +
                (p.key_locked       ? " \u2014 the keyring is locked, so its key could not be read"
                 : p.key_unanswered ? " \u2014 the keyring did not answer, so its key could not be "
                                      "read"
                                    : " \u2014 private topic needs vyr_sk_ or vyr_pk_; public "
                                      "topics need only the id"));
          }
          break;
        case ApiError::Kind::kServerTooOld:
          if (!pending_failure) pending_failure = ConnectionStatus::server_too_old();
          break;
        case ApiError::Kind::kMessage:
          // Does not stop the run: later pages are still taken and gateways still start unless a
          // 401 or too-old failure is pending.
          set_connection_status(*state, ConnectionStatus::offline(e.message), generation);
          break;
      }
    }
    // Letting go of the remaining fetches never cancels them; their results are dropped.
    if (!state->generation_goes_on(generation)) return;
  }
  // Each page was read on a thread of its own, whose arena would keep its peak for good.
  release_free_memory();
  // Any 401 or too-old reply keeps every topic, including those that fetched fine, from going
  // live.
  if (pending_failure) {
    set_connection_status(*state, std::move(*pending_failure), generation);
    return;
  }

  // Checked again, as a stop may have come during the backfill.
  if (state->stopping.load()) return;
  std::vector<Task<void>> gateways;
  for (size_t i = 0; i < pairs.size(); ++i) {
    gateways.push_back(
        spawn("gateway_task", [state, generation, config, p = pairs[i], watch = watches[i]] {
          gateway_task(state, generation, config, p.topic_id, p.token, watch);
        }));
  }
  // The supervisor returns only once every gateway has ended; their results are ignored.
  for (auto& g : gateways) (void)g.join();
}

}  // namespace vyr::inbox
