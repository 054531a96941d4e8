/*
 * Signs the app in and out of the service: a desktop Google flow using PKCE and a loopback
 * callback, magic-link email sign-in, and a pasted session token. Each sign-in first asks the
 * service to name the account of the old session when its changes wait unnamed. It then stores the
 * new session in the credential store, falling back to config.json, and enters it under the state
 * lock. After the lock is released, it runs the sign-in hooks and restarts sync. Sign-out follows
 * the same order in reverse. Network calls run on values copied out under the lock, never while
 * holding it. Schemas for the reply types, base64url and HTTP status texts are helpers along the
 * way.
 */
#include "vyr/account/signin.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>
#include <nlohmann/json.hpp>

#include "vyr/account/loopback.h"
#include "vyr/account/pending.h"
#include "vyr/config/keychain.h"
#include "vyr/config/tokens.h"
#include "vyr/net/api.h"
#include "vyr/util/json.h"
#include "vyr/util/log.h"
#include "vyr/util/text.h"

namespace vyr::account {

const json::Schema<NativeProfile>& json_schema(const NativeProfile*) {
  static const json::Schema<NativeProfile> s(
      "NativeProfile", {json::field("account_id", &NativeProfile::account_id),
                        json::field("primary_email", &NativeProfile::primary_email),
                        json::field("display_name", &NativeProfile::display_name),
                        json::field("avatar_url", &NativeProfile::avatar_url)});
  return s;
}
const json::Schema<NativeSettings>& json_schema(const NativeSettings*) {
  static const json::Schema<NativeSettings> s(
      "NativeSettings", {json::field("group_by_run", &NativeSettings::group_by_run),
                         json::field("dnd", &NativeSettings::dnd)});
  return s;
}
const json::Schema<NativeLogin>& json_schema(const NativeLogin*) {
  // Only the session is declared required; profile and settings may be absent from a login reply.
  static const json::Schema<NativeLogin> s("NativeLogin",
                                           {json::required("session", &NativeLogin::session),
                                            json::field("account_id", &NativeLogin::account_id),
                                            json::field("profile", &NativeLogin::profile),
                                            json::field("settings", &NativeLogin::settings)});
  return s;
}

namespace {

struct NativeConfig {
  std::string desktop_client_id;
};
const json::Schema<NativeConfig>& json_schema(const NativeConfig*) {
  static const json::Schema<NativeConfig> s(
      "NativeConfig", {json::field("desktop_client_id", &NativeConfig::desktop_client_id)});
  return s;
}

// The account as GET /v1/me answers it.
struct Me {
  std::string account_id;
  std::string email;
};
const json::Schema<Me>& json_schema(const Me*) {
  static const json::Schema<Me> s(
      "Me", {json::field("account_id", &Me::account_id), json::field("email", &Me::email)});
  return s;
}

// Draws n random bytes, at most the 32 the buffer holds, and encodes them: 32 bytes give 43
// characters and 16 give 22.
std::string random_b64(size_t n) {
  std::array<unsigned char, 32> bytes{};
  // The OS-seeded generator of OpenSSL; a failure here leaves nothing safe to sign in with.
  if (RAND_bytes(bytes.data(), static_cast<int>(n)) != 1) std::abort();
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(bytes.data()), n));
}

// Every byte but the unreserved ones as "%XX".
std::string percent_encode(std::string_view s) { return percent_encode_segment(s); }

struct Bases {
  std::string http_base;  // as configured
  std::shared_ptr<net::HttpClient> client;
};

// Copied under the lock so the requests that follow run without holding it.
Bases copy_base(AppState& state) {
  auto g = state.lock();
  return {g->config.http_base, state.http_client};
}

// One unauthenticated sign-in request with a JSON body.
Result<net::HttpResponse> post_json(const Bases& b, std::string_view path,
                                    const nlohmann::json& body, bool accept_json) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = trim_base_url(b.http_base) + std::string(path);
  if (accept_json) req.headers.push_back({"Accept", "application/json"});
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body.dump();
  return b.client->send(req);
}

bool is_2xx(uint16_t status) { return status >= 200 && status <= 299; }

// A sign-in reply: 2xx read as NativeLogin, else the refusal's text.
Result<NativeLogin> read_login_reply(const Result<net::HttpResponse>& reply) {
  // A transport failure passes through; a non-2xx reply becomes the service's error text or the
  // status digits; only a 2xx body is parsed as a login.
  if (!reply) return err(reply.error());
  const std::string body = utf8_lossy(reply->body);
  if (!is_2xx(reply->status)) return err(auth_error_text(body, reply->status));
  return parse_native_login(body);
}

// GET /v1/me with `session` as the bearer; failures as api_error_text.
Result<Me> fetch_me(const net::HttpClient& client, std::string_view http_base,
                    std::string_view session) {
  auto reply = api_request_json(client, http_base, session, "GET", "/v1/me");
  if (!reply.ok()) return err(api_error_text(reply.error()));
  return json::parse_value<Me>(reply.value());
}

// Changes waiting for the signed-in session whose account the service has not named would end
// with the session (sign-out, or a sign-in of `next`): while the session still works, the service
// is asked which account it is, and they wait for that account instead. A failure leaves them as
// they were (the caller then tells what was dropped).
void name_account_before_leaving(AppState& state, std::string_view next) {
  // Values are copied out so the request below runs without the lock.
  std::string base, session;
  {
    auto g = state.lock();
    // Nothing to do when the next session is the current one (it does not end) or no unnamed
    // changes wait.
    if (g->session == next || !changes_wait_unnamed(*g)) return;
    base = g->config.http_base;
    session = g->session;
  }
  if (!require_session(session).ok() || !state.http_client) return;
  auto me = fetch_me(*state.http_client, base, session);
  if (!me) {
    log_warn("GET /v1/me before the session ends: " + me.error());
    return;
  }
  auto g = state.lock();
  // confirm_account ignores the reply if the session changed while the request ran.
  confirm_account(*g, session, me->account_id, state.credentials.get());
}

// The answer `view` (a JSON object) with the sentence telling what was dropped with the session
// left, when something was.
std::string with_dropped_notice(std::string view, size_t dropped) {
  if (dropped == 0) return view;
  auto j = nlohmann::ordered_json::parse(view, nullptr, /*allow_exceptions=*/false);
  // A view that does not parse as an object is replaced by an empty one, so the notice is then its
  // only field.
  if (!j.is_object()) j = nlohmann::ordered_json::object();
  j["notice"] = dropped_changes_text(dropped);
  // Invalid UTF-8 is replaced instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace

// ---- pieces ----

std::string base64url_nopad(std::string_view bytes) {
  // Base64url without padding. Each 3 bytes give 4 characters; 2 leftover bytes give 3 and 1 gives
  // 2. For 32 bytes: 10 groups give 40 characters and 2 leftover bytes give 3, so 43, which is
  // also (32*4+2)/3 from the reserve.
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    out += kAlphabet[b(i) >> 2];
    out += kAlphabet[((b(i) & 3) << 4) | (b(i + 1) >> 4)];
    out += kAlphabet[((b(i + 1) & 15) << 2) | (b(i + 2) >> 6)];
    out += kAlphabet[b(i + 2) & 63];
  }
  if (bytes.size() - i == 2) {
    out += kAlphabet[b(i) >> 2];
    out += kAlphabet[((b(i) & 3) << 4) | (b(i + 1) >> 4)];
    out += kAlphabet[(b(i + 1) & 15) << 2];
  } else if (bytes.size() - i == 1) {
    out += kAlphabet[b(i) >> 2];
    out += kAlphabet[(b(i) & 3) << 4];
  }
  return out;
}

// 32 random bytes, 43 characters; it stays local until the code exchange sends it.
std::string pkce_verifier() { return random_b64(32); }

// The SHA-256 digest of the verifier, base64url-encoded to 43 characters; it matches the S256
// method named in the URL.
std::string pkce_challenge(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return base64url_nopad(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::string random_nonce16() { return random_b64(16); }

std::string google_auth_url(std::string_view client_id, std::string_view redirect_uri,
                            std::string_view state, std::string_view nonce,
                            std::string_view challenge) {
  std::string url(kGoogleAuthEndpoint);
  // Every value is percent-encoded, so the spaces in the scope and any '&' in a value cannot split
  // the query.
  url += "?client_id=" + percent_encode(client_id);
  url += "&redirect_uri=" + percent_encode(redirect_uri);
  url += "&response_type=code";
  url += "&scope=" + percent_encode("openid email profile");
  url += "&state=" + percent_encode(state);
  url += "&nonce=" + percent_encode(nonce);
  url += "&code_challenge=" + percent_encode(challenge);
  url += "&code_challenge_method=S256";
  return url;
}

// Linear search: 404 gives "404 Not Found"; a code not listed, such as 299, gives "299 <unknown
// status code>".
std::string http_status_text(uint16_t status) {
  static const std::pair<uint16_t, const char*> kReasons[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, reason] : kReasons)
    if (code == status) return std::to_string(status) + " " + reason;
  return std::to_string(status) + " <unknown status code>";
}

Result<NativeLogin> parse_native_login(std::string_view text) {
  return json::parse<NativeLogin>(text);
}

std::string auth_error_text(std::string_view body, uint16_t status) {
  // Parsed without exceptions; a body that is not JSON gives a discarded value and falls to the
  // digits.
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_object()) {
    auto it = j.find("error");
    if (it != j.end() && it->is_string()) return it->get<std::string>();
  }
  char digits[8];
  // Three digits at least: 42 gives "042", 503 gives "503"; eight bytes hold up to 65535 and the
  // terminator.
  std::snprintf(digits, sizeof digits, "%03u", static_cast<unsigned>(status));
  return digits;
}

std::optional<std::string> magic_link_token(std::string_view pasted) {
  const std::string_view t = trim_white_space(pasted);
  if (t.empty()) return std::nullopt;
  // A bare token is accepted only as one word starting with ml_.
  if (t.starts_with("ml_") && split_white_space(t).size() == 1) return std::string(t);
  std::string_view query = t;
  // The query is what follows the first '?', or the whole text, with any fragment cut. Example:
  // "x?next=/inbox&ml=ml_abc#top" scans "next=/inbox" (key skipped), then yields "ml_abc".
  if (const size_t q = t.find('?'); q != std::string_view::npos) query = t.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (true) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    const size_t eq = piece.find('=');
    // A piece that is not key=value ends the search: the text is not a link we know.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = piece.substr(0, eq);
    if (key == "ml" || key == "token") {
      const std::string_view value = trim_white_space(piece.substr(eq + 1));
      // A matching key whose value lacks the ml_ prefix does not end the search.
      if (value.starts_with("ml_")) return std::string(value);
    }
    if (amp == std::string_view::npos) return std::nullopt;
    query.remove_prefix(amp + 1);
  }
}

// ---- session store ----

bool store_session(platform::CredentialStore* store, std::string_view token) {
  // An empty token means no session, which this removal fully records, so it reports success.
  if (token.empty()) {
    delete_session(store);
    return true;
  }
  // False with no store or a refused write; take_session then keeps the session in config.json.
  return store != nullptr && keychain_set(*store, kSessionEntry, token);
}

void delete_session(platform::CredentialStore* store) {
  if (store == nullptr) return;
  auto removed = store->remove(kKeychainService, kSessionEntry);
  // An entry already missing counts as removed.
  if (removed.ok() || removed.missing()) return;
  // A locked keyring keeps its items. Whether the next start could still take the session
  // back is what the store reads now: the removal it refused is marked where it can be.
  const bool gone = store->get(kKeychainService, kSessionEntry).missing();
  log_warn("sign-out: the session stays in the credential store (" + removed.error().text +
           (gone ? "); it will not be used again" : "); a later start may sign in with it again"));
}

namespace {

// Sets the session in the state and writes config.json. The session goes to config.json only
// when the credential store refused it, so it survives a restart either way and is never kept
// in the clear next to a working store.
void take_session(AppData& data, const std::string& session, bool stored) {
  data.session = session;
  // The user's sign-in is newer than whatever session the store kept out of reach at start.
  data.unread.session.reset();
  if (stored)
    data.config.session.reset();
  else
    data.config.session = session;
  (void)save_config_file(data);
}

}  // namespace

Result<std::string> apply_native_login(const std::shared_ptr<AppState>& state,
                                       const NativeLogin& login, const SignInHooks& hooks) {
  // Runs before the new session is stored: confirm_account needs data.session still to be the old
  // session, and enter_session would drop its unnamed changes.
  if (!token_looks_valid(login.session)) return err("server did not return a session");
  name_account_before_leaving(*state, login.session);
  const bool stored = store_session(state->credentials.get(), login.session);
  size_t dropped = 0;
  {
    auto g = state->lock();
    // Cleared when the reply carries no profile, so no email of a previous account stays.
    g->account_email = login.profile ? login.profile->primary_email : "";
    std::string account_id = login.account_id;
    // The top-level account id wins; the profile's is the fallback.
    if (account_id.empty() && login.profile) account_id = login.profile->account_id;
    // Switches changed here for this account and not yet taken by it win over its copy.
    const bool waiting = enter_session(*g, login.session, account_id, &dropped);
    if (login.settings && !waiting) {
      g->config.group_by_run = login.settings->group_by_run;
      g->config.dnd = login.settings->dnd;
    }
    // Runs after enter_session, which needs the previous session still in data.session.
    take_session(*g, login.session, stored);
  }
  // Outside the lock, because the hooks and the sync restart take it themselves.
  after_sign_in(state, hooks);
  auto g = state->lock();
  return with_dropped_notice(hooks.view(*g), dropped);
}

void after_sign_in(const std::shared_ptr<AppState>& state, const SignInHooks& hooks) {
  if (hooks.account_chain) hooks.account_chain(state);
  restart_sync(state);
}

// ---- commands ----

Result<std::string> google_signin(const std::shared_ptr<AppState>& state,
                                  const SignInHooks& hooks) {
  const Bases b = copy_base(*state);
  log_info("google sign-in: fetching native config from " + b.http_base);
  // The config is fetched from the same path the code is later exchanged at, with a GET there and
  // a POST for the exchange.
  const std::string url = trim_base_url(b.http_base) + "/v1/auth/oidc/google/native";
  net::HttpRequest get;
  get.url = url;
  auto reply = b.client->send(get);
  if (!reply) return err(reply.error());
  if (!is_2xx(reply->status)) return err("native config HTTP " + http_status_text(reply->status));
  auto native = json::parse<NativeConfig>(reply->body);
  if (!native) return err("error decoding response body");
  if (native->desktop_client_id.empty())
    return err("native sign-in is not configured on this server");

  // Bound first because the redirect URI carries the port the listeners got.
  auto listeners = bind_loopback_listeners();
  if (!listeners) return std::move(listeners).take_error();
  const std::string redirect_uri =
      "http://localhost:" + std::to_string(listeners->port()) + "/callback";

  // Only the challenge goes into the browser URL; the verifier is sent in the exchange so the
  // service can check the two belong together.
  const std::string verifier = pkce_verifier();
  const std::string challenge = pkce_challenge(verifier);
  // wait_for_callback compares the callback's state with this one; the nonce goes both into the
  // URL and into the exchange.
  const std::string expected_state = random_nonce16();
  const std::string nonce = random_nonce16();
  const std::string auth_url =
      google_auth_url(native->desktop_client_id, redirect_uri, expected_state, nonce, challenge);

  // Used from the browser step on: it logs and lets the taskbar hook refresh. Earlier failures
  // return without it.
  auto fail = [&](std::string_view what, std::string text) -> Result<std::string> {
    log_error("google sign-in: " + std::string(what) + ": " + text);
    if (hooks.sync_taskbar) hooks.sync_taskbar();
    return err(std::move(text));
  };

  log_info("google sign-in: opening browser, callback " + redirect_uri);
  // A missing open_browser hook counts as a failure.
  if (auto s = hooks.open_browser ? hooks.open_browser(auth_url) : Status(err("no browser"));
      !s.ok())
    return fail("open browser", s.error());

  // Blocks until a callback with the expected state arrives, sign-in is cancelled, or waiting
  // fails.
  auto code =
      wait_for_callback(std::move(*listeners), expected_state, *state->clock, hooks.cancelled);
  if (!code) return fail("callback", code.error());

  log_info("google sign-in: got callback, exchanging code");
  const nlohmann::json body = {
      {"code", *code}, {"nonce", nonce}, {"redirect_uri", redirect_uri}, {"verifier", verifier}};
  // The Accept header is left out here, unlike the magic-link posts.
  auto login = read_login_reply(post_json(b, "/v1/auth/oidc/google/native", body, false));
  if (!login) return fail("exchange", login.error());
  return apply_native_login(state, *login, hooks);
}

Result<std::string> peek_session(AppState& state) {
  auto g = state.lock();
  if (!token_looks_valid(g->session)) return err("not signed in");
  // The session is returned as a JSON string.
  return nlohmann::json(g->session).dump();
}

std::string google_signout(const std::shared_ptr<AppState>& state, const SignInHooks& hooks) {
  // Runs while the session still works, before logout ends it.
  name_account_before_leaving(*state, "");
  std::string base, session;
  {
    auto g = state->lock();
    base = g->config.http_base;
    session = g->session;
  }
  // The logout request is sent only for a session of plausible shape.
  if (token_looks_valid(session)) {
    net::HttpRequest req;
    req.method = "POST";
    req.url = trim_base_url(base) + "/logout";
    req.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + session}};
    // Whatever the service answers, the session is dropped here.
    (void)state->http_client->send(req);
  }
  delete_session(state->credentials.get());
  size_t dropped = 0;
  {
    auto g = state->lock();
    // What waits for this account stays for it alone.
    dropped = leave_session(*g);
    g->session.clear();
    // Also the session a store out of reach at start keeps: it is not taken up later.
    g->unread.session.reset();
    g->account_email.clear();
    g->config.session.reset();
    if (auto s = save_config_file(*g); !s.ok()) {
      const std::string text = s.error();
      g.release();
      log_warn("config save after sign-out: " + text);
    }
  }
  restart_sync(state);
  auto g = state->lock();
  return with_dropped_notice(hooks.view(*g), dropped);
}

Result<std::string> magic_link_request(AppState& state, std::string_view email_arg) {
  const std::string email(trim_white_space(email_arg));
  // Only a '@' is checked; the service judges the rest.
  if (email.find('@') == std::string::npos) return err("invalid_email");
  auto reply = post_json(copy_base(state), "/v1/auth/magic-link",
                         {{"email", email}, {"next", "/inbox"}}, true);
  if (!reply) return err(reply.error());
  // Success answers JSON null.
  if (is_2xx(reply->status)) return std::string("null");
  return err(auth_error_text(utf8_lossy(reply->body), reply->status));
}

Result<std::string> magic_link_complete(const std::shared_ptr<AppState>& state,
                                        std::string_view link, const SignInHooks& hooks) {
  auto token = magic_link_token(link);
  if (!token) return err("bad_magic_link");
  auto login = read_login_reply(
      post_json(copy_base(*state), "/v1/auth/magic-link/consume", {{"token", *token}}, true));
  if (!login) return std::move(login).take_error();
  return apply_native_login(state, *login, hooks);
}

Result<std::string> sign_in_with_session(const std::shared_ptr<AppState>& state,
                                         std::string_view pasted, const SignInHooks& hooks) {
  const std::string s = normalize_token(pasted);
  // The pasted text is normalized first and must carry the vyr_sess_ prefix.
  if (!token_looks_valid(s) || !s.starts_with("vyr_sess_"))
    return err("that is not an vyr_sess_ session");
  const Bases b = copy_base(*state);
  // Checked against the service before anything changes, so a rejected token leaves the current
  // session and its waiting changes as they were.
  auto me = fetch_me(*b.client, b.http_base, s);
  if (!me) return std::move(me).take_error();
  name_account_before_leaving(*state, s);
  const bool stored = store_session(state->credentials.get(), s);
  size_t dropped = 0;
  {
    auto g = state->lock();
    g->account_email = me->email;
    (void)enter_session(*g, s, me->account_id, &dropped);
    take_session(*g, s, stored);
  }
  after_sign_in(state, hooks);
  auto g = state->lock();
  return with_dropped_notice(hooks.view(*g), dropped);
}

}  // namespace vyr::account
