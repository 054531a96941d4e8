// DevService: a local stand-in for the Vyr service, for integration tests and the demo.
//
// It serves the HTTPS API and the WebSocket gateway on loopback only (127.0.0.1 and ::1), with a
// local CA and server certificate made at first start in its data directory. Tests start it
// in-process on ephemeral ports, set the scene through the admin calls below (no HTTP needed),
// point the client at api_base()/gateway_base() with SSL_CERT_FILE = ca_cert_path(), and read
// afterwards what the client sent from requests().
//
// Every admin call below is also reachable over HTTP under /admin/ on the API port (loopback,
// no auth); see the README of tools/devservice.
//
// Thread safety: every public member may be called from any thread once start() returned ok,
// except start(), stop() and the destructor, which the owner calls from one thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vyr/util/result.h"

namespace vyr::devservice {

// Ports fixed for the client's development endpoint pair (VYR_ENV=dev).
inline constexpr std::uint16_t kDefaultApiPort = 47811;
inline constexpr std::uint16_t kDefaultGatewayPort = 47812;

// Largest request the API accepts; bigger bodies get 413 without being read.
inline constexpr std::size_t kMaxRequestBytes = 16u * 1024u * 1024u;

struct DevServiceOptions {
  // Directory for the CA, the server certificate and (with persist) state.json. Created when
  // missing. REQUIRES: not empty.
  std::string data_dir;
  // 0 picks a free port (reported by start()). Default: ephemeral, as tests want.
  std::uint16_t api_port = 0;
  std::uint16_t gateway_port = 0;
  // false serves plain HTTP/WS (only for tests that need to see the bytes). Default: TLS.
  bool tls = true;
  // true loads state.json from data_dir at start and rewrites it after every change (all of
  // the state: model, owner, membership, billing and sign-in books). A change the file cannot
  // take (a full disk) is undone and refused: a request gets 503 {"error":"state_not_saved"},
  // a call below the save's error.
  bool persist = false;
  // Worker threads of the network loop.
  int threads = 2;
};

struct Ports {
  std::uint16_t api = 0;
  std::uint16_t gateway = 0;
};

// How GET /v1/topics/{id}/messages answers: {"messages":[...]} or a bare JSON array.
enum class ListShape { kObject, kArray };

struct TopicSpec {
  std::string id;     // empty: a fresh "t_" + 24 hex id
  std::string alias;  // empty: none; becomes the envelopes' topic_alias
  std::string label;  // empty: none; becomes the envelopes' topic_label
  bool is_private = false;
  std::string token;          // empty on a private topic: a fresh "vyr_sk_" token
  std::string owner_account;  // optional account id whose sessions may read the topic
  ListShape list_shape = ListShape::kObject;
};

struct TopicInfo {
  std::string id;
  std::string token;  // empty for a public topic created without one
};

// One message to publish. The envelope is built from the topic and the body (id, topic_id,
// topic_alias, topic_label, ts, title, body_bytes, sha256, body_type from the content type),
// then every key of `fields_json` replaces or adds (extra keys go after the 18 named ones, in
// the order given; null is kept as null), then the keys in `omit` are removed.
struct PublishSpec {
  std::string topic_id;
  std::string title;
  std::string body;  // raw bytes, served by GET /v1/messages/{id}/body
  std::string content_type = "text/markdown; charset=utf-8";
  bool send_content_type = true;   // false: the body reply carries no Content-Type header
  std::string fields_json = "{}";  // JSON object text
  std::vector<std::string> omit;
};

struct Published {
  std::string id;               // the stored message's id (the envelope's "id" when it is a text)
  std::string envelope_json;    // exactly the text pushed to the gateway
  std::size_t connections = 0;  // gateway connections the frame was queued to
};

enum class FrameKind { kText, kBinary };

// How GET /v1/me/sessions describes one session (a session never described is a desktop client
// signed in when it was first listed).
struct SessionDescription {
  std::string client = "desktop";
  std::string label = "Vyr desktop";
  std::optional<std::string> client_version;
  std::optional<std::string> user_agent;
  std::optional<std::string> created_at;
  std::optional<std::string> last_seen_at;
};

// What the identity provider saw when the user approved a sign-in: the code exchange must
// present a verifier whose S256 challenge is `challenge`, the same redirect URI and, when one is
// given here, the same nonce.
struct AuthorizationSpec {
  std::string challenge;
  std::string redirect_uri;
  std::string email = "user@example.com";  // the account signed in (made when missing)
  std::string nonce;                       // empty: not checked
};

// A one-time sign-in link the service would have e-mailed.
struct MagicLinkSent {
  std::string email;
  std::string token;  // "ml_…"
  std::string link;   // "https://{host}/inbox?ml={token}"
};

// A fault applied to the next `count` API replies (not admin replies, not the gateway).
struct ReplyFault {
  int count = 1;
  std::string path_prefix;  // only requests whose path starts with it; empty: any
  int delay_ms = 0;         // wait before answering (0: none)
  // Replace the reply. status 0 keeps the real reply (a pure delay).
  int status = 0;
  std::string body;
  std::string content_type = "application/json";  // empty: no Content-Type header
  // Send the status line, the headers (announcing the full length) and half of the body, then
  // close the connection.
  bool close_mid_reply = false;
  // Handle the request as usual first (the service acts on it) and then answer with the fault:
  // a reply lost after the service acted. The request is handled on arrival, before any delay.
  bool take_request = false;
  // Close the connection without sending anything back.
  bool close_without_reply = false;
};

// One request the service received on the API port (admin requests excluded) or one gateway
// handshake. Headers keep their order and case as sent.
struct LoggedRequest {
  std::string listener;  // "api" or "gateway"
  std::string method;
  std::string target;  // path and query as sent, still percent-encoded
  std::string path;    // percent-decoded path
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first header of that name (ASCII case-insensitive), or nullopt.
  std::optional<std::string> header(const std::string& name) const;
};

class DevService {
 public:
  explicit DevService(DevServiceOptions options);
  ~DevService();  // stops
  DevService(const DevService&) = delete;
  DevService& operator=(const DevService&) = delete;

  // Makes or loads the TLS material, loads state (persist), binds both listeners on 127.0.0.1
  // and ::1 and starts serving. Returns the bound ports, or the failed step
  // ("bind 127.0.0.1:47811: Address already in use"). A started service must be stopped before
  // it is started again.
  Result<Ports> start();
  // Closes the listeners and every connection and joins the workers. Idempotent.
  void stop();

  Ports ports() const;
  std::string api_base() const;      // "https://localhost:{port}" (http:// without TLS)
  std::string gateway_base() const;  // "wss://localhost:{port}" (ws:// without TLS)
  std::string ca_cert_path() const;  // PEM of the local CA: the client's SSL_CERT_FILE

  // --- accounts and sessions ---
  Result<std::string> create_account(const std::string& email);       // account id "acc_…"
  Result<std::string> create_session(const std::string& account_id);  // "vyr_sess_…"
  Status revoke_session(const std::string& token);                    // later uses answer 401

  // --- sign-in ---
  // The OAuth client id the native configuration answers ("" answers it unconfigured).
  void set_desktop_client_id(const std::string& id);
  // Registers an approved authorization; returns its one-time code ("code_…"), or "" when the
  // state file could not take it (persist).
  std::string authorize(const AuthorizationSpec& spec);
  // The one-time links requested so far, oldest first.
  std::vector<MagicLinkSent> magic_links() const;

  // --- topics ---
  Result<TopicInfo> create_topic(const TopicSpec& spec);
  Status set_list_shape(const std::string& topic_id, ListShape shape);
  Status grant_topic(const std::string& topic_id, const std::string& account_id);
  Status add_topic_token(const std::string& topic_id, const std::string& token);

  // --- account follows, profile and settings ---
  // The account's follow list as a JSON array text, and its replacement (kept as given, so a
  // test can hand the client a faulty list).
  Result<std::string> account_follows(const std::string& account_id) const;
  Status set_account_follows(const std::string& account_id, const std::string& follows_json);
  // What a device key last pushed as its follows (a JSON array text).
  Result<std::string> device_follows(const std::string& device_key) const;
  // Sets "display_name" / "avatar_url" of the profile, and "group_by_run" / "dnd" /
  // "default_loudness" of the settings, from a JSON object text.
  Status set_account_profile(const std::string& account_id, const std::string& profile_json);
  Status set_account_settings(const std::string& account_id, const std::string& settings_json);

  // --- messages and frames ---
  // Stores the message and pushes its envelope as one text frame to every gateway connection
  // of the topic.
  Result<Published> publish(const PublishSpec& spec);
  // Sends bytes as one frame to every connection of the topic, as they are (any bytes, JSON or
  // not, valid UTF-8 or not). Returns the number of connections reached.
  Result<std::size_t> push_frame(const std::string& topic_id, const std::string& bytes,
                                 FrameKind kind);

  // --- commit log and key packages (relayed as given, never parsed) ---
  // Appends one entry (a JSON object text such as {"welcome":"<base64>"} or
  // {"commit":"<base64>","epoch":3}); "seq" (1, 2, …) is added unless given. Returns the seq.
  Result<std::uint64_t> append_commit_entry(const std::string& topic_id,
                                            const std::string& entry_json);
  Status add_key_package(const std::string& topic_id, const std::string& key_package_b64);

  // --- owner side ---
  Status describe_session(const std::string& token, const SessionDescription& description);
  // The next `rounds` deletions of the topic answer "remaining": true (a large topic).
  Status set_delete_rounds(const std::string& topic_id, int rounds);

  // --- fault injection ---
  // Closes every gateway connection: graceful sends a close frame, otherwise the TCP connection
  // is cut without one. Returns the number of connections dropped.
  std::size_t drop_gateway_connections(bool graceful = false);
  // Every open gateway connection stops answering: its TCP connection stays open, but nothing
  // more is read or sent on it (no frames, no pongs, no close), as when the peer's machine is
  // gone. The connections leave the count at once; clear_faults() or stop() cuts them. Returns
  // the number silenced.
  std::size_t silence_gateway_connections();
  // The next `count` gateway handshakes are refused with this HTTP status (401, 403, 501, …).
  void refuse_next_handshakes(int count, int status);
  // While held, gateway handshakes are taken (and logged) but not answered, so the client is not
  // yet connected and gets no frame; the end of the hold or clear_faults() answers them.
  void hold_handshakes(bool hold);
  void inject_reply_fault(const ReplyFault& fault);
  // Also cuts the connections silenced above.
  void clear_faults();

  // --- what the client sent ---
  std::vector<LoggedRequest> requests() const;
  void clear_requests();
  // Waits until the log holds at least `n` entries that `match` accepts (the client works on its
  // own threads), or the time-out ends. Returns whether they came.
  bool wait_for_requests(const std::function<bool(const LoggedRequest&)>& match, std::size_t n,
                         std::chrono::milliseconds timeout) const;

  // Open gateway connections of a topic (handshake done, not yet closed).
  std::size_t gateway_connections(const std::string& topic_id) const;
  // Waits until the topic has at least `n` open gateway connections, or the time-out ends.
  bool wait_for_gateway_connections(const std::string& topic_id, std::size_t n,
                                    std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vyr::devservice
