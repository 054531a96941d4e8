// The live half of delivery: one gateway task per followed topic and sync generation keeps a
// WebSocket to the gateway open, stores and announces every envelope pushed to it, and
// reconnects with a jittered back-off until its generation ends or the gateway refuses the
// topic's credentials; after each connection is made it fetches what was published while it had
// none (since the start-up backfill, for the first) and announces it as it would have been
// announced live (catch_up.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/config/config.h"
#include "vyr/inbox/catch_up.h"
#include "vyr/inbox/records.h"
#include "vyr/inbox/state.h"
#include "vyr/net/ws_client.h"
#include "vyr/util/result.h"

namespace vyr::inbox {

// Seconds of the base delay by attempt (the last one repeats), and the largest fraction of it
// that the jitter adds.
inline constexpr uint64_t RECONNECT_BACKOFF_SECS[] = {1, 2, 5, 15, 30};
inline constexpr double RECONNECT_JITTER = 0.4;

// The delay before the next attempt: base + u·base·0.4 with u = (random >> 11)·2^-53.
std::chrono::nanoseconds backoff_delay(uint32_t attempt, uint64_t random);
// The seconds the status shows for a delay: its whole seconds, at least 1.
uint64_t backoff_status_seconds(std::chrono::nanoseconds delay);

// Every occurrence of a token longer than 7 bytes replaced by its hint; otherwise unchanged.
std::string redact_token_in_url(std::string text, std::string_view token);

// application/x-www-form-urlencoded form of one name or value.
std::string form_urlencode(std::string_view text);

// The handshake of one topic: the request and the address written into log lines
// (scheme://host/path, never the query). Fails without a log line when the base does not parse
// or cannot make a WebSocket request.
struct GatewayTarget {
  net::WsRequest request;
  std::string address;
};
Result<GatewayTarget> gateway_target(const Config& config, std::string_view topic_id,
                                     std::string_view token, std::chrono::milliseconds timeout);

struct GatewayError {
  bool unauthorized = false;  // the handshake was answered with 401 or 403
  std::string text;
};

struct GatewayConnect {
  std::unique_ptr<net::WsConnection> connection;  // set on success
  GatewayError error;
};

// One connection attempt, with its log lines ("ws connecting {}", "ws {} HTTP {}",
// "ws {} error {}"). `idle_timeout` is the open connection's keep-alive (see WsRequest).
GatewayConnect connect_gateway(const Config& config, std::string_view topic_id,
                               std::string_view token, std::chrono::milliseconds timeout,
                               std::chrono::milliseconds idle_timeout = net::kWsIdleTimeout);

// One new envelope to announce as the live path announces it, with what the settings said of its
// topic when it was stored.
struct Notice {
  std::string topic;    // the envelope's topic_id, else the task's topic: the batch key
  std::string display;  // topic_display_name
  std::string title;
  std::string preview;
  bool muted = false;
  uint8_t loudness = 3;
  DigestMode mode = DigestMode::kOff;
  bool dnd = false;
  bool preview_on_lock = false;
};

// The notice of `e`, pushed or fetched for `task_topic`: its texts, and its topic's muting,
// loudness and digest mode, the do-not-disturb and preview settings and the display name, read
// from `data`. REQUIRES: the AppData lock (its data).
Notice notice_of(const AppData& data, const std::string& task_topic, const Envelope& e);

// The announcing half of the live path, for envelopes just stored, oldest first: a topic whose
// digest is off gets a toast through dispatch_notification (with its bound for bursts); an hourly
// or daily one adds the title to its batch (digest.json saved once for all, at once when a batch
// left, else written behind), and a batch that left is announced with that envelope's muting,
// dnd and loudness. No state event. REQUIRES: the AppData lock not held.
void announce_envelopes(AppState& state, const std::vector<Notice>& notices);

// One received message of the topic's connection: parsed as exactly one Envelope (WARN
// "bad envelope: {}" otherwise, held back beyond a few a second for each kind of fault, see
// Logger::repeating_line), stored, announced or batched, then "vyr-state". `watch`, when given,
// is the task's (see handle_envelope).
void handle_gateway_message(AppState& state, const std::string& topic_id, const net::WsItem& item,
                            TopicWatch* watch = nullptr);

// Stores and announces one envelope pushed for `topic_id`, then emits the state. Returns whether
// it was new. With the task's `watch`, the frame is noted in it, and an envelope a catch-up
// announced already is no news even when the store no longer holds it.
bool handle_envelope(AppState& state, const std::string& topic_id, Envelope envelope,
                     TopicWatch* watch = nullptr);

// The task itself; returns when its generation has ended or the gateway refused the topic (and
// once its catch-up, if one runs, has ended). Every connection, the first one too, is followed by
// catch_up_topic beside the reading of frames. `watch` is the generation's record of the topic,
// which took its backfill (what was published after that page is announced as live); null: a
// record of its own whose first page marks the start quietly.
void gateway_task(std::shared_ptr<AppState> state, uint64_t generation, Config config,
                  std::string topic_id, std::string token,
                  std::shared_ptr<TopicWatch> watch = nullptr);

}  // namespace vyr::inbox
